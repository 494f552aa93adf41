/*
 * Builds node label sets and answers label and time-range questions over them. Every way of making
 * a non-empty set copies ids into a fixed array of kMaxNodeLabels and hands it to
 * NodeLabelSetAccess::finish. That helper sorts the ids and rejects an empty list, token 0 and
 * duplicates, so each set is strictly ascending. from_tokens first turns label names into ids
 * through the allocator, remembering each name per call. contains relies on the ascending order
 * for its binary search, which both the filter check and the time-range verifier use.
 */
#include "common/records.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/label_names.hpp"

namespace velvaroot {

namespace {

EngineError no_labels() { return EngineError::invalid_operation("node label set must contain at least one label"); }

EngineError too_many_labels() {
  return EngineError::invalid_operation(fmt::format("node label set must contain at most {} labels", kMaxNodeLabels));
}

}  // namespace

// Builds a set from at most kMaxNodeLabels ids already copied into `ids` (unsorted, zero-filled after
// `count`). The only place that makes a non-empty set.
struct NodeLabelSetAccess {
  // ids entries at and after `count` are zero, so the stored array keeps the zero-fill that
  // defaulted equality compares.
  static Result<NodeLabelSet> finish(std::array<LabelId, kMaxNodeLabels>& ids, std::size_t count) {
    if (count == 0) return fail(no_labels());
    // Ten entries at most: an insertion sort beats anything cleverer.
    for (std::size_t i = 1; i < count; ++i) {
      const LabelId v = ids[i];
      std::size_t j = i;
      for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
      ids[j] = v;
    }
    // Before the duplicate check, so two zeros report the reserved id.
    if (ids[0] == 0) return fail(EngineError::invalid_operation("node label token ID 0 is reserved"));
    // Sorted order puts equal ids next to each other. Example: {7, 3, 7} sorts to {3, 7, 7}, and 7
    // is reported as a duplicate.
    for (std::size_t i = 1; i < count; ++i) {
      if (ids[i] == ids[i - 1]) {
        return fail(
            EngineError::invalid_operation(fmt::format("node label set contains duplicate label ID {}", ids[i])));
      }
    }
    NodeLabelSet set;
    set.ids_ = ids;
    // count is at most kMaxNodeLabels (10) here, so the narrowing cast cannot lose bits.
    set.count_ = static_cast<std::uint8_t>(count);
    return set;
  }
};

Result<NodeLabelSet> NodeLabelSet::from_ids(std::span<const LabelId> ids) {
  // The size is checked before the copy so the copy always fits in the fixed array.
  if (ids.size() > kMaxNodeLabels) return fail(too_many_labels());
  std::array<LabelId, kMaxNodeLabels> sorted{};
  std::copy(ids.begin(), ids.end(), sorted.begin());
  return NodeLabelSetAccess::finish(sorted, ids.size());
}

Result<NodeLabelSet> NodeLabelSet::from_id_vec(std::vector<LabelId>&& ids) {
  // Moving into a local means the caller's storage is released when the call returns, whatever the
  // outcome.
  const std::vector<LabelId> consumed = std::move(ids);
  return from_ids(consumed);
}

// Drops every occurrence of `removed`. Example: {3, 7} without 3 gives {7}, and {3} without 3
// leaves count 0, which finish refuses.
Result<NodeLabelSet> NodeLabelSet::without_label(std::span<const LabelId> ids, LabelId removed) {
  std::array<LabelId, kMaxNodeLabels> kept{};
  std::size_t count = 0;
  for (const LabelId id : ids) {
    if (id == removed) continue;
    // The check comes before the store, so an input of eleven ids that contains `removed` still
    // fits, and the array is never written past its end.
    if (count == kMaxNodeLabels) return fail(too_many_labels());
    kept[count++] = id;
  }
  return NodeLabelSetAccess::finish(kept, count);
}

Result<std::vector<NodeLabelSet>> NodeLabelSet::from_tokens(NodeLabelTokenAllocator& allocator,
                                                            std::span<const CheckedNodeLabelNames> lists) {
  // A batch usually repeats a few names many times; each distinct name costs one allocator call.
  std::unordered_map<std::string_view, LabelId> memo;
  std::vector<NodeLabelSet> sets;
  sets.reserve(lists.size());
  for (const CheckedNodeLabelNames& list : lists) {
    // The lists come from check_node_label_names; a hand-built one with a larger count would walk
    // past its array.
    if (list.count > kMaxNodeLabels) return fail(too_many_labels());
    std::array<LabelId, kMaxNodeLabels> ids{};
    std::size_t count = 0;
    for (const std::string_view name : list) {
      auto found = memo.find(name);
      if (found == memo.end()) {
        auto id = allocator.node_label_token_get_or_allocate(name);
        // An allocator failure returns at once, and the sets built so far are discarded.
        if (!id) return fail(std::move(id.error()));
        found = memo.emplace(name, *id).first;
      }
      ids[count++] = found->second;
    }
    // A name repeated within one list resolves to the same id twice, which finish rejects as a
    // duplicate.
    auto set = NodeLabelSetAccess::finish(ids, count);
    if (!set) return fail(std::move(set.error()));
    sets.push_back(*set);
  }
  return sets;
}

// Relies on the ascending order that finish guarantees; an empty set has no labels and answers
// false.
bool NodeLabelSet::contains(LabelId id) const noexcept { return std::binary_search(begin(), end(), id); }

// Prints only the first count() ids, not the zero-fill.
std::string NodeLabelSet::debug_repr() const { return fmt::format("NodeLabelSet([{}])", fmt::join(ids(), ", ")); }

bool node_label_filter_matches(const ResolvedNodeLabelFilter& filter, const NodeLabelSet& labels) noexcept {
  switch (filter.kind) {
    case ResolvedNodeLabelFilter::Kind::AllNodes:
      return true;
    case ResolvedNodeLabelFilter::Kind::NoNodes:
      return false;
    case ResolvedNodeLabelFilter::Kind::Labels:
      break;
  }
  // With an empty label set in a Labels filter, All matches every node and Any matches none,
  // because all_of and any_of treat an empty range that way.
  if (filter.mode == LabelFilterMode::All) {
    return std::all_of(filter.labels.begin(), filter.labels.end(), [&](LabelId id) { return labels.contains(id); });
  }
  return std::any_of(filter.labels.begin(), filter.labels.end(), [&](LabelId id) { return labels.contains(id); });
}

Result<std::vector<NodeId>> verify_node_time_range_candidates(const NodeMetadataSource& source, SeqNo read_seq,
                                                              std::vector<NodeId>&& candidates, LabelId label_id,
                                                              std::int64_t from_ms, std::int64_t to_ms) {
  std::vector<NodeId> ids = std::move(candidates);
  // Sorting and removing duplicates gives the ascending, duplicate-free result order and asks the
  // source only once per id. Example: {9, 4, 9, 2} becomes {2, 4, 9}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // No candidates means no lookup call at all.
  if (ids.empty()) return ids;
  auto slots = source.node_metadata_by_ids(ids, read_seq);
  if (!slots) return fail(std::move(slots.error()));
  // A slot count that breaks the one-slot-per-id contract is an internal fault, not a returned
  // error.
  if (slots->size() != ids.size()) internal_fault("node metadata lookup answered a different number of slots");
  // Compact in place: the kept ids stay ascending because the input was.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const SourceNodeMetadata& meta = (*slots)[i];
    if (meta.state != SourceNodeState::Found) continue;
    // kept never exceeds i, so each write lands on a slot that has already been read. Example:
    // from {2, 4, 9}, with 4 deleted and 9 updated outside the range, the result is {2}.
    if (meta.labels.contains(label_id) && meta.updated_at >= from_ms && meta.updated_at <= to_ms) ids[kept++] = ids[i];
  }
  ids.resize(kept);
  return ids;
}

}  // namespace velvaroot
