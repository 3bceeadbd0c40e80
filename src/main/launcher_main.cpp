// The installed `kivo`: light commands here, everything else in kivo-full.
#include "main/entry.hpp"
#include "main/launcher.hpp"

int main(int argc, char** argv) {
    return kivo::run_entry(argc, argv, [](const kivo::Commands&, int, char** args) -> int {
        kivo::exec_full_program(args);
    });
}
