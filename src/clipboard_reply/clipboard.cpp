#include "clipboard_reply/clipboard.hpp"

#include "clipboard_reply/reply.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "desktop/process.hpp"

namespace kivo::clipboard_reply {

std::string read_clipboard(std::chrono::milliseconds limit) {
    desktop::RunOptions options;
    options.timeout = limit;
    // One byte more than is accepted tells a full clipboard from a larger one.
    options.output_cap = kClipboardLimit + 1;
    options.capture_stderr = false;
    options.on_timeout = desktop::RunOptions::OnTimeout::Kill;
    desktop::RunResult result;
    try {
        result = desktop::run_blocking({"wl-paste", "--no-newline", "--type", "text"}, options);
    } catch (const desktop::SpawnError&) {
        throw Error(kClipboardMissing);
    }
    if (result.out.size() > kClipboardLimit) throw Error(kClipboardTooLarge);
    if (result.timed_out) throw Error(kClipboardTimedOut);
    if (!result.status.success()) throw Error(kClipboardNoText);
    if (!unicode::is_valid_utf8(result.out)) throw Error(kClipboardNotUtf8);
    return std::move(result.out);
}

}  // namespace kivo::clipboard_reply
