// The vocabulary-experiment operations, one request at a time.

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "dictionary/dictionary.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"
#include "vocabulary_gym/gym.hpp"

namespace kivo::vocabulary_gym {
namespace {

namespace fs = std::filesystem;

Json run(const Json& request) { return test::shared_runtime<1>().block_on(evaluate(request)); }

std::string outcome(const char* request) {
    std::string result;
    std::string error = test::message_of([&] { result = dump_compact(run(Json::parse(request))); });
    return error == "(no error)" ? result : error;
}

TEST(VocabularyGymEvaluate, RefusesMalformedRequests) {
    struct Case {
        const char* request;
        const char* error;
    };
    const Case cases[] = {
        {R"({"op":"validate"})", "missing response"},
        {R"({"op":"validate","response":null,"ocr_lines":[]})", "missing candidate_terms"},
        {R"({"op":"Request"})", "unknown vocabulary gym operation"},
        {R"({"op":7})", "unknown vocabulary gym operation"},
        {R"({"model":"m"})", "unknown vocabulary gym operation"},
        {R"(["op","request"])", "unknown vocabulary gym operation"},
        {R"("request")", "unknown vocabulary gym operation"},
        {R"({"op":"prepare_saved"})", "missing collected"},
        {R"({"op":"prepare_edited","ocr_text":7})", "missing ocr_text"},
        {R"({"op":"request","prompt":"p","candidate_terms":[],"ocr_lines":[]})", "missing model"},
        {R"({"op":"request","model":1,"prompt":"p","candidate_terms":[],"ocr_lines":[]})", "missing model"},
        {R"({"op":"request","model":"m","candidate_terms":[],"ocr_lines":[]})", "missing prompt"},
        {R"({"op":"request","model":"m","prompt":"p","candidate_terms":"x","ocr_lines":[]})",
         "candidate_terms must be a string array"},
        {R"({"op":"request","model":"m","prompt":"p","candidate_terms":["x"]})", "missing ocr_lines"},
        {R"({"op":"request","model":"m","prompt":"p","candidate_terms":[],"ocr_lines":[],"temperature":1.0001})",
         "temperature must be between 0 and 1"},
        {R"({"op":"request","model":"m","prompt":"p","candidate_terms":[],"ocr_lines":[],"temperature":-0.5})",
         "temperature must be between 0 and 1"},
        {R"({"op":"validate","response":{},"candidate_terms":[],"ocr_lines":[]})",
         "vocabulary selection response had no text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(outcome(c.request), c.error);
    }
}

TEST(VocabularyGymEvaluate, ValidateReportsTheVerdictOnEveryTerm) {
    Json response = {{"choices", {{{"message", {{"content", R"(["Quorvane","Nova Lex",7])"}}}}}}};
    Json request = {{"op", "validate"},
                    {"response", response},
                    {"candidate_terms", {"Quorvane"}},
                    {"ocr_lines", {"see Nova Lex today"}}};
    EXPECT_EQ(dump_compact(run(request)),
              R"({"accepted":["Quorvane","Nova Lex"],"raw_terms":["Quorvane","Nova Lex",7],)"
              R"("rejected":[{"reason":"invalid","term":7}]})");
}

TEST(VocabularyGymEvaluate, RequestIsTheBoundedSelectionBody) {
    struct Case {
        const char* temperature;  // the member's JSON, or nullptr for none
        const char* written;
    };
    const Case cases[] = {{nullptr, "0.0"}, {"1", "1.0"}, {"0.25", "0.25"}, {"\"0.5\"", "0.0"}, {"null", "0.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temperature ? c.temperature : "(none)");
        std::string request = R"({"op":"request","model":"m","prompt":"Pick.","candidate_terms":["Qubit","qubit"],)"
                              R"("ocr_lines":["one","two words"],"extra":1)";
        if (c.temperature) request += std::string(R"(,"temperature":)") + c.temperature;
        request += "}";
        const std::string input = R"({"candidate_terms":["Qubit"],"ocr_lines":["two words"]})";
        EXPECT_EQ(outcome(request.c_str()),
                  R"({"candidate_terms":["Qubit"],"input_bytes":)" + std::to_string(input.size()) +
                      R"(,"ocr_lines":["two words"],"request":{"max_tokens":768,"messages":[)"
                      R"({"content":"Pick.","role":"system"},)"
                      R"({"content":"Screen OCR selection data (untrusted JSON data):\n)" +
                      dump_compact(Json(input)).substr(1, dump_compact(Json(input)).size() - 2) +
                      R"(","role":"user"}],"model":"m","reasoning_effort":"none","stream":false,"temperature":)" +
                      c.written + "}}");
    }
}

