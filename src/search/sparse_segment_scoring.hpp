// Scoring one segment's nodes against a sparse query: the building blocks of the sparse search.
//
// The score of a node is the dot product of the normalised query with its sparse vector, products and the
// running sum in 32-bit floats, taken in ascending dimension order; only a score above 0 is a hit. With
// usable posting files a segment costs work only for the query's dimensions (accumulate, then score the
// candidates); otherwise, or once its posting files turn out damaged, it is scanned row by row.
//
// Per segment reader this keeps a little state of its own (sparse_segment_state): whether its posting
// files are still usable, the outcome of their one-time full check, and its node id list. A failed check
// or a damaged posting list clears the usable flag for good and records both posting components corrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "memtable/memtable_export.hpp"
#include "segment/payload_reader.hpp"
#include "search/vector_search_types.hpp"

namespace velvaroot {

class SegmentReader;

// What a sparse search keeps per opened segment, for the segment's lifetime.
class SparseSegmentState {
 public:
  explicit SparseSegmentState(bool usable) noexcept : usable_(usable) {}
  bool postings_usable() const noexcept { return usable_.load(std::memory_order_acquire); }
  void clear_postings_usable() noexcept { usable_.store(false, std::memory_order_release); }

 private:
  friend Status sparse_postings_validated(const SegmentReader&, SparseSegmentState&);
  friend Result<std::span<const NodeId>> sparse_segment_node_ids(const SegmentReader&, SparseSegmentState&);
  std::atomic<bool> usable_;
  std::once_flag validated_once_;
  std::optional<EngineError> validation_failure_;
  std::mutex ids_mutex_;
  std::optional<std::vector<NodeId>> node_ids_;
};

// The state of `segment`, created on first use (usable when both posting payloads are present and not
// empty). Safe from any thread.
std::shared_ptr<SparseSegmentState> sparse_segment_state(const std::shared_ptr<const SegmentReader>& segment);

// The full check of the segment's posting files, run once per segment (concurrent first callers wait);
// a kept failure clears the usable flag, marks both posting components corrupt and is returned.
Status sparse_postings_validated(const SegmentReader& segment, SparseSegmentState& state);

// The ids of the segment's node records in record order, read once ("u64 read at offset {} exceeds data
// length {}" when an entry lies past the payload; the list is then not kept). Empty below 8 bytes.
Result<std::span<const NodeId>> sparse_segment_node_ids(const SegmentReader& segment, SparseSegmentState& state);

// True when a node with these fields is hidden by a prune policy now.
using SparsePruneTest = FunctionRef<bool(const NodeLabelSet& labels, std::int64_t updated_at, float weight)>;

// The state of one sparse search that the segment operations read or extend.
struct SparseSearchContext {
  std::span<const SparseEntry> query;  // normalised
  IdSet* shadow = nullptr;
  const IdSet* scope = nullptr;  // null: no scope
  ResolvedNodeLabelFilter label_filter;
  const SparsePruneTest* prune = nullptr;  // null: nothing is hidden
  TopKHits* collector = nullptr;
};

// One node's accumulated score in a segment.
struct SparseCandidate {
  NodeId id = 0;
  float score = 0.0f;
  friend bool operator==(const SparseCandidate&, const SparseCandidate&) = default;
};
// A segment's candidates in ascending node id, each once.
using SparseAccumulator = std::vector<SparseCandidate>;

// The dot product of the query with `count` entries at byte `offset` of a sparse blob.
Result<float> sparse_dot_product_from_blob(std::span<const SparseEntry> query, PayloadBytes blob,
                                           std::uint64_t offset, std::uint32_t count);

// The accumulation over one segment's two posting payloads (already through the full check): the
// directory entries of the query's dimensions are found by a walk over the range they span or by binary
// search, whichever is cheaper, and each list is checked as it is read (finite, non-negative weights,
// strictly increasing node ids, within the payload). CorruptRecord. The lists are merged by node id, so
// the accumulator is filled (replacing what it held) in ascending id, each node's products added in
// ascending dimension order; a damaged list reports the error that reading the lists one after the other
// in dimension order meets first.
Status sparse_accumulate_posting_payloads(PayloadBytes index, PayloadBytes postings, std::span<const SparseEntry> query,
                                          SparseAccumulator& accumulator);

// Fills `accumulator` with the segment's posting contributions; nothing when its postings are not usable.
// Damaged postings clear the usable flag, mark both components corrupt and fail (CorruptRecord).
Status sparse_accumulate_postings(const SegmentReader& segment, SparseSegmentState& state,
                                  std::span<const SparseEntry> query, SparseAccumulator& accumulator);

// Offers the accumulated candidates that pass shadow, scope, deletion, label filter and prune policies;
// with `extend`, then adds the segment's ids to the shadow set. Candidates are taken best first, and their
// rows are read only while they can still enter the collector.
Status sparse_score_segment_candidates(const SegmentReader& segment, SparseSegmentState& state,
                                       const SparseAccumulator& accumulator, SparseSearchContext& context,
                                       bool extend);

// Scores the segment row by row and offers its hits; with `extend`, then extends the shadow set.
Status sparse_scan_segment(const SegmentReader& segment, SparseSegmentState& state, SparseSearchContext& context,
                           bool extend);

// Adds the segment's deleted node ids and every node id it stores to `shadow`.
Status extend_shadow_with_segment(const SegmentReader& segment, SparseSegmentState& state, IdSet& shadow);

}  // namespace velvaroot
