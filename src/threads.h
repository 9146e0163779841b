// Worker threads and connection dispatch: the thread table, hand-over of
// accepted connections to idle workers, and service threads.
#pragma once

#include <functional>
#include <string>

// Client id of the connection the calling thread serves (0 for service
// threads); putlog writes it on every line.
unsigned int thread_get_clientid();
void thread_set_clientid(unsigned int id);

// Starts a service thread that runs `body` for the life of the process.
// Returns false (and logs why) when the thread cannot be created.
bool thread_create_internal(const std::string &name, std::function<void()> body);
