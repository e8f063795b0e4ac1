// corvc's entry: picks the flow from the arguments and returns its status.
#include <cstring>

#include "driver/driver.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        print_usage(argv[0]);
        return 1;
    }
    const char* first = argv[1];
    // Matches only when the flag is the sole argument; with more arguments it falls through to the
    // checks below and to option parsing.
    if (argc == 2 && (strcmp(first, "--version") == 0 || strcmp(first, "-v") == 0)) {
        printf("corvc %s -- the Quorvel (this build runs on %s)\n", CORVC_VERSION, CORVC_HOST_TEXT);
        return 0;
    }
    if (argc == 5 && strcmp(first, "--shader") == 0) return cmd_shader(argv[2], argv[3], argv[4]);
    // fmt, doc and new get just what follows their name: for "corvc new demo" cmd_new sees argc 1
    // and argv[0] "demo". test and build get the whole command line.
    if (strcmp(first, "fmt") == 0) return cmd_fmt(argc - 2, argv + 2);
    if (strcmp(first, "doc") == 0) return cmd_doc(argc - 2, argv + 2);
    if (strcmp(first, "new") == 0) return cmd_new(argc - 2, argv + 2);
    if (strcmp(first, "test") == 0) return cmd_test(argc, argv);
    if (strcmp(first, "build") == 0) return cmd_build(argc, argv);
    if (strcmp(first, "lsp") == 0) return cmd_lsp();

    add_env_lib_dirs();
    BuildOptions options;
    int watch = 0;
    if (parse_options(argc, argv, 1, &options, &watch)) return 1;
    add_exe_lib_dirs();
    if (!options.input) {
        fprintf(stderr, "corvc: no input file given\n");
        return 1;
    }
    // Set before compile runs, and false under watch, since main may still have to go on to
    // watch_loop afterwards.
    compile_set_process_ends(!watch);
    int result = compile(&options);
    if (result == 0 || !watch) return result;
    return watch_loop(&options);
}
