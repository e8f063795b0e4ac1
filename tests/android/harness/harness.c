// Loads a corvc Android library the way Android's NativeActivity does, with
// stand-ins for libc.so, liblog.so and libandroid.so, and drives its
// activity callbacks:
//   harness STUBS_FOLDER LIBRARY DATA_FOLDER ASSET_FOLDER SCRIPT
// SCRIPT is a list of steps: "create", "start", "resume", "window", "queue",
// "focus", "tap", "back", "destroy", "pause", "stop", "windowgone",
// "nolock", "wait:MS". The program's thread ends the process with its exit
// status; the harness gives up after 60 seconds with status 99.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "stub_android.h"

typedef struct {
    void (*on_start)(void*);
    void (*on_resume)(void*);
    void* (*on_save_state)(void*, size_t*);
    void (*on_pause)(void*);
    void (*on_stop)(void*);
    void (*on_destroy)(void*);
    void (*on_focus)(void*, int);
    void (*on_window_created)(void*, void*);
    void (*on_window_resized)(void*, void*);
    void (*on_window_redraw)(void*, void*);
    void (*on_window_destroyed)(void*, void*);
    void (*on_queue_created)(void*, void*);
    void (*on_queue_destroyed)(void*, void*);
    void (*on_content_rect)(void*, const void*);
    void (*on_config_changed)(void*);
    void (*on_low_memory)(void*);
} Callbacks;

typedef struct {
    Callbacks* callbacks;
    void* vm;
    void* env;
    void* clazz;
    const char* internal_data_path;
    const char* external_data_path;
    int32_t sdk_version;
    void* instance;
    void* asset_manager;
    const char* obb_path;
} Activity;

// Events reach the program's thread whole: each is written before the count
// that shows it.
static void add_event(StubQueue* q, StubEvent e) {
    int n = __atomic_load_n(&q->count, __ATOMIC_RELAXED);
    q->events[n] = e;
    __atomic_store_n(&q->count, n + 1, __ATOMIC_RELEASE);
}

static void* load(const char* folder, const char* name, int flags) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    void* h = dlopen(path, flags);
    if (!h) {
        printf("HARNESS cannot load %s: %s\n", path, dlerror());
        exit(98);
    }
    return h;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: harness STUBS LIBRARY DATA ASSETS SCRIPT\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    // The stand-ins first, under their Android names, so that the library's
    // needed libraries are these.
    load(argv[1], "libc.so", RTLD_NOW | RTLD_GLOBAL);
    load(argv[1], "liblog.so", RTLD_NOW | RTLD_GLOBAL);
    load(argv[1], "libandroid.so", RTLD_NOW | RTLD_GLOBAL);
    // Its own needed libraries come before the process's, as on Android,
    // where libc.so is bionic.
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_DEEPBIND);
    if (!lib) {
        printf("HARNESS cannot load %s: %s\n", argv[2], dlerror());
        return 98;
    }
    void (*on_create)(Activity*, void*, size_t) = (void (*)(Activity*, void*, size_t))dlsym(lib, "ANativeActivity_onCreate");
    if (!on_create) {
        printf("HARNESS no ANativeActivity_onCreate\n");
        return 98;
    }
    static Callbacks callbacks;
    static Activity activity;
    activity.callbacks = &callbacks;
    activity.internal_data_path = strcmp(argv[3], "-") == 0 ? NULL : argv[3];
    activity.sdk_version = 34;
    activity.asset_manager = strcmp(argv[4], "-") == 0 ? NULL : argv[4];

    static StubWindow window;
    window.width = 840;
    window.height = 600;
    window.stride = 848;
    window.pixels = calloc((size_t)window.stride * (size_t)window.height, 4);
    static StubQueue queue;
    queue.window = &window;

    char* script = strdup(argv[5]);
    for (char* step = strtok(script, " "); step; step = strtok(NULL, " ")) {
        if (strcmp(step, "create") == 0) {
            on_create(&activity, NULL, 0);
            int set = 0;
            for (int i = 0; i < 16; i++) set += ((void**)&callbacks)[i] != NULL;
            printf("HARNESS callbacks set: %d\n", set);
        } else if (strcmp(step, "start") == 0) {
            callbacks.on_start(&activity);
        } else if (strcmp(step, "resume") == 0) {
            callbacks.on_resume(&activity);
        } else if (strcmp(step, "pause") == 0) {
            callbacks.on_pause(&activity);
        } else if (strcmp(step, "stop") == 0) {
            callbacks.on_stop(&activity);
        } else if (strcmp(step, "focus") == 0) {
            callbacks.on_focus(&activity, 1);
        } else if (strcmp(step, "destroy") == 0) {
            callbacks.on_destroy(&activity);
        } else if (strcmp(step, "window") == 0) {
            callbacks.on_window_created(&activity, &window);
            printf("HARNESS window references: %d\n", window.references);
        } else if (strcmp(step, "windowgone") == 0) {
            callbacks.on_window_destroyed(&activity, &window);
            printf("HARNESS window references: %d\n", window.references);
        } else if (strcmp(step, "nolock") == 0) {
            window.refuse_lock = 1;
        } else if (strcmp(step, "queue") == 0) {
            callbacks.on_queue_created(&activity, &queue);
        } else if (strcmp(step, "tap") == 0) {
            add_event(&queue, (StubEvent){2, 0, 0x101, 0});   // another finger lifted: not the end
            add_event(&queue, (StubEvent){2, 0, 1, 0});
        } else if (strcmp(step, "back") == 0) {
            add_event(&queue, (StubEvent){1, 4, 0, 0});
            add_event(&queue, (StubEvent){1, 4, 1, 1});   // taken by the input method
            add_event(&queue, (StubEvent){1, 4, 1, 0});
        } else if (strncmp(step, "wait:", 5) == 0) {
            usleep((useconds_t)atoi(step + 5) * 1000);
        } else {
            printf("HARNESS unknown step %s\n", step);
            return 2;
        }
    }
    free(script);
    for (int i = 0; i < 600; i++) usleep(100000);
    printf("HARNESS the program never ended\n");
    return 99;
}
