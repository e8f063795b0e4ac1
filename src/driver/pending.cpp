// Flows of the command line that this build of corvc does not have yet. Each
// says so plainly and fails, so that no script mistakes it for success.
#include "driver/driver.h"

static int not_in_this_build(const char* what) {
    fprintf(stderr, "corvc: %s is not in this build of corvc yet\n", what);
    return 1;
}

int watch_loop(BuildOptions*) { return not_in_this_build("watch mode (--watch)"); }
