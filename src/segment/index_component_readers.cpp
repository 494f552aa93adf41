/*
 * Reads the packed node and edge index payloads where they lie: label postings, the key index,
 * adjacency lists with their delta-coded postings, edge triple rows, and the fixed-width time and
 * weight tables. Every lookup works on byte spans through reads that return a Result, and every
 * helper hands the first error straight back to its caller. Most lookups rest on one binary
 * search, partition_point, over entries sorted by label, key or node id, followed by a forward
 * scan where a run of equal keys must be read. Adjacency reading has two steps: adjacency_edges
 * turns nodes into cursors, and segment_adjacency_cursor_next decodes one posting at a time from a
 * cursor, skipping deleted edges and neighbours.
 */
#include "segment/index_component_readers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>

#include <fmt/core.h>

#include "common/msgpack_reader.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/node_index_components.hpp"

namespace velvaroot {

namespace {

// First position in [lo, hi) at which `pred` turns true; `pred` must be false then true along the range
// (as it is over sorted entries). Binary search with mid = lo + (hi - lo) / 2.
template <class Pred>
Result<std::uint64_t> partition_point(std::uint64_t lo, std::uint64_t hi, Pred pred) {
  // Invariant: the answer lies in [lo, hi], and each round halves that range until it is empty.
  // Example: lo 0, hi 5, pred true from 3 on: mid 2 is false so lo = 3; mid 4 is true so hi = 4;
  // mid 3 is true so hi = 3; the result is 3.
  while (lo < hi) {
    // Written as lo + (hi - lo) / 2 rather than (lo + hi) / 2, so that two positions near the top
    // of the 64-bit range cannot overflow when added.
    const std::uint64_t mid = lo + (hi - lo) / 2;
    Result<bool> at_or_after = pred(mid);
    // A failed read inside the predicate ends the search with that error instead of a position.
    if (!at_or_after) return fail(std::move(at_or_after.error()));
    if (*at_or_after) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // Equals the original hi when pred is false everywhere, which callers take to mean that nothing
  // matched.
  return lo;
}

// Totals across label runs use this, so a sum that would wrap stays at the maximum instead of
// turning small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// An unset filter passes every label. A given filter costs one linear pass over its list for each
// call.
bool label_passes(const EdgeLabelFilter& labels, LabelId label) noexcept {
  if (!labels.given()) return true;
  const auto list = labels.labels();
  return std::find(list.begin(), list.end(), label) != list.end();
}

// A null or empty set holds nothing. The emptiness check comes first, so an empty set answers
// without calling contains.
bool holds(const IdSet* set, std::uint64_t id) noexcept { return set != nullptr && !set->empty() && set->contains(id); }

// ---- Label index -------------------------------------------------------------------------------------

Result<std::uint32_t> label_entry_label(PayloadBytes p, std::uint64_t i) {
  // Label entries are fixed-width records after the count header, and the label is the first field
  // of each entry.
  return read_u32_at(p, offset_at(kIndexCountBytes, i, kLabelIndexEntryBytes));
}

// The entry of `label`: (postings offset, count) without the range check, or none.
Result<std::optional<LabelPostingList>> find_label_entry(PayloadBytes payload, LabelId label) {
  // A payload that is empty or shorter than the count header counts 0 entries, so no label has an
  // entry.
  const std::uint64_t n = index_payload_count(payload);
  if (n == 0) return std::nullopt;
  // Entries ascend by label, so the first entry whose label is not below the request is the only
  // candidate.
  auto pos = partition_point(0, n, [&](std::uint64_t mid) -> Result<bool> {
    auto l = label_entry_label(payload, mid);
    if (!l) return fail(std::move(l.error()));
    return *l >= label;
  });
  if (!pos) return fail(std::move(pos.error()));
  // Every stored label sorts below the request.
  if (*pos == n) return std::nullopt;
  auto found = label_entry_label(payload, *pos);
  if (!found) return fail(std::move(found.error()));
  // The first label not below the request is above it, so the requested label is absent.
  if (*found != label) return std::nullopt;
  const std::uint64_t entry = offset_at(kIndexCountBytes, *pos, kLabelIndexEntryBytes);
  auto offset = read_u64_at(payload, offset_add(entry, kLabelIndexEntryOffsetField));
  if (!offset) return fail(std::move(offset.error()));
  auto count = read_u32_at(payload, offset_add(entry, kLabelIndexEntryCountField));
  if (!count) return fail(std::move(count.error()));
  // The offset and count are returned as stored. label_index_postings is the caller that checks
  // they fit the payload.
  return LabelPostingList{*offset, *count};
}

Result<std::uint64_t> posting_id_at(PayloadBytes payload, const LabelPostingList& list, std::uint64_t k) {
  // Postings are fixed-width ids laid out one after another from the list's offset. k is not
  // checked against the count here.
  return read_u64_at(payload, offset_at(list.offset, k, kLabelPostingBytes));
}

// ---- Key index ---------------------------------------------------------------------------------------

struct KeyEntry {
  // Where the entry starts in the payload, kept so that the node id can be read later from the
  // same entry.
  std::uint64_t offset = 0;
  LabelId label = 0;
  // The entry's key bytes, compared byte by byte against requests by compare_entry.
  PayloadBytes key;
};

// The table after the count header holds u64 entry offsets. Each entry has its label at its start,
// a 16-bit key length and a node id at fixed offsets, and the key bytes after its fixed part.
Result<KeyEntry> key_entry_at(PayloadBytes payload, std::uint64_t i) {
  auto e = read_u64_at(payload, offset_at(kIndexCountBytes, i, kKeyIndexOffsetBytes));
  if (!e) return fail(std::move(e.error()));
  auto label = read_u32_at(payload, *e);
  if (!label) return fail(std::move(label.error()));
  auto length = read_u16_at(payload, offset_add(*e, kKeyIndexEntryKeyLengthOffset));
  if (!length) return fail(std::move(length.error()));
  const std::uint64_t key_at = offset_add(*e, kKeyIndexEntryFixedBytes);
  auto key = read_byte_slice_at(payload, key_at, *length);
  if (!key) return fail(std::move(key.error()));
  // A true result from msgpack_check_utf8 is taken as invalid UTF-8 and reported as corruption
  // with the key's offset. Every key that gets compared or returned has therefore passed this
  // check.
  if (msgpack_check_utf8(*key)) {
    return fail(EngineError::corrupt_record(fmt::format("invalid UTF-8 in key index at offset {}", key_at)));
  }
  return KeyEntry{*e, *label, *key};
}

// <0, 0, >0 as the entry sorts below, equal to or above the request.
int compare_entry(const KeyEntry& entry, LabelId label, std::string_view key) noexcept {
  // The order is label first, then the key bytes, then length, so a key that is a prefix of
  // another sorts first. Example: entry (3, "ab") against request (3, "abc"): the two common bytes
  // are equal and the shorter entry gives -1.
  if (entry.label != label) return entry.label < label ? -1 : 1;
  const std::size_t common = std::min(entry.key.size(), key.size());
  // memcmp is skipped when there are no common bytes, so an empty key's data pointer is never
  // passed to it.
  if (common > 0) {
    const int c = std::memcmp(entry.key.data(), key.data(), common);  // memcmp compares unsigned bytes
    if (c != 0) return c;
  }
  if (entry.key.size() == key.size()) return 0;
  return entry.key.size() < key.size() ? -1 : 1;
}

// This must order requests exactly as compare_entry orders entries. Otherwise the sorted walk in
// key_index_lookup would move past entries that a later request still needs.
int compare_requests(const KeyRequest& a, const KeyRequest& b) noexcept {
  if (a.label_id != b.label_id) return a.label_id < b.label_id ? -1 : 1;
  const int c = a.key.compare(b.key);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<NodeId> key_entry_node_id(PayloadBytes payload, const KeyEntry& entry) {
  // The node id is read at a fixed offset inside the same entry, after key_entry_at has decoded
  // that entry.
  return read_u64_at(payload, offset_add(entry.offset, kKeyIndexEntryNodeIdOffset));
}

// First entry not below (below = false) or above (upper = true) the request.
Result<std::uint64_t> key_bound(PayloadBytes payload, std::uint64_t n, LabelId label, std::string_view key,
                                bool upper) {
  // Each probe decodes a whole entry, UTF-8 check included, so one bound costs about log2(n) entry
  // reads. The lower bound is the first entry at or above the request; the upper bound is the
  // first entry above it.
  return partition_point(0, n, [&](std::uint64_t mid) -> Result<bool> {
    auto entry = key_entry_at(payload, mid);
    if (!entry) return fail(std::move(entry.error()));
    const int c = compare_entry(*entry, label, key);
    return upper ? c > 0 : c >= 0;
  });
}

// The number of halving steps a binary search over n entries takes. Example: n = 5 gives n - 1 =
// 4, countl_zero(4) = 61, and 64 - 61 = 3; n = 1 gives 0.
std::uint64_t ceil_log2(std::uint64_t n) noexcept {
  return n <= 1 ? 0 : 64 - static_cast<std::uint64_t>(std::countl_zero(n - 1));
}

// ---- Adjacency ---------------------------------------------------------------------------------------

struct AdjacencyEntry {
  LabelId label = 0;
  std::uint64_t postings_offset = 0;
  std::uint32_t count = 0;
};

Result<NodeId> adjacency_node_at(PayloadBytes index, std::uint64_t i) {
  // Adjacency entries are fixed-width after the count header, with the node id first. A node with
  // lists under several labels owns consecutive entries, as node_cursors scans them.
  return read_u64_at(index, offset_at(kIndexCountBytes, i, kAdjacencyIndexEntryBytes));
}

// Reads the label, postings offset and count of entry i. The node id is read separately so that
// scans can stop at a change of node without decoding the rest.
Result<AdjacencyEntry> adjacency_entry_at(PayloadBytes index, std::uint64_t i) {
  const std::uint64_t at = offset_at(kIndexCountBytes, i, kAdjacencyIndexEntryBytes);
  auto label = read_u32_at(index, offset_add(at, kAdjacencyEntryLabelField));
  if (!label) return fail(std::move(label.error()));
  auto offset = read_u64_at(index, offset_add(at, kAdjacencyEntryOffsetField));
  if (!offset) return fail(std::move(offset.error()));
  auto count = read_u32_at(index, offset_add(at, kAdjacencyEntryCountField));
  if (!count) return fail(std::move(count.error()));
  return AdjacencyEntry{*label, *offset, *count};
}

struct DecodedPosting {
  // One posting after decoding. next_offset is where the next posting of the same list begins.
  EdgeId edge_id = 0;
  NodeId neighbor = 0;
  float weight = 0.0f;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  std::uint64_t next_offset = 0;
};

// Decodes the posting at `offset` after `previous` edge id. Every field must lie inside the payload.
Result<DecodedPosting> decode_posting(PayloadBytes postings, std::uint64_t offset, EdgeId previous) {
  DecodedPosting out;
  // Edge ids are stored as varint deltas from the previous id in the list, starting from 0. A sum
  // that overflows is reported as an error rather than allowed to wrap; for example, previous 100
  // plus delta 5 gives 105.
  auto delta = adjacency_read_varint(postings, offset);
  if (!delta) return fail(std::move(delta.error()));
  if (__builtin_add_overflow(previous, delta->value, &out.edge_id)) return fail(err_adjacency_edge_id_delta_overflow());
  offset += delta->length;
  auto neighbor = adjacency_read_varint(postings, offset);
  if (!neighbor) return fail(std::move(neighbor.error()));
  out.neighbor = neighbor->value;
  offset += neighbor->length;
  // The weight is a fixed-width f32 that sits between the varints.
  auto weight = read_f32_at(postings, offset);
  if (!weight) return fail(std::move(weight.error()));
  out.weight = *weight;
  offset += kAdjacencyWeightBytes;
  auto valid_from = adjacency_read_varint(postings, offset);
  if (!valid_from) return fail(std::move(valid_from.error()));
  // valid_from is stored as an unsigned varint and turned back into int64 by a plain cast.
  out.valid_from = static_cast<std::int64_t>(valid_from->value);
  offset += valid_from->length;
  auto valid_to = adjacency_read_varint(postings, offset);
  if (!valid_to) return fail(std::move(valid_to.error()));
  // valid_to is stored as a code and goes through adjacency_valid_to_from_code to become the time.
  out.valid_to = adjacency_valid_to_from_code(valid_to->value);
  out.next_offset = offset + valid_to->length;
  return out;
}

// The cursors of one node from its first entry at `i` on; returns the position after its entries.
Result<std::uint64_t> node_cursors(PayloadBytes index, std::uint64_t n, std::uint64_t i, NodeId node,
                                   std::uint8_t direction, const EdgeLabelFilter& labels,
                                   std::vector<SegmentAdjacencyCursor>& out) {
  // A node's entries are adjacent and begin at i. The loop stops at the first entry of another
  // node or at the end of the table.
  for (; i < n; ++i) {
    auto id = adjacency_node_at(index, i);
    if (!id) return fail(std::move(id.error()));
    if (*id != node) break;
    auto entry = adjacency_entry_at(index, i);
    if (!entry) return fail(std::move(entry.error()));
    // Empty lists and labels the filter rejects make no cursor, so each cursor added has at least
    // one posting to decode.
    if (entry->count == 0 || !label_passes(labels, entry->label)) continue;
    // The cursor starts at the list's offset with the full count and a zero previous id, because
    // every list's delta chain starts from 0.
    out.push_back(SegmentAdjacencyCursor{entry->postings_offset, entry->count, 0, direction});
  }
  // The position just after this node's entries, from which a caller walking ascending nodes
  // resumes.
  return i;
}

// ---- Fixed-width time and weight tables --------------------------------------------------------------

template <std::uint64_t kStride>
Result<std::uint32_t> entry_label(PayloadBytes payload, std::uint64_t i) {
  // The label is the first field of both time and weight entries, so one reader serves both
  // strides.
  return read_u32_at(payload, offset_at(kIndexCountBytes, i, kStride));
}

Result<std::int64_t> time_at(PayloadBytes payload, std::uint64_t i) {
  // The time field of entry i: the base moves by the field's offset within an entry, then by i
  // strides.
  return read_i64_at(payload, offset_at(kIndexCountBytes + kTimeIndexEntryTimeField, i, kTimeIndexEntryBytes));
}

Result<std::uint32_t> weight_key_at(PayloadBytes payload, std::uint64_t i) {
  // The weight key is a u32 ordering key, not the float itself. Bounds are mapped into the same
  // key space by edge_weight_key before any comparison.
  return read_u32_at(payload, offset_at(kIndexCountBytes + kWeightIndexEntryKeyField, i, kWeightIndexEntryBytes));
}

// The first position in [from, n) whose label is above `label`.
template <std::uint64_t kStride>
Result<std::uint64_t> label_end_from(PayloadBytes payload, std::uint64_t from, std::uint64_t n, LabelId label) {
  // Labels ascend, so searching from `from` finds where the label's run ends. The result is never
  // below `from`.
  return partition_point(from, n, [&](std::uint64_t mid) -> Result<bool> {
    auto l = entry_label<kStride>(payload, mid);
    if (!l) return fail(std::move(l.error()));
    return *l > label;
  });
}

// The run [start, end) of `label`'s entries; empty at the label's would-be position when absent.
template <std::uint64_t kStride>
Result<IndexPositionRange> label_run(PayloadBytes payload, std::uint64_t n, LabelId label) {
  // The first entry whose label is not below `label`.
  auto first = partition_point(0, n, [&](std::uint64_t mid) -> Result<bool> {
    auto l = entry_label<kStride>(payload, mid);
    if (!l) return fail(std::move(l.error()));
    return *l >= label;
  });
  if (!first) return fail(std::move(first.error()));
  // Every label sorts below the request, so the empty run sits at the end.
  if (*first == n) return IndexPositionRange{n, n};
  auto l = entry_label<kStride>(payload, *first);
  if (!l) return fail(std::move(l.error()));
  // The label is absent, so the empty run sits where its entries would start.
  if (*l != label) return IndexPositionRange{*first, *first};
  // The entry at `first` carries the label, so the end lies beyond it: search only what follows.
  auto end = label_end_from<kStride>(payload, *first, n, label);
  if (!end) return fail(std::move(end.error()));
  return IndexPositionRange{*first, *end};
}

// The positions of [start, end) (one label, keys ascending) whose key lies within the bounds.
template <class Key, class ReadKey>
Result<IndexPositionRange> bounded_positions(std::uint64_t start, std::uint64_t end, ReadKey read_key,
                                             std::optional<Key> lower, bool lower_inclusive, std::optional<Key> upper,
                                             bool upper_inclusive) {
  // An empty span gives an empty range at its start without reading any key.
  if (start >= end) return IndexPositionRange{start, start};
  std::uint64_t first = start;
  if (lower) {
    auto pos = partition_point(start, end, [&](std::uint64_t mid) -> Result<bool> {
      auto k = read_key(mid);
      if (!k) return fail(std::move(k.error()));
      // With an inclusive lower bound this finds the first key at or above the bound; with an
      // exclusive one, the first key above it.
      return lower_inclusive ? *k >= *lower : *k > *lower;
    });
    if (!pos) return fail(std::move(pos.error()));
    first = *pos;
  }
  std::uint64_t last = end;
  if (upper) {
    auto pos = partition_point(start, end, [&](std::uint64_t mid) -> Result<bool> {
      auto k = read_key(mid);
      if (!k) return fail(std::move(k.error()));
      // An inclusive upper bound stops at the first key above the bound, an exclusive one at the
      // first key at or above it. Example: keys 1, 3, 3, 5 over [0, 4) with upper 3 give last = 3
      // when inclusive and last = 1 when exclusive.
      return upper_inclusive ? *k > *upper : *k >= *upper;
    });
    if (!pos) return fail(std::move(pos.error()));
    last = *pos;
  }
  if (last < first) last = first;  // a lower bound above the upper one selects nothing
  return IndexPositionRange{first, last};
}

Result<IndexPositionRange> time_positions(PayloadBytes payload, std::uint64_t start, std::uint64_t end,
                                          const RangeBoundFlags<std::int64_t>& b) {
  // Time keys are compared as signed int64, exactly as read from the entries.
  return bounded_positions<std::int64_t>(
      start, end, [&](std::uint64_t i) { return time_at(payload, i); }, b.lower, b.lower_inclusive, b.upper,
      b.upper_inclusive);
}

bool has_nan_bound(const RangeBoundFlags<float>& b) noexcept {
  // Callers treat any NaN bound as selecting no entries, and check this before the bounds are
  // converted to keys.
  return (b.lower && std::isnan(*b.lower)) || (b.upper && std::isnan(*b.upper));
}

Result<IndexPositionRange> weight_positions(PayloadBytes payload, std::uint64_t start, std::uint64_t end,
                                            const RangeBoundFlags<float>& b) {
  std::optional<std::uint32_t> lower;
  std::optional<std::uint32_t> upper;
  // Float bounds are mapped to the same u32 keys the entries store, so the search compares
  // integers only.
  if (b.lower) lower = edge_weight_key(*b.lower);
  if (b.upper) upper = edge_weight_key(*b.upper);
  return bounded_positions<std::uint32_t>(
      start, end, [&](std::uint64_t i) { return weight_key_at(payload, i); }, lower, b.lower_inclusive, upper,
      b.upper_inclusive);
}

// Counts over label runs: the given label's run, or every run in turn. `positions(start, end)` gives the
// in-bounds positions of one run.
template <std::uint64_t kStride, class Positions>
Result<std::uint64_t> count_over_runs(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                                      bool bounded, Positions positions) {
  // An empty table counts 0, whatever the label and bounds.
  if (n == 0) return std::uint64_t{0};
  if (label) {
    auto run = label_run<kStride>(payload, n, *label);
    if (!run) return fail(std::move(run.error()));
    // With a label, only that label's run is narrowed by the bounds.
    auto in = positions(run->first, run->last);
    if (!in) return fail(std::move(in.error()));
    return in->last - in->first;
  }
  // With no label and no bounds every entry counts, and nothing is read.
  if (!bounded) return n;
  std::uint64_t total = 0;
  std::uint64_t pos = 0;
  // Each run's end is searched from the run's own start, so every step advances even when damaged entries
  // are out of order: the loop ends after at most n steps.
  while (pos < n) {
    // The run's label is whatever the entry at pos carries, so runs are visited in table order.
    auto l = entry_label<kStride>(payload, pos);
    if (!l) return fail(std::move(l.error()));
    auto end = label_end_from<kStride>(payload, pos, n, *l);
    if (!end) return fail(std::move(end.error()));
    auto in = positions(pos, *end);
    if (!in) return fail(std::move(in.error()));
    // The sum saturates at the maximum instead of wrapping.
    total = add_saturating(total, in->last - in->first);
    pos = *end;
  }
  return total;
}

}  // namespace

// The entry count is the payload's first u64, read little-endian. A payload shorter than that
// reads as empty; the count is not compared with the payload size here.
std::uint64_t index_payload_count(PayloadBytes payload) noexcept {
  return payload.size() < kIndexCountBytes ? 0 : load_le<std::uint64_t>(payload.data());
}

// ---- Label indexes -----------------------------------------------------------------------------------

Result<std::optional<LabelPostingList>> label_index_postings(PayloadBytes payload, LabelId label) {
  // Finds the label's offset and count, then checks that `count` fixed-width postings starting at
  // `offset` fit inside the payload, so later reads by position stay within the range checked
  // here.
  auto list = find_label_entry(payload, label);
  // An error, or a label with no entry, is passed through unchanged.
  if (!list || !*list) return list;
  const LabelPostingList& l = **list;
  std::uint64_t end;
  // The end is count times the posting width plus the offset, and each step is checked for
  // overflow. Example: count 3 at offset 40 with postings of width w ends at 40 + 3w.
  if (__builtin_mul_overflow(std::uint64_t{l.count}, kLabelPostingBytes, &end) ||
      __builtin_add_overflow(end, l.offset, &end)) {
    return fail(EngineError::corrupt_record("label posting index payload end overflow"));
  }
  if (end > payload.size()) {
    return fail(EngineError::corrupt_record(fmt::format("label posting index payload [{}, {}) exceeds file length {}",
                                                        l.offset, end, payload.size())));
  }
  return list;
}

Result<std::optional<std::uint64_t>> label_index_posting_at(PayloadBytes payload, const LabelPostingList& list,
                                                            std::uint64_t position) {
  // A position at or past the count gives none rather than an error.
  if (position >= list.count) return std::nullopt;
  auto id = posting_id_at(payload, list, position);
  if (!id) return fail(std::move(id.error()));
  return *id;
}

Result<std::uint64_t> label_index_posting_lower_bound(PayloadBytes payload, const LabelPostingList& list,
                                                      std::uint64_t id) {
  // Gives the first position whose id is above `id`, so an equal id sits just before the result.
  // Postings must ascend for this to hold.
  return partition_point(0, list.count, [&](std::uint64_t mid) -> Result<bool> {
    auto at = posting_id_at(payload, list, mid);
    if (!at) return fail(std::move(at.error()));
    return *at > id;
  });
}

Result<std::vector<std::uint64_t>> label_index_postings_excluding(PayloadBytes payload, LabelId label,
                                                                  const IdSet& excluded) {
  std::vector<std::uint64_t> kept;
  auto list = find_label_entry(payload, label);
  if (!list) return fail(std::move(list.error()));
  // A label with no entry gives an empty list, not an error.
  if (!*list) return kept;
  // The stored count is not trusted for a reservation: the list grows as ids are actually read.
  for (std::uint64_t k = 0; k < (*list)->count; ++k) {
    auto id = posting_id_at(payload, **list, k);
    if (!id) return fail(std::move(id.error()));
    // An empty exclusion set skips the lookup, and kept ids stay in posting order.
    if (excluded.empty() || !excluded.contains(*id)) kept.push_back(*id);
  }
  return kept;
}

// ---- Key index ---------------------------------------------------------------------------------------

Result<std::vector<KeyAnswer>> key_index_lookup(PayloadBytes payload, std::span<const KeyRequest> requests) {
  // Each answer carries its request's slot, so callers can match answers back to requests in any
  // order. A request with no matching entry gets no answer.
  std::vector<KeyAnswer> answers;
  const std::uint64_t n = index_payload_count(payload);
  // An empty index or no requests gives no answers, and nothing is read.
  if (n == 0 || requests.empty()) return answers;

  // One pass checks that the requests ascend under compare_requests and counts the distinct ones.
  // Equal neighbours are allowed.
  bool sorted = true;
  std::uint64_t distinct = 1;
  for (std::size_t r = 1; r < requests.size(); ++r) {
    const int c = compare_requests(requests[r - 1], requests[r]);
    if (c > 0) sorted = false;
    if (c != 0) ++distinct;
  }

  // A walk passes over the index once from the first request's position; it pays when the requests are
  // dense in the range they span. Only sorted requests can be walked.
  bool walk = false;
  std::uint64_t start = 0;
  // A walk is considered only when the requests are sorted, the index has more than one entry, and
  // there are more than two distinct requests.
  if (sorted && n != 1 && distinct > 2) {
    auto low = key_bound(payload, n, requests.front().label_id, requests.front().key, false);
    if (!low) return fail(std::move(low.error()));
    auto high = key_bound(payload, n, requests.back().label_id, requests.back().key, true);
    if (!high) return fail(std::move(high.error()));
    // The span counts the entries between the first request's lower bound and the last request's
    // upper bound; these are all the entries the walk could visit.
    const std::uint64_t span = *high > *low ? *high - *low : 0;
    std::uint64_t budget;
    // budget = 4 * distinct * ceil_log2(n), on the scale of one binary search per distinct
    // request. An overflow makes the budget unlimited.
    if (__builtin_mul_overflow(std::uint64_t{4} * distinct, ceil_log2(n), &budget)) {
      budget = std::numeric_limits<std::uint64_t>::max();
    }
    // Example: 10 distinct requests over n = 1024 entries give a budget of 4 * 10 * 10 = 400, so
    // the walk is chosen when the span is under 400 entries.
    walk = std::max(span, distinct) < budget;
    start = *low;
  }

  if (walk) {
    // j only ever moves forward, so each entry is decoded once on the way past, plus once for each
    // request that stops on it.
    std::uint64_t j = start;
    for (const KeyRequest& request : requests) {
      while (j < n) {
        auto entry = key_entry_at(payload, j);
        if (!entry) return fail(std::move(entry.error()));
        const int c = compare_entry(*entry, request.label_id, request.key);
        // The entry sorts below the request: move on to the next entry.
        if (c < 0) {
          ++j;
          continue;
        }
        if (c == 0) {
          auto node = key_entry_node_id(payload, *entry);
          if (!node) return fail(std::move(node.error()));
          answers.push_back({request.slot, *node});
        }
        break;  // equal: a repeated request finds the same entry again; above: no entry for this request
      }
      // The index is exhausted, and every later request sorts at or above this one, so none can
      // match.
      if (j == n) break;
    }
    return answers;
  }

  // Without a walk, each request gets its own binary search. A request equal to the one just
  // before it reuses that answer, or the lack of one, without searching.
  const KeyRequest* previous = nullptr;
  std::optional<NodeId> previous_answer;
  for (const KeyRequest& request : requests) {
    if (previous != nullptr && compare_requests(*previous, request) == 0) {
      if (previous_answer) answers.push_back({request.slot, *previous_answer});
      continue;
    }
    previous = &request;
    previous_answer.reset();
    auto pos = key_bound(payload, n, request.label_id, request.key, false);
    if (!pos) return fail(std::move(pos.error()));
    // The request sorts above every entry.
    if (*pos == n) continue;
    auto entry = key_entry_at(payload, *pos);
    if (!entry) return fail(std::move(entry.error()));
    // The first entry not below the request differs from it, so the key is absent.
    if (compare_entry(*entry, request.label_id, request.key) != 0) continue;
    auto node = key_entry_node_id(payload, *entry);
    if (!node) return fail(std::move(node.error()));
    previous_answer = *node;
    answers.push_back({request.slot, *node});
  }
  return answers;
}

Result<std::optional<NodeId>> key_index_find(PayloadBytes payload, LabelId label, std::string_view key) {
  // Runs a single request with slot 0, and returns that request's answer, if any, as the node id.
  const KeyRequest request{0, label, key};
  auto answers = key_index_lookup(payload, std::span(&request, 1));
  if (!answers) return fail(std::move(answers.error()));
  if (answers->empty()) return std::nullopt;
  return answers->front().node_id;
}

// ---- Adjacency ---------------------------------------------------------------------------------------

Result<AdjacencyIndexPosition> adjacency_index_entry(PayloadBytes index, NodeId node) {
  // The position comes from guided_lower_bound over the entries' node ids.
  const std::uint64_t n = index_payload_count(index);
  const auto node_at = [&](std::uint64_t i) { return adjacency_node_at(index, i); };
  auto pos = guided_lower_bound(n, node, node_at);
  if (!pos) return fail(std::move(pos.error()));
  bool found = false;
  // found is set only when an entry exists at the returned position and carries `node`. A position
  // at n leaves found false.
  if (*pos < n) {
    auto id = node_at(*pos);
    if (!id) return fail(std::move(id.error()));
    found = *id == node;
  }
  return AdjacencyIndexPosition{found, *pos};
}

Status adjacency_postings_cursors(PayloadBytes index, std::uint8_t direction, std::span<const NodeId> nodes,
                                  const EdgeLabelFilter& labels, std::vector<SegmentAdjacencyCursor>& out) {
  const std::uint64_t n = index_payload_count(index);
  if (n == 0 || nodes.empty()) return {};
  // adjacent_find with greater_equal finds any pair that is equal or descending, so `ascending`
  // means strictly ascending. Duplicate or unordered nodes rule out the walk.
  const bool ascending = std::adjacent_find(nodes.begin(), nodes.end(), std::greater_equal<>()) == nodes.end();
  bool walk = false;
  if (ascending) {
    // table_key_range_search decides from the node count and the first and last node whether to
    // walk, and its answer is used as given.
    auto decision = table_key_range_search(index, kIndexCountBytes, n, kAdjacencyIndexEntryBytes, nodes.size(),
                                           nodes.front(), nodes.back());
    if (!decision) return fail(std::move(decision.error()));
    walk = *decision;
  }
  // In walk mode i carries over from node to node, so the index is passed once from front to back.
  std::uint64_t i = 0;
  for (NodeId node : nodes) {
    if (walk) {
      // Skips entries of smaller node ids. node_cursors then takes this node's entries only if the
      // walk stopped on them.
      for (; i < n; ++i) {
        auto id = adjacency_node_at(index, i);
        if (!id) return fail(std::move(id.error()));
        if (*id >= node) break;
      }
    } else {
      auto entry = adjacency_index_entry(index, node);
      if (!entry) return fail(std::move(entry.error()));
      // A node absent from the index adds no cursor.
      if (!entry->found) continue;
      i = entry->position;
    }
    auto next = node_cursors(index, n, i, node, direction, labels, out);
    if (!next) return fail(std::move(next.error()));
    // i moves past this node's entries, which the next step of a walk relies on. A lookup for the
    // next node sets i again anyway.
    i = *next;
  }
  return {};
}

Result<std::vector<SegmentAdjacencyCursor>> adjacency_edges(const AdjacencyPayloads& payloads,
                                                            std::span<const NodeId> nodes, Direction direction,
                                                            const EdgeLabelFilter& labels) {
  std::vector<SegmentAdjacencyCursor> cursors;
  // Out cursors are added first, then in cursors. Each is tagged with its direction so that it
  // later reads the matching postings payload.
  if (direction != Direction::Incoming) {
    if (auto s = adjacency_postings_cursors(payloads.out_index, kAdjacencyDirectionOut, nodes, labels, cursors); !s) {
      return fail(std::move(s.error()));
    }
  }
  if (direction != Direction::Outgoing) {
    if (auto s = adjacency_postings_cursors(payloads.in_index, kAdjacencyDirectionIn, nodes, labels, cursors); !s) {
      return fail(std::move(s.error()));
    }
  }
  return cursors;
}

Result<std::optional<EdgeId>> segment_adjacency_cursor_next(const AdjacencyPayloads& payloads,
                                                            const AdjacencyExclusions& exclusions,
                                                            SegmentAdjacencyCursor& cursor) {
  // The cursor's direction picks the postings payload that its offset refers to.
  const PayloadBytes postings =
      cursor.direction == kAdjacencyDirectionIn ? payloads.in_postings : payloads.out_postings;
  while (cursor.remaining != 0) {
    // Each step uses up one posting. The offset and previous id advance before the exclusion
    // check, so skipped postings still carry the delta chain forward.
    --cursor.remaining;
    auto posting = decode_posting(postings, cursor.postings_offset, cursor.previous_edge_id);
    if (!posting) return fail(std::move(posting.error()));
    cursor.previous_edge_id = posting->edge_id;
    cursor.postings_offset = posting->next_offset;
    // Postings of deleted edges, or of edges to deleted neighbours, are skipped, and the loop
    // moves on to the next posting.
    if (holds(exclusions.deleted_edges, posting->edge_id) || holds(exclusions.deleted_nodes, posting->neighbor)) {
      continue;
    }
    return posting->edge_id;
  }
  // A drained cursor answers none, and keeps answering none on later calls.
  return std::nullopt;
}

Status scan_adjacency_postings(PayloadBytes index, PayloadBytes postings, NodeId node, const EdgeLabelFilter& labels,
                               const AdjacencyExclusions& exclusions, IdSet* record_self_loops,
                               const IdSet* skip_edges, std::vector<NeighborHit>& out) {
  // Decodes every list of `node` in one direction in full, appending each posting that survives
  // the label filter and the exclusions.
  auto first = adjacency_index_entry(index, node);
  if (!first) return fail(std::move(first.error()));
  if (!first->found) return {};
  const std::uint64_t n = index_payload_count(index);
  for (std::uint64_t i = first->position; i < n; ++i) {
    auto id = adjacency_node_at(index, i);
    if (!id) return fail(std::move(id.error()));
    if (*id != node) break;
    auto entry = adjacency_entry_at(index, i);
    if (!entry) return fail(std::move(entry.error()));
    if (!label_passes(labels, entry->label)) continue;
    std::uint64_t offset = entry->postings_offset;
    // Each list's delta chain starts again from 0.
    EdgeId previous = 0;
    for (std::uint32_t k = 0; k < entry->count; ++k) {
      auto posting = decode_posting(postings, offset, previous);
      if (!posting) return fail(std::move(posting.error()));
      previous = posting->edge_id;
      offset = posting->next_offset;
      if (holds(exclusions.deleted_edges, posting->edge_id) || holds(exclusions.deleted_nodes, posting->neighbor)) {
        continue;
      }
      // The two optional sets act only on self-loops: skip_edges drops loops already reported, and
      // record_self_loops notes the loops reported here.
      if (posting->neighbor == node) {
        if (skip_edges != nullptr && skip_edges->contains(posting->edge_id)) continue;
        if (record_self_loops != nullptr) record_self_loops->insert(posting->edge_id);
      }
      out.push_back(NeighborHit{posting->neighbor, posting->edge_id, posting->valid_from, posting->valid_to,
                                entry->label, posting->weight});
    }
  }
  return {};
}

Result<std::vector<NeighborHit>> collect_neighbors(const AdjacencyPayloads& payloads,
                                                   const AdjacencyExclusions& exclusions, NodeId node,
                                                   Direction direction, const EdgeLabelFilter& labels) {
  std::vector<NeighborHit> hits;
  // Outgoing and Incoming scan one side each. A direction that matches no case returns no hits.
  switch (direction) {
    case Direction::Outgoing:
      if (auto s = scan_adjacency_postings(payloads.out_index, payloads.out_postings, node, labels, exclusions,
                                           nullptr, nullptr, hits);
          !s) {
        return fail(std::move(s.error()));
      }
      break;
    case Direction::Incoming:
      if (auto s = scan_adjacency_postings(payloads.in_index, payloads.in_postings, node, labels, exclusions, nullptr,
                                           nullptr, hits);
          !s) {
        return fail(std::move(s.error()));
      }
      break;
    case Direction::Both: {
      // A self-loop sits in both lists of its node; the out list reports it, the in list skips it.
      IdSet self_loops;
      // The out scan must run first, so the set is filled before the in scan reads it. Both scans
      // apply the same labels and exclusions, so the in scan meets exactly the loops recorded
      // here.
      if (auto s = scan_adjacency_postings(payloads.out_index, payloads.out_postings, node, labels, exclusions,
                                           &self_loops, nullptr, hits);
          !s) {
        return fail(std::move(s.error()));
      }
      if (auto s = scan_adjacency_postings(payloads.in_index, payloads.in_postings, node, labels, exclusions, nullptr,
                                           &self_loops, hits);
          !s) {
        return fail(std::move(s.error()));
      }
      break;
    }
  }
  return hits;
}

// ---- Edge triple index -------------------------------------------------------------------------------

Result<EdgeTripleKey> edge_triple_index_row(PayloadBytes payload, std::uint64_t row) {
  // Triple rows are fixed-width after the count header, with from at the row start and to, label
  // and edge id at their field offsets.
  const std::uint64_t at = offset_at(kIndexCountBytes, row, kTripleRowBytes);
  auto from = read_u64_at(payload, at);
  if (!from) return fail(std::move(from.error()));
  auto to = read_u64_at(payload, offset_add(at, kTripleRowToField));
  if (!to) return fail(std::move(to.error()));
  auto label = read_u32_at(payload, offset_add(at, kTripleRowLabelField));
  if (!label) return fail(std::move(label.error()));
  return EdgeTripleKey{*from, *to, *label};
}

Result<EdgeId> edge_triple_index_edge_id(PayloadBytes payload, std::uint64_t row) {
  return read_u64_at(payload, offset_add(offset_at(kIndexCountBytes, row, kTripleRowBytes), kTripleRowEdgeIdField));
}

// Rows sort by (from, to, label). guided_partition_point is given the from column as a guide and
// the full triple comparison as the predicate, and returns the first row not below the key.
Result<std::uint64_t> edge_triple_index_lower_bound(PayloadBytes payload, const EdgeTripleKey& key) {
  const auto from_at = [&](std::uint64_t mid) -> Result<std::uint64_t> {
    auto row = edge_triple_index_row(payload, mid);
    if (!row) return fail(std::move(row.error()));
    return row->from;
  };
  return guided_partition_point(index_payload_count(payload), key.from, from_at,
                                [&](std::uint64_t mid) -> Result<bool> {
                                  auto row = edge_triple_index_row(payload, mid);
                                  if (!row) return fail(std::move(row.error()));
                                  return std::tie(row->from, row->to, row->label_id) <
                                         std::tie(key.from, key.to, key.label_id);
                                });
}

Status edge_triple_index_edges(PayloadBytes payload, const EdgeTripleKey& key, std::vector<EdgeId>& out) {
  auto first = edge_triple_index_lower_bound(payload, key);
  if (!first) return fail(std::move(first.error()));
  const std::uint64_t n = index_payload_count(payload);
  // Rows equal to the key are adjacent from the lower bound on. Every one's edge id is appended,
  // so several edges between one pair under one label all come back.
  for (std::uint64_t i = *first; i < n; ++i) {
    auto row = edge_triple_index_row(payload, i);
    if (!row) return fail(std::move(row.error()));
    if (!(*row == key)) break;
    auto id = edge_triple_index_edge_id(payload, i);
    if (!id) return fail(std::move(id.error()));
    out.push_back(*id);
  }
  return {};
}

// ---- Time indexes ------------------------------------------------------------------------------------

Result<TimeIndexEntry> time_index_entry_at(PayloadBytes payload, std::uint64_t i) {
  // A time entry has its label at its start and the time and id at their field offsets.
  const std::uint64_t at = offset_at(kIndexCountBytes, i, kTimeIndexEntryBytes);
  auto label = read_u32_at(payload, at);
  if (!label) return fail(std::move(label.error()));
  auto time = read_i64_at(payload, offset_add(at, kTimeIndexEntryTimeField));
  if (!time) return fail(std::move(time.error()));
  auto id = read_u64_at(payload, offset_add(at, kTimeIndexEntryIdField));
  if (!id) return fail(std::move(id.error()));
  return TimeIndexEntry{*label, *time, *id};
}

Result<std::uint64_t> edge_time_index_lower_bound(PayloadBytes payload, std::uint64_t n, LabelId label,
                                                  std::optional<std::int64_t> time) {
  // With no time the smallest int64 is used, so the bound lands on the label's first entry.
  const std::int64_t t = time.value_or(std::numeric_limits<std::int64_t>::min());
  return partition_point(0, n, [&](std::uint64_t mid) -> Result<bool> {
    auto entry = time_index_entry_at(payload, mid);  // the whole entry must be there, id included
    if (!entry) return fail(std::move(entry.error()));
    // Entries sort by (label, time), and the result is the first entry not below (label, t).
    return std::tie(entry->label_id, entry->time) >= std::tie(label, t);
  });
}

Result<std::uint64_t> edge_time_index_label_end(PayloadBytes payload, std::uint64_t n, LabelId label) {
  // Searches the whole table from position 0 for the end of the label's run. Entries of higher
  // labels sort after that end.
  return label_end_from<kTimeIndexEntryBytes>(payload, 0, n, label);
}

Result<std::uint64_t> edge_time_index_count_in_range(PayloadBytes payload, std::uint64_t start, std::uint64_t end,
                                                     const RangeBoundFlags<std::int64_t>& bounds) {
  // start and end must enclose one label's run, because times are ordered only within a run.
  auto in = time_positions(payload, start, end, bounds);
  if (!in) return fail(std::move(in.error()));
  return in->last - in->first;
}

Result<IndexPositionRange> time_index_label_range(PayloadBytes payload, std::uint64_t n, LabelId label,
                                                  const RangeBoundFlags<std::int64_t>& bounds) {
  // Finds the label's run, then narrows it by the bounds. An absent label gives an empty range at
  // its would-be position.
  auto run = label_run<kTimeIndexEntryBytes>(payload, n, label);
  if (!run) return fail(std::move(run.error()));
  return time_positions(payload, run->first, run->last, bounds);
}

Result<std::uint64_t> edge_time_index_count(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                                            const RangeBoundFlags<std::int64_t>& bounds) {
  // `bounded` is false only when neither bound is set. That lets a count with no label return n
  // without reading anything.
  return count_over_runs<kTimeIndexEntryBytes>(
      payload, n, label, bounds.lower.has_value() || bounds.upper.has_value(),
      [&](std::uint64_t start, std::uint64_t end) { return time_positions(payload, start, end, bounds); });
}

// Maps the three edge time index component names to their kinds. Any other name gives none.
std::optional<ComponentKind> edge_time_index_kind(std::string_view name) noexcept {
  if (name == "edge_updated_at_index") return ComponentKind(ComponentVariant::EdgeUpdatedAtIndex);
  if (name == "edge_valid_from_index") return ComponentKind(ComponentVariant::EdgeValidFromIndex);
  if (name == "edge_valid_to_index") return ComponentKind(ComponentVariant::EdgeValidToIndex);
  return std::nullopt;
}

// ---- Weight index ------------------------------------------------------------------------------------

Result<EdgeWeightEntry> edge_weight_index_entry_at(PayloadBytes payload, std::uint64_t i) {
  // A weight entry has its label at its start and the u32 key and the id at their field offsets.
  const std::uint64_t at = offset_at(kIndexCountBytes, i, kWeightIndexEntryBytes);
  auto label = read_u32_at(payload, at);
  if (!label) return fail(std::move(label.error()));
  auto key = read_u32_at(payload, offset_add(at, kWeightIndexEntryKeyField));
  if (!key) return fail(std::move(key.error()));
  auto id = read_u64_at(payload, offset_add(at, kWeightIndexEntryIdField));
  if (!id) return fail(std::move(id.error()));
  return EdgeWeightEntry{*label, *key, *id};
}

Result<std::uint64_t> edge_weight_index_label_end(PayloadBytes payload, std::uint64_t n, LabelId label) {
  return label_end_from<kWeightIndexEntryBytes>(payload, 0, n, label);
}

Result<std::uint64_t> edge_weight_index_count_in_range(PayloadBytes payload, std::uint64_t start, std::uint64_t end,
                                                       const RangeBoundFlags<float>& bounds) {
  // A NaN bound matches no weight, so the count is 0 before any key is read.
  if (has_nan_bound(bounds)) return std::uint64_t{0};
  auto in = weight_positions(payload, start, end, bounds);
  if (!in) return fail(std::move(in.error()));
  return in->last - in->first;
}

Result<IndexPositionRange> weight_index_label_range(PayloadBytes payload, std::uint64_t n, LabelId label,
                                                    const RangeBoundFlags<float>& bounds) {
  auto run = label_run<kWeightIndexEntryBytes>(payload, n, label);
  if (!run) return fail(std::move(run.error()));
  // With a NaN bound the result is an empty range at the run's start, so the label's position is
  // still reported.
  if (has_nan_bound(bounds)) return IndexPositionRange{run->first, run->first};
  return weight_positions(payload, run->first, run->last, bounds);
}

Result<std::uint64_t> edge_weight_index_count(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                                              const RangeBoundFlags<float>& bounds) {
  // A NaN bound makes every count 0, with or without a label.
  if (has_nan_bound(bounds)) return std::uint64_t{0};
  return count_over_runs<kWeightIndexEntryBytes>(
      payload, n, label, bounds.lower.has_value() || bounds.upper.has_value(),
      [&](std::uint64_t start, std::uint64_t end) { return weight_positions(payload, start, end, bounds); });
}

}  // namespace velvaroot
