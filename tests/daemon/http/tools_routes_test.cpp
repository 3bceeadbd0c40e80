// The voice-actions page's routes over a real config directory: the catalog
// as the settings narrow it, and the note-capture tool saved only under the
// revision its page last read, quoted as an ETag is.

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "notes_tool/notes_tool.hpp"
#include "route_rig.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace routes = daemon::http;

struct ToolsRig : RouteRig {
    fs::path tools() const { return paths().config_dir / "tools.d"; }
    fs::path manifest() const { return tools() / "capture-note.json"; }
    void install() { notes_tool::initialize(paths().config_dir, config::Settings::defaults(), fs::path("/bin/sh")); }
    web::Response catalog() { return call(routes::actions_catalog(app())); }
    web::Response tool() { return call(routes::notes_tool_get(app())); }
    web::Response save(std::optional<std::string> if_match, Json body) {
        web::Headers headers;
        if (if_match) headers.push_back({"if-match", *if_match});
        return call(routes::notes_tool_put(app(), std::move(headers), std::move(body)));
    }
    void settings(const std::function<void(config::Settings&)>& change) {
        run([](App app, std::function<void(config::Settings&)> change) -> runtime::Awaitable<void> {
            auto guard = co_await app.settings->write();
            change(*guard);
        }(app(), change));
    }
};

TEST(ToolsRoutes, TheCatalogAsTheSettingsNarrowIt) {
    ToolsRig rig;
    rig.install();
    auto full = rig.catalog();
    ASSERT_EQ(full.status, 200u) << full.body;
    auto document = body_of(full);
    EXPECT_EQ(document["directory"], rig.tools().string());
    EXPECT_EQ(document["catalog"]["builtins"], Json::array({"launch_app", "open_url"}));
    ASSERT_EQ(document["catalog"]["extensions"].size(), 1u);
    EXPECT_EQ(document["catalog"]["extensions"][0]["name"], "capture_note");
    EXPECT_TRUE(full.body.starts_with(R"({"catalog":{"applications":)")) << full.body.substr(0, 40);

    rig.settings([](config::Settings& s) {
        s.execution_enabled = false;
        s.execution_desktop_enabled = false;
        s.execution_shell_enabled = false;
        s.execution_notes_enabled = false;
    });
    auto off = body_of(rig.catalog());
    EXPECT_EQ(off["catalog"]["builtins"], Json::array());
    EXPECT_EQ(off["catalog"]["extensions"], Json::array());

    test::write_file(rig.tools() / "extra.json",
                     R"({"name":"x","description":"d","argv":["/bin/true"],"parameters":{"type":"object"},"more":1})");
    auto invalid = rig.catalog();
    EXPECT_EQ(invalid.status, 400u);
    const auto refused = body_of(invalid);
    EXPECT_EQ(refused["error"], "execution tool manifest is invalid: tools.d/extra.json");
    EXPECT_EQ(refused["directory"], rig.tools().string());
}

TEST(ToolsRoutes, TheNoteToolUnderItsRevision) {
    ToolsRig rig;
    EXPECT_EQ(rig.tool().body, R"({"installed":false})");
    rig.install();
    auto read = body_of(rig.tool());
    const auto revision = read["revision"].get<std::string>();
    ASSERT_EQ(revision.size(), 66u);
    EXPECT_EQ(revision, "\"" + sha256_hex(test::read_file(rig.manifest())) + "\"");
    EXPECT_EQ(read["installed"], true);
    EXPECT_EQ(read["definition"], rig.manifest().string());
    const auto before = test::read_file(rig.manifest());

    const std::string changed = "Tool changed externally. Reload before saving; your edits are still shown here.";
    const std::string bare = revision.substr(1, 64);
    struct Case {
        const char* name;
        std::optional<std::string> if_match;
        Json body;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {"no If-Match", std::nullopt, {{"description", "New"}}, 428, "Reload the tool before saving"},
        {"a control character", "\"" + bare + "\x01\"", {{"description", "New"}}, 428, "Reload the tool before saving"},
        {"the bare hash", bare, {{"description", "New"}}, 409, changed},
        {"a weak tag", "W/" + revision, {{"description", "New"}}, 409, changed},
        {"empty", "", {{"description", "New"}}, 409, changed},
        {"no description", revision, {{"file", "/tmp/notes.md"}}, 409, "Instructions must contain 1–4096 bytes without NUL"},
        {"a description that is no text", revision, {{"description", 5}}, 409,
         "Instructions must contain 1–4096 bytes without NUL"},
        {"a body that is no object", revision, Json::array({"New"}), 409,
         "Instructions must contain 1–4096 bytes without NUL"},
        {"a relative notes file", revision, {{"description", "New"}, {"file", "notes.md"}}, 409,
         "Notes file must be an absolute path"},
    };
    for (const auto& c : cases) {
        auto r = rig.save(c.if_match, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, Json({{"error", c.error}}).dump()) << c.name;
        EXPECT_EQ(test::read_file(rig.manifest()), before) << c.name;
    }

    auto saved = rig.save(revision, {{"description", "Only new instructions"}, {"ignored", true}});
    ASSERT_EQ(saved.status, 200u) << saved.body;
    auto next = body_of(saved);
    EXPECT_EQ(next["description"], "Only new instructions");
    EXPECT_EQ(next["file"], read["file"]) << "no file given: the notes file stays";
    EXPECT_NE(next["revision"], revision);
    EXPECT_EQ(next["revision"], "\"" + sha256_hex(test::read_file(rig.manifest())) + "\"");
    EXPECT_EQ(body_of(rig.tool()), next);
    EXPECT_EQ(body_of(rig.save(revision, {{"description", "Again"}})).value("error", ""), changed) << "an old revision";
    EXPECT_EQ(rig.save(next["revision"].get<std::string>(), {{"description", "Again"}, {"file", "/tmp/n.md"}}).status, 200u);

    // Edited by hand since the page read it (the daemon away or not): the
    // page's save is refused and the hand edit stays.
    const auto read_last = body_of(rig.tool())["revision"].get<std::string>();
    auto by_hand = Json::parse(test::read_file(rig.manifest()));
    by_hand["description"] = "Written in an editor";
    test::write_file(rig.manifest(), by_hand.dump(2));
    const auto edited = test::read_file(rig.manifest());
    auto refused = rig.save(read_last, {{"description", "From the page"}});
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(body_of(refused)["error"], changed);
    EXPECT_EQ(test::read_file(rig.manifest()), edited);
}

}  // namespace
}  // namespace kivo::daemon::testing
