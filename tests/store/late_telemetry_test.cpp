/*
 * Checks the file that append_correction_late_telemetry adds one JSON line to per call. The tests
 * look at the bytes and file modes on disk: what the first call creates, how an unfinished last
 * line is handled, and that a symbolic link or a bad session id leaves everything as it was. They
 * share line_for, which builds a record that differs only in its id and HTTP status.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers.hpp"
#include "store/late_telemetry.hpp"

namespace kivo::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Without a status the record stands for a request that got no HTTP answer, and the outcome
// changes with it so that the two agree.
CorrectionLateTelemetry line_for(std::string id, std::optional<std::uint16_t> status) {
    CorrectionLateTelemetry t;
    t.session_id = std::move(id);
    t.timestamp = "2026-03-01T10:00:00.250+00:00";
    t.ui_timeout_ms = 2000;
    t.completed_ms = 1500;
    t.late_by_ms = 0;
    t.outcome = status ? "success" : "transport_error";
    t.http_status = status;
    return t;
}

TEST(LateTelemetry, FirstAppendCreatesPrivateDirectoryAndFile) {
    StoreHome h;
    append_correction_late_telemetry(h.paths, line_for("s1", std::nullopt));
    auto file = h.paths.data_dir / kLateTelemetryFile;
    EXPECT_EQ(test::file_mode(h.paths.data_dir), 0700u);
    EXPECT_EQ(test::file_mode(file), 0600u);
    // Compares the whole line, so key order counts, and an absent status leaves out the
    // http_status key rather than writing null.
    EXPECT_EQ(test::read_file(file),
              R"({"schema_version":1,"session_id":"s1","timestamp":"2026-03-01T10:00:00.250+00:00",)"
              R"("ui_timeout_ms":2000,"completed_ms":1500,"late_by_ms":0,"outcome":"transport_error"})"
              "\n");
    append_correction_late_telemetry(h.paths, line_for("s2", 200));
    auto text = test::read_file(file);
    EXPECT_NE(text.find("\"outcome\":\"success\",\"http_status\":200}\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LateTelemetry, TornLastLineIsClosedAndModeTightened) {
    StoreHome h;
    config::ensure_private_dir(h.paths.data_dir);
    auto file = h.paths.data_dir / kLateTelemetryFile;
    test::write_file(file, "{\"session_id\":\"torn\"");
    ::chmod(file.c_str(), 0644);
    // The append has to close the torn line first, or the new record would run on from it and both
    // would be lost to a reader that goes line by line.
    append_correction_late_telemetry(h.paths, line_for("s1", 200));
    auto text = test::read_file(file);
    // The torn text is 20 characters long, so the 21st must be the added line feed. The second
    // line feed in the file ends the new record.
    EXPECT_EQ(text.substr(0, 21), "{\"session_id\":\"torn\"\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(test::file_mode(file), 0600u);

    // A file that already ends with a line feed gets none added.
    auto before = text;
    append_correction_late_telemetry(h.paths, line_for("s2", 200));
    EXPECT_EQ(test::read_file(file).substr(0, before.size()), before);
    EXPECT_EQ(test::read_file(file).find("\n\n"), std::string::npos);
}

TEST(LateTelemetry, NeverAppendsThroughALink) {
    StoreHome h;
    config::ensure_private_dir(h.paths.data_dir);
    auto file = h.paths.data_dir / kLateTelemetryFile;
    auto outside = h.home.home() / "outside.log";
    test::write_file(outside, "theirs\n");
    // The mode must differ from 0600 for the later check to show that the append did not tighten
    // the file behind the link.
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    fs::create_symlink(outside, file);
    EXPECT_EQ(error_of([&] { append_correction_late_telemetry(h.paths, line_for("s1", 200)); }),
              file.string() + " is a symbolic link; Kivo does not open its own files through links");
    EXPECT_EQ(test::file_mode(outside), 0644u);
    EXPECT_EQ(test::read_file(outside), "theirs\n");
}

TEST(LateTelemetry, BadIdTouchesNothing) {
    StoreHome h;
    for (std::string id : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                           std::string("a b")}) {
        EXPECT_EQ(error_of([&] { append_correction_late_telemetry(h.paths, line_for(id, 200)); }),
                  "invalid session id");
    }
    // The id is checked before the data directory is made, so a refused call leaves no directory
    // behind.
    EXPECT_FALSE(fs::exists(h.paths.data_dir));
}

}  // namespace
}  // namespace kivo::store
