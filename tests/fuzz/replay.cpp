// Feeds every file of a fuzzing corpus through its entry once, so that inputs
// which once broke a stage keep being run by every build: the front end's, or
// with --link the static-library linker's.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/front_entry.h"
#include "tests/fuzz/link_entry.h"

int main(int argc, char** argv) {
    bool link = argc == 3 && std::string(argv[1]) == "--link";
    if (argc != 2 && !link) {
        fprintf(stderr, "usage: %s [--link] CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    const char* folder = argv[argc - 1];
    DIR* dir = opendir(folder);
    if (!dir) {
        fprintf(stderr, "cannot open '%s'\n", folder);
        return 2;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = std::string(folder) + "/" + name;
        FILE* in = fopen(path.c_str(), "rb");
        if (!in) {
            fprintf(stderr, "cannot open '%s'\n", path.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes;
        int c;
        while ((c = fgetc(in)) != EOF) bytes.push_back((uint8_t)c);
        fclose(in);
        if (link)
            fuzz_link_one(bytes.data(), bytes.size());
        else
            fuzz_front_one(bytes.data(), bytes.size());
    }
    printf("%zu corpus inputs replayed\n", names.size());
    return names.empty() ? 1 : 0;
}
