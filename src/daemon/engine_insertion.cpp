// The text of a paste repeated from a held result or from the history.

#include "daemon/engine.hpp"

namespace kivo::daemon::engine {

runtime::Awaitable<std::string> Engine::insertion_text(std::string text, std::optional<std::string> session_id) {
    (void)session_id;
    co_return text;
}

}  // namespace kivo::daemon::engine
