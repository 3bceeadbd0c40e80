// Extension manifests: finding them, reading one, checking it, and the
// parameter schemas they may declare.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "catalog_home.hpp"
#include "core/error.hpp"
#include "execution/manifests.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<ExtensionEntry>& extensions) {
    std::vector<std::string> out;
    for (const auto& e : extensions) out.push_back(e.name);
    return out;
}

std::string tool(const std::string& name, const std::string& extra = "") {
    return R"({"name": ")" + name + R"(", "description": "d", "argv": ["zentctl"])" + extra + "}";
}

// A valid manifest of exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
    const std::string head = R"({"_comment": ")";
    const std::string tail = R"(", "name": "big", "description": "", "argv": ["zentctl"]})";
    return head + std::string(size - head.size() - tail.size(), 'c') + tail;
}

TEST(Manifests, DiscoveryOrderAndWhatIsRead) {
    CatalogHome h;
    h.program("zentctl");
    EXPECT_TRUE(load_extensions(h.config_dir()).empty());  // no tools.d

    h.manifest("b.json", tool("bee"));
    h.manifest("a.json", tool("ay"));
    h.manifest("notes.txt", "not a manifest");
    h.manifest("A.JSON", "not read either");
    h.manifest(".json", "no extension");
    h.manifest("c.json.bak", "nor this");
    fs::create_symlink(h.tools() / "a.json", h.tools() / "link.json");  // a link is followed...
    h.manifest("m.json", tool("em"));
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "execution tool name collides with a built-in: tools.d/link.json");  // ...and link.json repeats "ay"
    fs::remove(h.tools() / "link.json");
    EXPECT_EQ(names(load_extensions(h.config_dir())), (std::vector<std::string>{"ay", "bee", "em"}));
    const auto records = discover_extensions(h.config_dir());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].name, "bee");
    EXPECT_EQ(records[1].argv, std::vector<std::string>{"zentctl"});  // as written

    // The bound: 65,536 bytes are read, one more is refused.
    h.manifest("big.json", manifest_of_size(kMaxManifestBytes));
    EXPECT_EQ(load_extensions(h.config_dir()).size(), 4u);
    h.manifest("big.json", manifest_of_size(kMaxManifestBytes + 1));
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "execution tool manifest is too large: tools.d/big.json");
    fs::remove(h.tools() / "big.json");

    // Not a regular file: refused at once, a FIFO included (nothing writes to it).
    fs::create_directories(h.tools() / "x.json");
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "could not read execution tool manifest: tools.d/x.json");
    fs::remove(h.tools() / "x.json");
    ASSERT_EQ(::mkfifo((h.tools() / "x.json").c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "could not read execution tool manifest: tools.d/x.json");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    fs::remove(h.tools() / "x.json");

    // One bad file fails the load even when every other one is valid, and
    // the failure says which file it is, whichever check refused it.
    h.manifest("zz.json", "{");
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "execution tool manifest is invalid: tools.d/zz.json");
    EXPECT_EQ(test::message_of([&] { discover_extensions(h.config_dir()); }),
              "execution tool manifest is invalid: tools.d/zz.json");
    fs::remove(h.tools() / "zz.json");
    h.manifest("n.json", tool("en", R"(, "stdin_json": true, "parameters": {"type": "array"})"));
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "execution tool schema must have type object: tools.d/n.json");
    fs::remove(h.tools() / "n.json");
    h.manifest("b\xff.json", "[]");
    EXPECT_EQ(test::message_of([&] { load_extensions(h.config_dir()); }),
              "execution tool manifest is invalid: tools.d/b\uFFFD.json");
}

