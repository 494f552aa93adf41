// Explain output of node and edge queries: the public tree a plan is shown as, the notes on verification
// steps, the labels a request named, and the explain entry of node queries.
//
// Explaining plans the query exactly as running it would (same view, same planner) but reads no candidate,
// evaluates no prune policy and reports no index failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/read/label_lookups.hpp"
#include "graph/query_plan_warning.hpp"
#include "query/node_query.hpp"
#include "query/query_plan.hpp"

namespace velvaroot {

class Database;

// Kinds in their public order; each has a code (explain_node_code).
enum class ExplainNodeKind : std::uint8_t {
  ExplicitIds = 0,
  KeyLookup = 1,
  NodeLabelIndex = 2,
  NodeLabelAnyIndex = 3,
  CompoundEqualityIndex = 4,
  CompoundRangeIndex = 5,
  PropertyEqualityIndex = 6,
  PropertyRangeIndex = 7,
  TimestampIndex = 8,
  AdjacencyExpansion = 9,
  ExplicitEdgeIds = 10,
  EdgeLabelIndex = 11,
  EdgeTripleIndex = 12,
  EdgeEndpointAdjacency = 13,
  EdgeWeightIndex = 14,
  EdgeUpdatedAtIndex = 15,
  EdgeValidityIndex = 16,
  EdgeMetadataScan = 17,
  EdgePropertyEqualityIndex = 18,
  EdgePropertyRangeIndex = 19,
  Intersect = 20,
  Union = 21,
  VerifyNodeFilter = 22,
  VerifyEdgeFilter = 23,
  VerifyEdgePredicates = 24,
  FallbackNodeLabelScan = 25,
  FallbackFullNodeScan = 26,
  FallbackEdgeLabelScan = 27,
  FallbackFullEdgeScan = 28,
  EmptyResult = 29,
};

std::string_view explain_node_code(ExplainNodeKind kind) noexcept;

// One node of an explain tree: Intersect and Union hold their inputs, the verify kinds hold exactly one.
struct ExplainPlanNode {
  ExplainNodeKind kind = ExplainNodeKind::EmptyResult;
  std::vector<ExplainPlanNode> inputs;
  std::shared_ptr<const CompoundIndexPlanDetails> details;  // the compound kinds
};

enum class QueryExplainNote : std::uint8_t {
  NodeLabelAnyDedupeBeforePagination = 0,
  NodeLabelAnyFinalVerification = 1,
  NodeLabelAllSupersetVerification = 2,
  StaleNodeLabelMembershipVerification = 3,
};
std::string_view query_explain_note_code(QueryExplainNote note) noexcept;

// One label a request named, with whether the catalogue knows it.
struct ExplainLabel {
  std::optional<std::string> alias;
  std::string name;
  bool known = false;
  std::optional<LabelFilterMode> mode;
};

struct QueryExplain {
  bool edge_query = false;
  ExplainPlanNode root;
  std::optional<std::uint64_t> estimated_candidates;
  std::vector<QueryPlanWarningKind> warnings;
  std::vector<QueryExplainNote> notes;  // ascending, each once
  std::vector<ExplainLabel> node_labels;
  std::vector<ExplainLabel> edge_labels;
};

// Text forms, as explain texts embed them. A variant without fields is its name (EdgeLabelIndex); one with a
// field is "Name { field: text }", e.g. Intersect { inputs: [EdgeLabelIndex, EdgeEndpointAdjacency] }. The
// multi-line form puts each field and each list element on its own line, indented by four spaces per
// level and ended by ",". Compound details are written field by field in declaration order.
std::string_view explain_node_name(ExplainNodeKind kind) noexcept;
std::string explain_plan_text(const ExplainPlanNode& node);
std::string explain_plan_text_multiline(const ExplainPlanNode& node);
std::string compound_details_text(const CompoundIndexPlanDetails& details);
// "[MissingReadyIndex, UnknownEdgeLabel]".
std::string query_plan_warnings_text(std::span<const QueryPlanWarningKind> warnings);
// The name under which graph-row explain shows an edge driven by its own candidate source.
constexpr std::string_view edge_candidate_source_name() noexcept { return "EdgeCandidateSource"; }

// The plan tree in the explain vocabulary. Pure; the plan's depth is bounded by its filter's.
ExplainPlanNode node_plan_to_explain(const PlanNode& plan);


// The notes a node plan's verification steps earn, for a query whose labels resolved as `labels`.
std::vector<QueryExplainNote> node_explain_notes(const ResolvedNodeLabelFilter& labels, const PlanNode& root);

// Admits a read, prepares and plans `query` as run_node_query would, and describes the plan. Errors are
// those of preparation and planning; DatabaseClosed for a closed handle.
Result<QueryExplain> explain_node_query(Database& db, const NodeQuery& query);

struct EdgePlanNode;
struct EdgeQuery;
// The edge plan tree in the explain vocabulary, and its candidate estimate (an intersection: its smallest
// known input; a union: the sum of its inputs; Empty: 0). Pure.
ExplainPlanNode edge_plan_to_explain(const EdgePlanNode& plan);
std::optional<std::uint64_t> estimate_edge_plan_candidates(const EdgePlanNode& plan);

// Admits a read, prepares and plans `query` as run_edge_query would, and describes the plan; the request's
// label is listed with whether the catalogue knows it. Nothing is read beyond counters.
Result<QueryExplain> explain_edge_query(Database& db, const EdgeQuery& query);

}  // namespace velvaroot
