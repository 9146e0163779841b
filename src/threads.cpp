/*
 * Keeps each thread's client id in thread-local storage, and starts detached, named service
 * threads, logging instead of throwing when std::thread cannot start one.
 */
#include "threads.h"

#include <pthread.h>

#include <cstring>
#include <thread>

#include "log.h"

namespace {
thread_local unsigned int current_clientid = 0;
}

unsigned int thread_get_clientid() {
    return current_clientid;
}

void thread_set_clientid(unsigned int id) {
    current_clientid = id;
}

bool thread_create_internal(const std::string &name, std::function<void()> body) {
    try {
        std::thread thread(std::move(body));
        // Linux caps thread names at 16 bytes with the NUL, hence the cut to 15 characters.
        pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
        thread.detach();
        return true;
    } catch (const std::system_error &error) {
        putlog(LOG_ERRORS, "unable to create thread %s: %s", name.c_str(), error.what());
        return false;
    }
}
