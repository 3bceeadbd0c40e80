#include "soniox/protocol.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace kivo::soniox {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<TimePoint> add_seconds(TimePoint from, std::uint64_t secs) {
    if (from >= TimePoint::max()) return std::nullopt;
    auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - from).count();
    if (secs > static_cast<std::uint64_t>(room)) return std::nullopt;
    return from + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::string rejected(unsigned status) {
    if (status == 401 || status == 403) return "Soniox authentication failed; check your API key";
    if (status == 429) return "Soniox rate limit reached; wait before starting another stream";
    return "Soniox stream request rejected (HTTP " + std::to_string(status) + ")";
}

}  // namespace

Json request_config_with_terms(std::string_view language_hints, const std::string& context_text,
                               const std::vector<std::string>& terms) {
    Json config{{"audio_format", std::string(kAudioFormat)},
                {"enable_endpoint_detection", true},
                {"model", std::string(kModel)},
                {"num_channels", kChannels},
                {"sample_rate", kSampleRate}};
    bool has_text = !unicode::is_blank(context_text);
    if (has_text || !terms.empty()) {
        Json context = Json::object();
        if (!terms.empty()) context["terms"] = terms;
        // Sent exactly as given: the provider reads the blanks too.
        if (has_text) context["text"] = context_text;
        config["context"] = std::move(context);
    }
    auto hints = config::soniox_language_hint_list(language_hints);
    if (!hints.empty()) config["language_hints"] = std::move(hints);
    return config;
}

bool valid_credential(std::string_view header_value) {
    return std::none_of(header_value.begin(), header_value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

std::string message_error(const Json& response) {
    std::string code = dump_compact(response.at("error_code"));
    auto message = response.find("error_message");
    std::string text = message != response.end() && message->is_string() ? message->get<std::string>()
                                                                         : "provider returned an error";
    return "Soniox error " + code + ": " + text;
}

std::string provider_error(std::optional<std::uint16_t> close_code) {
    if (!close_code) return "Soniox stream closed unexpectedly";
    return rejected(*close_code);
}

std::string connect_error(ConnectFailure failure, unsigned status) {
    switch (failure) {
        case ConnectFailure::TimedOut:
            return "Soniox connection timed out";
        case ConnectFailure::Refused:
            return rejected(status);
        case ConnectFailure::Failed:
            break;
    }
    return "Soniox connection failed; check your network and try again";
}

std::chrono::seconds Timeouts::connect() const {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 10)));
}

std::optional<TimePoint> Timeouts::after(TimePoint now) const { return add_seconds(now, secs); }

std::optional<TimePoint> Timeouts::whole_run(TimePoint connected) const {
    if (secs > std::numeric_limits<std::uint64_t>::max() - 3600) return std::nullopt;
    return add_seconds(connected, secs + 3600);
}

bool ResponseBudget::admit(std::uint64_t bytes) {
    bytes_ = saturating_add(bytes_, bytes);
    count_ = saturating_add(count_, 1);
    return bytes <= kMaxMessageBytes && bytes_ <= kMaxResponseBytes && count_ <= kMaxResponses;
}

TokenFlags handle_response(const Json& response, std::string& final_text, std::string& non_final_text,
                           std::optional<std::uint64_t>& first_partial_ms, TimePoint start, TimePoint now,
                           std::vector<stt::StreamUpdate>& updates) {
    TokenFlags flags;
    if (!response.is_object()) return flags;
    auto tokens = response.find("tokens");
    if (tokens == response.end() || !tokens->is_array()) return flags;
    std::string fresh;
    for (const auto& token : *tokens) {
        if (!token.is_object()) continue;
        auto text = token.find("text");
        if (text == token.end() || !text->is_string()) continue;
        const auto& raw = text->get_ref<const std::string&>();
        if (raw == "<end>" || raw == "<fin>") continue;
        // The transcript ends up pasted into a terminal as often as anywhere:
        // what the service sends must not carry escape sequences or line ends
        // that run commands.
        const std::string piece = unicode::without_controls(raw);
        auto is_final = token.find("is_final");
        if (is_final != token.end() && is_final->is_boolean() && is_final->get<bool>()) {
            final_text += piece;
            flags.final_seen = true;
        } else {
            fresh += piece;
            flags.non_final_seen = true;
        }
    }
    // An empty token list clears the preview's tail too.
    non_final_text = std::move(fresh);
    if (flags.non_final_seen && !first_partial_ms) {
        first_partial_ms = stt::whole_ms(now - start);
        updates.push_back({stt::FirstPartial{*first_partial_ms}, final_text + non_final_text, false});
    }
    flags.text_seen = flags.final_seen || flags.non_final_seen;
    return flags;
}

