#include "daemon/engine/pipeline/replay_audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/error.hpp"
#include "core/private_file.hpp"
#include "core/user_file.hpp"

namespace kivo::daemon::engine::pipeline::replay {

namespace {

Error os_error(int errnum) { return Error(std::strerror(errnum)); }

std::uint64_t limit_ms(std::uint64_t max_recording_secs) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return max_recording_secs > kMax / 1000u ? kMax : max_recording_secs * 1000u;
}

}  // namespace

std::optional<const char*> refusal(const FileFacts& facts, std::uint64_t max_recording_secs) {
    if (!facts.regular || facts.size > kMaxReplayBytes) return kTooLarge;
    if (!facts.header || !facts.header->riff_wave) return kInvalidWav;
    const auto& header = *facts.header;
    if (!header.pcm_s16 || header.channels != 1 || header.sample_rate != kReplaySampleRate) return kWrongFormat;
    if (header.duration_ms() > limit_ms(max_recording_secs)) return kTooLong;
    return std::nullopt;
}

CheckedFile open_replay_file(const std::filesystem::path& path, std::uint64_t max_recording_secs) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw os_error(errno);
    FileFacts facts{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size), std::nullopt};
    if (!facts.regular || facts.size > kMaxReplayBytes) throw Error(kTooLarge);

    // The path may have changed since the stat: the open file is checked again.
    auto opened = open_user_file(path);
    switch (opened.status) {
        case UserFileStatus::Ok:
            break;
        case UserFileStatus::NotRegular:
            throw Error(kTooLarge);
        case UserFileStatus::Missing:
            throw os_error(ENOENT);
        default:
            throw os_error(opened.error ? opened.error : EIO);
    }
    facts.regular = true;
    facts.size = static_cast<std::uint64_t>(opened.info.st_size);
    if (facts.size <= kMaxReplayBytes) facts.header = audio::read_wav_header(opened.fd.get());
    if (auto refused = refusal(facts, max_recording_secs)) throw Error(*refused);
    return CheckedFile{std::move(opened.fd), facts.size, facts.header->duration_ms()};
}

void copy_replay_file(const CheckedFile& file, const std::filesystem::path& target) {
    UniqueFd out;
    try {
        out = open_private_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } catch (const Error& e) {
        throw Error(e.message());
    }
    if (!out) throw os_error(errno);
    auto fail = [&](int errnum) {
        out.reset();
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        throw os_error(errnum);
    };
    std::array<char, 65536> buffer{};
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(file.fd.get(), buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        // A file that grew past the limit since it was checked is not copied.
        if (static_cast<std::uint64_t>(offset + n) > kMaxReplayBytes) fail(EFBIG);
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            done += w;
        }
        offset += n;
    }
    if (::close(out.release()) != 0) fail(errno);
}

std::string read_pcm_bytes(const std::filesystem::path& path) {
    constexpr const char* kCannotRead = "Could not read replay audio";
    UniqueFd fd;
    try {
        fd = open_private_file(path, O_RDONLY | O_CLOEXEC);
    } catch (const Error& e) {
        throw e.wrap(kCannotRead);
    }
    if (!fd) throw system_error(kCannotRead, errno);
    std::string bytes;
    try {
        auto reader = audio::WavReader::open(fd.get());
        std::array<std::int16_t, 8192> samples{};
        while (auto n = reader.read(samples)) {
            if (bytes.size() + n * 2 > kMaxReplayBytes) throw Error("the audio is larger than 32 MiB");
            for (std::size_t i = 0; i < n; ++i) {
                auto v = static_cast<std::uint16_t>(samples[i]);
                bytes.push_back(static_cast<char>(v & 0xff));
                bytes.push_back(static_cast<char>(v >> 8));
            }
        }
    } catch (const Error& e) {
        throw e.wrap(kCannotRead);
    }
    return bytes;
}

}  // namespace kivo::daemon::engine::pipeline::replay