TEST(Manifests, Reading) {
    struct Case {
        const char* name;
        std::string text;
        std::string read;  // "name|argv count|parameters|stdin_json", or the error
    };
    auto summary = [](const ToolManifest& m) {
        return m.name + "|" + std::to_string(m.argv.size()) + "|" + (m.parameters ? dump_compact(*m.parameters) : "-") +
               "|" + (m.stdin_json ? "stdin" : "no stdin");
    };
    const std::string invalid = "execution tool manifest is invalid";
    const Case cases[] = {
        {"minimal", R"({"name":"n","description":"d","argv":["p","a"]})", "n|2|-|no stdin"},
        {"all members, any order",
         R"({"stdin_json":true,"parameters":{"type":"object"},"argv":["p"],"description":"d","name":"n","_comment":"c"})",
         R"(n|1|{"type":"object"}|stdin)"},
        {"_comment and parameters null", R"({"_comment":null,"name":"n","description":"","argv":["p"],"parameters":null})",
         "n|1|-|no stdin"},
        {"white space around", " \n{\"name\":\"n\",\"description\":\"d\",\"argv\":[\"p\"]}\n\t ", "n|1|-|no stdin"},
        {"array form", R"([null,"n","d",["p"]])", "n|1|-|no stdin"},
        {"array form, all six", R"(["c","n","d",["p"],{"x":1},true])", R"(n|1|{"x":1}|stdin)"},
        {"array form, three", R"([null,"n","d"])", invalid},
        {"array form, seven", R"([null,"n","d",["p"],null,false,1])", invalid},
        {"array form, stdin_json null", R"([null,"n","d",["p"],null,null])", invalid},
        {"extra member", R"({"name":"n","description":"d","argv":["p"],"version":1})", invalid},
        {"name twice", R"({"name":"n","name":"m","description":"d","argv":["p"]})", invalid},
        {"no name", R"({"description":"d","argv":["p"]})", invalid},
        {"no argv", R"({"name":"n","description":"d"})", invalid},
        {"argv not strings", R"({"name":"n","description":"d","argv":["p",1]})", invalid},
        {"argv a string", R"({"name":"n","description":"d","argv":"p"})", invalid},
        {"stdin_json as text", R"({"name":"n","description":"d","argv":["p"],"stdin_json":"true"})", invalid},
        {"stdin_json null", R"({"name":"n","description":"d","argv":["p"],"stdin_json":null})", invalid},
        {"_comment a number", R"({"_comment":1,"name":"n","description":"d","argv":["p"]})", invalid},
        {"something after it", R"({"name":"n","description":"d","argv":["p"]} {})", invalid},
        {"not JSON", "name = n", invalid},
        {"a string", R"("n")", invalid},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = summary(ToolManifest::parse(c.text));
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.read) << c.name;
    }
}

TEST(Manifests, Checks) {
    CatalogHome h;
    const auto zentctl = h.program("zentctl").string();
    const auto omarchy = h.program("omarchy").string();
    fs::permissions(h.program("plain"), fs::perms::owner_read);
    auto manifest = [](std::string name, std::vector<std::string> argv, std::string description = "d") {
        ToolManifest m;
        m.name = std::move(name);
        m.description = std::move(description);
        m.argv = std::move(argv);
        return m;
    };
    const std::set<std::string, std::less<>> taken = {"zentctl"};
    struct Case {
        const char* name;
        ToolManifest manifest;
        std::string error;  // empty: accepted
    };
    const std::string props = R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})";
    auto with_parameters = [&](const std::string& schema, bool stdin_json) {
        auto m = manifest("t", {"zentctl"});
        m.parameters = Json::parse(schema);
        m.stdin_json = stdin_json;
        return m;
    };
    const Case cases[] = {
        {"64-byte name", manifest(std::string(64, 'a'), {"zentctl"}), ""},
        {"name with every allowed kind", manifest("aZ09_-", {"zentctl"}), ""},
        {"65-byte name", manifest(std::string(65, 'a'), {"zentctl"}), "execution tool name is invalid"},
        {"empty name", manifest("", {"zentctl"}), "execution tool name is invalid"},
        {"name with a dot", manifest("a.b", {"zentctl"}), "execution tool name is invalid"},
        {"name with a letter beyond ASCII", manifest("caf\xc3\xa9", {"zentctl"}), "execution tool name is invalid"},
        {"shell", manifest("shell", {"zentctl"}), "execution tool name collides with a built-in"},
        {"launch_app", manifest("launch_app", {"zentctl"}), "execution tool name collides with a built-in"},
        {"open_url", manifest("open_url", {"zentctl"}), "execution tool name collides with a built-in"},
        {"an earlier manifest's name", manifest("zentctl", {"zentctl"}), "execution tool name collides with a built-in"},
        {"4,096-byte description", manifest("t", {"zentctl"}, std::string(4096, 'd')), ""},
        {"4,097-byte description", manifest("t", {"zentctl"}, std::string(4097, 'd')),
         "execution tool description is too large"},
        {"NUL in the description", manifest("t", {"zentctl"}, std::string("a\0b", 3)),
         "execution tool description contains a NUL byte"},
        {"no argv", manifest("t", {}), "execution argv is invalid"},
        {"33 argv", manifest("t", std::vector<std::string>(33, "zentctl")), "execution argv is invalid"},
        {"32 argv", manifest("t", std::vector<std::string>(32, "zentctl")), ""},
        {"empty program", manifest("t", {"", "x"}), "execution argv is invalid"},
        {"NUL in an argument", manifest("t", {"zentctl", std::string("a\0", 2)}), "execution argv is invalid"},
        {"4,097-byte argument", manifest("t", {"zentctl", std::string(4097, 'a')}), "execution argv is invalid"},
        {"program not on PATH", manifest("t", {"missing"}), "execution tool command is unavailable"},
        {"program without execute bit", manifest("t", {"plain"}), "execution tool command is unavailable"},
        {"absolute program", manifest("t", {zentctl}), ""},
        {"absolute program missing", manifest("t", {"/nonexistent/zentctl"}), "execution tool command is unavailable"},
        {"properties without stdin_json", with_parameters(props, false),
         "execution tools with parameters must enable stdin_json"},
        {"properties with stdin_json", with_parameters(props, true), ""},
        {"empty properties without stdin_json",
         with_parameters(R"({"type":"object","properties":{},"additionalProperties":false})", false), ""},
        {"a property's description", with_parameters(R"({"type":"object","properties":{"a":{"type":"string",
          "description":"x"}},"additionalProperties":false})", true),
         "execution tool property schema uses an unsupported keyword"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::message_of([&] { check_manifest(c.manifest, taken); }), c.error.empty() ? "(no error)" : c.error) << c.name;

    // The example: omarchy found on PATH, the default schema, no stdin.
    auto entry = check_manifest(manifest("lock_screen", {"omarchy", "system", "lock"}, "Lock the desktop screen"), {});
    EXPECT_EQ(entry.argv, (std::vector<std::string>{omarchy, "system", "lock"}));
    EXPECT_EQ(entry.parameters, default_parameters());
    EXPECT_FALSE(entry.stdin_json);
}

