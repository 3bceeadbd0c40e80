#include "execution/manifests.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"
#include "execution/resolution.hpp"

namespace kivo::execution {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 64;

// Field order, which is also the order of the array form.
constexpr std::array<std::string_view, 6> kManifestKeys = {"_comment",   "name",       "description",
                                                           "argv",       "parameters", "stdin_json"};
constexpr std::size_t kRequiredArrayValues = 4;

constexpr std::array<std::string_view, 4> kSchemaKeys = {"additionalProperties", "properties", "required", "type"};
constexpr std::array<std::string_view, 6> kPropertyTypes = {"array", "boolean", "integer", "number", "object",
                                                            "string"};

struct Invalid {};

std::string text_of(const Json& value) {
    if (!value.is_string()) throw Invalid{};
    return value.get<std::string>();
}

ToolManifest manifest_of(const Json& object) {
    for (const auto& [key, value] : object.items())
        if (std::find(kManifestKeys.begin(), kManifestKeys.end(), key) == kManifestKeys.end()) throw Invalid{};
    auto member = [&object](std::string_view key) -> const Json* { return fields::find(object, key); };

    ToolManifest m;
    if (const Json* comment = member("_comment"); comment && !comment->is_null()) m.comment = text_of(*comment);
    const Json* name = member("name");
    const Json* description = member("description");
    const Json* argv = member("argv");
    if (!name || !description || !argv || !argv->is_array()) throw Invalid{};
    m.name = text_of(*name);
    m.description = text_of(*description);
    for (const auto& entry : *argv) m.argv.push_back(text_of(entry));
    if (const Json* parameters = member("parameters"); parameters && !parameters->is_null()) m.parameters = *parameters;
    if (const Json* stdin_json = member("stdin_json")) {
        if (!stdin_json->is_boolean()) throw Invalid{};
        m.stdin_json = stdin_json->get<bool>();
    }
    return m;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool is_builtin(std::string_view name) { return name == kShell || name == kOpenUrl || name == kLaunchApp; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

void validate_property(const Json& property) {
    if (!property.is_object()) throw Error("execution tool property schema is malformed");
    for (const auto& [key, value] : property.items())
        if (key != "type" && key != "enum") throw Error("execution tool property schema uses an unsupported keyword");
    const Json* type = fields::find(property, "type");
    if (!type || !type->is_string()) throw Error("execution tool property schema has no type");
    if (!one_of(kPropertyTypes, type->get_ref<const std::string&>()))
        throw Error("execution tool property schema has an unsupported type");
    if (const Json* values = fields::find(property, "enum"); values && !values->is_array())
        throw Error("execution tool property enum must be an array");
}

}  // namespace

ToolManifest ToolManifest::parse(std::string_view text) {
    try {
        const Json value = fields::parse_record_text(text);
        if (value.is_object()) return manifest_of(value);
        if (!value.is_array() || value.size() < kRequiredArrayValues || value.size() > kManifestKeys.size())
            throw Invalid{};
        Json object = Json::object();
        for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kManifestKeys[i])] = value[i];
        return manifest_of(object);
    } catch (const Invalid&) {
    } catch (const Error&) {
    }
    throw Error("execution tool manifest is invalid");
}

fs::path tools_dir(const fs::path& config_dir) { return config_dir / "tools.d"; }

std::string about_manifest(std::string_view message, const fs::path& path) {
    return std::string(message) + ": tools.d/" + unicode::encode(unicode::decode(path.filename().native()));
}

std::vector<fs::path> manifest_candidates(const fs::path& dir, ListingErrors errors) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(it->path());
    if (ec && errors == ListingErrors::Throw) throw Error(ec.message());
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

std::string read_manifest_bytes(const fs::path& path) {
    auto file = read_user_file(path, kMaxManifestBytes);
    if (file.status == UserFileStatus::TooLarge) throw Error("execution tool manifest is too large");
    if (file.status != UserFileStatus::Ok) throw Error("could not read execution tool manifest");
    return std::move(file.bytes);
}

ToolManifest read_manifest(const fs::path& path) { return ToolManifest::parse(read_manifest_bytes(path)); }

std::vector<ToolManifest> discover_extensions(const fs::path& config_dir) {
    std::vector<ToolManifest> manifests;
    for (const auto& path : manifest_candidates(tools_dir(config_dir))) {
        try {
            manifests.push_back(read_manifest(path));
        } catch (const Error& e) {
            throw Error(about_manifest(e.message(), path));
        }
    }
    return manifests;
}

Json default_parameters() {
    return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
}

void validate_manifest_schema(const Json& parameters) {
    if (!parameters.is_object()) throw Error("execution tool parameters must be an object");
    for (const auto& [key, value] : parameters.items())
        if (!one_of(kSchemaKeys, key)) throw Error("execution tool schema uses an unsupported keyword");
    if (const Json* type = fields::find(parameters, "type"); !type || *type != "object")
        throw Error("execution tool schema must have type object");
    if (const Json* additional = fields::find(parameters, "additionalProperties"); !additional || *additional != false)
        throw Error("execution tool schema must set additionalProperties to false");
    if (const Json* required = fields::find(parameters, "required")) {
        if (!required->is_array()) throw Error("execution tool schema required must be an array");
        for (const auto& name : *required)
            if (!name.is_string()) throw Error("execution tool schema required contains a non-string");
    }
    const Json* properties = fields::find(parameters, "properties");
    if (!properties || !properties->is_object()) throw Error("execution tool schema properties must be an object");
    for (const auto& [name, property] : properties->items()) validate_property(property);
}

ExtensionEntry check_manifest(const ToolManifest& manifest, const std::set<std::string, std::less<>>& taken) {
    if (!valid_name(manifest.name)) throw Error("execution tool name is invalid");
    if (taken.contains(manifest.name) || is_builtin(manifest.name))
        throw Error("execution tool name collides with a built-in");
    bounded_text(manifest.description, kMaxDescriptionBytes, "execution tool description");
    validate_argv(Json(manifest.argv));

    // The program's path goes into the catalog document and later runs: one
    // that is not valid UTF-8 could only be written as some other path.
    const auto program = resolve_program(manifest.argv.front());
    if (!program || !unicode::is_valid_utf8(program->native()))
        throw Error("execution tool command is unavailable");

    Json parameters = manifest.parameters.value_or(default_parameters());
    validate_manifest_schema(parameters);
    if (!manifest.stdin_json && !parameters.at("properties").empty())
        throw Error("execution tools with parameters must enable stdin_json");

    ExtensionEntry entry;
    entry.name = manifest.name;
    entry.description = manifest.description;
    entry.parameters = std::move(parameters);
    entry.argv = manifest.argv;
    entry.argv.front() = program->native();
    entry.stdin_json = manifest.stdin_json;
    return entry;
}

std::vector<ExtensionEntry> load_extensions(const fs::path& config_dir) {
    std::vector<ExtensionEntry> extensions;
    std::set<std::string, std::less<>> taken;
    for (const auto& path : manifest_candidates(tools_dir(config_dir))) {
        try {
            extensions.push_back(check_manifest(read_manifest(path), taken));
        } catch (const Error& e) {
            throw Error(about_manifest(e.message(), path));
        }
        taken.insert(extensions.back().name);
    }
    return extensions;
}

}  // namespace kivo::execution
