/*
 * Checks which values Settings::validate accepts and the exact message it gives for those it
 * refuses. Each table row starts from fresh defaults, changes a field or two, and compares the
 * thrown message with the wanted text, where an empty string stands for a pass. Both tables take
 * that path through run_cases: the first covers the notes file, onboarding, correction and Soniox
 * fields, the second the models, prompts, shortcuts and numeric limits. The last test calls the
 * function that splits the language hints directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config/settings.hpp"
#include "core/error.hpp"

using namespace kivo;
using namespace kivo::config;

namespace {

// Turns the outcome of validate into a string that a table can compare: the message of a thrown
// Error, or an empty string when nothing is thrown. An Error with an empty message would therefore
// look like a pass. Exceptions of other types are not caught here and fail the test.
std::string validation_error(const Settings& s) {
    try {
        s.validate();
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string want;  // empty: passes
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Fresh defaults keep one row's change from leaking into the next. The defaults must
        // themselves validate, or the rows that want an empty string would fail for a field they
        // never touched.
        Settings s = Settings::defaults();
        c.change(s);
        // The whole message is compared, so rewording an error in validate means changing the
        // table as well.
        EXPECT_EQ(validation_error(s), c.want) << c.name;
    }
}

// Builds n codes of three letters joined by commas: an a, a letter that steps with i % 26, and one
// that steps with i / 26. So hints(3) gives aaa,aba,aca, and index 26 would give aab. The codes
// have to differ, because a duplicate is refused on its own account and would hide the check on
// the count.
std::string hints(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "a" + char('a' + i % 26) + char('a' + i / 26);
    return out;
}

}  // namespace

TEST(Validation, FieldsBeforeTextPrompts) {
    // The prefix has to be exactly ~/ or /, so ~user/notes.md is refused although a shell would
    // expand it. The row that is too long holds one slash and 4096 letters, 4097 bytes in all.
    const std::string notes = "Notes file must be an absolute path or start with ~/";
    // Both ends are allowed, and -0.5 and 100.01 fall just outside. NaN needs its own row: each
    // comparison with it is false, so a check that only asks for below 0 or above 100 would let it
    // through.
    const std::string confidence = "Correction confidence percentage must be between 0 and 100";
    // The limit is in bytes: 80 pass and 81 do not. Letters beyond ASCII are accepted, as the row
    // that starts with the bytes C3 A9 shows. Its literal is split because the d that follows is a
    // hex digit and would be read as part of the escape.
    const std::string trigger = "Correction trigger must be one word using letters, or empty to disable";
    // Pieces are trimmed and empty ones skipped before they are judged, so a text of commas and
    // spaces alone passes as no hints. What remains must be lower case, may contain a hyphen, and
    // may not repeat; 20 pieces pass and 21 do not.
    const std::string hint = "Soniox language hints are invalid";
    // Limits are tested from both sides where possible: 9,998 letters and two line feeds make a
    // context text of exactly 10,000 bytes and pass, 10,001 fail. The row with a NUL gives its
    // length, since a string built from the bare literal would end at the NUL.
    run_cases({
        {"notes ~/", [](Settings& s) { s.execution_notes_file = "~/"; }, ""},
        {"notes absolute", [](Settings& s) { s.execution_notes_file = "/srv/n.md"; }, ""},
        {"notes ~user", [](Settings& s) { s.execution_notes_file = "~user/notes.md"; }, notes},
        {"notes relative", [](Settings& s) { s.execution_notes_file = "notes.md"; }, notes},
        {"notes empty", [](Settings& s) { s.execution_notes_file = ""; }, notes},
        {"notes line break", [](Settings& s) { s.execution_notes_file = "~/a\nb"; }, notes},
        {"notes too long", [](Settings& s) { s.execution_notes_file = "/" + std::string(4096, 'a'); }, notes},
        {"notes beats onboarding",
         [](Settings& s) {
             // Two faults at once pin the order of the checks: the notes file is reported, not the
             // onboarding step.
             s.execution_notes_file = "x";
             s.onboarding_step = 4;
         },
         notes},
        {"onboarding 3", [](Settings& s) { s.onboarding_step = 3; }, ""},
        {"onboarding 4", [](Settings& s) { s.onboarding_step = 4; }, "Onboarding step must be between 0 and 3"},
        {"context", [](Settings& s) { s.context_enabled = true; }, "Desktop context collection is unavailable"},
        {"diagnostic", [](Settings& s) { s.diagnostic_context_enabled = true; },
         "Desktop context collection is unavailable"},
        {"confidence 0", [](Settings& s) { s.correction_confidence_percent = 0; }, ""},
        {"confidence 100", [](Settings& s) { s.correction_confidence_percent = 100; }, ""},
        {"confidence -0.5", [](Settings& s) { s.correction_confidence_percent = -0.5; }, confidence},
        {"confidence 100.01", [](Settings& s) { s.correction_confidence_percent = 100.01; }, confidence},
        {"confidence inf",
         [](Settings& s) { s.correction_confidence_percent = std::numeric_limits<double>::infinity(); }, confidence},
        {"confidence nan", [](Settings& s) { s.correction_confidence_percent = std::nan(""); }, confidence},
        {"trigger Korrektur", [](Settings& s) { s.correction_trigger = "Korrektur"; }, ""},
        {"trigger éditer", [](Settings& s) { s.correction_trigger = "\xC3\xA9" "diter"; }, ""},
        {"trigger empty", [](Settings& s) { s.correction_trigger = ""; }, ""},
        {"trigger 80 bytes", [](Settings& s) { s.correction_trigger = std::string(80, 'a'); }, ""},
        {"trigger two words", [](Settings& s) { s.correction_trigger = "two words"; }, trigger},
        {"trigger digit", [](Settings& s) { s.correction_trigger = "fix1"; }, trigger},
        {"trigger hyphen", [](Settings& s) { s.correction_trigger = "re-do"; }, trigger},
        {"trigger 81 bytes", [](Settings& s) { s.correction_trigger = std::string(81, 'a'); }, trigger},
        {"hints 20", [](Settings& s) { s.soniox_language_hints = hints(20); }, ""},
        {"hints 21", [](Settings& s) { s.soniox_language_hints = hints(21); }, hint},
        {"hints spaced", [](Settings& s) { s.soniox_language_hints = "en, de"; }, ""},
        {"hints empty pieces", [](Settings& s) { s.soniox_language_hints = "en,,de,"; }, ""},
        {"hints only commas", [](Settings& s) { s.soniox_language_hints = " , ,"; }, ""},
        {"hints zh-hant", [](Settings& s) { s.soniox_language_hints = "zh-hant"; }, ""},
        {"hints duplicate", [](Settings& s) { s.soniox_language_hints = "en,en"; }, hint},
        {"hints upper", [](Settings& s) { s.soniox_language_hints = "EN"; }, hint},
        {"hints underscore", [](Settings& s) { s.soniox_language_hints = "pt_BR"; }, hint},
        {"hints one byte", [](Settings& s) { s.soniox_language_hints = "a"; }, hint},
        {"hints 17 bytes", [](Settings& s) { s.soniox_language_hints = std::string(17, 'a'); }, hint},
        {"context 10000", [](Settings& s) { s.soniox_context_text = std::string(9'998, 'a') + "\n\n"; }, ""},
        {"context 10001", [](Settings& s) { s.soniox_context_text = std::string(10'001, 'a'); },
         "Soniox context text is invalid"},
        {"context NUL", [](Settings& s) { s.soniox_context_text = std::string("a\0b", 3); },
         "Soniox context text is invalid"},
    });
}

// Names such as the model are held to one line, so a tab is refused there, while prompts accept
// tabs and line breaks but not a NUL. Blank is judged by Unicode white space: the ideographic
// space E3 80 80 between two plain spaces still counts as an empty model.
TEST(Validation, TextRulesModelsAndLimits) {
    // The longest prompt accepted, in bytes; the row after it adds one letter to reach 66,561. The
    // lambdas capture it by reference, which holds because run_cases finishes before it goes out
    // of scope.
    const std::string prompt_max(66'560, 'p');
    // Pre-roll is the one numeric field here that may be 0; the other ranges start at 1. An empty
    // list of composer apps is allowed too, unlike an empty microphone or paste shortcut.
    run_cases({
        {"model tab", [](Settings& s) { s.llm_model = "a\tb"; }, "LLM model is invalid"},
        {"model C1 control", [](Settings& s) { s.llm_model = "a\xC2\x85" "b"; }, "LLM model is invalid"},
        {"model DEL", [](Settings& s) { s.llm_model = "a\x7f"; }, "LLM model is invalid"},
        {"model blank", [](Settings& s) { s.llm_model = " \xE3\x80\x80 "; }, "LLM model is invalid"},
        {"model 257", [](Settings& s) { s.llm_model = std::string(257, 'm'); }, "LLM model is invalid"},
        {"reasoning None", [](Settings& s) { s.correction_reasoning = "None"; }, "correction reasoning is invalid"},
        {"reasoning high", [](Settings& s) { s.correction_reasoning = "high"; }, ""},
        {"prompt with tabs", [](Settings& s) { s.correction_prompt = "a\tb\nc\r\n"; }, ""},
        {"prompt blank", [](Settings& s) { s.correction_prompt = "  \n \n"; }, "correction prompt is invalid"},
        {"prompt max", [&](Settings& s) { s.screen_vocabulary_prompt = prompt_max; }, ""},
        {"prompt max+1", [&](Settings& s) { s.screen_vocabulary_prompt = prompt_max + "p"; },
         "screen vocabulary prompt is invalid"},
        {"prompt NUL", [](Settings& s) { s.clipboard_reply_prompt = std::string("a\0", 2); },
         "clipboard reply prompt is invalid"},
        {"execution model empty", [](Settings& s) { s.execution_model = ""; }, "execution model is invalid"},
        {"execution reasoning", [](Settings& s) { s.execution_reasoning = ""; }, "execution reasoning is invalid"},
        {"execution prompt empty", [](Settings& s) { s.execution_prompt = ""; }, "execution prompt is invalid"},
        {"first of the prompt list",
         [](Settings& s) {
             // With two prompts empty, the message names the one checked first, so reordering the
             // prompt checks breaks this row.
             s.composer_edit_prompt = "";
             s.review_context_prompt = "";
         },
         "composer edit prompt is invalid"},
        {"last of the prompt list", [](Settings& s) { s.review_context_prompt = " "; },
         "review context prompt is invalid"},
        {"input prompt", [](Settings& s) { s.correction_input_prompt = ""; }, "correction input prompt is invalid"},
        {"planning 0", [](Settings& s) { s.execution_timeout_secs = 0; },
         "execution planning timeout must be between 1 and 600 seconds"},
        {"planning 600", [](Settings& s) { s.execution_timeout_secs = 600; }, ""},
        {"microphone empty", [](Settings& s) { s.microphone = ""; }, "microphone is invalid"},
        {"paste empty", [](Settings& s) { s.paste_shortcut = ""; }, "paste shortcut is invalid"},
        {"paste 129", [](Settings& s) { s.paste_shortcut = std::string(129, 'k'); }, "paste shortcut is invalid"},
        {"composer apps empty", [](Settings& s) { s.message_composer_apps = ""; }, ""},
        {"composer apps line break", [](Settings& s) { s.message_composer_apps = "a\nb"; },
         "message composer apps is invalid"},
        {"recording 0", [](Settings& s) { s.max_recording_secs = 0; },
         "recording limit must be between 1 and 3600 seconds"},
        {"recording 3601", [](Settings& s) { s.max_recording_secs = 3601; },
         "recording limit must be between 1 and 3600 seconds"},
        {"pre-roll 0", [](Settings& s) { s.pre_roll_ms = 0; }, ""},
        {"pre-roll 1001", [](Settings& s) { s.pre_roll_ms = 1001; }, "pre-roll must be between 0 and 1000 milliseconds"},
        {"retention 0", [](Settings& s) { s.retention_limit = 0; }, "retention limit must be between 1 and 10000 items"},
        {"retention 10000", [](Settings& s) { s.retention_limit = 10'000; }, ""},
        {"request 601", [](Settings& s) { s.request_timeout_secs = 601; },
         "request timeout must be between 1 and 600 seconds"},
        {"llm 600000", [](Settings& s) { s.llm_timeout_ms = 600'000; }, ""},
        {"llm 600001", [](Settings& s) { s.llm_timeout_ms = 600'001; },
         "LLM timeout must be between 1 and 600000 milliseconds"},
        {"anything goes for switches",
         [](Settings& s) {
             // These fields have no rule of their own in validate, so even an empty backend name
             // passes.
             s.onboarding_completed = true;
             s.execution_shell_enabled = true;
             s.stt_backend = "";
         },
         ""},
    });
}

TEST(Validation, LanguageHintListIsWhatTheProviderGets) {
    // The second and fourth pieces show the two clean-up steps: the empty one is dropped, and the
    // em space E2 80 83 is trimmed from fr like a plain space. Order is kept.
    EXPECT_EQ(soniox_language_hint_list(" en ,,de,\xE2\x80\x83" "fr "), (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_TRUE(soniox_language_hint_list("").empty());
}
