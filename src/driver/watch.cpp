// corvc FILE --watch: after a failed compile, wait until one of the sources it
// read is saved again, then compile once more, until a compile succeeds.
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "driver/driver.h"

namespace {

constexpr long POLL_NS = 300000000;    // between two looks at the files
constexpr long SETTLE_NS = 100000000;  // after a change, before compiling

// The sources a failed compile read, with their modification times when the
// compile ended. The time keeps its nanoseconds: a fix saved within the same
// second as the broken text must count as a change.
struct WatchSnapshot {
    char** names;
    timespec* times;
    uint64_t count;
};

void sleep_ns(long ns) {
    timespec wait = {0, ns};
    nanosleep(&wait, nullptr);
}

// The file's modification time, or zero when it cannot be queried.
timespec modification_time(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return timespec{0, 0};
    return info.st_mtim;
}

// Every registered source except those corvc made itself (named "<...>").
WatchSnapshot take_snapshot() {
    uint64_t registered = diag_source_count();
    uint64_t room = registered ? registered : 1;
    WatchSnapshot s = {(char**)xmalloc(room * sizeof(char*)), (timespec*)xmalloc(room * sizeof(timespec)), 0};
    for (uint64_t i = 0; i < registered; i++) {
        const char* name = diag_source_name(i);
        if (!name || name[0] == '<') continue;
        s.names[s.count] = xstrdup(name);
        s.times[s.count] = modification_time(name);
        s.count++;
    }
    return s;
}

void free_snapshot(WatchSnapshot* s) {
    for (uint64_t i = 0; i < s->count; i++) free(s->names[i]);
    free(s->names);
    free(s->times);
    *s = WatchSnapshot{};
}

bool snapshot_changed(const WatchSnapshot* s) {
    for (uint64_t i = 0; i < s->count; i++) {
        timespec now = modification_time(s->names[i]);
        if (now.tv_sec != s->times[i].tv_sec || now.tv_nsec != s->times[i].tv_nsec) return true;
    }
    return false;
}

}  // namespace

int watch_loop(BuildOptions* options) {
    for (;;) {
        WatchSnapshot snapshot = take_snapshot();
        fprintf(stderr,
                "\ncorvc --watch: fix the mistake%s above and save -- corvc will check again by itself (Ctrl+C to "
                "stop)\n",
                "s");
        sleep_ns(POLL_NS);
        // Nothing could be read (the main file is missing, say): there is no
        // file to wait for, so wait to be stopped.
        if (snapshot.count == 0)
            for (;;) sleep_ns(POLL_NS);
        while (!snapshot_changed(&snapshot)) sleep_ns(POLL_NS);
        free_snapshot(&snapshot);
        sleep_ns(SETTLE_NS);
        fprintf(stderr, "\n---- file changed: checking again ----\n");
        if (compile(options) == 0) return 0;
    }
}
