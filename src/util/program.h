// The runner of outside programs (external parsers, program templates): one
// child process per run, started with posix_spawn in a process group of its
// own, with no descriptor of the proxy but the pipes it is given and an
// environment made only of what the caller names. Its pipes are driven
// non-blocking through the wait primitive, so a run parks only its own fiber
// (on a plain thread it blocks that thread); input is written while output
// is read, so a program that never reads, or stops reading, stalls nothing.
// Past its time-out the program's group gets SIGTERM, then SIGKILL a second
// later; whatever is left of the group when the program ends is killed, and
// the program is always reaped, also when the waiting fiber is cancelled.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

struct ProgramRequest {
    // argv[0] is the program: a name without "/" is looked up in the default
    // search path (confstr _CS_PATH), never in the proxy's own PATH.
    std::vector<std::string> argv;
    // "NAME=value" entries: the program's whole environment.
    std::vector<std::string> environment;
    // Given on standard input, or in a temporary file (`tempfile`) whose path
    // is appended to the arguments; standard input is then /dev/null.
    std::string_view input;
    bool tempfile = false;
    std::string tempdir;  // directory of the temporary file; empty: /tmp
    int timeout_seconds = 30;
    size_t output_limit = 1 << 20;  // most bytes of output taken; more fails the run
};

// How a run ended.
enum class ProgramEnd {
    Exited,         // the program ended by itself (exit status or signal in `status`)
    NotStarted,     // no such program, not executable, or no pipe/process/file (`error`)
    TimedOut,       // still running at the time-out: killed
    TooMuchOutput,  // wrote more than output_limit: killed
    OutputHeld,     // it ended, but a process it left still holds its output
};

struct ProgramResult {
    ProgramEnd end = ProgramEnd::NotStarted;
    // With Exited: the exit status (0-255), or 128 + the signal number for
    // a program killed by a signal, so that a death never reads as 0.
    int status = -1;
    int error = 0;         // errno of a failed start
    std::string output;    // standard output, whole only with Exited
    std::string tempfile;  // the temporary file's path (removed already)

    // True when the program ended by itself and its output is whole.
    bool complete() const { return end == ProgramEnd::Exited; }
};

// The environment of a program run for a request: "NAME=value" for each of
// its template variables whose name can stand in one (not empty, without
// "=" or NUL bytes).
std::vector<std::string> program_environment(const VARIABLES &variables);

// Runs one program to its end; see the top of this file.
ProgramResult program_run(const ProgramRequest &request);

// A short text for how a run that did not complete ended ("timed out after
// 4 s", "wrote more than 1048576 bytes", ...), for log lines.
std::string program_failure_text(const ProgramRequest &request, const ProgramResult &result);

// The path of `name` in the default search path, `name` itself when it
// holds a "/", or empty when no executable file of that name is found.
std::string program_locate(const std::string &name);