Exchange::Exchange(Inputs inputs, TimePoint start, TimePoint connected, std::uint64_t connect_ms,
                   std::string& final_text)
    : inputs_(std::move(inputs)),
      start_(start),
      connect_ms_(connect_ms),
      run_deadline_(inputs_.timeouts.whole_run(connected)),
      final_text_(final_text) {
    pending_.reserve(kFrameBytes);
}

std::string Exchange::configuration() const {
    return dump_compact(request_config_with_terms(inputs_.language_hints, inputs_.context_text, inputs_.terms));
}

stt::StreamUpdate Exchange::connected_update() const { return {stt::Connected{connect_ms_}, "", false}; }

std::vector<std::vector<std::uint8_t>> Exchange::on_audio(const std::vector<std::uint8_t>& chunk) {
    if (pending_.size() + chunk.size() > kMaxPendingAudio)
        throw Error("Soniox audio backlog exceeded the session limit");
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t taken = 0;
    while (pending_.size() - taken >= kFrameBytes) {
        auto from = pending_.begin() + static_cast<std::ptrdiff_t>(taken);
        frames.emplace_back(from, from + kFrameBytes);
        taken += kFrameBytes;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    return frames;
}

std::optional<std::vector<std::uint8_t>> Exchange::on_audio_end() {
    if (pending_.size() % 2 != 0) throw Error("Soniox received an incomplete PCM sample");
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, {});
}

void Exchange::end_written(TimePoint now) {
    end_sent_ = true;
    finalisation_deadline_ = inputs_.timeouts.after(now);
}

std::optional<TimePoint> Exchange::wait_deadline() const {
    return earliest(end_sent_ ? finalisation_deadline_ : std::nullopt, run_deadline_);
}

std::string Exchange::wait_expired(TimePoint now) const {
    if (run_deadline_ && now >= *run_deadline_) return "Soniox transcription timed out";
    return "Soniox finalization timed out";
}

std::optional<TimePoint> Exchange::write_deadline(TimePoint now) const {
    return earliest(inputs_.timeouts.after(now), run_deadline_);
}

std::string Exchange::write_expired(TimePoint now) const {
    if (run_deadline_ && now >= *run_deadline_) return "Soniox transcription timed out";
    return "Soniox stream write timed out";
}

Exchange::Handled Exchange::on_text(std::string_view text, TimePoint now) {
    if (!budget_.admit(text.size()))
        throw Error("Soniox response history exceeded the session size limit");
    auto value = try_parse_json(text, DuplicateKeys::KeepLast);
    if (!value) throw Error("Soniox response was invalid");
    responses_.push_back(*value);
    if (value->is_object() && value->contains("error_code")) throw Error(message_error(*value));

    Handled out;
    auto flags = handle_response(*value, final_text_, non_final_text_, first_partial_ms_, start_, now, out.updates);
    bool settled = flags.final_seen && !flags.non_final_seen;
    std::optional<Progress> progress;
    if (value->is_object() && value->contains("final_audio_proc_ms") && value->contains("total_audio_proc_ms")) {
        auto final_ms = json_to_u64((*value)["final_audio_proc_ms"]);
        auto total_ms = json_to_u64((*value)["total_audio_proc_ms"]);
        if (final_ms && total_ms) progress = Progress{*final_ms, *total_ms};
    }
    bool accepted = progress && progress->total_ms >= progress->final_ms &&
                    (!progress_ || (progress->final_ms >= progress_->final_ms && progress->total_ms >= progress_->total_ms));
    if (accepted) {
        progress_ = progress;
        out.updates.push_back({stt::AudioProgress{progress->final_ms, progress->total_ms},
                               final_text_ + non_final_text_, settled});
    } else if (flags.text_seen) {
        out.updates.push_back({std::nullopt, final_text_ + non_final_text_, settled});
    }
    if (value->is_object()) {
        auto finished = value->find("finished");
        if (finished != value->end() && finished->is_boolean() && finished->get<bool>()) {
            out.updates.push_back({std::nullopt, final_text_, true});
            out.finished = true;
        }
    }
    return out;
}

std::string Exchange::closed(std::optional<std::uint16_t> code) const {
    if (end_sent_) return "Soniox stream closed before a finished response";
    return provider_error(code);
}

stt::StreamResult Exchange::take_result(TimePoint now) {
    stt::StreamTiming timing{connect_ms_, first_partial_ms_, stt::whole_ms(now - start_)};
    Json sent = request_config_with_terms(inputs_.language_hints, inputs_.context_text, inputs_.terms);
    for (const char* optional : {"context", "language_hints"})
        if (!sent.contains(optional)) sent[optional] = nullptr;
    Json metadata{{"endpoint", inputs_.endpoint},
                  {"model", std::string(kModel)},
                  {"provider", std::string(kProvider)},
                  {"request_configuration", std::move(sent)},
                  {"responses", std::exchange(responses_, Json::array())},
                  {"timing", timing.to_json()}};
    return {std::exchange(final_text_, {}), std::move(metadata), timing};
}

}  // namespace kivo::soniox
