// Values that keep their storage for the next use on the same thread: a
// request takes one (a header's text, a stage's buffer) and gives it back
// when done, instead of allocating and freeing it every time. Taken and
// given back with no wait inside either, so the fibers of a loop share a
// thread's spares safely; a wait between a take and its give is fine, the
// value is its taker's alone meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/filebuf.h"

// How a kind of value is emptied for its next use and how much storage it
// holds (a value holding more is freed rather than kept).
template <typename T>
struct SpareKind;

template <>
struct SpareKind<std::string> {
    static void empty(std::string &text) { text.clear(); }
    static size_t room(const std::string &text) { return text.capacity(); }
};

template <>
struct SpareKind<Filebuf> {
    static void empty(Filebuf &buffer) {
        buffer.Resize(0);
        buffer.content_type.clear();
    }
    static size_t room(const Filebuf &buffer) { return buffer.capacity; }
};

template <typename T>
class ThreadSpares {
  public:
    // At most this many values are kept per thread, none with more storage.
    static constexpr size_t COUNT_MAX = 8;
    static constexpr size_t ROOM_MAX = 16384;

    // An empty value: a spare with its storage, or a new one.
    static T take() {
        std::vector<T> &list = spares();
        if (list.empty()) return T{};
        T value = std::move(list.back());
        list.pop_back();
        return value;
    }
    // Empties `value` and keeps it for the next take, or frees it.
    static void give_back(T value) {
        std::vector<T> &list = spares();
        if (list.size() >= COUNT_MAX || SpareKind<T>::room(value) > ROOM_MAX) return;
        SpareKind<T>::empty(value);
        list.push_back(std::move(value));
    }

  private:
    static std::vector<T> &spares() {
        static thread_local std::vector<T> list;
        // Room for all of them now: giving one back never allocates.
        if (list.capacity() < COUNT_MAX) list.reserve(COUNT_MAX);
        return list;
    }
};

// A value taken from the thread's spares for one scope and given back at
// its end, however the scope ends.
template <typename T>
class Spare {
  public:
    Spare() : value_(ThreadSpares<T>::take()) {}
    ~Spare() { ThreadSpares<T>::give_back(std::move(value_)); }
    Spare(const Spare &) = delete;
    Spare &operator=(const Spare &) = delete;
    T &operator*() { return value_; }
    T *operator->() { return &value_; }

  private:
    T value_;
};
