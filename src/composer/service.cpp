#include "composer/service.hpp"

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace kivo::composer {

namespace {

ComposerState state_of(const Active& a) {
    return ComposerState{a.id, a.target_app, a.revision, a.source_id, a.draft, a.busy, a.error};
}

}  // namespace

Json ComposerState::to_json() const {
    return Json{{"id", id},
                {"target_app", target_app},
                {"revision", revision},
                {"source_id", source_id},
                {"draft", draft},
                {"busy", busy},
                {"error", error ? Json(*error) : Json()}};
}

ComposerService::ComposerService() : state_(std::make_shared<runtime::RwLock<std::optional<Active>>>()) {}

runtime::Awaitable<ComposerState> ComposerService::begin(std::string source_id, std::string draft,
                                                         std::string target_address, std::string target_app) {
    auto now = runtime::Clock::now();
    Active active{.id = uuid_v4(),
                  .source_id = std::move(source_id),
                  .draft = std::move(draft),
                  .revision = 1,
                  .target_address = std::move(target_address),
                  .target_app = std::move(target_app),
                  .started_at = now,
                  .updated_at = now};
    auto out = state_of(active);
    auto guard = co_await state_->write();
    *guard = std::move(active);
    co_return out;
}

runtime::Awaitable<std::optional<ComposerState>> ComposerService::snapshot() const {
    auto guard = co_await state_->read();
    if (!*guard) co_return std::nullopt;
    co_return state_of(**guard);
}

runtime::Awaitable<bool> ComposerService::has_active() const {
    auto guard = co_await state_->read();
    co_return guard->has_value();
}

runtime::Awaitable<std::optional<std::string>> ComposerService::stale_id(runtime::Duration age) const {
    auto guard = co_await state_->read();
    if (*guard && (*guard)->stale(age)) co_return (*guard)->id;
    co_return std::nullopt;
}

runtime::Awaitable<void> ComposerService::close(std::string id) {
    auto guard = co_await state_->write();
    if (!*guard || (*guard)->id != id) throw Error(kNoLongerActive);
    guard->reset();
}

runtime::Awaitable<bool> ComposerService::discard_if_stale(std::string id, runtime::Duration age) {
    auto guard = co_await state_->write();
    if (!*guard || (*guard)->id != id || !(*guard)->stale(age)) co_return false;
    guard->reset();
    co_return true;
}

runtime::Awaitable<void> ComposerService::set_busy(std::string id, bool busy) {
    auto guard = co_await state_->write();
    if (*guard && (*guard)->id == id) (*guard)->busy = busy;
}

runtime::Awaitable<void> ComposerService::settle(std::string id) {
    auto guard = co_await state_->write();
    if (*guard && (*guard)->id == id) {
        (*guard)->busy = false;
        (*guard)->delivering = false;
    }
}

}  // namespace kivo::composer
