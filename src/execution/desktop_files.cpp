#include "execution/desktop_files.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <boost/url/parse.hpp>

#include "core/unicode.hpp"

namespace kivo::execution::desktop_files {

namespace fs = std::filesystem;

namespace {

// Components that are not valid UTF-8 are left out of an id.
void append_component(std::string& id, const std::string& component) {
    if (!unicode::is_valid_utf8(component)) return;
    if (!id.empty()) id += '-';
    id += component;
}

void walk(const fs::path& dir, int depth, const std::string& prefix, std::vector<Pair>& out) {
    if (depth >= kMaxDepth) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        std::string id = prefix;
        append_component(id, path.filename().native());
        std::error_code type_error;
        if (it->is_directory(type_error)) {
            walk(path, depth + 1, id, out);
        } else if (path.extension() == ".desktop") {
            out.push_back({path, std::move(id)});
        }
    }
}

}  // namespace

void visit(const fs::path& root, const fs::path& dir, int depth, std::vector<Pair>& out) {
    std::string prefix;
    for (const auto& component : dir.lexically_relative(root))
        if (component != ".") append_component(prefix, component.native());
    walk(dir, depth, prefix, out);
}

std::vector<Pair> ordered(const fs::path& root) {
    std::vector<Pair> pairs;
    visit(root, root, 0, pairs);
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.id < b.id; });
    return pairs;
}

}  // namespace kivo::execution::desktop_files

namespace kivo::execution {

namespace {

constexpr std::string_view kDesktopEntryGroup = "[Desktop Entry]";
constexpr std::string_view kWebAppLauncher = "omarchy-launch-webapp";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view view(boost::core::string_view text) { return {text.data(), text.size()}; }

// The only keys an entry is read for.
constexpr std::string_view kReadKeys[] = {"Exec", "Hidden", "Name", "NoDisplay", "StartupWMClass", "Type"};

// The read keys of the "[Desktop Entry]" group; a later key replaces an
// earlier one, localised keys (Name[de]) are ignored.
std::map<std::string, std::string, std::less<>> entry_keys(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    bool in_entry = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = unicode::trim_view(line);
        if (line.starts_with('[')) {
            in_entry = line == kDesktopEntryGroup;
            continue;
        }
        if (!in_entry || line.starts_with('#')) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = unicode::trim_view(line.substr(0, equals));
        if (std::find(std::begin(kReadKeys), std::end(kReadKeys), key) == std::end(kReadKeys)) continue;
        keys.insert_or_assign(std::string(key), std::string(unicode::trim_view(line.substr(equals + 1))));
    }
    return keys;
}

}  // namespace

std::optional<WebAppTarget> webapp_target(std::string_view exec) {
    const auto tokens = unicode::split_white_space(exec);
    if (tokens.size() < 2) return std::nullopt;
    const auto program = tokens[0];
    const auto slash = program.rfind('/');
    if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != kWebAppLauncher) return std::nullopt;
    auto url = boost::urls::parse_uri(boost::core::string_view(tokens[1].data(), tokens[1].size()));
    if (!url) return std::nullopt;
    const auto scheme = ascii_lower(view(url->scheme()));
    if ((scheme != "http" && scheme != "https") || !url->has_authority() || url->encoded_host().empty())
        return std::nullopt;
    std::string path(view(url->encoded_path()));
    return WebAppTarget{ascii_lower(view(url->encoded_host())), path.empty() ? "/" : path};
}

std::optional<AppEntry> read_desktop_entry(std::string_view text, std::string id, const std::filesystem::path& path) {
    const auto keys = entry_keys(text);
    auto value = [&keys](std::string_view key) -> const std::string* {
        auto it = keys.find(key);
        return it == keys.end() ? nullptr : &it->second;
    };
    if (const auto* type = value("Type"); type && *type != "Application") return std::nullopt;
    for (std::string_view flag : {"Hidden", "NoDisplay"})
        if (const auto* v = value(flag); v && equals_ignoring_ascii_case(*v, "true")) return std::nullopt;

    AppEntry entry;
    entry.id = std::move(id);
    if (const auto* name = value("Name")) {
        entry.name = *name;
    } else {
        const auto stem = path.stem().native();
        entry.name = !stem.empty() && unicode::is_valid_utf8(stem) ? stem : "Application";
    }
    entry.desktop_file = path.native();
    if (const auto* wm_class = value("StartupWMClass"); wm_class && !wm_class->empty())
        entry.startup_wm_class = *wm_class;
    if (const auto* exec = value("Exec")) entry.webapp = webapp_target(*exec);
    return entry;
}

}  // namespace kivo::execution
