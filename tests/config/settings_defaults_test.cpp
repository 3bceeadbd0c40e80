/*
 * Pins the default settings in each form they take: the published JSON document, the prompt
 * constants, the fields of the settings object, its canonical text and the revision derived from
 * that text. Sizes, key order and a digest are compared exactly, so even a small edit to a default
 * shows up here. Because the revision is computed from the canonical text, changing a default that
 * appears there also changes the fixed digest at the end.
 */
#include <gtest/gtest.h>

#include "config/default_prompts.hpp"
#include "config/settings.hpp"
#include "core/crypto.hpp"

using namespace kivo;
using namespace kivo::config;

TEST(DefaultDocument, HasTheDocumentedBytesAndLayout) {
    EXPECT_EQ(beta_defaults_json().size(), 22'825u);
    EXPECT_TRUE(beta_defaults_json().starts_with("{\n  \"focused_text_enabled\": false,\n"));
    EXPECT_TRUE(beta_defaults_json().ends_with(",\n  \"onboarding_dismissed\": false\n}\n"));
    EXPECT_NE(beta_defaults_json().find("\n  \"correction_confidence_percent\": 80.0,\n"), std::string_view::npos);

    Json doc = Json::parse(beta_defaults_json());
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    // The parsed document yields its keys in sorted order, although the text itself starts with
    // focused_text_enabled. The published keys are therefore sorted before the two lists are
    // compared.
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    std::vector<std::string> published(published_keys().begin(), published_keys().end());
    std::sort(published.begin(), published.end());
    EXPECT_EQ(keys, published);
}

TEST(DefaultDocument, PromptTextsAreByteExact) {
    namespace dp = default_prompts;
    const Settings d = Settings::defaults();
    // The field is a reference into the settings object above, which has to outlive the table.
    // Sizes are in bytes, so a character outside ASCII counts more than once.
    struct Case {
        std::string_view constant;
        const std::string& field;
        std::size_t bytes;
        bool ends_with_line_break;
    } cases[] = {
        {dp::correction_prompt, d.correction_prompt, 817, false},
        {dp::correction_input_prompt, d.correction_input_prompt, 36, false},
        {dp::correction_screen_prompt, d.correction_screen_prompt, 373, false},
        {dp::correction_confidence_prompt, d.correction_confidence_prompt, 753, false},
        {dp::correction_dictionary_prompt, d.correction_dictionary_prompt, 198, false},
        {dp::screen_vocabulary_prompt, d.screen_vocabulary_prompt, 889, false},
        {dp::execution_prompt, d.execution_prompt, 3170, true},
        {dp::execution_tools_prompt, d.execution_tools_prompt, 106, false},
        {dp::execution_catalog_prompt, d.execution_catalog_prompt, 96, false},
        {dp::composer_edit_prompt, d.composer_edit_prompt, 1586, false},
        {dp::composer_context_prompt, d.composer_context_prompt, 52, false},
        {dp::review_system_prompt, d.review_system_prompt, 3636, true},
        {dp::review_contract_prompt, d.review_contract_prompt, 3304, true},
        {dp::review_repair_prompt, d.review_repair_prompt, 316, false},
        {dp::review_unchanged_prompt, d.review_unchanged_prompt, 477, false},
        {dp::review_context_prompt, d.review_context_prompt, 62, false},
        {dp::edit_classification_prompt, d.edit_classification_prompt, 1632, false},
        {dp::clipboard_reply_prompt, d.clipboard_reply_prompt, 3240, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constant.size(), c.bytes) << c.constant.substr(0, 40);
        EXPECT_EQ(c.field, c.constant) << c.constant.substr(0, 40);
        // Some prompts end with a line break and others do not; that last byte is part of the text
        // and must not be trimmed or added.
        EXPECT_EQ(c.field.ends_with('\n'), c.ends_with_line_break) << c.constant.substr(0, 40);
        EXPECT_EQ(c.field.find_first_of("\t\r"), std::string::npos);
    }
    // This constant has no settings field to be compared with in the table, so only its length is
    // pinned.
    EXPECT_EQ(dp::earlier_screen_vocabulary_prompt.size(), 457u);
    // The default keeps the placeholder as it is, without a number filled in.
    EXPECT_NE(d.correction_confidence_prompt.find("{confidence_percent}%"), std::string::npos);
    // The bytes E2 80 99 are the typographic apostrophe in UTF-8; a plain ASCII one would fail
    // here.
    EXPECT_NE(d.correction_prompt.find("speaker\xE2\x80\x99s"), std::string::npos);
}

TEST(DefaultSettings, CarryTheDocumentedValues) {
    const Settings d = Settings::defaults();
    EXPECT_FALSE(d.onboarding_completed);
    EXPECT_TRUE(d.redaction_enabled);
    EXPECT_TRUE(d.dictionary_enabled);
    EXPECT_EQ(d.llm_model, "qwen-3.8-27b");
    EXPECT_EQ(d.execution_model, "qwen-3.8-27b");
    EXPECT_EQ(d.correction_confidence_percent, 80.0);
    EXPECT_EQ(d.execution_timeout_secs, 2u);
    EXPECT_EQ(d.pre_roll_ms, 195u);
    EXPECT_EQ(d.retention_limit, 200u);
    EXPECT_EQ(d.llm_timeout_ms, 2000u);
    EXPECT_EQ(d.paste_shortcut, "SHIFT,Insert");
    EXPECT_EQ(d.message_composer_apps, "Gmail, WhatsApp, Signal, Discord, Google Messages, HEY, Basecamp, X");
    EXPECT_EQ(d.stt_backend, "soniox");
    EXPECT_EQ(d.execution_notes_file, "~/kivo.md");
    // The defaults must pass the same validation as any other settings.
    EXPECT_NO_THROW(d.validate());
}

TEST(DefaultSettings, CanonicalTextAndJsonValueOrder) {
    const Settings d = Settings::defaults();
    // The canonical text has a fixed order of its own, starting with the onboarding fields, while
    // the JSON value below is sorted by key. Only the canonical text feeds the revision, so
    // reordering it would change the hash even with equal values.
    const std::string text = d.to_canonical_text();
    EXPECT_TRUE(text.starts_with(
        R"({"onboarding_completed":false,"onboarding_step":0,"onboarding_dismissed":false,"correction_enabled":true,)"));
    EXPECT_TRUE(text.ends_with(R"("max_recording_secs":500,"request_timeout_secs":60,"llm_timeout_ms":2000})"));
    EXPECT_NE(text.find(R"("soniox_language_hints":"",)"), std::string::npos);
    EXPECT_NE(text.find(R"("correction_confidence_percent":80.0,)"), std::string::npos);
    // These two fields exist on the object but are left out of the canonical text. An empty
    // published value is still written, as soniox_language_hints shows with "".
    EXPECT_EQ(text.find("stt_backend"), std::string::npos);
    EXPECT_EQ(text.find("execution_notes_file"), std::string::npos);
    EXPECT_EQ(Json::parse(text).size(), 56u);

    const std::string sorted = dump_compact(d.to_json());
    EXPECT_TRUE(sorted.starts_with(R"({"archive_enabled":false,)"));
    EXPECT_TRUE(sorted.ends_with(R"("soniox_screen_vocabulary":false})"));
}

TEST(DefaultSettings, HiddenFieldsTakeNoPartInComparisonOrRevision) {
    Settings a = Settings::defaults();
    Settings b = a;
    b.stt_backend = "other";
    b.execution_notes_file = "/elsewhere.md";
    EXPECT_TRUE(a.same_published(b));
    EXPECT_EQ(a.revision_hash(), b.revision_hash());
    // Changing a published field is the counter-check: without it, a comparison that always
    // reports equality would pass the lines above.
    b.retention_limit = 7;
    EXPECT_FALSE(a.same_published(b));
    EXPECT_NE(a.revision_hash(), b.revision_hash());
}

TEST(Revision, IsTheDigestOfTheCanonicalTextAndStableAcrossRuns) {
    const Settings d = Settings::defaults();
    EXPECT_EQ(d.revision_hash(), sha256_hex(d.to_canonical_text()));
    // Fixed value: a change here means every stored entity tag changes.
    EXPECT_EQ(d.revision_hash(), "aad747678e4fbd15629e19b7dcbda1e95ce196fa44db2f8ddf7a61b2f96d9657");
    // The revision is the hash wrapped in double quotes, which is the form of an HTTP entity tag.
    EXPECT_EQ(d.revision(), "\"" + d.revision_hash() + "\"");
}
