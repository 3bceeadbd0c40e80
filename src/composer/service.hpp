#pragma once
// The message composer's one active draft, shared by the engine, its pipeline
// tasks and the web routes. Every change is decided here under one lock, and
// drafts are numbered by revisions: a model edit or a send that takes seconds
// runs without the lock and writes back with the revision it started from, so
// a draft changed meanwhile is refused (RevisionConflict), never overwritten.
// `busy` marks a running model edit, `delivering` a running send. No I/O.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/sync.hpp"

namespace kivo::composer {

inline constexpr const char* kNoLongerActive = "composer is no longer active";
inline constexpr const char* kTextEmpty = "composer text is empty";
inline constexpr const char* kBeingInserted =
    "The message is being inserted. Your edits are kept here; retry after insertion finishes.";
inline constexpr const char* kTooLong = "The message is too long";
inline constexpr const char* kWaitForEdit = "Wait for the current edit to finish before sending";
inline constexpr const char* kMessageEmpty = "The message is empty";
inline constexpr const char* kRevisionConflict =
    "The draft changed in another window or during refinement. Your text is preserved; review the latest draft "
    "before retrying.";

// Longest draft, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxDraftChars = 20'000;

// The draft changed since the caller read it. A type of its own, so that the
// web routes answer 409 and the send reply says "conflict".
class RevisionConflict : public Error {
public:
    RevisionConflict() : Error(kRevisionConflict) {}

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }
};

// The view of the active draft that the web page and the engine read.
struct ComposerState {
    std::string id;  // a random v4 UUID
    std::string source_id;  // the dictation that began it
    std::string draft;
    std::string target_app;  // the configured app name that matched
    std::optional<std::string> error;  // the last failure shown; every stored draft clears it
    std::uint64_t revision = 0;        // 0 at the start, +1 for every stored draft
    bool busy = false;                 // a model edit or a send runs

    // {"busy","draft","error","id","revision","source_id","target_app"}.
    Json to_json() const;
    bool operator==(const ComposerState&) const = default;
};

// The session as the service keeps it.
struct Active {
    ComposerState state;
    std::string window_address;  // the window the message goes to
    runtime::TimePoint changed_at;  // begun, a draft written, a send begun
    runtime::TimePoint opened_at;   // begun, or its window reported opened
    bool delivering = false;

    // Both instants lie strictly more than `age` before `now`.
    bool stale(runtime::Duration age, runtime::TimePoint now) const {
        return now - changed_at > age && now - opened_at > age;
    }
};

// The steps every operation is made of, in the order callers see their
// refusals: the session, busy (a send only), delivering, the revision, the
// length. Each throws kivo::Error with the sentences above.
Active& active_mut(std::optional<Active>& active, std::string_view id);
void check_not_delivering(const Active& active);
void check_revision(const Active& active, std::uint64_t revision);  // throws RevisionConflict
// Stores `draft`: refused beyond kMaxDraftChars, changing nothing; otherwise
// the error is cleared and the revision grows by one.
void set_draft(ComposerState& state, std::string draft);

// What a send inserts, and where.
struct Delivery {
    std::string text;  // the page's draft, trimmed
    std::string window_address;
    std::string target_app;
};

// Copies share the one draft and the one clock.
class ComposerService {
public:
    using Now = std::function<runtime::TimePoint()>;
    ComposerService();

    // Replaces the clock of every copy (tests step time by hand).
    void set_clock(Now now);

    // Starts a new draft (trimmed, revision 0), replacing any other, even a
    // busy or delivering one.
    runtime::Awaitable<ComposerState> begin(std::string source_id, std::string draft, std::string window_address,
                                            std::string target_app);
    runtime::Awaitable<std::optional<ComposerState>> snapshot() const;
    // The page read the draft: it is still shown (its contact time is now,
    // so the window check keeps it), and a copy.
    runtime::Awaitable<std::optional<ComposerState>> page_read();
    runtime::Awaitable<bool> has_active() const;
    // The window of draft `id` was seen opening; nothing for another id.
    runtime::Awaitable<void> note_opened(std::string id);
    // The id of the active draft when it is stale by `age`.
    runtime::Awaitable<std::optional<std::string>> stale_id(runtime::Duration age) const;
    // Whether draft `id` is active and was begun, written or sent at most
    // `age` ago: a window not listed yet may still belong to it.
    runtime::Awaitable<bool> changed_within(std::string id, runtime::Duration age) const;

    // Dictated text added with one space; "composer text is empty" for a
    // blank text, whatever the session. No revision check.
    runtime::Awaitable<ComposerState> append(std::string id, std::string text);
    // A model's addition to the draft of `revision`.
    runtime::Awaitable<ComposerState> append_revision(std::string id, std::uint64_t revision, std::string text);
    // The write step: a whole new draft based on `revision`, stored as given.
    runtime::Awaitable<ComposerState> replace(std::string id, std::uint64_t revision, std::string draft);

    // True marks draft `id` busy; false leaves it busy only while it is
    // delivering. Nothing for another id.
    runtime::Awaitable<void> set_busy(std::string id, bool busy);
    // Shows `message` in draft `id`; busy stays. Nothing for another id.
    runtime::Awaitable<void> set_error(std::string id, std::string message);
    // Ends draft `id` in any state; kNoLongerActive when it is not the active one.
    runtime::Awaitable<void> close(std::string id);
    // Ends draft `id` only while it is still active and still stale by `age`.
    runtime::Awaitable<bool> discard_if_stale(std::string id, runtime::Duration age);

    // Starts a send of the page's draft, based on `revision`: stores it as
    // received and marks the session delivering and busy until finish_send
    // or close. Refused while busy or delivering, and for a blank draft.
    runtime::Awaitable<Delivery> begin_send(std::string id, std::uint64_t revision, std::string draft);
    // Clears the delivering and busy marks of draft `id`; nothing for another id.
    runtime::Awaitable<void> finish_send(std::string id);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kivo::composer
