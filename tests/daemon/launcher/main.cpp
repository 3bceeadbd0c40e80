// Test-only entry that runs `kivo daemon` before the command line wires it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/run.hpp"

int main(int argc, char** argv) {
    std::uint16_t port = 17843;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0)
            headless = true;
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    }
    return kivo::daemon::run_command(port, headless);
}
