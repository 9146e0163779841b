// The FTP gateway: ftp:// URLs asked for with HTTP requests are fetched over
// an FTP control connection (opened by protocol_start, default port 21) and
// answered in HTTP: files streamed (and cached when fetched anonymously),
// directories shown as HTML listings with their actions. Logged-in control
// connections go back to the server pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/section.h"
#include "util/mimetypes.h"

struct CONNECTION_T;
class Socket;

// The "ftp" section: data-connection mode, time-out, the anonymous login and
// the default listing order.
class FtpSection : public Section {
  public:
    // Reads the schema and registers protocol_ftp for "ftp" URLs.
    FtpSection();
    ~FtpSection() override;
    void update() override {}
    // 1: passive data connections (EPSV or PASV); 0: active (EPRT or PORT).
    int passive_get() const;
    // Seconds to wait for a reply line or a data connection.
    int timeout_get() const;
    // Default listing order (0 ascending, 1 descending) and key (0 none,
    // 1 name, 2 size, 3 date).
    int sortorder_get() const;
    int sortfield_get() const;
    // User name and password sent when the URL names no user.
    std::string anonuser_get() const;
    std::string anonpassword_get() const;
    // The content type of a file by its name's extension, as the system's
    // mime.types lists it; empty when it does not.
    std::string content_type_for(std::string_view path) const;

  private:
    MimeTypes mime_types;
    const int *passive;
    const int *timeout;
    const int *sortorder;
    const int *sortfield;
};

// The single instance, created by config(); null before.
extern FtpSection *ftp_section;

// Serves an ftp:// request over the connected control connection `server`.
// Returns 1 on success, -1 on failure (an error page has been sent; the
// control connection is not pooled).
int protocol_ftp(CONNECTION_T *connection);

// Reads replies on the control connection, skipping preliminary (1xx)
// ones, and returns the code of the first completion reply; -1 when no
// reply came within the time-out.
int ftp_code_wait(CONNECTION_T *connection, int code_a, int code_b);

// Opens a data connection (passive or active as the section says; the
// extended commands EPSV and EPRT first, PASV and PORT when the server
// refuses them) and sends `command` for it. Returns the data socket once the server accepted the
// command with a preliminary reply; null otherwise, with the server's reply
// code in `code` (-1: none).
std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T *connection, const std::string &command,
                                           int &code);
