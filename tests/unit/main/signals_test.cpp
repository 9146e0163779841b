/*
 * Tests the shutdown sequence, fatal-failure logging and log-rotation registration. Shutdown and
 * fatal failure end the process, so each ShutdownTest runs its scenario inside EXPECT_EXIT, which
 * runs it in a child process. The child first sets the pidfile or logfile global it needs, and the
 * parent then checks the exit code and the files left in a per-test temporary directory. The
 * rotation test runs in the test process itself.
 */
#include "main/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "util/fatal.h"
#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

// Copies the whole stream into a string buffer. A file that cannot be opened gives an empty
// string.
std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name keep directories of concurrent runs and of different tests
        // apart. Removing first clears anything left by an earlier run that had the same pid.
        directory = fs::temp_directory_path() /
                    ("qvsig-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    fs::path directory;
};

TEST_F(ShutdownTest, StepsRunInOrderAndThePidFileGoes) {
    fs::path trace = directory / "trace";
    fs::path pid = directory / "quillvane.pid";
    // Runs only in the EXPECT_EXIT child, so setting globals and registering steps does not affect
    // the test process.
    auto child = [&] {
        // Writing this process's own pid makes the file one that shutdown is expected to remove.
        pidfile = pid.string();
        std::ofstream(pid) << getpid() << "\n";
        // Registered out of order on purpose: the step decides, not the caller.
        shutdown_register(SHUTDOWN_CATEGORIES,
                          [&] { std::ofstream(trace, std::ios::app) << "categories\n"; });
        shutdown_register(SHUTDOWN_LISTENERS,
                          [&] { std::ofstream(trace, std::ios::app) << "listeners\n"; });
        shutdown_register(SHUTDOWN_CACHE,
                          [&] { std::ofstream(trace, std::ios::app) << "cache\n"; });
        shutdown_and_exit(0);
    };
    // The child must exit with status 0, and nothing is required on stderr.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    // Each step appends one line, so the file shows the order the steps actually ran in: by step,
    // not by registration.
    EXPECT_EQ(read_file(trace), "listeners\ncache\ncategories\n");
    EXPECT_FALSE(fs::exists(pid));
}

TEST_F(ShutdownTest, FatalFailureLogsTwoLinesAndFails) {
    fs::path log = directory / "native.log";
    auto child = [&] {
        logfile = log.string();
        // The log checks below expect this path to be reported as src/filebuf:42, without the
        // leading directories or the .cpp suffix.
        fatal_failure("/build/tree/src/filebuf.cpp", 42, "Resize", 128);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");
    std::string text = read_file(log);
    // On failure, the whole log is printed for diagnosis.
    EXPECT_NE(text.find("advice: System Unstable: Please Restart\n"), std::string::npos) << text;
    EXPECT_NE(text.find("advice: ASSERTION: src/filebuf:42 in function Resize\n"),
              std::string::npos);
    EXPECT_NE(text.find("advice: Failed to allocate 128 bytes of memory\n"), std::string::npos);
    EXPECT_NE(text.find("advice: Received Signal for Termination\n"), std::string::npos);
}

// A fatal failure inside a shutdown step ends the process with a failure
// status instead of waiting for the sequence it interrupted.
TEST_F(ShutdownTest, FatalFailureInsideAStepEndsTheProcess) {
    auto child = [] {
        // If the fatal call waited for the interrupted shutdown, SIGALRM would kill the child and
        // it would not exit with code 1.
        alarm(10);  // a hang dies by SIGALRM
        shutdown_register(SHUTDOWN_CACHE, [] { QV_FATAL(); });
        shutdown_and_exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");
}

// The shutdown removes only a pid file that names this process: another
// instance's file stays.
TEST_F(ShutdownTest, AnotherInstancesPidFileStays) {
    fs::path pid = directory / "quillvane.pid";
    // Pid 1 can never be the child, so this file belongs to another process.
    std::ofstream(pid) << 1 << "\n";
    auto child = [&] {
        pidfile = pid.string();
        shutdown_and_exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(pid), "1\n");
}

TEST(Rotation, RegisteredWorkRunsInOrder) {
    std::string order;
    // The callbacks only append to a local string, so the result shows the order rotate_logs
    // called them in.
    rotation_register([&] { order += "native,"; });
    rotation_register([&] { order += "access,"; });
    rotate_logs();
    EXPECT_EQ(order, "native,access,");
}

}  // namespace
