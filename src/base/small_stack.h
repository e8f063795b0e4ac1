// A work stack that starts in a buffer of its own and moves to the heap only
// when it outgrows it: for walks that mostly hold a few items at once.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

template <typename T>
struct SmallStack {
    T local[16];
    T* items = local;
    uint64_t count = 0, capacity = 16;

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
};
