#include "daemon/history_line.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace kivo::daemon {

using store::layout::LabelRecord;

void HistoryLine::issued(std::uint64_t number, const store::SessionRecord& stored) {
    auto label = LabelRecord::from_json(stored.to_json());
    std::lock_guard lock(mutex_);
    auto [it, fresh] = waiting_.try_emplace(stored.id);
    if (fresh) it->second.first = number;
    it->second.latest = std::max(it->second.latest, number);
    it->second.label = std::move(label);
}

void HistoryLine::settled(const std::string& id, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it != waiting_.end() && number >= it->second.latest) waiting_.erase(it);
}

void HistoryLine::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
}

std::vector<std::string> HistoryLine::waiting_ids() const {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, w] : waiting_) order.emplace_back(w.first, id);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::string> ids;
    for (auto& entry : order) ids.push_back(std::move(entry.second));
    return ids;
}

std::vector<LabelRecord> HistoryLine::labels() const {
    std::vector<std::pair<std::uint64_t, LabelRecord>> order;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, w] : waiting_) order.emplace_back(w.first, w.label);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LabelRecord> labels;
    for (auto& entry : order) labels.push_back(std::move(entry.second));
    return labels;
}

std::optional<LabelRecord> HistoryLine::label(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    return it->second.label;
}

bool HistoryLine::waiting(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return waiting_.find(id) != waiting_.end();
}

bool HistoryLine::empty() const {
    std::lock_guard lock(mutex_);
    return waiting_.empty();
}

void HistoryLine::defer(DeferredHistoryWork work) {
    std::lock_guard lock(mutex_);
    deferred_ = std::move(work);
}

std::optional<DeferredHistoryWork> HistoryLine::take_deferred() {
    std::lock_guard lock(mutex_);
    return std::exchange(deferred_, std::nullopt);
}

std::vector<LabelRecord> merge_eligible(std::vector<LabelRecord> stored, std::vector<LabelRecord> waiting,
                                        const std::optional<std::string>& exclude, std::size_t limit) {
    std::set<std::string> newer;
    for (const auto& label : waiting) newer.insert(label.id);
    std::vector<LabelRecord> all;
    for (auto& label : waiting)
        if (label.is_eligible_dictation()) all.push_back(std::move(label));
    for (auto& label : stored)
        if (!newer.contains(label.id) && label.is_eligible_dictation()) all.push_back(std::move(label));
    std::erase_if(all, [&](const LabelRecord& label) { return exclude && label.id == *exclude; });
    // The file's own order: newest first, by creation, then by id.
    std::stable_sort(all.begin(), all.end(), [](const LabelRecord& a, const LabelRecord& b) {
        return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
    });
    if (all.size() > limit) all.resize(limit);
    return all;
}

}  // namespace kivo::daemon
