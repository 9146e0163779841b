// A request's hold on one cache object: a reader's reference, or the writer's
// while the response is being stored. Dropping the hold closes a reader's
// reference and kills a writer's object (a store that did not finish never
// leaves a partial object behind).
#pragma once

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
