#include "feedback/command.hpp"

namespace kivo::feedback {

std::optional<std::string> command(std::string_view, bool) { return std::nullopt; }

}  // namespace kivo::feedback
