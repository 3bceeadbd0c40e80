// The stream values: the timing's JSON form and the incomplete transcript
// that travels inside the error chain.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "stt/stream.hpp"

namespace kivo::stt {
namespace {

TEST(StreamTiming, JsonKeysInOrderWithNullForNoPartial) {
    EXPECT_EQ(dump_compact(StreamTiming{12, std::nullopt, 3400}.to_json()),
              R"({"connect_ms":12,"first_partial_ms":null,"total_ms":3400})");
    EXPECT_EQ(dump_compact(StreamTiming{12, 250, 3400}.to_json()),
              R"({"connect_ms":12,"first_partial_ms":250,"total_ms":3400})");
}

TEST(IncompleteTranscript, ShownAsItsReasonAloneAndFoundBeneathWraps) {
    IncompleteTranscript incomplete("hello ", "Soniox finalization timed out");
    EXPECT_EQ(format_error_report(incomplete), "Error: Soniox finalization timed out\n");
    EXPECT_STREQ(incomplete.what(), "Soniox finalization timed out");
    EXPECT_EQ(incomplete.debug(), R"(IncompleteTranscript { text: "hello ", reason: "Soniox finalization timed out" })");

    // A consumer that wraps the stream's error still recovers the text.
    std::exception_ptr caught;
    try {
        try {
            throw incomplete;
        } catch (...) {
            rethrow_with_context("transcription failed");
        }
    } catch (...) {
        caught = std::current_exception();
    }
    auto found = find_error<IncompleteTranscript>(caught);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text(), "hello ");
    EXPECT_EQ(found->reason(), "Soniox finalization timed out");
    EXPECT_FALSE(find_error<IncompleteTranscript>(std::make_exception_ptr(Error("Soniox stream failed"))));
}

}  // namespace
}  // namespace kivo::stt
