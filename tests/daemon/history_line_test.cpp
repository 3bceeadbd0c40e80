#include "daemon/history_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.hpp"

namespace kivo::daemon {
namespace {

using store::layout::LabelRecord;

store::SessionRecord record(const std::string& id, const std::string& created_at, std::optional<std::string> text,
                            const std::string& status = "output_attempted") {
    auto r = store::SessionRecord::create(id, config::Settings::defaults(), Json::object());
    r.created_at = created_at;
    r.status = status;
    r.raw_text = std::move(text);
    return r;
}

LabelRecord label(const std::string& id, const std::string& created_at, std::optional<std::string> text,
                  const std::string& status = "output_attempted") {
    return LabelRecord::from_json(record(id, created_at, std::move(text), status).to_json());
}

std::vector<std::string> ids(const std::vector<LabelRecord>& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels) out.push_back(l.id);
    return out;
}

TEST(MergeEligible, TheLineAndTheFileReadAsOneHistoryNewestFirst) {
    const std::vector<LabelRecord> file = {label("c", "2026-01-01T10:00:03Z", "C"),
                                           label("b", "2026-01-01T10:00:02Z", "B"),
                                           label("a", "2026-01-01T10:00:01Z", "A")};
    struct Case {
        const char* name;
        std::vector<LabelRecord> waiting;
        std::optional<std::string> exclude;
        std::size_t limit;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing waits", {}, std::nullopt, 10, {"c", "b", "a"}},
        {"a waiting dictation is the newest",
         {label("d", "2026-01-01T10:00:04Z", "D")}, std::nullopt, 10, {"d", "c", "b", "a"}},
        {"within the limit", {label("d", "2026-01-01T10:00:04Z", "D")}, std::nullopt, 2, {"d", "c"}},
        {"the current session left out", {label("d", "2026-01-01T10:00:04Z", "D")}, "d", 1, {"c"}},
        {"a waiting save replaces its row",
         {label("b", "2026-01-01T10:00:02Z", "B again")}, std::nullopt, 10, {"c", "b", "a"}},
        {"a waiting save that is no longer eligible hides its row",
         {label("c", "2026-01-01T10:00:03Z", "C", "incomplete")}, std::nullopt, 10, {"b", "a"}},
        {"a capture still recording is not offered",
         {label("e", "2026-01-01T10:00:05Z", std::nullopt, "recording")}, std::nullopt, 10, {"c", "b", "a"}},
        {"waiting in creation order, not issue order",
         {label("f", "2026-01-01T10:00:06Z", "F"), label("d", "2026-01-01T10:00:04Z", "D")}, std::nullopt, 3,
         {"f", "d", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge_eligible(file, c.waiting, c.exclude, c.limit);
        EXPECT_EQ(ids(merged), c.expected);
        for (const auto& l : merged)
            if (l.id == "b" && !c.waiting.empty() && c.waiting[0].id == "b") EXPECT_EQ(l.raw_text, "B again");
    }
}

TEST(HistoryLine, ASessionWaitsUntilItsNewestSaveIsSettledOrItIsForgotten) {
    HistoryLine line;
    line.issued(1, record("a", "2026-01-01T10:00:01Z", std::nullopt, "recording"));
    line.issued(2, record("b", "2026-01-01T10:00:02Z", "B"));
    line.issued(3, record("a", "2026-01-01T10:00:01Z", "A"));
    EXPECT_EQ(line.waiting_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(line.label("a")->raw_text, "A") << "the newest save's record";

    line.settled("a", 1);  // an older save of it written: the newer one still waits
    EXPECT_TRUE(line.label("a"));
    line.settled("a", 3);
    EXPECT_FALSE(line.label("a"));
    line.forget("b");
    EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace kivo::daemon
