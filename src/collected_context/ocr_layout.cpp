#include "collected_context/ocr_layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "collected_context/vocabulary.hpp"
#include "core/unicode.hpp"

namespace kivo::collected_context {

namespace {

// The IEEE 754 total order (-0.0 before +0.0) as a signed integer key.
std::int64_t total_order_key(double value) {
    auto bits = std::bit_cast<std::int64_t>(value);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Ascending by top, then by left.
bool reads_before(const LineGeometry& a, const LineGeometry& b) {
    if (total_order_key(a.top) != total_order_key(b.top)) return total_less(a.top, b.top);
    return total_less(a.left, b.left);
}

std::optional<std::pair<double, double>> point(const Json& value) {
    if (!value.is_array() || value.size() < 2 || !value[0].is_number() || !value[1].is_number()) return std::nullopt;
    return std::pair{value[0].get<double>(), value[1].get<double>()};
}

void include(LineGeometry& bounds, const LineGeometry& box) {
    bounds.left = std::min(bounds.left, box.left);
    bounds.top = std::min(bounds.top, box.top);
    bounds.right = std::max(bounds.right, box.right);
    bounds.bottom = std::max(bounds.bottom, box.bottom);
}

// The score of `line` joining a block whose last line is `last`, or nothing
// when the block does not take it.
std::optional<double> join_score(const LineGeometry& line, const LineGeometry& last) {
    const double h = std::max(line.height(), last.height());
    const double gap = line.top - last.bottom;
    const double dx = std::abs(line.left - last.left);
    if (gap < -0.7 * h || gap > 1.8 * h + 8) return std::nullopt;
    if (dx > 2 * h + 12) {
        double overlap = std::max(0.0, std::min(line.right, last.right) - std::max(line.left, last.left));
        if (overlap < 0.2 * std::min(line.width(), last.width())) return std::nullopt;
    }
    return 0.05 * dx + std::max(gap, 0.0);
}

Json box_value(const LineGeometry& b) {
    return Json::array({Json::array({b.left, b.top}), Json::array({b.right, b.top}),
                        Json::array({b.right, b.bottom}), Json::array({b.left, b.bottom})});
}

}  // namespace

std::optional<LineGeometry> LineGeometry::from_line(const Json& line) {
    if (!line.is_object()) return std::nullopt;
    auto box = line.find("box");
    if (box == line.end() || !box->is_array() || box->size() != 4) return std::nullopt;
    std::optional<LineGeometry> out;
    for (const auto& corner : *box) {
        auto p = point(corner);
        if (!p) return std::nullopt;
        LineGeometry dot{p->first, p->second, p->first, p->second};
        if (!out)
            out = dot;
        else
            include(*out, dot);
    }
    const LineGeometry& g = *out;
    if (!std::isfinite(g.left) || !std::isfinite(g.top) || !std::isfinite(g.right) || !std::isfinite(g.bottom))
        return std::nullopt;
    if (!(g.left < g.right) || !(g.top < g.bottom)) return std::nullopt;
    return out;
}

std::vector<TextBlock> group_lines(std::vector<LineEntry> lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LineEntry& a, const LineEntry& b) { return reads_before(a.geometry, b.geometry); });
    std::vector<TextBlock> blocks;
    for (auto& line : lines) {
        TextBlock* best = nullptr;
        double best_score = 0;
        for (auto& block : blocks) {
            auto score = join_score(line.geometry, block.lines.back().geometry);
            if (score && (!best || total_less(*score, best_score))) {
                best = &block;
                best_score = *score;
            }
        }
        if (best) {
            include(best->bounds, line.geometry);
            best->lines.push_back(std::move(line));
        } else {
            TextBlock block;
            block.bounds = line.geometry;
            block.lines.push_back(std::move(line));
            blocks.push_back(std::move(block));
        }
    }
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const TextBlock& a, const TextBlock& b) { return reads_before(a.bounds, b.bounds); });
    return blocks;
}

Json format_ocr_result(Json result, std::uint64_t duration_ms, const std::vector<std::string>& rejected_terms) {
    if (result.is_null()) result = Json::object();
    std::vector<LineEntry> entries;
    auto lines = result.find("lines");
    if (lines != result.end() && lines->is_array()) {
        for (std::size_t i = 0; i < lines->size(); ++i) {
            Json& line = (*lines)[i];
            if (!line.is_object()) continue;
            auto text = line.find("text");
            if (text == line.end() || !text->is_string()) continue;
            *text = remove_rejected_terms(text->get_ref<const std::string&>(), rejected_terms);
            std::string trimmed = unicode::trim(text->get_ref<const std::string&>());
            if (trimmed.empty()) continue;
            auto geometry = LineGeometry::from_line(line);
            if (!geometry) continue;
            entries.push_back(LineEntry{i, std::move(trimmed), *geometry});
        }
    }

    Json blocks = Json::array();
    std::string all;
    for (const auto& block : group_lines(std::move(entries))) {
        std::string text;
        Json indices = Json::array();
        for (const auto& line : block.lines) {
            if (&line != &block.lines.front()) text += '\n';
            text += line.text;
            indices.push_back(line.index);
        }
        if (!blocks.empty()) all += "\n\n";
        all += text;
        blocks.push_back(Json{{"box", box_value(block.bounds)}, {"line_indices", std::move(indices)}, {"text", text}});
    }
    result["blocks"] = std::move(blocks);
    result["layout"] = "coordinate_blocks_v1";
    result["text"] = std::move(all);
    return Json{{"duration_ms", duration_ms}, {"result", std::move(result)}, {"source", "pp-ocr-v6-tiny"},
                {"status", "ok"}};
}

}  // namespace kivo::collected_context
