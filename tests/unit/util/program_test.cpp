// The program runner with real small programs: input and output both ways at
// once, exit statuses and signals, the environment and descriptors a program
// gets, temporary files, and programs that hang, write too much, stop
// reading or leave a process holding their output.
#include "util/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "util/eventloop.h"
#include "util/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// The trailing "sh" becomes the script's $0; the timeout defaults to 10 s and the output cap is 4
// << 20 = 4194304 bytes.
ProgramRequest shell(const std::string &script, std::string_view input = {}, int seconds = 10) {
    ProgramRequest request;
    request.argv = {"sh", "-c", script, "sh"};
    request.input = input;
    request.timeout_seconds = seconds;
    request.output_limit = 4 << 20;
    return request;
}

// True while `pid` names a live process (a zombie waiting for its reaper
// counts as gone).
bool alive(pid_t pid) {
    // The state letter follows the command name in parentheses, as in "123 (sh) S ...": rfind
    // takes the last ')' because the name may hold one, and the state sits two bytes after it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable stat file means the process is gone.
    if (!std::getline(stat, text)) return false;
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_soon(pid_t pid) {
    // Polls every 10 ms for at most 500 tries, about five seconds.
    for (int tries = 0; tries < 500 && alive(pid); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Program, InputAndOutputMoveTogetherSoALargeBodyPassesThroughCat) {
    // Far more than two pipe buffers: writing all before reading would stall.
    std::string body(3 << 20, 'x');
    // A letter every 4093 bytes makes any dropped, repeated or reordered chunk show up in the
    // comparison.
    for (size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
    ProgramRequest request;
    request.argv = {"cat"};
    request.input = body;
    // The cap equals the body, so output exactly at the limit must still end as a normal exit.
    request.output_limit = body.size();
    ProgramResult result = program_run(request);
    ASSERT_EQ(result.end, ProgramEnd::Exited) << program_failure_text(request, result);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output == body);
}

TEST(Program, ExitStatusesAndDeathsBySignalAreNeverZero) {
    struct Case {
        const char *script;
        int status;
    } cases[] = {
        {"echo out; exit 3", 3},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
        {"true", 0},
    };
    for (const Case &one : cases) {
        ProgramResult result = program_run(shell(one.script));
        EXPECT_EQ(result.end, ProgramEnd::Exited) << one.script;
        EXPECT_EQ(result.status, one.status) << one.script;
    }
}

TEST(Program, TheEnvironmentIsExactlyWhatTheCallerNamesAndTheDefaultPathFindsPrograms) {
    ProgramRequest request;
    request.argv = {"env"};  // found without any PATH in its environment
    // Only these two variables are expected in the output, in this order.
    request.environment = {"IP=127.0.0.1", "USERNAME=bob"};
    ProgramResult result = program_run(request);
    ASSERT_EQ(result.end, ProgramEnd::Exited) << program_failure_text(request, result);
    EXPECT_EQ(result.output, "IP=127.0.0.1\nUSERNAME=bob\n");
}

TEST(Program, NoDescriptorOfTheCallerReachesTheProgramWhichLeadsItsOwnGroup) {
    // A socket without close-on-exec, as a careless library might leave one.
    int leaked = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaked, 0);
    // The script prints what each of its descriptors points to, then field 5 of its own stat, its
    // process group, beside its own pid.
    ProgramResult result = program_run(
        shell("for f in /proc/$$/fd/*; do readlink $f; done; echo group $(cut -d' ' -f5 "
              "/proc/$$/stat) $$"));
    close(leaked);
    ASSERT_EQ(result.end, ProgramEnd::Exited);
    EXPECT_EQ(result.output.find("socket:"), std::string::npos) << result.output;
    size_t lines = 0;
    for (char c : result.output) lines += c == '\n';
    EXPECT_EQ(lines, 4u) << result.output;  // stdin, stdout, stderr and the group line
    // The last line reads "group <pgrp> <pid>\n"; pop_back drops the line feed, and equal numbers
    // mean the shell leads its group.
    std::string group = result.output.substr(result.output.find("group ") + 6);
    std::string first = group.substr(0, group.find(' '));
    std::string second = group.substr(group.find(' ') + 1);
    second.pop_back();
    EXPECT_EQ(first, second);
}

TEST(Program, ATemporaryFileIsPrivateHoldsTheInputAndGoesAfterTheRun) {
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("qv-program-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    // The script prints the file's mode, its contents, a line feed, then whatever standard input
    // holds.
    ProgramRequest request = shell("stat -c %a \"$1\"; cat \"$1\"; echo; cat", "the body");
    request.tempfile = true;
    request.tempdir = directory.string();
    ProgramResult result = program_run(request);
    ASSERT_EQ(result.end, ProgramEnd::Exited) << program_failure_text(request, result);
    // Standard input is empty: the input is only in the file.
    EXPECT_EQ(result.output, "600\nthe body\n");
    EXPECT_EQ(std::filesystem::path(result.tempfile).parent_path(), directory);
    // The file is made in the given directory under a name starting with "qv".
    EXPECT_EQ(std::filesystem::path(result.tempfile).filename().string().substr(0, 2), "qv");
    EXPECT_FALSE(std::filesystem::exists(result.tempfile));
    // Also when the program runs too long.
    request = shell("echo \"$1\"; exec sleep 30", "x", 1);
    request.tempfile = true;
    request.tempdir = directory.string();
    result = program_run(request);
    EXPECT_EQ(result.end, ProgramEnd::TimedOut);
    EXPECT_FALSE(std::filesystem::exists(result.tempfile));
    // Neither run left anything in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    std::filesystem::remove_all(directory);
}

TEST(Program, AProgramPastItsTimeOutIsTerminatedThenKilledWithItsGroup) {
    // It ignores SIGTERM, and so does the process it started: SIGKILL a
    // second later ends both.
    auto start = Clock::now();
    // trap '' TERM sets SIGTERM ignored, which the background sleep inherits and exec keeps; the
    // script prints its own pid and the background one.
    ProgramResult result =
        program_run(shell("trap '' TERM; sleep 30 & echo $$ $!; exec sleep 30", {}, 1));
    double took = seconds_since(start);
    EXPECT_EQ(result.end, ProgramEnd::TimedOut);
    // At least the 1 s timeout plus the second before SIGKILL.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 6.0);
    pid_t leader = 0, started = 0;
    ASSERT_EQ(sscanf(result.output.c_str(), "%d %d", &leader, &started), 2) << result.output;
    EXPECT_FALSE(alive(leader));  // reaped by the runner
    // The background sleep is not the runner's child; it ends because its group was killed.
    EXPECT_TRUE(gone_soon(started));
}

TEST(Program, HostileProgramsEndQuicklyAndLeaveNothing) {
    struct Case {
        const char *script;
        ProgramEnd end;
    } cases[] = {
        // Writes without end.
        {"echo $$; exec yes", ProgramEnd::TooMuchOutput},
        // Ends, leaving a process that holds its output.
        {"sleep 30 & echo $!", ProgramEnd::OutputHeld},
        // Closes its output and lives on.
        {"echo $$; exec >&-; exec sleep 30", ProgramEnd::TimedOut},
    };
    for (const Case &one : cases) {
        ProgramRequest request = shell(one.script, {}, 2);
        // With 100000 bytes allowed, yes passes the cap quickly; only the 2 s timeout ends the
        // third case.
        request.output_limit = 100000;
        auto start = Clock::now();
        ProgramResult result = program_run(request);
        EXPECT_EQ(result.end, one.end)
            << one.script << ": " << program_failure_text(request, result);
        // Each case must end well inside 5 s, though the timeout is 2 s.
        EXPECT_LT(seconds_since(start), 5.0) << one.script;
        // Each script prints a pid first, the shell's or the background sleep's, and that process
        // must be gone.
        pid_t pid = atoi(result.output.c_str());
        ASSERT_GT(pid, 0) << one.script;
        EXPECT_TRUE(gone_soon(pid)) << one.script;
    }
}

TEST(Program, AProgramThatStopsReadingItsInputStillAnswers) {
    std::string body(1 << 20, 'y');
    // head reads 10 bytes and exits, leaving most of the 1 MiB input with no reader; the run must
    // still end normally with the echo's output.
    ProgramResult result = program_run(shell("head -c 10 >/dev/null; echo answered", body));
    ASSERT_EQ(result.end, ProgramEnd::Exited);
    EXPECT_EQ(result.output, "answered\n");
    EXPECT_EQ(result.status, 0);
}

TEST(Program, MissingAndUnusableProgramsDoNotStart) {
    std::filesystem::path plain =
        std::filesystem::temp_directory_path() / ("qv-program-plain-" + std::to_string(getpid()));
    std::ofstream(plain) << "not a program\n";
    // Read and write rights without an execute bit give EACCES.
    std::filesystem::permissions(
        plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::vector<std::string> argv;
        int error;
    } cases[] = {
        {{"no-such-parser-here"}, ENOENT},
        {{"/nonexistent/parser"}, ENOENT},
        {{plain.string()}, EACCES},
        {{}, ENOENT},
    };
    // An empty argv is expected to report ENOENT, like a missing program.
    for (const Case &one : cases) {
        ProgramRequest request;
        request.argv = one.argv;
        ProgramResult result = program_run(request);
        EXPECT_EQ(result.end, ProgramEnd::NotStarted);
        EXPECT_EQ(result.error, one.error) << (one.argv.empty() ? "" : one.argv[0]);
    }
    std::filesystem::remove(plain);
}

TEST(Program, ARunParksOnlyItsOwnFiber) {
    EventLoop loop(256 * 1024);
    bool done = false;
    int ticks = 0;
    ProgramResult result;
    loop.spawn([&] {
        // The program sleeps 0.5 s, so the other fiber, ticking every 10 ms, should reach about 50
        // ticks; 20 are required.
        result = program_run(shell("sleep 0.5; echo slept"));
        done = true;
    });
    loop.spawn([&] {
        while (!done) {
            p_sleep_ms(10);
            ticks++;
        }
    });
    loop.run_until_idle();
    EXPECT_EQ(result.output, "slept\n");
    EXPECT_GE(ticks, 20);
}

}  // namespace
