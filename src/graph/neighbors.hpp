// The neighbours of one node as one read view sees them: the merged adjacency of the active memtable, the
// frozen memtables and the segments, each edge once in its newest version, with validity at a query time
// and optional time decay of the weights; and the paged form that walks them in edge-id order.
//
// Threads: everything runs on the caller's thread against one immutable view at one read sequence. Each
// memtable is read under its own shared lock for one node's walk only (Memtable::neighbors_at takes and
// drops it), and no callback runs while such a lock is held, so nothing here can wait for a lock its own
// thread holds. Segments are immutable and read without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_scans.hpp"

namespace velvaroot {

// The ids any source of a view marks deleted at the read sequence. Built once per call (or once per batch
// by callers that pass it in), since each build walks every memtable's deletions and segment tombstones.
struct TombstoneUnions {
  IdSet deleted_node_ids;
  IdSet deleted_edge_ids;

  static TombstoneUnions collect(const ReadView& view, SeqNo read_seq);
};

// at_epoch when given, else the wall clock in milliseconds (0 before the epoch).
std::int64_t graph_query_time(std::optional<std::int64_t> at_epoch) noexcept;

// valid_from <= at < valid_to.
inline bool neighbor_valid_at(const NeighborHit& hit, std::int64_t at) noexcept {
  return hit.valid_from <= at && at < hit.valid_to;
}

// e^(hours x -lambda) in single precision, hours being the edge's age at `at` (0 for an edge that starts
// later). Never above 1 for lambda >= 0.
float neighbor_decay_factor(std::int64_t at, std::int64_t valid_from, float lambda) noexcept;

// InvalidOperation "decay_lambda must be non-negative" for a negative rate. NaN passes (and then means
// no decay, as every comparison with it is false).
Status check_decay_lambda(std::optional<float> lambda);

// Which hits of the active memtable the tombstone unions apply to. The plain listing takes the active
// memtable's hits as they are (nothing is newer than it); the paged walk tests every source alike.
enum class ActiveTombstones : std::uint8_t { Skip, Apply };

// Appends the node's hits in collection order: the active memtable's, then each frozen memtable's and each
// segment's in the view's order, each edge once from the newest source that lists it (a tombstoned newer
// version still hides older ones). Drops hits whose edge is in the deleted-edge union or whose neighbour is
// in the deleted-node union (the active memtable's only with ActiveTombstones::Apply). No validity test.
// A segment read error is returned and `out` is then left with what was appended so far.
Status collect_node_neighbors(const ReadView& view, SeqNo read_seq, NodeId node, Direction direction,
                              const EdgeLabelFilter& labels, const TombstoneUnions& unions,
                              ActiveTombstones active_tombstones, std::vector<NeighborHit>& out);

struct NeighborQuery {
  NodeId node_id = 0;
  Direction direction = Direction::Outgoing;
  // None: every label; otherwise the tokens of a resolved filter (ascending).
  std::optional<std::span<const LabelId>> label_tokens;
  // 0: no limit.
  std::uint64_t limit = 0;
  std::optional<float> decay_lambda;
  std::optional<std::int64_t> at_epoch;
};

// The node's hits valid at the query time, in collection order; with a positive decay rate every weight
// is decayed and the hits are ordered by weight, highest first, ties (and NaN weights) keeping collection
// order; then cut to the limit. `unions` may be passed by a caller that holds them already. An unknown node
// gives no hits. Errors: a negative decay rate (before anything is read), segment read errors.
Result<std::vector<NeighborHit>> graph_neighbors(const ReadView& view, SeqNo read_seq, const NeighborQuery& query,
                                                 const TombstoneUnions* unions = nullptr);

// graph_neighbors as a reader sees it: with prune policies in the view, the neighbours they hide now are
// left out before the limit is applied (so a limit of 2 gives the first two visible hits).
Result<std::vector<NeighborHit>> graph_neighbors_visible(const ReadView& view, SeqNo read_seq,
                                                         const NeighborQuery& query);

struct NeighborPageQuery {
  NodeId node_id = 0;
  Direction direction = Direction::Outgoing;
  std::optional<std::span<const LabelId>> label_tokens;
  // None or 0: no limit.
  std::optional<std::uint64_t> limit;
  // An edge id: the page holds only larger ones. Ignored with a positive decay rate.
  std::optional<EdgeId> after;
  std::optional<std::int64_t> at_epoch;
  std::optional<float> decay_lambda;
};

struct NeighborHitPage {
  std::vector<NeighborHit> hits;
  // The edge id to pass as `after` for the next page; none when this page is the last.
  std::optional<EdgeId> next_cursor;
};

// One page of the node's hits in ascending edge-id order (or, with a positive decay rate, the best decayed
// weights first without a cursor), leaving out neighbours the view's prune policies hide now.
Result<NeighborHitPage> graph_neighbors_paged(const ReadView& view, SeqNo read_seq, const NeighborPageQuery& query);

// The plain page cut over per-source hit lists (list 0 the newest source), each already in ascending
// edge-id order: a k-way merge by (edge id, list index) from after the cursor, each edge id once from the
// lowest list index, dropping tombstoned edges and neighbours and hits not valid at `at`, stopping when the
// page holds `limit` hits (limit non-zero). `has_more` is true when the page stopped while further edge ids
// remained; the cursor is then the page's last edge id. Consumes the lists.
struct NeighborMergedPage {
  std::vector<NeighborHit> hits;
  bool has_more = false;
  std::optional<EdgeId> cursor;
};
NeighborMergedPage merge_neighbor_lists_page(std::vector<std::vector<NeighborHit>>&& lists,
                                             const TombstoneUnions& unions, std::int64_t at,
                                             std::optional<std::uint64_t> limit, std::optional<EdgeId> after);

}  // namespace velvaroot
