#include "audio/wav.hpp"

#include <fcntl.h>
#include <sndfile.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/private_file.hpp"

namespace kivo::audio {

struct SoundFile {
    SNDFILE* handle = nullptr;
    ~SoundFile() {
        if (handle) sf_close(handle);
    }
};

namespace {

// 8 KiB: a write call per 256 ms of audio instead of one per sample.
constexpr std::size_t kBufferSamples = 4096;

std::string reason(SNDFILE* file) {
    const char* text = sf_strerror(file);
    return text && *text ? text : "unknown error";
}

}  // namespace

WavWriter WavWriter::create(const std::filesystem::path& path) {
    const std::string failure = "Could not create recording file";
    UniqueFd fd;
    try {
        fd = open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } catch (const Error& e) {
        throw Error(failure, {e.message()});
    }
    if (!fd) throw Error(failure, {path.string() + ": " + std::strerror(errno)});
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    auto file = std::make_unique<SoundFile>();
    file->handle = sf_open_fd(fd.get(), SFM_WRITE, &info, SF_TRUE);
    if (!file->handle) throw Error(failure, {reason(nullptr)});
    fd.release();  // the library closes it now
    // The header goes out at once: a start that fails later leaves a valid, empty recording.
    sf_command(file->handle, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(file->handle) != SF_ERR_NO_ERROR) throw Error(failure, {reason(file->handle)});
    return WavWriter(std::move(file));
}

WavWriter::WavWriter(std::unique_ptr<SoundFile> file) : file_(std::move(file)) { buffer_.reserve(kBufferSamples); }
WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&&) noexcept = default;

WavWriter::~WavWriter() {
    if (!file_) return;
    try {
        spill();
    } catch (const Error&) {
        // Best effort: the header still matches what reached the file.
    }
}

void WavWriter::write(std::int16_t sample) {
    buffer_.push_back(sample);
    ++samples_;
    if (buffer_.size() >= kBufferSamples) spill();
}

void WavWriter::spill() {
    if (buffer_.empty()) return;
    auto count = static_cast<sf_count_t>(buffer_.size());
    sf_count_t written = sf_write_short(file_->handle, buffer_.data(), count);
    buffer_.clear();
    if (written != count) throw Error(reason(file_->handle));
}

void WavWriter::flush() {
    spill();
    sf_command(file_->handle, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(file_->handle) != SF_ERR_NO_ERROR) throw Error(reason(file_->handle));
}

void WavWriter::finish() {
    if (!file_) return;
    std::string failure;
    try {
        flush();
    } catch (const Error& e) {
        failure = e.message();
    }
    int closed = sf_close(file_->handle);
    file_->handle = nullptr;
    file_.reset();
    if (failure.empty() && closed != 0) failure = sf_error_number(closed);
    if (!failure.empty()) throw Error(failure);
}

std::uint64_t WavHeader::duration_ms() const {
    if (sample_rate <= 0) return 0;
    return frames * 1000u / static_cast<std::uint64_t>(sample_rate);
}

std::optional<WavHeader> read_wav_header(int fd) {
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) return std::nullopt;
    sf_close(file);
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) return std::nullopt;
    auto container = info.format & SF_FORMAT_TYPEMASK;
    WavHeader header;
    header.riff_wave = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    header.pcm_s16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    header.channels = info.channels;
    header.sample_rate = info.samplerate;
    header.frames = static_cast<std::uint64_t>(info.frames);
    return header;
}

WavReader WavReader::open(int fd) {
    SF_INFO info{};
    auto file = std::make_unique<SoundFile>();
    file->handle = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file->handle) throw Error(sf_strerror(nullptr));
    return WavReader(std::move(file));
}

WavReader::WavReader(std::unique_ptr<SoundFile> file) : file_(std::move(file)) {}
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

std::size_t WavReader::read(std::span<std::int16_t> out) {
    sf_count_t n = sf_read_short(file_->handle, out.data(), static_cast<sf_count_t>(out.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    if (int failure = sf_error(file_->handle)) throw Error(sf_error_number(failure));
    return 0;
}

}  // namespace kivo::audio
