// Message digests.
#pragma once

#include <string>
#include <string_view>

// MD5 of `text` as 32 lower-case hexadecimal digits.
std::string md5_string(std::string_view text);
