#include "util/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/offload.h"
#include "util/wait.h"

namespace {

constexpr size_t READ_CHUNK = 65536;
constexpr size_t WRITE_CHUNK = 65536;
// Between SIGTERM and SIGKILL.
constexpr int KILL_GRACE_MS = 1000;
// How often a run without a process descriptor looks for the program's end.
constexpr int EXIT_POLL_MS = 20;

long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(int fd) {
        reset();
        fd_ = fd;
        return *this;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ != -1; }
    void reset() {
        if (fd_ != -1) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The input written to a file of its own, mode 0600, removed with the object.
class InputFile {
  public:
    ~InputFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // False with `error` set when the file could not be made or written.
    bool create(const std::string &directory, std::string_view input, int &error) {
        std::string name = (directory.empty() ? std::string("/tmp") : directory) + "/qvXXXXXX";
        bool done = offload_or_skip(OffloadKind::Disk, [&] {
            // mkostemp makes the file 0600; close-on-exec keeps it from every
            // other child.
            int fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd == -1) {
                error = errno;
                return;
            }
            path_ = name;
            for (size_t done = 0; done < input.size();) {
                ssize_t n = write(fd, input.data() + done, input.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    error = n < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
        if (!done) error = EAGAIN;
        return error == 0 && !path_.empty();
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Writes to a pipe whose reader may have gone: that is an EPIPE error, and
// the SIGPIPE it raised for this thread is taken back.
ssize_t pipe_write(int fd, const char *data, size_t length) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    ssize_t n = write(fd, data, length);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return n;
}

// The started program, the leader of its own process group. Its group is
// signalled only while the leader is not reaped, so the group id cannot
// name anyone else; the destructor kills and reaps what is still there.
class Child {
  public:
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(-pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    void started(pid_t pid) {
        pid_ = pid;
        // Without a process descriptor (an old kernel) the end is polled.
        // Called by number: this C library's header lacks C linkage for C++.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    int pidfd() const { return pidfd_.get(); }

    // True once the leader has ended; it is not reaped yet.
    bool ended() {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        return info.si_pid == pid_;
    }

    // Waits up to `ms` (-1: without limit) for the leader's end; true when
    // it has ended.
    bool wait_end(int ms) {
        long long deadline = ms < 0 ? 0 : monotonic_ms() + ms;
        while (!ended()) {
            int left = ms < 0 ? -1 : static_cast<int>(std::max(0LL, deadline - monotonic_ms()));
            if (ms >= 0 && left == 0) return false;
            if (pidfd_.open()) {
                struct pollfd watch = {pidfd_.get(), POLLIN, 0};
                if (p_poll(&watch, 1, left) < 0 && errno == ECANCELED) return false;
            } else {
                p_sleep_ms(left < 0 ? EXIT_POLL_MS : std::min(left, EXIT_POLL_MS));
            }
        }
        return true;
    }

    void signal_group(int signo) {
        if (pid_ > 0 && !reaped_) kill(-pid_, signo);
    }

    // Kills what the program left in its group and reaps it (it has ended
    // or is being killed). Returns its exit status, or 128 + the signal.
    int reap() {
        wait_end(-1);
        signal_group(SIGKILL);
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (done != pid_) return 255;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }

    // A program that must not go on: SIGTERM to its group, SIGKILL a
    // second later unless it ended before; then reaped.
    void stop() {
        signal_group(SIGTERM);
        if (!wait_end(KILL_GRACE_MS)) signal_group(SIGKILL);
        reap();
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    Descriptor pidfd_;
};

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> list;
    list.reserve(strings.size() + 1);
    for (std::string &text : strings) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Starts the program with `stdin_fd` (or /dev/null when -1) and `stdout_fd`;
// standard error goes to /dev/null and nothing else is inherited. Returns 0
// or the errno of the failure.
int spawn(Child &child, const std::string &path, std::vector<std::string> argv,
          std::vector<std::string> environment, int stdin_fd, int stdout_fd) {
    // Everything the child needs is prepared here: posix_spawn allocates
    // nothing in the child of a multi-threaded process.
    std::vector<char *> arguments = pointers(argv);
    std::vector<char *> variables = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd == -1)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Close-on-exec should already cover every other descriptor; this also
    // covers one another thread is opening right now.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The proxy blocks and ignores signals of its own; the program starts
    // with none blocked and every one at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int failed =
        posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments.data(), variables.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed == 0) child.started(pid);
    return failed;
}

// What one pass over the output read.
enum class Drain { More, End, TooMuch };

Drain drain(int fd, std::string &output, size_t limit) {
    char block[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, block, sizeof(block));
        if (n > 0) {
            if (output.size() + static_cast<size_t>(n) > limit) return Drain::TooMuch;
            output.append(block, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Drain::More;
        return Drain::End;  // end of file, or an error that ends it
    }
}

}  // namespace

std::vector<std::string> program_environment(const VARIABLES &variables) {
    std::vector<std::string> environment;
    environment.reserve(variables.size());
    for (const auto &[name, value] : variables) {
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
            continue;
        std::string entry = name + "=" + value;
        // A NUL byte would cut the value short without saying so.
        if (entry.find('\0') != std::string::npos) continue;
        environment.push_back(std::move(entry));
    }
    return environment;
}

std::string program_locate(const std::string &name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return name;
    size_t length = confstr(_CS_PATH, nullptr, 0);
    std::string search(length > 0 ? length : 1, '\0');
    if (length == 0 || confstr(_CS_PATH, search.data(), length) == 0) search = "/bin:/usr/bin";
    search.resize(strlen(search.c_str()));
    for (size_t start = 0; start <= search.size();) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string directory = search.substr(start, end - start);
        std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

ProgramResult program_run(const ProgramRequest &request) {
    ProgramResult result;
    std::string path = request.argv.empty() ? std::string() : program_locate(request.argv[0]);
    if (path.empty()) {
        result.error = ENOENT;
        return result;
    }
    std::vector<std::string> argv = request.argv;
    InputFile file;
    if (request.tempfile) {
        if (!file.create(request.tempdir, request.input, result.error)) return result;
        result.tempfile = file.path();
        argv.push_back(file.path());
    }

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((!request.tempfile && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) {
        result.error = errno;
        for (int fd : {in[0], in[1]})
            if (fd != -1) close(fd);
        return result;
    }
    Descriptor to_child(in[1]), from_child(out[0]);
    Descriptor child_in(in[0]), child_out(out[1]);
    // Only the proxy's ends are non-blocking: the program gets ordinary pipes.
    if ((to_child.open() && !set_nonblocking(to_child.get())) ||
        !set_nonblocking(from_child.get())) {
        result.error = errno;
        return result;
    }

    Child child;
    result.error =
        spawn(child, path, std::move(argv), request.environment, child_in.get(), child_out.get());
    child_in.reset();
    child_out.reset();
    if (result.error) return result;

    std::string_view input = request.tempfile ? std::string_view() : request.input;
    size_t written = 0;
    // Writes what the pipe takes now; closes it once all is written, or
    // when the program closed its end (it may still answer).
    auto feed = [&] {
        while (written < input.size()) {
            size_t length = std::min(WRITE_CHUNK, input.size() - written);
            ssize_t n = pipe_write(to_child.get(), input.data() + written, length);
            if (n > 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // more once it has room
            break;
        }
        to_child.reset();
    };
    // The pipe is empty: most inputs fit without a wait.
    feed();
    long long deadline = monotonic_ms() + static_cast<long long>(request.timeout_seconds) * 1000;
    bool leader_ended = false;
    result.end = ProgramEnd::Exited;
    for (;;) {
        if (leader_ended) {
            // Its end closed its descriptors: what it wrote is in the pipe,
            // and an output still open belongs to a process it left.
            to_child.reset();
            if (!from_child.open()) break;
            Drain state = drain(from_child.get(), result.output, request.output_limit);
            if (state == Drain::TooMuch)
                result.end = ProgramEnd::TooMuchOutput;
            else if (state == Drain::More)
                result.end = ProgramEnd::OutputHeld;
            break;
        }
        long long left = deadline - monotonic_ms();
        if (left <= 0) {
            result.end = ProgramEnd::TimedOut;
            break;
        }
        struct pollfd watch[3];
        nfds_t count = 0;
        int out_slot = -1, in_slot = -1, end_slot = -1;
        if (from_child.open()) {
            out_slot = static_cast<int>(count);
            watch[count++] = {from_child.get(), POLLIN, 0};
        }
        if (to_child.open()) {
            in_slot = static_cast<int>(count);
            watch[count++] = {to_child.get(), POLLOUT, 0};
        }
        if (child.pidfd() != -1) {
            end_slot = static_cast<int>(count);
            watch[count++] = {child.pidfd(), POLLIN, 0};
        }
        int wait = static_cast<int>(std::min<long long>(left, INT32_MAX));
        if (child.pidfd() == -1) wait = std::min(wait, EXIT_POLL_MS);
        int ready = p_poll(watch, count, wait);
        if (ready < 0) {
            // Only a fiber being cancelled gets here: it must not wait on.
            result.end = ProgramEnd::TimedOut;
            break;
        }
        if (out_slot != -1 && watch[out_slot].revents) {
            Drain state = drain(from_child.get(), result.output, request.output_limit);
            if (state == Drain::TooMuch) {
                result.end = ProgramEnd::TooMuchOutput;
                break;
            }
            if (state == Drain::End) from_child.reset();
        }
        if (in_slot != -1 && watch[in_slot].revents) feed();
        if (end_slot != -1 ? watch[end_slot].revents != 0 : child.ended()) leader_ended = true;
    }

    if (result.end == ProgramEnd::Exited) {
        result.status = child.reap();
    } else {
        child.stop();
    }
    return result;
}

std::string program_failure_text(const ProgramRequest &request, const ProgramResult &result) {
    switch (result.end) {
        case ProgramEnd::Exited:
            return "exited with status " + std::to_string(result.status);
        case ProgramEnd::NotStarted:
            return std::string("could not be started: ") + strerror(result.error);
        case ProgramEnd::TimedOut:
            return "timed out after " + std::to_string(request.timeout_seconds) + " s";
        case ProgramEnd::TooMuchOutput:
            return "wrote more than " + std::to_string(request.output_limit) + " bytes";
        case ProgramEnd::OutputHeld:
            return "ended, leaving a process that holds its output";
    }
    return {};
}
