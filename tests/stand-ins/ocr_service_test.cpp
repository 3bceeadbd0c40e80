// The OCR service's stand-in checked with raw frames: what it calls a
// violation, and the replies other tests rely on.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unix_socket.hpp"
#include "support/stand_in_servers.hpp"

namespace kivo::test {
namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 8 signature bytes and 6 of filler make 14, the length written out in the hand-made headers
// below.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Big-endian, highest byte first: 300 becomes 00 00 01 2c.
std::string length_prefix(std::size_t n) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out;
}
std::string request(const std::string& header, const std::string& image) {
    return length_prefix(header.size()) + header + image;
}
// `length` is what the header claims, independent of the image sent, so a test can make the two
// disagree.
std::string header(std::size_t length, const std::string& id = kId) {
    return R"({"id":")" + id + R"(","length":)" + std::to_string(length) + R"(,"op":"ocr","version":1})";
}

// Sends `bytes`, half-closes, and reads the reply frame's body.
std::string send_request(const fs::path& socket, const std::string& bytes) {
    UniqueFd fd = unix_socket::connect(socket, std::chrono::seconds(5));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd.get(), SHUT_WR);
    std::string out;
    char buffer[4096];
    pollfd p{fd.get(), POLLIN, 0};
    // The 10 seconds bound each wait, not the whole reply; a timeout ends the loop with whatever
    // has arrived.
    while (::poll(&p, 1, 10000) > 0) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Drops the reply's length prefix without checking it against the body.
    return out.size() < 4 ? std::string() : out.substr(4);
}

class OcrServiceStandIn : public ::testing::Test {
protected:
    // Declared before the service, so the directory is destroyed after it.
    TempDir runtime;
    OcrStandIn service{runtime.path() / "ocr-service" / "ocr.sock"};
};

TEST_F(OcrServiceStandIn, AnswersAWellFormedRequestWithItsScript) {
    service.script(Json{{"result", {{"lines", Json::array()}}}});
    auto body = send_request(service.socket_path(), request(header(kPng.size()), kPng));
    EXPECT_EQ(body, R"({"id":")" + kId + R"(","ok":true,"result":{"lines":[]}})");
    ASSERT_TRUE(service.wait_for_event("closed"));
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
    EXPECT_EQ(service.events("image")[0]["bytes"], kPng.size());
}

TEST_F(OcrServiceStandIn, RefusesWhatTheServiceWouldNotTake) {
    struct Case {
        std::string request;
        std::string violation;
    };
    const Case cases[] = {
        {request(R"({"id": ")" + kId + R"(", "length": 14, "op": "ocr", "version": 1})", kPng),
         "header is not compact JSON"},
        {request(R"({"length":14,"id":")" + kId + R"(","op":"ocr","version":1})", kPng),
         "header keys are length,id,op,version, not id,length,op,version"},
        {request(header(kPng.size(), "0F8FAD5B-D9CB-469F-A165-70867728950E"), kPng),
         "header id is not a lower-case version-4 UUID"},
        {request(R"({"id":")" + kId + R"(","length":14,"op":"ocr","version":2})", kPng), "header version is not 1"},
        {request(header(kPng.size()), std::string(kPng.size(), 'x')), "image is not a PNG"},
        {request(header(kPng.size()), kPng) + "more", "4 bytes after the image"},
        {request(header(kPng.size() + 5), kPng), "the request ended early"},
    };
    for (const auto& c : cases) {
        // Violations accumulate over the cases, so each case waits for the count to grow before it
        // reads the last one.
        auto before = service.violations().size();
        send_request(service.socket_path(), c.request);
        ASSERT_TRUE(service.wait_for([&](const std::vector<Json>&) { return service.violations().size() > before; }))
            << c.violation;
        EXPECT_EQ(service.violations().back(), c.violation);
    }
}

}  // namespace
}  // namespace kivo::test
