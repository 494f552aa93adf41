// Node plan execution: candidates materialized from the plan's sources (under caps, falling back to a scan
// when a set would be too large), intersected or united, and verified against the whole query before they
// enter the page.
//
// Verification is metadata first, in chunks of at most 256 ids: a candidate must still exist at the read
// sequence, carry the required labels, be among the requested ids, not be hidden by a prune policy, and pass
// a three-valued test of the filter on its metadata; only the ids that metadata cannot decide are projected,
// loading just the key, created_at and the properties the filter reads. One id beyond the limit is verified
// to decide whether a next cursor exists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/read/read_pruning.hpp"
#include "query/filter_leaves.hpp"
#include "query/node_planner.hpp"
#include "query/scan_row_filter.hpp"

namespace velvaroot {

struct NodeRowView;

constexpr std::size_t kNodeVerifyChunk = 256;

struct NodeQueryPage {
  bool has_more = false;
  std::uint64_t next_cursor = 0;  // the page's last id; meaningful when has_more
  std::vector<std::uint64_t> ids;
  std::vector<NodeRecord> records;  // filled only when records were asked for, in id order
};

struct NodeExecution {
  NodeQueryPage page;
  std::vector<IndexFailureNotice> notices;
};

// The candidates of one source: an ascending id list, or Unbounded (no list), with the notices met.
struct SourceCandidates {
  std::optional<std::vector<std::uint64_t>> ids;
  std::vector<IndexFailureNotice> notices;

  bool unbounded() const noexcept { return !ids.has_value(); }
};

// What the filter reads of a record (looking through Not, And and Or).
bool node_filter_reads_key(const NormalizedNodeFilter& filter);
bool node_filter_reads_created_at(const NormalizedNodeFilter& filter);
// Appends each property key a leaf reads, depth first in child order, skipping keys already present.
void node_filter_property_keys(const NormalizedNodeFilter& filter, std::vector<std::string>& keys);

// Decides IdRange, UpdatedAtRange and WeightRange on metadata; every other leaf is Unknown.
Tristate node_filter_matches_metadata(const NormalizedNodeFilter& filter, NodeId id, const NodeMetadataSlot& meta);
// The two-valued test over a projected record (holding what node_filter_* say the filter reads).
bool node_filter_matches_record(const NormalizedNodeFilter& filter, const ProjectedNode& record);

// The projection verification needs for `query`.
NodeRecordProjection node_verify_projection(const NormalizedNodeQuery& query);

// The record conditions of a query (its keys and filter), tested on each found version: a memtable's
// projected version as it is, a segment row on its bytes, by the byte-level test of ScanRowFilter when the
// filter has that form (compiled on the first row), else with only the wanted properties decoded, into
// buffers reused from row to row. Holds a reference to `query`, which must outlive it.
class NodeVersionCheck {
 public:
  NodeVersionCheck(const NormalizedNodeQuery& query, const NodeRecordProjection& projection);
  bool version_matches(const ProjectedNode& record) const;
  // A property map that cannot be read is a CorruptRecord error naming the node.
  Result<bool> row_matches(const NodeRowView& row);

 private:
  // The names and value slots of the general test, filled when a row first needs it: most rows are decided
  // on their bytes. `projection_` outlives the check.
  void prepare_general_test();

  const NormalizedNodeQuery& query_;
  const NodeRecordProjection& projection_;
  bool all_ = false;
  bool general_prepared_ = false;
  std::vector<std::string_view> names_;
  std::vector<std::optional<PropValue>> values_;
  bool fast_compiled_ = false;
  std::optional<ScanRowFilter> fast_;
};

// Verifies one ascending chunk (at most kNodeVerifyChunk ids) and appends accepted ids to `out`; answers
// whether `out` reached `fetch_limit` (0: none).
Result<bool> verify_node_candidates(const QueryReadContext& ctx, std::span<const std::uint64_t> chunk,
                                    const NormalizedNodeQuery& query, std::span<const CompiledPrunePolicy> policies,
                                    const NodeRecordProjection& projection, std::vector<std::uint64_t>& out,
                                    std::uint64_t fetch_limit);

// Cuts `accepted` (at most limit + 1 ids) to the page.
NodeQueryPage finish_node_page(std::vector<std::uint64_t> accepted, std::optional<std::uint64_t> limit);
Status load_node_page_records(const QueryReadContext& ctx, NodeQueryPage& page);

// Verifies ascending, duplicate-free candidates into a page.
Result<NodeQueryPage> verify_node_plan_candidates(const QueryReadContext& ctx,
                                                  std::span<const std::uint64_t> candidates,
                                                  const NormalizedNodeQuery& query, bool records,
                                                  std::span<const CompiledPrunePolicy> policies);

// The candidates of one source. Label and scan sources answer Unbounded; explicit ids and key lookups are
// never capped.
Result<SourceCandidates> collect_node_source_candidates(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                        const std::optional<CandidateEstimate>& driver_estimate,
                                                        const LegalSource& source);

// The candidates of a plan tree (intersections give up at the first unbounded child; unions are capped).
Result<SourceCandidates> execute_node_plan_node(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                const std::optional<CandidateEstimate>& driver_estimate,
                                                const PlanNode& node);

// Scans every live node in ascending id order (scan_node_query_page without labels).
Result<NodeQueryPage> full_node_scan_candidates(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                bool records, std::span<const CompiledPrunePolicy> policies);

// Runs the plan into one page. The notices are the plan's followed by those met while executing.
Result<NodeExecution> execute_node_plan(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                        const NodeQueryPlan& plan, bool records,
                                        std::span<const CompiledPrunePolicy> policies);

// Prepares, plans and executes `request` over one view at `read_seq`, with the view's prune policies
// compiled at the current wall clock. The caller holds the read admission.
Result<NodeExecution> query_nodes_on_view(const ReadView& view, SeqNo read_seq, const NodeQuery& request, bool records);

}  // namespace velvaroot
