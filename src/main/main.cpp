// The full program: every command runs in this process.
#include "main/dispatch.hpp"
#include "main/entry.hpp"

int main(int argc, char** argv) {
    return kivo::run_entry(argc, argv, [](const kivo::Commands& commands, int, char**) {
        return kivo::run_command(commands);
    });
}