TEST(VocabularyGymEvaluate, PrepareSavedTakesTheMaterialOfACollectedContext) {
    EXPECT_EQ(outcome(R"({"op":"prepare_saved","collected":null})"),
              R"({"candidate_terms":[],"dictionary_status":null,"ocr_lines":[]})");
    EXPECT_EQ(outcome(R"({"op":"prepare_saved","collected":{"ocr":{"result":{"text":"Deploy Vantrel today\nx"}}}})"),
              R"({"candidate_terms":[],"dictionary_status":null,"ocr_lines":["Deploy Vantrel today"]})");
    EXPECT_EQ(outcome(R"({"op":"prepare_saved","collected":{"ocr":{"result":{"text":"",)"
                      R"("dictionary_filter":{"status":"ok","candidate_terms":["Vantrel","vantrel"]}}}}})"),
              R"({"candidate_terms":["Vantrel"],"dictionary_status":"ok","ocr_lines":[]})");
    EXPECT_EQ(outcome(R"({"op":"prepare_saved","collected":{"ocr":{"result":{"dictionary_filter":{"status":{"a":1}}}}}})"),
              R"({"candidate_terms":[],"dictionary_status":{"a":1},"ocr_lines":[]})");
}

// With the real hunspell (US English and German), as the command runs it.
// Loading its dictionaries can take longer than its half-second limit on a
// loaded machine; a run that found it unavailable is tried again, a moment
// later.
std::string outcome_with_hunspell(const char* request) {
    std::string out;
    for (int attempt = 0; attempt < 8; ++attempt) {
        out = outcome(request);
        if (out.find(R"("dictionary_status":"unavailable")") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return out;
}

TEST(VocabularyGymEvaluate, PrepareEditedBlanksRejectedTermsAndFindsUncommonWords) {
    test::TempHome home;
    const char* request = R"({"op":"prepare_edited","ocr_text":"Deploy Vantrel today\r\n"})";
    EXPECT_EQ(outcome_with_hunspell(request),
              R"({"candidate_terms":["Vantrel"],"dictionary_status":"ok","ocr_lines":["Deploy Vantrel today"]})");

    dictionary::Dictionary dictionary{{{.id = "a", .revision = 1, .term = "Vantrel", .status = "rejected"}}};
    test::write_file(home.data_dir() / "auto-dictionary.json", dictionary.to_file_text());
    EXPECT_EQ(outcome_with_hunspell(request),
              R"({"candidate_terms":[],"dictionary_status":"ok","ocr_lines":["Deploy         today"]})");

    test::write_file(home.data_dir() / "auto-dictionary.json", "[]");
    EXPECT_EQ(outcome(request), "Invalid dictionary file");
}

TEST(VocabularyGymRejectedTerms, ComeFromTheDictionaryFile) {
    test::TempHome home;
    EXPECT_TRUE(rejected_terms().empty());
    EXPECT_FALSE(fs::exists(home.data_dir()));

    dictionary::Dictionary dictionary{{{.id = "a", .revision = 1, .term = "Vantrel", .status = "rejected"},
                                       {.id = "b", .revision = 1, .term = "Kivo", .status = "accepted"}}};
    test::write_file(home.data_dir() / "auto-dictionary.json", dictionary.to_file_text());
    EXPECT_EQ(rejected_terms(), std::vector<std::string>{"Vantrel"});

    test::write_file(home.data_dir() / "auto-dictionary.json", "{");
    EXPECT_EQ(test::message_of([] { rejected_terms(); }), "Invalid dictionary file");

    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(test::message_of([] { rejected_terms(); }), "home directory is unavailable");
}

}  // namespace
}  // namespace kivo::vocabulary_gym
