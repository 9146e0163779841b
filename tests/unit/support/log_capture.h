// Collects the non-debug diagnostic lines written while it lives, so that a
// test can check what was logged.
#pragma once

#include <string>

#include "log/log.h"

class LogCapture {
  public:
    explicit LogCapture(int capacity = 64) : ring_(capacity) { log_ring_set(&ring_); }
    ~LogCapture() { log_ring_set(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // True when any captured line contains `text`.
    bool contains(const std::string &text) const {
        for (auto *line = ring_.newest; line; line = line->older)
            if (line->text.find(text) != std::string::npos) return true;
        return false;
    }
    // How many captured lines contain `text`.
    int count(const std::string &text) const {
        int found = 0;
        for (auto *line = ring_.newest; line; line = line->older)
            if (line->text.find(text) != std::string::npos) found++;
        return found;
    }
    // The last line written; empty when nothing was.
    std::string newest() const { return ring_.newest ? ring_.newest->text : std::string(); }

  private:
    LOGBUFFER ring_;
};
