#pragma once
// Requests written straight to the daemon's socket, their replies read later.
// The dispatcher stamps each request when it arrives, so the gaps between
// sends are a gesture's gaps however long the engine takes to answer (a
// capture start on a loaded machine).

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/unix_socket.hpp"

namespace kivo::test {

inline UniqueFd post_request(const std::filesystem::path& socket, const std::string& action) {
    auto fd = unix_socket::connect(socket, std::chrono::seconds(10));
    auto line = Json{{"action", action}, {"path", nullptr}, {"session_id", nullptr}}.dump() + "\n";
    EXPECT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    return fd;
}

// The reply line, or null when none came within 20 s.
inline Json read_reply(const UniqueFd& fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
        if (text.find('\n') != std::string::npos) break;
    }
    return text.empty() ? Json() : Json::parse(text);
}

}  // namespace kivo::test
