#pragma once
// The OCR service's recognised lines grouped into text blocks by their
// coordinates: runs of vertically adjacent lines whose left edges line up or
// whose extents overlap, read top to bottom, then left to right. No I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kivo::collected_context {

// An axis-aligned box; y grows downward.
struct LineGeometry {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    double width() const { return right - left; }
    double height() const { return bottom - top; }

    // The bounding box of the line's "box" of exactly four [x, y, ...]
    // points; nothing when a point is unusable or the box is empty or not
    // finite.
    static std::optional<LineGeometry> from_line(const Json& line);
};

struct LineEntry {
    std::size_t index = 0;  // in the result's "lines", skipped lines counted
    std::string text;       // trimmed
    LineGeometry geometry;
};

struct TextBlock {
    std::vector<LineEntry> lines;  // in joining order
    LineGeometry bounds;
};

// The blocks of the given lines, in reading order.
std::vector<TextBlock> group_lines(std::vector<LineEntry> lines);

// The "ocr" member of a successful recognition: {duration_ms, result, source,
// status: "ok"}. The rejected terms are blanked in every line first; the
// result gains "text", "blocks" and "layout". The result is an object or
// null (which counts as {}); the OCR exchange refuses any other reply.
Json format_ocr_result(Json result, std::uint64_t duration_ms, const std::vector<std::string>& rejected_terms);

}  // namespace kivo::collected_context
