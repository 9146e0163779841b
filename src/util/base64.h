// Base64 with the standard alphabet: the codec of Basic credentials, NTLM and
// ICAP (to64frombits/from64tobits) and the codec of Negotiate tokens
// (base64_*). Every decoder takes an output bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Encodes `data` with "=" padding to a multiple of four characters.
std::string to64frombits(std::string_view data);

// Decodes groups of four alphabet characters ("=" only in the last two places
// of the last group). A leading "+ " is skipped; decoding stops after a group
// holding "=", at a carriage return or at the end. Returns nullopt for a
// character outside the alphabet, a group cut short, or a result longer than
// `limit` bytes; a text starting with a carriage return gives "".
std::optional<std::string> from64tobits(std::string_view text, size_t limit);

// Number of characters base64_encode needs for `n` bytes, its NUL included:
// 4 * ceil(n / 3) + 1.
size_t base64_encode_len(size_t n);

// Bytes that `text` decodes to: (length / 4) * 3 minus the trailing "=".
size_t base64_decode_len(std::string_view text);

// Encodes `data` into `out`, writing at most `size` bytes, always NUL-
// terminated within them when `size` > 0 (a result that does not fit is
// truncated). Returns the number of characters written before the NUL.
size_t base64_encode(char *out, std::string_view data, size_t size);

// Decodes `text` into `out`, skipping characters outside the alphabet and
// ending at the first "=". Writes at most `size` bytes; returns the number
// written.
size_t base64_decode(unsigned char *out, std::string_view text, size_t size);

// String forms of the second codec.
std::string base64_encode(std::string_view data);
// nullopt when the decoded text would exceed `limit` bytes.
std::optional<std::string> base64_decode(std::string_view text, size_t limit);
