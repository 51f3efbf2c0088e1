// ZQWHandle: the process-wide handle table through which callers reach objects by number (ini
// readers, locks, log streams, message objects, definition tables, communication control blocks).
//
// Data model: N slots, handles 1..N (0 is never a handle). A slot holds a shared_ptr to its object,
// so an object that one thread took from the table stays alive when another thread closes its handle
// meanwhile; it is freed when the last holder lets go.
//
// Threads: every operation takes the table's own mutex for the slot access only, never while the
// object is used; the objects themselves follow the rules of their module (which say, for example,
// whether two threads may use one object at the same time).
//
// Errors: E_NOSPC no free slot, E_BUSY the slot asked for is taken, E_INVAL a handle outside 1..N.
// Validated input: every handle is checked against 1..N before a slot is touched.
#pragma once

#include <memory>
#include <mutex>

#include "ZQWResult.h"

// Where Add looks for a free slot first.
enum class HandleOrder {
    Lowest,   // 1, 2, ..., N
    Highest,  // N, N - 1, ..., 1
};

// A slot holder that never gives up its slot (Add and Put take only empty slots).
struct HandleKept {
    template <class T>
    bool operator()(const T&) const {
        return false;
    }
};

template <class T, int N>
class HandleTable {
  public:
    using Ptr = std::shared_ptr<T>;
    static constexpr int kSlots = N;

    static constexpr bool Valid(int handle) { return handle >= 1 && handle <= N; }

    // Puts obj into the first free slot in the given order. A slot is free when it is empty or when
    // `stale(holder)` is true for the object it holds (which is then dropped). The handle, or E_NOSPC.
    template <class Stale = HandleKept>
    int Add(Ptr obj, HandleOrder order = HandleOrder::Lowest, Stale stale = {}) {
        std::lock_guard<std::mutex> lock(mu_);
        for (int k = 0; k < N; ++k) {
            const int i = order == HandleOrder::Lowest ? k : N - 1 - k;
            if (slots_[i] == nullptr || stale(*slots_[i])) {
                slots_[i] = std::move(obj);
                return i + 1;
            }
        }
        return E_NOSPC;
    }

    // Puts obj into the slot of `handle` when that slot is free (as for Add). 0, E_INVAL, E_BUSY.
    template <class Stale = HandleKept>
    int Put(int handle, Ptr obj, Stale stale = {}) {
        if (!Valid(handle)) return E_INVAL;
        std::lock_guard<std::mutex> lock(mu_);
        Ptr& slot = slots_[handle - 1];
        if (slot != nullptr && !stale(*slot)) return E_BUSY;
        slot = std::move(obj);
        return 0;
    }

    // The object behind a handle (null for a bad handle or an empty slot). The caller's copy keeps it
    // alive after a close of the handle.
    Ptr Get(int handle) const {
        if (!Valid(handle)) return nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        return slots_[handle - 1];
    }

    // Empties the slot and hands back what it held (null for a bad handle or an empty slot).
    Ptr Take(int handle) {
        Ptr out;
        if (!Valid(handle)) return out;
        std::lock_guard<std::mutex> lock(mu_);
        out.swap(slots_[handle - 1]);
        return out;
    }

    // Empties the slot only while it still holds `obj`; true when it did.
    bool TakeIf(int handle, const T* obj) {
        Ptr out;  // released after the unlock
        if (!Valid(handle) || obj == nullptr) return false;
        std::lock_guard<std::mutex> lock(mu_);
        if (slots_[handle - 1].get() != obj) return false;
        out.swap(slots_[handle - 1]);
        return true;
    }

    // Replaces what the slot holds when it still holds `expected` (a reservation); true when it did.
    bool Replace(int handle, const T* expected, Ptr obj) {
        Ptr old;  // released after the unlock
        if (!Valid(handle)) return false;
        std::lock_guard<std::mutex> lock(mu_);
        if (slots_[handle - 1].get() != expected) return false;
        old.swap(slots_[handle - 1]);
        slots_[handle - 1] = std::move(obj);
        return true;
    }

  private:
    mutable std::mutex mu_;
    Ptr slots_[N];
};
