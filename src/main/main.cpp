#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/error.hpp"

// Provisional entry: the full command line arrives with the command-line module.
int main(int argc, char** argv) {
    ::umask(077);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("kivo 0.2.276\n", stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs("Usage: kivo <COMMAND>\n", stdout);
        return 0;
    }
    std::fputs("Usage: kivo <COMMAND>\n", stderr);
    return 2;
}