TEST(Manifests, AProgramNameWithASlashIsNeverSearchedOnPath) {
    CatalogHome h;
    const auto zentctl = h.program("zentctl");
    // Programs a relative name with a slash would reach from the PATH entry.
    CatalogHome::write(h.home.home() / "x", "#!/bin/sh\nexit 0\n");
    fs::permissions(h.home.home() / "x", fs::perms::owner_all);
    fs::create_directories(h.bin() / "sub");
    CatalogHome::write(h.bin() / "sub" / "tool", "#!/bin/sh\nexit 0\n");
    fs::permissions(h.bin() / "sub" / "tool", fs::perms::owner_all);
    struct Case {
        std::string argv0;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"zentctl", zentctl},
        {zentctl.string(), zentctl},
        {"./zentctl", std::nullopt},
        {"../x", std::nullopt},
        {"../../" + h.home.home().filename().string() + "/x", std::nullopt},
        {"sub/tool", std::nullopt},
        {"zentctl/", std::nullopt},
    };
    // The working directory holds the program too: a relative name is not
    // taken from there either.
    const auto cwd = fs::current_path();
    fs::current_path(h.bin());
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_program(c.argv0), c.found) << c.argv0;
        ToolManifest m;
        m.name = "t";
        m.argv = {c.argv0};
        EXPECT_EQ(test::message_of([&] { check_manifest(m, {}); }),
                  c.found ? "(no error)" : "execution tool command is unavailable")
            << c.argv0;
    }
    fs::current_path(cwd);
}

TEST(Manifests, ParameterSchemas) {
    struct Case {
        const char* schema;
        std::string error;
    };
    const Case cases[] = {
        {R"({"type":"object","properties":{},"additionalProperties":false})", ""},
        {R"({"type":"object","properties":{"a":{"type":"integer","enum":[1,2]},"b":{"type":"array"}},
            "required":["a","zz"],"additionalProperties":false})", ""},
        {R"([])", "execution tool parameters must be an object"},
        {R"({"type":"object","properties":{},"additionalProperties":false,"minProperties":1})",
         "execution tool schema uses an unsupported keyword"},
        {R"({"properties":{},"additionalProperties":false})", "execution tool schema must have type object"},
        {R"({"type":"array","properties":{},"additionalProperties":false})",
         "execution tool schema must have type object"},
        {R"({"type":"object","properties":{}})", "execution tool schema must set additionalProperties to false"},
        {R"({"type":"object","properties":{},"additionalProperties":true})",
         "execution tool schema must set additionalProperties to false"},
        {R"({"type":"object","properties":{},"additionalProperties":false,"required":"a"})",
         "execution tool schema required must be an array"},
        {R"({"type":"object","properties":{},"additionalProperties":false,"required":[1]})",
         "execution tool schema required contains a non-string"},
        {R"({"type":"object","additionalProperties":false})", "execution tool schema properties must be an object"},
        {R"({"type":"object","properties":[],"additionalProperties":false})",
         "execution tool schema properties must be an object"},
        {R"({"type":"object","properties":{"a":"string"},"additionalProperties":false})",
         "execution tool property schema is malformed"},
        {R"({"type":"object","properties":{"a":{"type":"string","minLength":1}},"additionalProperties":false})",
         "execution tool property schema uses an unsupported keyword"},
        {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
         "execution tool property schema has no type"},
        {R"({"type":"object","properties":{"a":{"type":["string"]}},"additionalProperties":false})",
         "execution tool property schema has no type"},
        {R"({"type":"object","properties":{"a":{"type":"null"}},"additionalProperties":false})",
         "execution tool property schema has an unsupported type"},
        {R"({"type":"object","properties":{"a":{"type":"string","enum":"x"}},"additionalProperties":false})",
         "execution tool property enum must be an array"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::message_of([&] { validate_manifest_schema(Json::parse(c.schema)); }),
                  c.error.empty() ? "(no error)" : c.error)
            << c.schema;
}

}  // namespace
}  // namespace kivo::execution
