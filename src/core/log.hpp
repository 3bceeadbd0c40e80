#pragma once
// Structured log events: one JSON line per event on standard error.
//
//   {"timestamp":"…","level":"INFO","fields":{"message":"daemon_started","port":17843},"target":"kivo::daemon"}
//
// Nothing is written until a writer is installed (only `kivo daemon` does), so
// short commands stay silent whatever the filter says.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kivo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Field = std::pair<const char*, OrderedJson>;
using Fields = std::initializer_list<Field>;

// Environment variable that holds the filter, e.g. "kivo=info,kivo::store=debug".
inline constexpr const char* kFilterVariable = "KIVO_LOG";
inline constexpr const char* kDefaultFilter = "kivo=info";

// Installs the standard-error writer with the filter from the environment
// (unset or unparsable: "kivo=info").
void install_writer();
// Test hook: every enabled line goes to `sink` instead of standard error.
void install_writer(std::function<void(std::string_view line)> sink, std::string_view filter);
void uninstall_writer();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view name, Fields fields = {});
// The same with fields assembled at run time.
void event(Level level, std::string_view target, std::string_view name, const std::vector<Field>& fields);
// An event without a message: the fields alone, one of which names it
// ({"event":"review_turn_finished",…}) for the log readers that expect that.
void unnamed_event(Level level, std::string_view target, Fields fields);

inline void error(std::string_view target, std::string_view name, Fields fields = {}) {
    event(Level::Error, target, name, fields);
}
inline void warn(std::string_view target, std::string_view name, Fields fields = {}) {
    event(Level::Warn, target, name, fields);
}
inline void info(std::string_view target, std::string_view name, Fields fields = {}) {
    event(Level::Info, target, name, fields);
}
inline void debug(std::string_view target, std::string_view name, Fields fields = {}) {
    event(Level::Debug, target, name, fields);
}

// Filter directives: "level" or "target=level", comma-separated; the most
// specific matching target wins; targets no directive names are off.
// Exposed for tests.
class Filter {
public:
    static bool parse(std::string_view text, Filter& out);
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // 0 = off
    };
    std::vector<Directive> directives_;
};

}  // namespace kivo::log
