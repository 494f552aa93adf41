// The pattern runtime of graph rows: runs the steps of a resolved pattern against one read view and
// produces the binding rows that match, before WHERE, ordering, paging and output. Required segments seed
// or extend rows from their anchor and expand their fixed edges hop by hop (edges fetched once per edge for
// the whole frontier, then joined through an in-memory index); fixed paths are composed from bound slots;
// optional groups join left-outer; variable-length pieces search paths. Read-only and single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/read/read_pruning.hpp"
#include "query/index_lookups.hpp"
#include "rows/plan/pattern.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

struct QueryReadContext;
struct CompiledGraphRowQuery;
struct GraphPieceCapContext;

struct GraphRuntimeCounters {
  std::uint64_t frontier_peak = 0;
  std::uint64_t intermediate_bindings_peak = 0;
  std::uint64_t paths_enumerated = 0;
};

// Everything one execution shares across its steps (and nested runs of optional groups).
struct GraphRunContext {
  const QueryReadContext& ctx;
  const CompiledGraphRowQuery& query;
  std::int64_t at_epoch = 0;
  std::vector<CompiledPrunePolicy> policies;  // the view's, compiled once
  std::vector<QueryPlanWarningKind>& warnings;
  std::vector<SecondaryIndexFailureNotice>& notices;
  GraphRuntimeCounters& counters;
  std::vector<GraphExplainNode>* explain = nullptr;  // recorded only when present

  GraphRunContext(const QueryReadContext& c, const CompiledGraphRowQuery& q, std::int64_t epoch,
                  std::vector<QueryPlanWarningKind>& w, std::vector<SecondaryIndexFailureNotice>& n,
                  GraphRuntimeCounters& counts, std::vector<GraphExplainNode>* e);
};

// One directed match of a fixed edge: `near` goes to the fixed edge's from slot, `far` to its to slot.
struct GraphEdgeMatch {
  NodeId near = 0;
  NodeId far = 0;
  EdgeId edge = 0;
  NodeId from = 0;
  NodeId to = 0;
};

// Runs the steps of `pattern` over `input` (none: the run starts fresh).
Result<std::vector<GraphBindingRow>> graph_row_run_physical_plan(GraphRunContext& run,
                                                                 const ResolvedGraphPattern& pattern,
                                                                 const FixedSegmentPlan& plan,
                                                                 std::optional<std::vector<GraphBindingRow>> input,
                                                                 bool first_row_only);

// The anchor choice of required segment `segment`; InvalidOperation "graph row physical plan is missing
// required segment {}" when the plan has none.
Result<const AnchorChoice*> graph_row_segment_choice(const FixedSegmentPlan& plan, std::size_t segment);

// Expands the fixed edge at step `at` of the segment's edge order over `rows`, whose earlier steps are
// expanded and whose anchor is bound, as the segment's whole run would; each row's matches come in the
// same order whatever other rows share the call, so a caller may split a frontier into chunks. Counts the
// rows against the intermediate peak and cap as a step of the run does.
Status graph_row_expand_segment_edge(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                     const FixedSegmentPlan& plan, const AnchorChoice& choice, std::size_t at,
                                     std::vector<GraphBindingRow>& rows);

Result<std::vector<GraphBindingRow>> graph_row_seed_rows(GraphRunContext& run,
                                                         std::span<const ResolvedNodeAlias> node_aliases,
                                                         const GraphInitialDriver& driver, bool first_row_only);
Result<std::vector<GraphBindingRow>> graph_row_extend_rows_from_anchor(GraphRunContext& run,
                                                                       std::span<const ResolvedNodeAlias> node_aliases,
                                                                       const GraphInitialDriver& driver,
                                                                       std::vector<GraphBindingRow> rows);

// The verified, directed matches of one fixed edge for the frontier the rows bind, sorted by (near, far,
// edge). `piece` names a variable-length piece whose cap failures carry its name.
Result<std::vector<GraphEdgeMatch>> graph_row_expand_required_edges(GraphRunContext& run, const CompiledFixedEdge& edge,
                                                                    std::uint8_t planned_driver,
                                                                    std::span<const GraphBindingRow> rows,
                                                                    const GraphPieceCapContext* piece);

// The ids (ascending) whose latest visible node satisfies the alias; `ids` is sorted and deduplicated first.
Result<std::vector<NodeId>> graph_row_verify_endpoint_ids(GraphRunContext& run, const ResolvedNodeAlias& alias,
                                                          std::vector<NodeId> ids);

// Positions of the matches of one fixed edge by far id; the matches themselves are sorted by (near, far).
// Built by the first lookup that needs it: most expansions look up by near only, and sorting every match by
// far cost a whole-label expansion more than the rest of its join.
struct GraphMatchIndex {
  std::vector<std::size_t> by_far;
  bool built = false;
};
// An index not built yet over `matches`; the lookups below build it once, on the first lookup by far alone.
GraphMatchIndex graph_row_index_occurrences(std::span<const GraphEdgeMatch> matches);

// The positions a lookup gives: a run of match positions [first, last), or, when `indirect` is set, the
// positions indirect[first..last) of an index. A view into the matches and the index, allocated nothing:
// a join looks one up per row.
class GraphOccurrences {
 public:
  class iterator {
   public:
    iterator(const std::size_t* indirect, std::size_t at) noexcept : indirect_(indirect), at_(at) {}
    std::size_t operator*() const noexcept { return indirect_ != nullptr ? indirect_[at_] : at_; }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    const std::size_t* indirect_;
    std::size_t at_;
  };
  GraphOccurrences() = default;
  GraphOccurrences(std::size_t first, std::size_t last, const std::size_t* indirect = nullptr) noexcept
      : first_(first), last_(last), indirect_(indirect) {}
  iterator begin() const noexcept { return {indirect_, first_}; }
  iterator end() const noexcept { return {indirect_, last_}; }
  std::size_t size() const noexcept { return last_ - first_; }
  bool empty() const noexcept { return first_ == last_; }

 private:
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  const std::size_t* indirect_ = nullptr;
};

// The positions of the matches a row can take, in match order: by (near, far) when both are given, by near
// or by far when one is, every match when neither is. Valid while `matches` and `index` are; `index` must
// have been made over these same matches.
GraphOccurrences graph_row_lookup_occurrences(std::span<const GraphEdgeMatch> matches, GraphMatchIndex& index,
                                              std::optional<NodeId> near, std::optional<NodeId> far);

// Loads what the group's WHERE reads and keeps the rows for which it is true.
Result<std::vector<GraphBindingRow>> graph_row_filter_rows_by_where(GraphRunContext& run,
                                                                    const CompiledOptionalGroup& group,
                                                                    std::vector<GraphBindingRow> rows);

// A correlated optional group: left rows batched by their dependency slots, the group run once per batch.
Result<std::vector<GraphBindingRow>> graph_row_optional_apply(GraphRunContext& run, const CompiledOptionalGroup& group,
                                                              const FixedSegmentPlan& plan,
                                                              std::vector<GraphBindingRow> rows);

// A variable-length piece over the current rows.
Result<std::vector<GraphBindingRow>> graph_row_variable_length_paths(GraphRunContext& run,
                                                                     const ResolvedGraphPattern& pattern,
                                                                     const CompiledVariableLengthPiece& piece,
                                                                     std::vector<GraphBindingRow> rows,
                                                                     bool first_row_only);

}  // namespace velvaroot
