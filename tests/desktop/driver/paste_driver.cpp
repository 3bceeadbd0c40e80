// A paste as the daemon makes it, in a process of its own, so that a test can
// kill that process at any step of the paste (paste_kill_test.cpp).
//
// Usage: desktop_paste_driver <file holding the text> <private: 0 or 1>
// Pastes the text into the focused window with CTRL+V, prints "pasted" or
// "failed: <error>", then lives on long enough for the clipboard restore that
// follows a private paste.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "desktop/paste.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    kivo::runtime::init_process();
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool private_paste = std::string_view(argv[2]) == "1";
    std::atomic<bool> cancel{false};
    kivo::runtime::Runtime runtime(2);
    try {
        runtime.block_on(kivo::desktop::paste(std::move(text), "CTRL,V", false, private_paste, cancel));
        std::cout << "pasted" << std::endl;
    } catch (const kivo::Error& e) {
        std::cout << "failed: " << e.message() << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
}
