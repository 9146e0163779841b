// What the antivirus daemon clients share: the daemon connection (TCP, or a
// Unix socket for an address beginning with "/"), the temporary file a daemon
// scans by name, the refusal of an infected response with a template page,
// and the "scanned clean" verdict a response keeps for the cache.
//
// Every scanner fails open: a daemon that cannot be reached, answers
// nonsense or reports an error of its own lets the response through, with a
// log line. Only a reported virus blocks. No section lock is held while a
// daemon is talking: each scan works on a snapshot of its section's rules.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

struct CONNECTION_T;
class Filebuf;
class Socket;

// Seconds a scanner waits for a daemon to accept or answer.
constexpr int SCANNER_TIMEOUT = 10;
// Longest answer line read from a daemon.
constexpr size_t SCANNER_LINE_MAX = 1024;

// A daemon connection: a Unix stream socket when `address` begins with "/"
// (`port` unused), else TCP to address:port. Null when the connection
// failed.
std::unique_ptr<Socket> scanner_connect(const std::string &address, int port);

// Writes all of `length` bytes; false when the daemon is gone.
bool scanner_write(Socket &socket, const void *data, size_t length);
// One answer line without its line end; nullopt on time-out, end of stream,
// or a line longer than SCANNER_LINE_MAX.
std::optional<std::string> scanner_read_line(Socket &socket);

// A body written to a temporary file for a daemon that scans by name:
// "<directory>/qvXXXXXX", created with mode 0600 (a daemon running as
// another user needs the directory's and file's group or ACL set by the
// administrator), removed when the object goes. Writing and removing run on
// the offload pool.
class ScanTempFile {
  public:
    // The file holding `body`, or nullopt (logged) when it could not be made.
    static std::optional<ScanTempFile> create(const std::string &directory, const Filebuf &body);
    ScanTempFile(ScanTempFile &&other) noexcept;
    ScanTempFile &operator=(ScanTempFile &&) = delete;
    ScanTempFile(const ScanTempFile &) = delete;
    ~ScanTempFile();

    const std::string &path() const { return path_; }
    off_t size() const { return size_; }

  private:
    ScanTempFile(std::string path, off_t size) : path_(std::move(path)), size_(size) {}
    std::string path_;
    off_t size_ = 0;
};

// The directory for temporary files: the general section's "tempdir", or
// "/tmp" when it is empty.
std::string scanner_tempdir();

// True when no scanner looks at this request's response: requests for the
// web interface and requests with the antivirus bypass ("a").
bool scanner_skips(const CONNECTION_T *connection);

// What a scanner found out about a body.
enum class ScanResult { Clean, Virus, Failed };

// Answers an infected response with the template page `template_name`
// (sent with 200): AVSCANNER and VIRUSNAME, FILTER "Antivirus" and REASON
// the virus name for the page; the access-log record gets `log_filter` and
// the virus name, and (when `own_answer`) cache code TCP_DENIED, this proxy
// as the peer and status 403.
void scanner_block(CONNECTION_T *connection, const std::string &template_name, const char *scanner,
                   const std::string &virus, const char *log_filter, bool own_answer = true);

// The page a rule sends: its own template, else the section's, else "virus".
std::string scanner_template(const std::string &rule_template, const std::string &section_template);

// Notes that a scanner ran on the response and said clean, so that a copy
// kept in the cache need not be scanned again.
void scanner_passed(CONNECTION_T *connection);
