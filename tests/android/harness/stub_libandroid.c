// Stand-in for Android's "libandroid.so": the few functions the corvc
// runtime calls, over a window of memory, an asset folder on disk and an
// input queue that the harness fills.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "stub_android.h"

// Each call works on plain records instead of a device. The window is a block of memory that the
// program locks, draws on and posts, an asset is a file under a folder, and input comes from an
// array the harness appends to. Posting is what opens the input queue, so a program that never
// posts gets no events. Some calls also write a CALL line straight to descriptor 1, with no stdio
// buffer to lose if the process ends abruptly.
static void say(const char* text) { write(1, text, strlen(text)); }

void ANativeActivity_finish(void* activity) {
    (void)activity;
    say("CALL ANativeActivity_finish\n");
}

void ANativeActivity_setWindowFlags(void* activity, uint32_t add, uint32_t remove) {
    (void)activity;
    char line[80];
    snprintf(line, sizeof line, "CALL ANativeActivity_setWindowFlags 0x%x 0x%x\n", add, remove);
    say(line);
}

// Only a count, which the harness prints; reaching zero frees nothing.
void ANativeWindow_acquire(StubWindow* w) { w->references++; }
void ANativeWindow_release(StubWindow* w) { w->references--; }

// The requested size is ignored, so a later lock still reports the harness's own size, but with
// this format.
int32_t ANativeWindow_setBuffersGeometry(StubWindow* w, int32_t width, int32_t height, int32_t format) {
    (void)width;
    (void)height;
    w->format = format;
    return 0;
}

// Must keep the layout of the NDK's ANativeWindow_Buffer, which the caller allocates and reads.
typedef struct {
    int32_t width, height, stride, format;
    void* bits;
    uint32_t reserved[6];
} WindowBuffer;

int32_t ANativeWindow_lock(StubWindow* w, WindowBuffer* out, void* bounds) {
    (void)bounds;
    // On refusal `out` is left unwritten.
    if (w->refuse_lock) return -1;
    out->width = w->width;
    out->height = w->height;
    out->stride = w->stride;
    out->format = w->format;
    out->bits = w->pixels;
    return 0;
}

int32_t ANativeWindow_unlockAndPost(StubWindow* w) {
    w->posts++;
    const char* path = getenv("HARNESS_SCREEN");
    if (path) {
        FILE* f = fopen(path, "wb");
        if (f) {
            // Whole rows are written, padding included: a stride of 848 and height of 600 give
            // 2,035,200 bytes. Each post overwrites the last.
            fwrite(w->pixels, 4, (size_t)w->stride * (size_t)w->height, f);
            fclose(f);
        }
    }
    say("CALL ANativeWindow_unlockAndPost\n");
    return 0;
}

typedef struct {
    FILE* file;
} StubAsset;

void* AAssetManager_open(void* manager, const char* name, int mode) {
    (void)mode;
    // The manager handle is simply the folder's path string.
    const char* folder = (const char*)manager;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    StubAsset* a = malloc(sizeof *a);
    a->file = f;
    return a;
}

int AAsset_read(StubAsset* asset, void* buffer, size_t count) {
    // Returns 0 at the end of the file, and never a negative number.
    return (int)fread(buffer, 1, count, asset->file);
}

void AAsset_close(StubAsset* asset) {
    fclose(asset->file);
    free(asset);
}

int32_t AInputQueue_getEvent(StubQueue* q, StubEvent** out) {
    // The acquire load pairs with the harness's release store, so an event below the count is
    // fully written.
    if (q->next >= __atomic_load_n(&q->count, __ATOMIC_ACQUIRE)) return -1;
    // Events arrive once something is on the screen.
    if (q->window && __atomic_load_n(&q->window->posts, __ATOMIC_ACQUIRE) == 0) return -1;
    *out = &q->events[q->next++];
    return 0;
}

int32_t AInputQueue_preDispatchEvent(StubQueue* q, StubEvent* e) {
    (void)q;
    // Nonzero means the input method took the event.
    return e->taken_by_ime;
}

void AInputQueue_finishEvent(StubQueue* q, StubEvent* e, int handled) {
    (void)q;
    char line[80];
    snprintf(line, sizeof line, "CALL AInputQueue_finishEvent type %d handled %d\n", e->type, handled);
    say(line);
}

int32_t AInputEvent_getType(StubEvent* e) { return e->type; }
int32_t AKeyEvent_getKeyCode(StubEvent* e) { return e->key_code; }
int32_t AKeyEvent_getAction(StubEvent* e) { return e->action; }
int32_t AMotionEvent_getAction(StubEvent* e) { return e->action; }
