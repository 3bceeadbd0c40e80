#include "composer/service.hpp"

#include "core/crypto.hpp"
#include "core/unicode.hpp"

namespace kivo::composer {

struct ComposerService::Shared {
    runtime::RwLock<std::optional<Active>> active;
    // Read under the lock's protection of each operation; set only by tests
    // before the service is in use.
    Now now = [] { return runtime::Clock::now(); };
};

namespace {

std::string trim_end(std::string_view text) {
    auto scalars = unicode::decode(text);
    while (!scalars.empty() && unicode::is_white_space(scalars.back())) scalars.pop_back();
    return unicode::encode(scalars);
}

// The draft with `addition` after one space; just `addition` on a blank draft.
std::string appended(const std::string& draft, const std::string& addition) {
    auto kept = trim_end(draft);
    if (kept.empty()) return addition;
    return kept + " " + addition;
}

}  // namespace

Json ComposerState::to_json() const {
    return Json{{"id", id},
                {"revision", revision},
                {"source_id", source_id},
                {"draft", draft},
                {"target_app", target_app},
                {"busy", busy},
                {"error", error ? Json(*error) : Json()}};
}

Active& active_mut(std::optional<Active>& active, std::string_view id) {
    if (!active || active->state.id != id) throw Error(kNoLongerActive);
    return *active;
}

void check_not_delivering(const Active& active) {
    if (active.delivering) throw Error(kBeingInserted);
}

void check_revision(const Active& active, std::uint64_t revision) {
    if (active.state.revision != revision) throw RevisionConflict();
}

void set_draft(ComposerState& state, std::string draft) {
    if (unicode::scalar_count(draft) > kMaxDraftChars) throw Error(kTooLong);
    state.draft = std::move(draft);
    state.error.reset();
    ++state.revision;
}

ComposerService::ComposerService() : shared_(std::make_shared<Shared>()) {}

void ComposerService::set_clock(Now now) { shared_->now = std::move(now); }

runtime::Awaitable<ComposerState> ComposerService::begin(std::string source_id, std::string draft,
                                                         std::string window_address, std::string target_app) {
    const auto now = shared_->now();
    Active active{.state = {.id = uuid_v4(),
                            .source_id = std::move(source_id),
                            .draft = unicode::trim(draft),
                            .target_app = std::move(target_app)},
                  .window_address = std::move(window_address),
                  .changed_at = now,
                  .opened_at = now};
    auto out = active.state;
    auto guard = co_await shared_->active.write();
    *guard = std::move(active);
    co_return out;
}

runtime::Awaitable<std::optional<ComposerState>> ComposerService::snapshot() const {
    auto guard = co_await shared_->active.read();
    if (!*guard) co_return std::nullopt;
    co_return (*guard)->state;
}

runtime::Awaitable<std::optional<ComposerState>> ComposerService::page_read() {
    auto guard = co_await shared_->active.write();
    if (!*guard) co_return std::nullopt;
    (*guard)->changed_at = shared_->now();
    co_return (*guard)->state;
}

runtime::Awaitable<bool> ComposerService::has_active() const {
    auto guard = co_await shared_->active.read();
    co_return guard->has_value();
}

runtime::Awaitable<void> ComposerService::note_opened(std::string id) {
    auto guard = co_await shared_->active.write();
    if (*guard && (*guard)->state.id == id) (*guard)->opened_at = shared_->now();
}

runtime::Awaitable<std::optional<std::string>> ComposerService::stale_id(runtime::Duration age) const {
    auto guard = co_await shared_->active.read();
    if (*guard && (*guard)->stale(age, shared_->now())) co_return (*guard)->state.id;
    co_return std::nullopt;
}

runtime::Awaitable<bool> ComposerService::changed_within(std::string id, runtime::Duration age) const {
    auto guard = co_await shared_->active.read();
    co_return *guard && (*guard)->state.id == id && shared_->now() - (*guard)->changed_at <= age;
}

runtime::Awaitable<ComposerState> ComposerService::append(std::string id, std::string text) {
    auto addition = unicode::trim(text);
    if (addition.empty()) throw Error(kTextEmpty);
    auto guard = co_await shared_->active.write();
    auto& active = active_mut(*guard, id);
    check_not_delivering(active);
    set_draft(active.state, appended(active.state.draft, addition));
    co_return active.state;
}

runtime::Awaitable<ComposerState> ComposerService::append_revision(std::string id, std::uint64_t revision,
                                                                   std::string text) {
    auto guard = co_await shared_->active.write();
    auto& active = active_mut(*guard, id);
    check_not_delivering(active);
    check_revision(active, revision);
    set_draft(active.state, unicode::trim(appended(active.state.draft, unicode::trim(text))));
    co_return active.state;
}

runtime::Awaitable<ComposerState> ComposerService::replace(std::string id, std::uint64_t revision, std::string draft) {
    auto guard = co_await shared_->active.write();
    auto& active = active_mut(*guard, id);
    check_not_delivering(active);
    check_revision(active, revision);
    active.changed_at = shared_->now();
    set_draft(active.state, std::move(draft));
    co_return active.state;
}

runtime::Awaitable<void> ComposerService::set_busy(std::string id, bool busy) {
    auto guard = co_await shared_->active.write();
    if (*guard && (*guard)->state.id == id) (*guard)->state.busy = busy || (*guard)->delivering;
}

runtime::Awaitable<void> ComposerService::set_error(std::string id, std::string message) {
    auto guard = co_await shared_->active.write();
    if (*guard && (*guard)->state.id == id) (*guard)->state.error = std::move(message);
}

runtime::Awaitable<void> ComposerService::close(std::string id) {
    auto guard = co_await shared_->active.write();
    active_mut(*guard, id);
    guard->reset();
}

runtime::Awaitable<bool> ComposerService::discard_if_stale(std::string id, runtime::Duration age) {
    auto guard = co_await shared_->active.write();
    if (!*guard || (*guard)->state.id != id || !(*guard)->stale(age, shared_->now())) co_return false;
    guard->reset();
    co_return true;
}

runtime::Awaitable<Delivery> ComposerService::begin_send(std::string id, std::uint64_t revision, std::string draft) {
    auto guard = co_await shared_->active.write();
    auto& active = active_mut(*guard, id);
    if (active.state.busy) throw Error(kWaitForEdit);
    check_not_delivering(active);
    check_revision(active, revision);
    active.changed_at = shared_->now();
    auto text = unicode::trim(draft);
    if (text.empty()) throw Error(kMessageEmpty);
    // The page's text is kept as the user left it; only the insertion is trimmed.
    set_draft(active.state, std::move(draft));
    active.delivering = true;
    active.state.busy = true;
    co_return Delivery{std::move(text), active.window_address, active.state.target_app};
}

runtime::Awaitable<void> ComposerService::finish_send(std::string id) {
    auto guard = co_await shared_->active.write();
    if (*guard && (*guard)->state.id == id) {
        (*guard)->delivering = false;
        (*guard)->state.busy = false;
    }
}

}  // namespace kivo::composer
