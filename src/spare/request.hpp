#pragma once
// What the process runner hands a kivo-spare process: the program to run
// (path, argument and environment vectors) and how, in one datagram on the
// spare's socket, with the program's standard input, output and error and its
// working directory passed beside it as descriptors.
//
// The exchange on the socket (SOCK_SEQPACKET):
//   runner -> request + kRequestFds descriptors
//   spare  -> kTaken                 it holds the request
//   spare  -> int errno              execve failed; it then exits 127
// A successful execve closes the spare's end (close-on-exec), so the runner
// reads end of file. End of file before a request means the runner is gone.
// Pure encoding, no I/O: tests check it with tables of cases.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::spare {

// The spare's end of its socket pair is at this descriptor from its start.
inline constexpr int kSocketFd = 3;
// Standard input, output and error, then the working directory.
inline constexpr int kRequestFds = 4;
// The largest request a spare takes (a datagram fits the socket's default
// send buffer); a larger one runs the usual way.
inline constexpr std::size_t kMaxRequest = 128 * 1024;
inline constexpr char kTaken = 'r';

struct Request {
    std::string_view path;  // what execve gets: no PATH search
    std::span<const std::string> argv;
    std::span<const std::string> env;  // "NAME=value"
    bool new_process_group = false;
    // The program is killed when the process that made the spare ends.
    bool end_with_parent = false;
};

std::string encode(const Request& request);

// A decoded request, its strings pointing into the buffer it was decoded from.
struct Program {
    const char* path = nullptr;
    std::vector<char*> argv;  // null-terminated, as execve wants them
    std::vector<char*> env;
    bool new_process_group = false;
    bool end_with_parent = false;
};

// nullopt unless `bytes` holds exactly one well-formed request (one that
// encode wrote, of this version); nothing is read beyond it.
std::optional<Program> decode(std::span<char> bytes);

}  // namespace kivo::spare
