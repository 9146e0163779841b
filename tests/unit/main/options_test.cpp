/*
 * Checks parse_options, which sets settings globals from argv and returns an OptionsResult: run,
 * check, help, version, or a usage error. It also checks that process_handlers_install sets the
 * out-of-memory new-handler. The parse helper resets settings before each call, so every case
 * starts from the defaults. It also builds a null-terminated argv whose first word is the program
 * name.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <new>
#include <string>
#include <vector>

#include "main/startup.h"
#include "util/mem.h"
#include "util/settings.h"

namespace {

OptionsResult parse(std::vector<std::string> words) {
    settings_reset();
    std::vector<std::string> storage = {"quillvane"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // data() gives the writable char pointers argv needs; storage keeps the strings alive through
    // the call.
    for (auto &word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(storage.size()), argv.data());
}

TEST(Options, ThreadStackAndBufferRules) {
    // The thread count is capped at 16384.
    parse({"-t", "20000"});
    EXPECT_EQ(MAXTHREADS, 16384);
    parse({"-t", "100"});
    EXPECT_EQ(MAXTHREADS, 100);
    EXPECT_EQ(parse({"-z", "20"}), OptionsResult::Run);
    // -z takes a power of two: 20 gives 2^20 = 1048576 bytes.
    EXPECT_EQ(opt_stack, 1048576u);
    // A stack too small to serve a request is refused, not crashed on.
    for (const char *refused : {"0", "14", "31"})
        EXPECT_EQ(parse({"-z", refused}), OptionsResult::HelpError) << refused;
    // STACK_POWER_MIN is the smallest power accepted; smaller ones give HelpError.
    EXPECT_EQ(parse({"-z", std::to_string(STACK_POWER_MIN).c_str()}), OptionsResult::Run);
    EXPECT_EQ(opt_stack, size_t{1} << STACK_POWER_MIN);
    parse({"-b", "16384:4096"});
    EXPECT_EQ(BLOCKSIZE, 16384);
    EXPECT_EQ(RCV_BUF, 4096);
    // A block size of 4096 comes out as 8192.
    parse({"-b", "4096:4096"});
    EXPECT_EQ(BLOCKSIZE, 8192);
    parse({"-b", ":2048"});
    EXPECT_EQ(SND_BUF, 0) << "the kernel's own size unless asked";
    EXPECT_EQ(RCV_BUF, 2048);
    // An empty middle field leaves the keepalive interval at 75.
    parse({"-k", "10::3"});
    EXPECT_EQ(TCP_KEEPIDLE_TIME, 10);
    EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
    EXPECT_EQ(TCP_KEEPCNT_COUNTS, 3);
}

TEST(Options, PasswordCacheForms) {
    struct Case {
        const char *value;
        OptionsResult result;
        int size, age, authflag;
    } cases[] = {
        {"0:0", OptionsResult::Run, 8111, 600, 1},
        {"-1:0", OptionsResult::Run, 8111, 600, 0},
        {"100:0", OptionsResult::Run, 100, 0, 0},
        {"0:30", OptionsResult::HelpError, 8111, 600, 0},
        {"100", OptionsResult::HelpError, 8111, 600, 0},
    };
    // The rows show the defaults (8111 entries, 600) and how authflag changes. "0:30" and a value
    // without a colon are refused, and leave the defaults with authflag 0.
    for (const auto &c : cases) {
        EXPECT_EQ(parse({"-P", c.value}), c.result) << c.value;
        EXPECT_EQ(password_cachesize, c.size) << c.value;
        EXPECT_EQ(password_cachexpire, c.age) << c.value;
        EXPECT_EQ(authflag, c.authflag) << c.value;
    }
}

TEST(Options, ListenMasterAndPaths) {
    EXPECT_EQ(parse({"-L", "127.0.0.1:8080"}), OptionsResult::Run);
    EXPECT_EQ(listenip, "127.0.0.1");
    EXPECT_EQ(listenport, 8080);
    // A bad address or a missing port is a usage error.
    EXPECT_EQ(parse({"-L", "255.255.255.2555:80"}), OptionsResult::HelpError);
    EXPECT_EQ(parse({"-L", "127.0.0.1"}), OptionsResult::HelpError);

    // A master without a port leaves slave at 0; with a port it becomes 1.
    parse({"-M", "master"});
    EXPECT_EQ(slave, 0);
    parse({"-M", "master:8080"});
    EXPECT_EQ(slave, 1);
    EXPECT_EQ(masterport, 8080);
    // A host name of 256 characters is refused.
    EXPECT_EQ(parse({"-M", std::string(256, 'h') + ":1"}), OptionsResult::HelpError);

    parse({"-m", "/mods"});
    // The module directory gets a trailing slash.
    EXPECT_EQ(moduledir, "/mods/");
    parse({"-a", "/x/access.log", "-l", "/x/native.log"});
    // The feed path is the access log path plus ".vmfeed".
    EXPECT_EQ(feedfile, "/x/access.log.vmfeed");
    parse({"-l", "/x/native.log", "-a", "/y/access.log"});
    EXPECT_EQ(feedfile, "/y/access.log.vmfeed") << "the feed follows -a whatever the order";
    parse({"-l", "/x/native.log"});
    EXPECT_EQ(feedfile, "") << "no access log, no feed";
    parse({});
    EXPECT_EQ(plogfile, "/opt/quillvane/quillvane/logs/performance/performance.log");
    EXPECT_EQ(jlogfile, "") << "no JSON-lines log unless asked";
    parse({"-A", "/x/access.json", "-r", ""});
    EXPECT_EQ(jlogfile, "/x/access.json");
    EXPECT_EQ(plogfile, "") << "an empty path turns the performance log off";
    EXPECT_EQ(parse({"-q", "-c"}), OptionsResult::Run)
        << "unknown options and missing values are ignored";
    EXPECT_EQ(parse({"-v"}), OptionsResult::Version);
    EXPECT_EQ(parse({"-h"}), OptionsResult::Help);
}

TEST(Options, CheckIsALongOptionBesideTheShortOnes) {
    // --check returns Check while the short options are still applied; -h wins over it, and an
    // unknown long option is skipped.
    EXPECT_EQ(parse({"-s", "s.xml", "--check", "-c", "c.xml", "-M", "m:80", "-W", "/login"}),
              OptionsResult::Check);
    EXPECT_EQ(sectionfile, "s.xml");
    EXPECT_EQ(configfile, "c.xml");
    EXPECT_EQ(syncloginfile, "/login");
    EXPECT_EQ(slave, 1);
    EXPECT_EQ(parse({"-c", "c.xml"}), OptionsResult::Run);
    EXPECT_EQ(parse({"--check", "-h"}), OptionsResult::Help);
    EXPECT_EQ(parse({"--unknown", "-c", "c.xml"}), OptionsResult::Run);
    EXPECT_EQ(configfile, "c.xml");
}

}  // namespace

namespace {

// The handlers the program installs before its threads start: a failed
// operator new ends the process through the out-of-memory handler.
TEST(ProcessHandlers, OutOfMemoryHandlerIsInstalled) {
    sigset_t mask;
    // The test saves the thread's signal mask and the new-handler, then restores both, so whatever
    // the install changes doesn't reach later tests.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::new_handler before = std::set_new_handler(nullptr);
    process_handlers_install();
    EXPECT_EQ(std::get_new_handler(), &out_of_memory);
    std::set_new_handler(before);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace
