// Edge plan execution: candidates from the plan's sources (explicit ids, the label, endpoint adjacency, an
// exact triple, or a merged scan of every source's edge ids), verified record by record against the whole
// query, and cut into one page.
//
// Candidates are supersets: an edge is accepted only when its newest record at the read sequence exists
// and passes every part of the query (ids, label, endpoints, filter). Verification runs in batches of at
// most kEdgeVerifyChunk ids and stops one accepted edge beyond the limit, which tells whether another
// page follows. No limit or page size sizes an allocation up front.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/records.hpp"
#include "engine/read/label_lookups.hpp"
#include "query/edge_planner.hpp"
#include "query/node_execution.hpp"
#include "query/record_filters.hpp"

namespace velvaroot {

class Database;

constexpr std::size_t kEdgeVerifyChunk = 256;

struct EdgeQueryPage {
  std::optional<EdgeId> next_after;  // the page's last id, when more edges match
  std::vector<EdgeId> ids;           // ascending
  std::vector<EdgeRecord> records;   // the ids' records when asked for
  // The plan's index notices, then those met while collecting candidates.
  std::vector<IndexFailureNotice> index_notices;
};

// The ascending candidate ids of one plan node, or Unbounded when the node is not materialized (too many
// candidates for its cap, a scan, or an index that cannot serve), with the notices met.
Result<SourceCandidates> collect_edge_plan_candidates(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                                      const std::optional<CandidateEstimate>& anchor,
                                                      const EdgePlanNode& node);

Result<EdgeQueryPage> execute_edge_plan(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                        EdgeQueryPlan plan, bool load_records);

// Admit a read, prepare, plan and execute; records are named by the view's catalogue. DatabaseClosed for a
// closed handle.
struct EdgeValueQueryPage {
  std::vector<NamedEdgeRecord> edges;
  std::optional<std::uint64_t> next_cursor;
};
struct EdgeIdQueryPage {
  std::vector<std::uint64_t> ids;
  std::optional<std::uint64_t> next_cursor;
};
Result<EdgeValueQueryPage> run_edge_query(Database& db, const EdgeQuery& query);
Result<EdgeIdQueryPage> run_edge_id_query(Database& db, const EdgeQuery& query);

}  // namespace velvaroot
