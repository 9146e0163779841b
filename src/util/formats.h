// Small text formats: human-readable sizes, ls-style permission strings and
// the FTP PORT, EPRT and EPSV arguments.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "%.1f GB" / "MB" / "KB" / "B".
std::string filesize(uint64_t n);
// `n` in the unit chosen by the same thresholds, with its sign; `unit` gets
// 'G', 'M', 'K' or 'B'.
double s_filesize(int64_t n, char &unit);
// "GB", "MB", "KB", "B"; "U" for any other letter.
const char *unit_to_string(char unit);

// Permission bits of an ls-style text ("-rwsr-xr-t"); 0 for text shorter than
// 10 characters.
unsigned mode_parse(std::string_view text);
// Inverse of mode_parse, always 10 characters beginning with "-".
std::string mode_create(unsigned mode);

// ---- FTP PORT arguments -----------------------------------------------------

// "h1,h2,h3,h4,p1,p2" for an IPv4 socket address.
std::string ftpport_create(const sockaddr_in &address);
// Inverse: exactly six decimal numbers, each 0..255, port not 0; nullopt
// otherwise.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);
// "|1|192.0.2.1|1025|" or "|2|2001:db8::1|1025|" (RFC 2428 EPRT) for an IPv4
// or IPv6 socket address; empty for any other family.
std::string ftp_eprt_create(const sockaddr_storage &address);
// The port of an EPSV reply's argument "(|||1025|)": three equal delimiters
// (a printable character other than a digit), a decimal port 1..65535, the
// delimiter again; nullopt otherwise. Text around the parentheses is
// ignored.
std::optional<uint16_t> ftp_epsv_parse(std::string_view text);

// 2 to the power n in 32-bit arithmetic; 1 for n <= 0.
uint32_t xpow(int n);
