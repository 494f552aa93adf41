// Edges by label: the edge ids filed under one edge label, merged over every source of a view in ascending
// id order, and the reads built on that one scan (the label's edges a page at a time, the edge queries
// whose source is the label, and the chunked schema checks), plus the whole list in source order.
//
// The scan yields candidates: a source's label index may still list an edge that a newer source deleted or
// rewrote under another label. Candidates are therefore verified in batches against the newest metadata of
// each edge (label, endpoints) before anything is returned; an edge with an endpoint that is deleted or
// hidden now by a prune policy is left out (edge_endpoints.hpp).
//
// The merge is lazy: one cursor per source (a memtable stepped one id at a time under its read lock, a
// segment's posting list read in place), a heap of their heads, so a small page touches few ids. Everything
// runs on the caller's thread; the sources must outlive the scan. A failed segment read ends the read with
// its error and no partial result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/interrupt.hpp"
#include "common/records.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/sorted_id_merge.hpp"
#include "segment/index_component_readers.hpp"

namespace velvaroot {

class Memtable;
class SegmentReader;
class SourceList;

// The candidate ids of one edge label, ascending, each once, strictly after the resume id when one is
// given. An id a segment's own tombstones delete is skipped there; every other staleness is left to the
// verification.
class EdgeLabelScan {
 public:
  static Result<EdgeLabelScan> open(const SourceList& sources, LabelId label, std::optional<EdgeId> after);

  Result<std::optional<EdgeId>> next();

 private:
  struct Cursor {
    const Memtable* memtable = nullptr;
    const SegmentReader* segment = nullptr;
    LabelPostingList list;
    std::uint64_t position = 0;
    std::optional<EdgeId> last;
  };
  struct Head {
    EdgeId id;
    std::size_t cursor;
    friend bool operator>(const Head& a, const Head& b) noexcept {
      return a.id != b.id ? a.id > b.id : a.cursor > b.cursor;
    }
  };
  Result<std::optional<EdgeId>> advance(Cursor& cursor) const;

  LabelId label_ = 0;
  SeqNo read_seq_ = 0;
  std::vector<Cursor> cursors_;
  std::vector<Head> heap_;
  std::optional<EdgeId> last_;
  StopPoll stop_poll_;
};

// The ids the scan hands to one verification: 4 x (limit + 1) for a limit of at least 1, never more than
// kVerifyBatch (256); kVerifyBatch without a limit.
std::uint64_t edge_label_scan_batch(std::optional<std::uint64_t> limit) noexcept;

// Runs the scan from after `after`, handing the candidates to `verify_batch` in batches of `batch_size` (at
// least 1) and a last short batch; `verify_batch` answers true once it holds all it wants, which ends the
// scan. Its error ends the scan too.
Status run_edge_label_scan(const SourceList& sources, LabelId label, std::optional<EdgeId> after,
                           std::uint64_t batch_size, FunctionRef<Result<bool>(std::span<const EdgeId>)> verify_batch);

// The verification of reads that take a label's edges as they are: appends, in batch order, the ids whose
// newest metadata carries `label` and whose endpoints are visible (read through `cache`, judged with
// `policies`), until `out` holds `target` ids; answers whether it does.
Result<bool> verify_edge_label_batch(const SourceList& sources, LabelId label, EndpointVisibilityCache& cache,
                                     std::span<const CompiledPrunePolicy> policies, std::span<const EdgeId> batch,
                                     std::vector<EdgeId>& out, std::uint64_t target = UINT64_MAX);

// Every verified edge id of the label in source order: the active memtable's ids ascending, then each older
// source's further ids, ascending within the source (the listing is whole, so it is not the lazy scan).
Result<std::vector<EdgeId>> edge_ids_by_label(const ReadView& view, SeqNo read_seq, LabelId label);
// One page of them: `has_more` is set only when another verified edge exists.
Result<IdPage> edge_ids_by_label_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                       const IdPageRequest& page);

// The found records of `ids`, in list order (ids without a record are skipped); the ids come from the
// scans above, which already judged their endpoints.
Result<std::vector<EdgeRecord>> found_edge_records(const ReadView& view, SeqNo read_seq,
                                                   std::span<const EdgeId> ids);

}  // namespace velvaroot
