// Node and edge query requests as the engine receives them, their checked forms, and the node query
// entry points.
//
// A node query returns node ids in ascending order, one page at a time; the page boundary is a node id
// (`after`), so a query resumes without state kept anywhere. Preparation resolves the labels, normalizes
// the filter and sorts the explicit ids and keys; planning (node_planner.hpp) picks the candidate sources;
// execution (node_execution.hpp) collects and verifies candidates.
//
// Everything runs on the caller's thread under one admitted read; nothing outlives a call except the
// secondary-index failures reported to the coordinator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/label_names.hpp"
#include "common/normalized_filter.hpp"
#include "common/records.hpp"
#include "engine/read/label_lookups.hpp"
#include "graph/query_plan_warning.hpp"
#include "query/query_filters.hpp"

namespace velvaroot {

class Database;

struct NodeQuery {
  std::optional<std::uint64_t> limit;  // absent or 0: no limit
  std::optional<std::uint64_t> after;  // only ids above it
  std::optional<NodeFilter> filter;
  std::vector<std::uint64_t> ids;  // when not empty, only these nodes can match
  std::vector<std::string> keys;   // when not empty, only nodes with one of these keys can match
  std::optional<NodeLabelFilter> label_filter;
  bool allow_full_scan = false;
};

struct EdgeQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> after;
  std::optional<EdgeFilter> filter;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> from_ids;
  std::vector<std::uint64_t> to_ids;
  std::vector<std::uint64_t> endpoint_ids;
  std::optional<std::string> label;
  bool allow_full_scan = false;
};

// The label constraint after resolution: `filter.kind` AllNodes when no label filter was given, NoNodes
// when nothing can match, Labels otherwise; with the single-label flag and the warnings it raised.
struct ResolvedQueryNodeLabels {
  NodeLabelFilterResolution resolution;
  bool single_label = false;
  LabelId single_label_id = 0;
  std::vector<QueryPlanWarningKind> warnings;
};

struct NormalizedNodeQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> after;
  NormalizedNodeFilter filter;
  std::vector<std::uint64_t> ids;  // ascending, no repeats
  std::vector<std::string> keys;   // ascending by bytes, no repeats
  std::vector<QueryPlanWarningKind> warnings;
  bool single_label = false;
  LabelId single_label_id = 0;
  ResolvedNodeLabelFilter labels;
  std::uint64_t unknown_label_count = 0;
  bool allow_full_scan = false;

  // The labels bound the query: a single label, or an All set (a node carries all of them).
  bool has_label_scope() const noexcept {
    return labels.kind == ResolvedNodeLabelFilter::Kind::Labels &&
           (labels.labels.count() == 1 || labels.mode == LabelFilterMode::All);
  }
  // 0 for no limit.
  std::uint64_t page_limit() const noexcept { return limit.value_or(0); }
};

struct NormalizedEdgeQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> after;
  NormalizedEdgeFilter filter;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> from_ids;
  std::vector<std::uint64_t> to_ids;
  std::vector<std::uint64_t> endpoint_ids;
  std::vector<QueryPlanWarningKind> warnings;
  bool label_resolved = false;
  LabelId label_id = 0;  // 0 when no label is resolved
  bool allow_full_scan = false;
};

// Label checks of resolve_node_label_filter fail the call; unknown names raise UnknownNodeLabel.
Result<ResolvedQueryNodeLabels> resolve_query_node_labels(const LabelCatalog& catalog,
                                                          const std::optional<NodeLabelFilter>& filter);

// Refuses, as InvalidOperation, "node query keys require exactly one resolved label" and "node query requires
// label_filter, ids, keys, or allow_full_scan"; filter and label errors are passed on.
Result<NormalizedNodeQuery> prepare_node_query(const LabelCatalog& catalog, const NodeQuery& query);

// A metadata predicate as the whole filter, in some child of a top-level And, or in every child of a
// top-level Or; a Not never counts. Such a filter can drive a scan of edge metadata.
bool edge_filter_has_metadata_source(const NormalizedEdgeFilter& filter);

// Refuses "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or
// allow_full_scan"; an unknown label makes the filter AlwaysFalse with UnknownEdgeLabel.
Result<NormalizedEdgeQuery> prepare_edge_query(const LabelCatalog& catalog, const EdgeQuery& query);

// One page of a node query; `next_cursor` (the page's last id) only when more nodes match.
struct NodeIdQueryPage {
  std::vector<std::uint64_t> ids;
  std::optional<std::uint64_t> next_cursor;
};
struct NodeValueQueryPage {
  std::vector<NamedNodeRecord> nodes;
  std::optional<std::uint64_t> next_cursor;
};

// Admit a read, prepare, plan, execute and end the read on every path; secondary-index failures met on the
// way are reported to the coordinator after success only. DatabaseClosed for a closed handle.
Result<NodeValueQueryPage> run_node_query(Database& db, const NodeQuery& query);
Result<NodeIdQueryPage> run_node_id_query(Database& db, const NodeQuery& query);

}  // namespace velvaroot
