// Feeds every file of the fuzzing corpus through the front end once, so that
// inputs which once broke it keep being run by every build.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/front_entry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        fprintf(stderr, "cannot open '%s'\n", argv[1]);
        return 2;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = std::string(argv[1]) + "/" + name;
        FILE* in = fopen(path.c_str(), "rb");
        if (!in) {
            fprintf(stderr, "cannot open '%s'\n", path.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes;
        int c;
        while ((c = fgetc(in)) != EOF) bytes.push_back((uint8_t)c);
        fclose(in);
        fuzz_front_one(bytes.data(), bytes.size());
    }
    printf("%zu corpus inputs replayed\n", names.size());
    return names.empty() ? 1 : 0;
}
