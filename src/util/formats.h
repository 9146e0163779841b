// Small text formats: human-readable sizes, ls-style permission strings and
// the FTP PORT argument.
#pragma once

#include <netinet/in.h>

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

// 2 to the power n in 32-bit arithmetic; 1 for n <= 0.
uint32_t xpow(int n);
