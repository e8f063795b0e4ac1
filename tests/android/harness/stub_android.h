// The records behind the stand-in libandroid.so's handles, shared with the
// harness that makes them.
#pragma once
#include <stdint.h>

typedef struct {
    int32_t width, height, stride, format;
    uint32_t* pixels;
    int references;
    int posts;
    int refuse_lock;
} StubWindow;

typedef struct {
    int32_t type;     // 1 key, 2 motion
    int32_t key_code;
    int32_t action;
    int32_t taken_by_ime;
} StubEvent;

typedef struct {
    StubEvent events[8];
    int count;
    int next;
    StubWindow* window;   // events wait until it has been drawn on
} StubQueue;
