#pragma once
// The command line every capture runs pw-record with. Apart from the recorder
// itself so that `kivo doctor` can check the installed pw-record against it
// without the capture's runtime.

#include <string>
#include <string_view>
#include <vector>

namespace kivo::audio {

// pw-record's arguments; "auto" (exactly) or an empty name records the
// default source, anything else is passed as --target.
std::vector<std::string> recorder_command(std::string_view microphone);

}  // namespace kivo::audio
