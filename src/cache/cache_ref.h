// A request's hold on one cache object: a reader's reference, or the writer's
// while the response is being stored. Dropping the hold closes a reader's
// reference and kills a writer's object (a store that did not finish never
// leaves a partial object behind).
#pragma once

#include <string>
#include <utility>

struct CACHEMAP;

class CacheRef {
  public:
    CacheRef() = default;
    CacheRef(CACHEMAP *object, bool writer) : object_(object), writer_(writer) {}
    CacheRef(CacheRef &&other) noexcept : object_(other.object_), writer_(other.writer_) {
        other.object_ = nullptr;
    }
    CacheRef &operator=(CacheRef &&other) noexcept {
        if (this != &other) {
            drop();
            object_ = other.object_;
            writer_ = other.writer_;
            other.object_ = nullptr;
        }
        return *this;
    }
    ~CacheRef() { drop(); }
    CacheRef(const CacheRef &) = delete;
    CacheRef &operator=(const CacheRef &) = delete;

    CACHEMAP *get() const { return object_; }
    bool writer() const { return writer_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Gives the object up without closing it (the caller closed it).
    CACHEMAP *release() {
        CACHEMAP *object = object_;
        object_ = nullptr;
        return object;
    }

  private:
    void drop();  // cache.cpp

    CACHEMAP *object_ = nullptr;
    bool writer_ = false;
};

// A request's claim to fetch a key nobody holds a copy of: other requests
// for the key wait for the claim's end instead of going upstream too. The
// claim ends when the response is about to be stored (or not), or with the
// request.
class CacheClaim {
  public:
    CacheClaim() = default;
    explicit CacheClaim(std::string key) : key_(std::move(key)) {}
    CacheClaim(CacheClaim &&other) noexcept : key_(std::exchange(other.key_, {})) {}
    CacheClaim &operator=(CacheClaim &&other) noexcept {
        if (this != &other) {
            drop();
            key_ = std::exchange(other.key_, {});
        }
        return *this;
    }
    ~CacheClaim() { drop(); }
    CacheClaim(const CacheClaim &) = delete;
    CacheClaim &operator=(const CacheClaim &) = delete;

    explicit operator bool() const { return !key_.empty(); }

  private:
    void drop();  // cache.cpp

    std::string key_;
};
