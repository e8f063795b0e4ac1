// Stand-in for Android's "liblog.so": each log line goes to standard output
// as "LOG <priority> <tag>: <text>".
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int __android_log_write(int priority, const char* tag, const char* text) {
    char line[4096];
    int n = snprintf(line, sizeof line, "LOG %d %s: %s\n", priority, tag, text);
    if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
    write(1, line, (size_t)n);
    return 1;
}
