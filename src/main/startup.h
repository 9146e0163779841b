// Start-up: command line, daemon, privileges, pid file and the fixed order in
// which config() builds the running system.
#pragma once

#include <string>

// What the command line asks for.
// Check: test the configuration and exit (--check).
enum class OptionsResult { Run, Help, HelpError, Version, Check };

// Parses the options into the process-wide settings (settings.h).
OptionsResult parse_options(int argc, char **argv);

// Writes the help text to standard error.
void show_help(char **argv);
// The version line, without the trailing newline.
std::string version_line();

// Returns 0 when the pid file was written, the pid of another live process
// that owns it, or 1 when the file cannot be created.
unsigned long pid_check(const std::string &path);

// Change group and user as -g and -u ask; exit 1 with a message on failure.
void fix_gid();
void fix_uid();

// Installs the process-wide handlers before any thread starts: the blocked
// control signals, the crash handlers and the out-of-memory handler.
void process_handlers_install();

// Builds every shared object, section, pool and service thread. Called once.
void config();
// config(), then accept connections forever.
[[noreturn]] void mainloop();

// --check: tests the configuration file, or with -M the master's document,
// without starting anything. Returns the exit status: 0 when valid (said on
// standard output), 1 with every problem on standard error.
int configuration_check();

// The program: returns the exit status for the cases that end at once.
int quillvane_main(int argc, char **argv);
