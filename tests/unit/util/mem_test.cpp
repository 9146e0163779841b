// Allocation helpers and the Atom reference count.
#include "util/mem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "util/atom.h"
#include "util/settings.h"

// Lets the sanitizer's allocator fail like malloc does, so the failure path
// can be reached in this program.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Runs `body` with standard output (where the fatal report and the log go)
// on standard error, which death tests match.
template <typename F>
void with_stdout_on_stderr(F body) {
    dup2(2, 1);
    daemonize = 0;  // the log then goes to standard output as well
    body();
}

TEST(Mem, FreshMemoryIsZeroFilled) {
    auto *p = static_cast<unsigned char *>(xmalloc(4096));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    memset(p, 0xab, 16);
    p = static_cast<unsigned char *>(xrealloc(p, 1 << 20));
    EXPECT_EQ(p[15], 0xab);  // contents kept when growing
    free(p);
    auto *q = static_cast<unsigned char *>(xrealloc(nullptr, 64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], 0) << i;
    free(q);
}

TEST(Mem, StringCopies) {
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    EXPECT_EQ(xstrndup(nullptr, 3), nullptr);
    char *a = xstrdup("hello");
    EXPECT_STREQ(a, "hello");
    char *b = xstrndup("hello", 3);
    EXPECT_STREQ(b, "hel");
    char *c = xstrndup("hi", 10);
    EXPECT_STREQ(c, "hi");
    free(a);
    free(b);
    free(c);
}

TEST(MemDeath, ZeroSizeAndFailureAreFatal) {
    // The report names the caller, not the allocator.
    EXPECT_EXIT(with_stdout_on_stderr([] { xmalloc(0); }), ::testing::ExitedWithCode(1),
                "ASSERTION: .*mem_test:[0-9]+ in function operator\\(\\)");
    EXPECT_EXIT(with_stdout_on_stderr([] { xrealloc(nullptr, 0); }), ::testing::ExitedWithCode(1),
                "ASSERTION");
    // A request no allocator can meet goes through the fatal path with its
    // size.
    EXPECT_EXIT(with_stdout_on_stderr([] { xmalloc(SIZE_MAX / 2); }), ::testing::ExitedWithCode(1),
                "Failed to allocate 9223372036854775807 bytes");
    EXPECT_EXIT(with_stdout_on_stderr([] {
                    void *p = xmalloc(16);
                    xrealloc(p, SIZE_MAX / 2);
                }),
                ::testing::ExitedWithCode(1), "Failed to allocate 9223372036854775807 bytes");
}

TEST(MemDeath, FailedNewEndsTheProcess) {
    EXPECT_DEATH(with_stdout_on_stderr([] {
                     mem_init();
                     std::get_new_handler()();
                 }),
                 "Out of memory: src/util/mem:[0-9]+ in function out_of_memory");
}

TEST(Atom, CountsReferences) {
    Atom fresh;
    EXPECT_EQ(fresh.count(), 1);
    EXPECT_TRUE(fresh.Delete());

    Atom shared;
    shared.New();
    shared.New();
    EXPECT_EQ(shared.count(), 3);
    EXPECT_FALSE(shared.Delete());
    EXPECT_FALSE(shared.Delete());
    EXPECT_TRUE(shared.Delete());
}

TEST(AtomDeath, DestroyedWhileReferencedIsFatal) {
    EXPECT_EXIT({ Atom leaked; }, ::testing::ExitedWithCode(1), "");
}

}  // namespace
