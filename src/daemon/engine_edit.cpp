// The after-paste edit watch and the crediting of pasted dictionary terms.

#include "daemon/engine.hpp"

namespace kivo::daemon::engine {

void Engine::watch_edit(std::optional<focused_text::Snapshot> field, std::string inserted,
                        std::vector<std::string> credited) {
    (void)field;
    (void)inserted;
    (void)credited;
}

runtime::Awaitable<std::vector<std::string>> Engine::credit_paste_terms(std::string pasted) {
    (void)pasted;
    co_return std::vector<std::string>{};
}

}  // namespace kivo::daemon::engine
