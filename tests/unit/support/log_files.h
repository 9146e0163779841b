// What the log tests share: a fresh directory for each test's files, the
// settings at their defaults in a time zone that is not UTC, and reading a
// file back whole.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/settings.h"

// Resets the settings, sets the local time zone to New York and returns an
// empty directory named after `prefix`, the process and the running test,
// whose "native.log" is the diagnostic log.
inline std::filesystem::path log_test_directory(const std::string &prefix) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    settings_reset();
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        (prefix + "-" + std::to_string(getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    logfile = (directory / "native.log").string();
    return directory;
}

inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
