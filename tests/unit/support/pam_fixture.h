// A throw-away PAM service and system user for tests that verify passwords
// through pam_unix. Needs root (pam_unix checks other users' passwords only
// for root); `available()` says whether the set-up worked.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

class PamUser {
  public:
    // A `failure_delay_us` above 0 makes every refused password take about
    // that long (pam_faildelay), as a slow service would.
    PamUser(const std::string &tag, const std::string &password, int failure_delay_us = 0) {
        std::string suffix = tag + std::to_string(getpid());
        user = "qv" + suffix;
        service = "quillvane-test-" + suffix;
        if (geteuid() != 0) return;
        std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
        if (std::system(("useradd -M -s /usr/sbin/nologin " + user + " >/dev/null 2>&1").c_str()) !=
            0)
            return;
        created = true;
        std::ofstream file("/etc/pam.d/" + service);
        if (failure_delay_us > 0)
            file << "auth     optional pam_faildelay.so delay=" << failure_delay_us << "\n";
        file << "auth     required pam_unix.so nodelay\naccount  required pam_unix.so\n";
        file.close();
        ok = file.good() && set_password(password);
    }
    ~PamUser() {
        if (created) std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
        std::remove(("/etc/pam.d/" + service).c_str());
    }
    PamUser(const PamUser &) = delete;
    PamUser &operator=(const PamUser &) = delete;

    bool available() const { return ok; }
    // Changes the user's system password; true when chpasswd succeeded.
    bool set_password(const std::string &password) {
        std::string command = "echo '" + user + ":" + password + "' | chpasswd";
        return std::system(command.c_str()) == 0;
    }

    std::string user;
    std::string service;

  private:
    bool created = false;
    bool ok = false;
};
