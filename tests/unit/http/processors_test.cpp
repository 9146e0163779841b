/*
 * Checks the three registries in http/processors through stub functions that append their names to
 * the shared `calls` vector, so the tests can compare which members ran, in what order and with
 * what result. Processors keeps a function at most once across all stages. Check stages stop at
 * the first member returning nonzero, while modifying stages run every member and return the last
 * result. Hooks run in order until one returns 1. Protocols dispatch on an exact scheme match and
 * return -1 when no scheme matches.
 */
#include "http/processors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Which functions ran, in order.
std::vector<std::string> calls;

// Stubs with fixed results: each refuse_* returns 1 and each pass_* returns 0. The names that
// reach `calls` show where a stage stopped.
int refuse_a(CONNECTION_T *, Filebuf *) {
    calls.push_back("refuse_a");
    return 1;
}
int refuse_b(CONNECTION_T *, Filebuf *) {
    calls.push_back("refuse_b");
    return 1;
}
int pass_a(CONNECTION_T *, Filebuf *) {
    calls.push_back("pass_a");
    return 0;
}
int pass_b(CONNECTION_T *, Filebuf *) {
    calls.push_back("pass_b");
    return 0;
}

int hook_zero(void *, void *) {
    calls.push_back("hook_zero");
    return 0;
}
int hook_one(void *, void *) {
    calls.push_back("hook_one");
    return 1;
}
int hook_two(void *, void *) {
    calls.push_back("hook_two");
    return 2;
}

int http_handler(CONNECTION_T *) {
    return 10;
}
int ftp_handler(CONNECTION_T *) {
    return 20;
}

class RegistryTest : public ::testing::Test {
  protected:
    // `calls` is a namespace-level global, so it must be emptied before each test; the loop tests
    // also clear it at the top of every iteration.
    void SetUp() override { calls.clear(); }
};

TEST_F(RegistryTest, FunctionIsRegisteredOnceWhateverTheStage) {
    Processors registry;
    EXPECT_EQ(registry.Add(pass_a, STAGE_REQCHECK), 1);
    // A second Add of an already registered function returns 0 and leaves it at its first stage,
    // so the RESPMOD run below calls nothing.
    EXPECT_EQ(registry.Add(pass_a, STAGE_RESPMOD), 0);
    EXPECT_EQ(registry.Add(pass_a, STAGE_REQCHECK), 0);
    EXPECT_EQ(registry.Execute(STAGE_RESPMOD, nullptr, nullptr), 0);
    EXPECT_TRUE(calls.empty());

    // Remove reports 1 only when the function was present; after that the function may be added
    // again at any stage.
    EXPECT_EQ(registry.Remove(pass_a), 1);
    EXPECT_EQ(registry.Remove(pass_a), 0);
    EXPECT_EQ(registry.Add(pass_a, STAGE_RESPMOD), 1);  // free to register again
    registry.Execute(STAGE_RESPMOD, nullptr, nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"pass_a"});
}

TEST_F(RegistryTest, StopStagesEndAtTheFirstHandledRequest) {
    for (int stage : {STAGE_REQCHECK, STAGE_REQMOD, STAGE_RESPCHECK, STAGE_BUFFCHECK, STAGE_AUTH}) {
        calls.clear();
        Processors registry;
        registry.Add(pass_a, stage);
        registry.Add(refuse_a, stage);
        registry.Add(refuse_b, stage);
        registry.Add(pass_b, stage);
        // pass_a returns 0, so the run goes on; refuse_a returns 1, which ends it before refuse_b
        // and pass_b and becomes the result.
        EXPECT_EQ(registry.Execute(stage, nullptr, nullptr), 1) << stage;
        EXPECT_EQ(calls, (std::vector<std::string>{"pass_a", "refuse_a"})) << stage;
    }
}

TEST_F(RegistryTest, ModifyingStagesRunEveryMemberAndReturnTheLastResult) {
    for (int stage : {STAGE_RESPMOD, STAGE_REQHEADER, STAGE_RESPHEADER}) {
        calls.clear();
        Processors registry;
        registry.Add(refuse_a, stage);
        registry.Add(pass_a, STAGE_REQCHECK);  // another stage: not run
        registry.Add(refuse_b, stage);
        registry.Add(pass_b, stage);
        // The 0 is pass_b's result, the last member run, even though refuse_a and refuse_b
        // returned 1 before it.
        EXPECT_EQ(registry.Execute(stage, nullptr, nullptr), 0) << stage;
        EXPECT_EQ(calls, (std::vector<std::string>{"refuse_a", "refuse_b", "pass_b"})) << stage;
    }
}

TEST_F(RegistryTest, EmptyStageReturnsZero) {
    Processors registry;
    registry.Add(refuse_a, STAGE_REQMOD);
    EXPECT_EQ(registry.Execute(STAGE_REQCHECK, nullptr, nullptr), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(RegistryTest, HooksStopAfterOneAndReturnTheLastResult) {
    Hooks registry;
    EXPECT_EQ(registry.Add(hook_zero, HOOK_PRERESPMOD), 1);
    EXPECT_EQ(registry.Add(hook_two, HOOK_PRERESPMOD), 1);
    EXPECT_EQ(registry.Add(hook_one, HOOK_PRERESPMOD), 1);
    EXPECT_EQ(registry.Add(hook_zero, HOOK_POSTRESPMOD), 0);
    // hook_two's 2 did not stop the run; hook_one's 1 did, and it is returned. A hook type with no
    // members returns 0.
    EXPECT_EQ(registry.Execute(HOOK_PRERESPMOD, nullptr, nullptr), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"hook_zero", "hook_two", "hook_one"}));
    EXPECT_EQ(registry.Execute(HOOK_CONFIGURE, nullptr, nullptr), 0);

    calls.clear();
    EXPECT_EQ(registry.Remove(hook_one), 1);
    // Without hook_one, both remaining hooks run and the last result, 2, is returned.
    EXPECT_EQ(registry.Execute(HOOK_PRERESPMOD, nullptr, nullptr), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"hook_zero", "hook_two"}));
}

TEST_F(RegistryTest, ProtocolsMatchTheSchemeExactly) {
    Protocols registry;
    EXPECT_EQ(registry.Execute("http", nullptr), -1);
    EXPECT_EQ(registry.Add(http_handler, "http"), 1);
    // One handler cannot be registered under a second scheme, so "https" below finds nothing.
    EXPECT_EQ(registry.Add(http_handler, "https"), 0);
    EXPECT_EQ(registry.Add(ftp_handler, "ftp"), 1);
    EXPECT_EQ(registry.Execute("http", nullptr), 10);
    EXPECT_EQ(registry.Execute("ftp", nullptr), 20);
    for (const char *other : {"HTTP", "htt", "https", "", "ftp "})
        EXPECT_EQ(registry.Execute(other, nullptr), -1) << other;
    // After removal, "ftp" falls back to -1, the same as a scheme that was never added.
    EXPECT_EQ(registry.Remove(ftp_handler), 1);
    EXPECT_EQ(registry.Execute("ftp", nullptr), -1);
}

}  // namespace
