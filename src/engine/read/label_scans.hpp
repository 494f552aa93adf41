// Label scans: one cursor per source over the node ids filed under a label, merged into one ascending,
// duplicate-free stream, and the reads built on it (the nodes of a label or of a label filter, their
// count, and the paged reads of paged_reads.hpp).
//
// Cursors read the label indexes as they are: a candidate may have been deleted, relabelled or replaced
// in a newer source. Every read therefore verifies candidates against the node's newest visible metadata
// (in batches, never decoding records) before it returns them, and applies the view's prune policies.
//
// Everything runs on the caller's thread over one view at its read sequence; the view must outlive every
// cursor and scan taken from it. A failed segment read ends the read with its error and no partial result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/interrupt.hpp"
#include "common/records.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "segment/index_component_readers.hpp"

namespace velvaroot {

class Memtable;

// One source's ascending node ids under one label. A memtable source steps through the memtable's label
// index (or, for time-range finds, its label and time indexes) a chunk at a time, one lock hold per chunk,
// so a page costs what it reads rather than the memtable's whole label; a segment source reads its posting
// list in place; a list source walks ids it was given.
class LabelScanCursor {
 public:
  static LabelScanCursor over_ids(std::vector<NodeId> ids) noexcept;
  static LabelScanCursor over_postings(PayloadBytes payload, LabelPostingList list) noexcept;
  // The memtable must outlive the cursor (the view holding it does).
  static LabelScanCursor over_memtable(const Memtable& memtable, SeqNo read_seq, LabelId label) noexcept;
  // Only the members whose updated_at the memtable holds within [from_ms, to_ms].
  static LabelScanCursor over_memtable_time_range(const Memtable& memtable, SeqNo read_seq, LabelId label,
                                                  std::int64_t from_ms, std::int64_t to_ms) noexcept;

  // The first id greater than `after` (the first id when none), or none; the cursor then stands after it.
  Result<std::optional<NodeId>> seek(std::optional<NodeId> after);
  // The id after the one returned last, or none.
  Result<std::optional<NodeId>> next();
  // How many ids the source lists (a cheap selectivity estimate; a memtable counts its label's members).
  std::uint64_t listed() const;

 private:
  enum class Kind : std::uint8_t { Ids, Postings, Memtable, MemtableTimeRange };
  LabelScanCursor() = default;
  // Refills `ids_` from the memtable with the next chunk after `resume_`.
  void refill();

  Kind kind_ = Kind::Ids;
  // The ids of an Ids cursor, or the current chunk of a memtable cursor.
  std::vector<NodeId> ids_;
  PayloadBytes payload_;
  LabelPostingList list_;
  std::uint64_t position_ = 0;
  const Memtable* memtable_ = nullptr;
  SeqNo read_seq_ = 0;
  LabelId label_ = 0;
  std::int64_t from_ms_ = 0;
  std::int64_t to_ms_ = 0;
  // Memtable cursors: where the next chunk starts, its size (doubling from small so that a short page reads
  // little, up to a fixed cap), and whether the memtable has nothing after the current chunk.
  std::optional<NodeId> resume_;
  std::uint64_t chunk_ = 0;
  bool exhausted_ = false;
};

// One cursor per source: the active memtable, the frozen memtables, then every segment that lists the
// label (newest first). A failed segment label index read is returned.
Result<std::vector<LabelScanCursor>> label_scan_cursors(const ReadView& view, SeqNo read_seq, LabelId label);

// The merged stream of several labels' cursors, ascending, each id once.
class MergedLabelScan {
 public:
  // Every cursor of every label, primed strictly after `after` when given.
  static Result<MergedLabelScan> open(const ReadView& view, SeqNo read_seq, std::span<const LabelId> labels,
                                      std::optional<NodeId> after = std::nullopt);
  // The given cursors, primed strictly after `after` when given.
  static Result<MergedLabelScan> over(std::vector<LabelScanCursor> cursors, std::optional<NodeId> after);
  Result<std::optional<NodeId>> next();

 private:
  struct Entry {
    NodeId id;
    std::size_t cursor;
    friend bool operator>(const Entry& a, const Entry& b) noexcept {
      return a.id != b.id ? a.id > b.id : a.cursor > b.cursor;
    }
  };
  std::vector<LabelScanCursor> cursors_;
  std::vector<Entry> heap_;
  std::optional<NodeId> last_;
  StopPoll stop_poll_;
};

// The policies compiled at the current wall clock, or an empty list (and no clock reading) when the view
// has none.
std::vector<CompiledPrunePolicy> compile_view_prune_policies(const ReadView& view);

// Candidates are verified in batches of this many ids when no page size says otherwise.
inline constexpr std::uint64_t kVerifyBatch = 256;

// Appends, in batch order, the ids of `batch` whose newest metadata is found, passes `filter` and is not
// hidden by `policies`. Stops once `out` holds `target` ids and answers whether it did.
Result<bool> verify_label_filter_batch(const ReadView& view, SeqNo read_seq,
                                       std::span<const CompiledPrunePolicy> policies,
                                       const ResolvedNodeLabelFilter& filter, std::span<const NodeId> batch,
                                       std::vector<NodeId>& out, std::uint64_t target = UINT64_MAX);
// The same test, counting.
Status count_label_filter_batch(const ReadView& view, SeqNo read_seq, std::span<const CompiledPrunePolicy> policies,
                                const ResolvedNodeLabelFilter& filter, std::span<const NodeId> batch,
                                std::uint64_t& counter);

// Runs the merged scan of `labels` from after `after`, verifying candidates in batches of `batch_size` into
// `out` until it holds `target` ids or the scan ends.
Status scan_verified_node_ids(const ReadView& view, SeqNo read_seq, std::span<const LabelId> labels,
                              const ResolvedNodeLabelFilter& filter, std::span<const CompiledPrunePolicy> policies,
                              std::optional<NodeId> after, std::uint64_t target, std::uint64_t batch_size,
                              std::vector<NodeId>& out);

// Ascending ids of the live nodes carrying `label` that the prune policies do not hide now.
Result<std::vector<NodeId>> node_ids_by_label(const ReadView& view, SeqNo read_seq, LabelId label);
// Their newest records, in id order.
Result<std::vector<NodeRecord>> get_nodes_by_labels(const ReadView& view, SeqNo read_seq, LabelId label);
// Ascending ids of the live nodes matching the filter that `policies` do not hide. NoNodes reads nothing.
Result<std::vector<NodeId>> node_ids_by_label_filter(const ReadView& view, SeqNo read_seq,
                                                     const ResolvedNodeLabelFilter& filter,
                                                     std::span<const CompiledPrunePolicy> policies);
// How many such nodes there are, with the policies compiled now.
Result<std::uint64_t> count_nodes_by_labels(const ReadView& view, SeqNo read_seq,
                                            const ResolvedNodeLabelFilter& filter);

}  // namespace velvaroot
