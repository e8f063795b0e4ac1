// A work stack that starts in a buffer of its own and moves to the heap only
// when it outgrows it: for walks that mostly hold a few items at once, and for
// lists gathered one item at a time and then kept at their exact size
// (copy_exact).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

template <typename T, uint64_t N = 16>
struct SmallStack {
    T local[N];
    T* items = local;
    uint64_t count = 0, capacity = N;

    SmallStack() = default;
    SmallStack(const SmallStack&) = delete;
    SmallStack& operator=(const SmallStack&) = delete;
    ~SmallStack() {
        if (items != local) free(items);
    }

    void push(const T& item) {
        if (count == capacity) {
            T* bigger = (T*)xmalloc(2 * capacity * sizeof(T));
            memcpy(bigger, items, count * sizeof(T));
            if (items != local) free(items);
            items = bigger;
            capacity *= 2;
        }
        items[count++] = item;
    }

    // The items copied to a heap block of exactly count of them, for free().
    // Never null: an empty stack gives a block of xmalloc's one byte.
    T* copy_exact() const {
        T* copy = (T*)xmalloc((size_t)(count * sizeof(T)));
        if (count) memcpy(copy, items, (size_t)(count * sizeof(T)));
        return copy;
    }
};
