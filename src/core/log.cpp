#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/timefmt.hpp"

namespace kivo::log {

namespace {

struct Writer {
    Filter filter;
    std::function<void(std::string_view)> sink;  // empty: standard error
};

std::mutex g_mutex;
std::shared_ptr<const Writer> g_writer;  // guarded by g_mutex
std::atomic<bool> g_installed{false};

std::shared_ptr<const Writer> current() {
    if (!g_installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_mutex);
    return g_writer;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

bool parse_level(std::string_view s, int& out) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    static const std::pair<const char*, int> names[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
    for (auto& [name, value] : names)
        if (lower == name) {
            out = value;
            return true;
        }
    return false;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

void install(Writer w) {
    std::lock_guard lock(g_mutex);
    g_writer = std::make_shared<const Writer>(std::move(w));
    g_installed.store(true, std::memory_order_release);
}

}  // namespace

bool Filter::parse(std::string_view text, Filter& out) {
    Filter f;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto part = trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start));
        if (!part.empty()) {
            Directive d;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (!parse_level(part, d.level)) {
                    // A bare target name enables everything for it.
                    for (char c : part)
                        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
                    d.target = std::string(part);
                    d.level = 5;
                }
            } else {
                d.target = std::string(trim_ascii(part.substr(0, eq)));
                if (d.target.empty() || !parse_level(trim_ascii(part.substr(eq + 1)), d.level)) return false;
            }
            f.directives_.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (f.directives_.empty()) return false;
    out = std::move(f);
    return true;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best && static_cast<int>(level) <= best->level;
}

void install_writer() {
    Writer w;
    const char* env = std::getenv(kFilterVariable);
    if (!env || !Filter::parse(env, w.filter)) Filter::parse(kDefaultFilter, w.filter);
    install(std::move(w));
}

void install_writer(std::function<void(std::string_view)> sink, std::string_view filter) {
    Writer w;
    if (!Filter::parse(filter, w.filter)) Filter::parse(kDefaultFilter, w.filter);
    w.sink = std::move(sink);
    install(std::move(w));
}

void uninstall_writer() {
    std::lock_guard lock(g_mutex);
    g_installed.store(false, std::memory_order_release);
    g_writer.reset();
}

bool enabled(Level level, std::string_view target) {
    auto w = current();
    return w && w->filter.enabled(level, target);
}

namespace {

// An empty name writes no "message".
template <class List>
void write_event(Level level, std::string_view target, std::string_view name, const List& fields) {
    auto w = current();
    if (!w || !w->filter.enabled(level, target)) return;
    OrderedJson f = OrderedJson::object();
    if (!name.empty()) f["message"] = name;
    for (const auto& [key, value] : fields) f[key] = value;
    OrderedJson line = OrderedJson::object();
    line["timestamp"] = now_rfc3339();
    line["level"] = level_name(level);
    line["fields"] = std::move(f);
    line["target"] = target;
    auto text = dump_compact(line);
    text += '\n';
    if (w->sink) {
        std::lock_guard lock(g_mutex);
        w->sink(text);
        return;
    }
    // One write per line keeps lines whole when several threads log at once.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        auto n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void event(Level level, std::string_view target, std::string_view name, Fields fields) {
    write_event(level, target, name, fields);
}

void event(Level level, std::string_view target, std::string_view name, const std::vector<Field>& fields) {
    write_event(level, target, name, fields);
}

void unnamed_event(Level level, std::string_view target, Fields fields) { write_event(level, target, {}, fields); }

}  // namespace kivo::log
