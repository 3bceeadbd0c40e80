#pragma once
// The window titles through which the correction-review and message-composer
// pages are recognised: a fixed prefix followed by the session's UUID. They
// belong with the desktop's windows: the focused-window context reads them,
// and the pages' callers look for and close their windows by them.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::desktop {

inline constexpr std::string_view kReviewTitlePrefix = "Kivo · Correction review · ";
inline constexpr std::string_view kComposerTitlePrefix = "Kivo · Message composer · ";

// The id a title carries after `prefix`: a hyphenated UUID (either case, kept
// as written) that ends the title or is followed by " - " and more text.
std::optional<std::string> title_id(std::string_view title, std::string_view prefix);

// The marker that the composer window of `composer_id` carries in its title.
std::string composer_title_marker(std::string_view composer_id);

}  // namespace kivo::desktop
