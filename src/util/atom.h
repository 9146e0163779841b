// Reference count shared by rules, bandwidth groups and limit records: the
// last Delete() tells its caller to free the shared object.
#pragma once

#include <atomic>

class Atom {
  public:
    // A new Atom counts its creator.
    Atom() = default;
    // A count other than 0 at destruction is a broken invariant.
    ~Atom();
    Atom(const Atom &) = delete;
    Atom &operator=(const Atom &) = delete;

    // Adds a reference.
    void New();
    // Drops a reference. Returns true when it was the last one (the count
    // was 1), so the caller frees the shared object.
    bool Delete();
    // Current count, for diagnostics and tests.
    int count() const { return count_.load(); }

  private:
    // Atomic, so users need no outside lock around New/Delete.
    std::atomic<int> count_{1};
};
