// The node query planner: the query's universe drivers (explicit ids, keys, labels, all nodes) with their
// graded estimates, the filter's index sources, and the choice of a plan by the cost order of
// query_plan.hpp.
//
// Three rules shape every plan: a candidate source bounds the universe the query allows; an index source is
// used only where it is cheaper than the universe source it replaces; and every predicate no chosen source
// guarantees is left to verification, so a plan is never wrong, only more or less expensive. The planner
// reads counters and statistics, never records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/index_lookups.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"
#include "query/node_query.hpp"
#include "query/query_plan.hpp"

namespace velvaroot {

using IndexFailureNotice = SecondaryIndexFailureNotice;

// The view a query reads, its read sequence and the merged lookups over it. The view outlives the context.
struct QueryReadContext {
  const ReadView& view;
  SeqNo read_seq;
  SourceList sources;

  // The last label estimate worked out over this view and sequence: one query's planning asks for its label
  // more than once (its universe, then each compound declaration of the label).
  mutable std::optional<std::pair<LabelId, CandidateEstimate>> label_estimate_memo;

  QueryReadContext(const ReadView& v, SeqNo seq) : view(v), read_seq(seq), sources(SourceList::of_view(v, seq)) {}
};

// One way to bound a node query's universe.
struct NodeUniverseDriver {
  enum class Kind : std::uint8_t { Ids, Keys, Label, LabelAny, FullScan };
  Kind kind = Kind::FullScan;
  SharedIdList ids;             // Ids
  std::uint64_t key_count = 0;  // Keys
  CandidateEstimate estimate;   // Label, LabelAny, FullScan
  LabelId label = 0;            // Label
  std::vector<LabelId> labels;  // LabelAny
};

// Nodes carrying `label` at the read sequence: exact when only the active memtable holds data, otherwise
// memtable counts plus the merged statistics plus the label indexes of segments the statistics miss.
Result<CandidateEstimate> estimate_label_candidates(const QueryReadContext& ctx, LabelId label);
// All mode: the smallest known label count (the earlier label on ties) with that label chosen. Any mode:
// the sum, unknown when one label is; no label chosen.
struct LabelSetEstimate {
  CandidateEstimate estimate;
  std::optional<LabelId> chosen;
};
Result<LabelSetEstimate> estimate_label_set_candidates(const QueryReadContext& ctx, std::span<const LabelId> labels,
                                                       bool all);
CandidateEstimate estimate_all_node_candidates(const QueryReadContext& ctx);

// In the order Ids, Keys, the label driver, FullScan, each when the query has it.
Result<std::vector<NodeUniverseDriver>> node_universe_drivers(const QueryReadContext& ctx,
                                                              const NormalizedNodeQuery& query);
// With `fallback`, a label driver becomes "fallback_label:{}" of kind FallbackNodeLabelScan.
LegalSource node_label_legal_sources(const NodeUniverseDriver& driver, bool fallback);
std::vector<LegalSource> universe_legal_sources(std::span<const NodeUniverseDriver> drivers, bool fallback);

struct NodeQueryPlan {
  std::optional<CandidateEstimate> driver_estimate;  // the fallback source's; absent without universe source
  std::optional<LegalSource> fallback_source;
  PlanNode root;
  std::vector<QueryPlanWarningKind> warnings;  // ascending, each once
  std::vector<IndexFailureNotice> notices;     // in the order met
};

// Fails with "node query requires label_filter, ids, keys, or allow_full_scan" when no root candidate
// exists; errors of the estimates are passed on.
Result<NodeQueryPlan> plan_node_query(const QueryReadContext& ctx, const NormalizedNodeQuery& query);

// The driver as the planning steps compare against it.
struct PlanDriver {
  enum class State : std::uint8_t { None, Unknown, Known };
  State state = State::None;
  std::uint64_t count = 0;

  static PlanDriver of(const std::optional<CandidateEstimate>& estimate) noexcept {
    if (!estimate) return {};
    if (!estimate->count) return {State::Unknown, 0};
    return {State::Known, *estimate->count};
  }
  bool known() const noexcept { return state == State::Known; }
};

// Sorts `candidates` by cost and keeps the first and every further plan that is not too broad or too
// costly next to it (adding IndexSkippedAsBroad for dropped index plans). Answers whether any was dropped.
bool select_node_intersection_inputs(const PlanDriver& driver, std::vector<PlanNode>& candidates,
                                     std::vector<QueryPlanWarningKind>& warnings);

// Adds `kind` once.
void add_plan_warning(std::vector<QueryPlanWarningKind>& warnings, QueryPlanWarningKind kind);

}  // namespace velvaroot
