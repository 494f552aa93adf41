// Index-driven candidate sources of node queries: property equality (one value or a value list), numeric
// property ranges and updated_at ranges of one label, each planned from counters, planner statistics and
// sidecar counts, and collected into capped candidate lists at execution.
//
// Indexes are advisory. Planning offers a source only when a Ready declaration covers (label, property)
// and the estimate fits the source's materialization cap; collection answers "no list" (Unbounded) when
// the list would pass the cap or a sidecar cannot serve, and the executor then scans instead. A sidecar
// that cannot be read raises a failure notice for the coordinator and never fails the query; the answer is
// the same either way, because every candidate is verified against the whole query.
//
// Planning reads counters, statistics and at most a bounded number of sidecar entries (the planning probe
// budget); it never reads node records.
#pragma once

#include "common/function_ref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"
#include "query/node_execution.hpp"
#include "query/query_plan.hpp"
#include "segment/component_digest.hpp"
#include "stats/planner_stats_merge.hpp"

namespace velvaroot {

constexpr std::uint64_t kDefaultSourceCap = 4096;
constexpr std::uint64_t kSourceCapCeiling = 65536;
constexpr std::uint64_t kPlanningProbeBudget = 16384;
constexpr std::size_t kMaxInValues = 256;

// The largest number of ids a source may materialize before it answers Unbounded: 4096, raised for a
// source that is smaller than a known driver (by the query's limit when its estimate is trusted, and for
// index kinds up to the estimate itself), never above 65536.
std::uint64_t node_materialization_cap(const CandidateEstimate& estimate,
                                       const std::optional<CandidateEstimate>& driver_estimate,
                                       std::optional<std::uint64_t> limit, NodeSourceKind kind) noexcept;

// The outcome of planning one predicate for one label: a source, or why there is none.
struct PredicateSourceOutcome {
  std::optional<LegalSource> source;
  std::optional<IndexFailureNotice> notice;
  std::optional<QueryPlanWarningKind> warning;
};

// What the statistics of one (index, segment) say about a count.
struct StatsCount {
  enum class Answer : std::uint8_t { Exact, Estimated, Unknown };
  std::uint64_t count = 0;
  Answer answer = Answer::Unknown;
};

// The postings of `hashes` (each taken once) in one segment's equality sidecar, from the merged statistics:
// exact when every value group is tracked, else untracked hashes share what the tracked groups leave.
StatsCount equality_stats_estimate(const EnginePlannerStats& stats, std::uint64_t index_id, std::uint64_t segment_id,
                                   std::span<const std::uint64_t> hashes);
// The entries of one segment's range sidecar between the encoded bounds (absent: unbounded; the flag says
// inclusive), from its histogram.
StatsCount range_stats_estimate(const EnginePlannerStats& stats, std::uint64_t index_id, std::uint64_t segment_id,
                                const std::optional<std::pair<PlannerStatsKey, bool>>& lower,
                                const std::optional<std::pair<PlannerStatsKey, bool>>& upper);

// Where the segment side of an index estimate came from: planner statistics, sidecars, or both.
struct SegmentTally {
  bool any_stats = false;
  bool any_sidecar = false;
  bool all_stats_exact = true;
};
// Grades an index estimate of `count` by where its segment counts came from and what lies over the
// segments (memtables, prune policies, tombstones). Serves node and edge indexes alike.
CandidateEstimate grade_index_estimate(const QueryReadContext& ctx, std::uint64_t count, const SegmentTally& tally);

// The estimated postings of one value under a Ready single-property equality index of either side, or the
// reason there is none: exact over a view that holds only the active memtable; otherwise memtable hash
// counts, plus per segment its statistics or, without them, its sidecar's group count. No estimate (with
// the notice, if any) when a segment without statistics has no sidecar that can answer.
struct EqualityEstimate {
  std::optional<CandidateEstimate> estimate;
  std::optional<IndexFailureNotice> notice;
};
EqualityEstimate estimate_equality_postings(const QueryReadContext& ctx, IndexTargetSide side, std::uint64_t index_id,
                                            const std::string& property, const PropValue& value, std::uint64_t hash);

// The planning inputs shared by the per-label source planners of one planning run.
struct IndexPlanningInputs {
  const QueryReadContext& ctx;
  std::optional<std::uint64_t> limit;
  std::optional<CandidateEstimate> driver_estimate;
  std::uint64_t& probe_budget;  // shared by the eager probes of one run
};

PredicateSourceOutcome plan_property_equality_source(const IndexPlanningInputs& in, LabelId label,
                                                     const std::string& property, const PropValue& value);

// A value list for one label: a union of equality sources, Empty when no value can match, or none with the
// reason in `warnings` / `notices`.
struct PropertyInOutcome {
  enum class Kind : std::uint8_t { Plan, Empty, NoIndexPlan };
  Kind kind = Kind::NoIndexPlan;
  PlanNode plan = PlanNode::empty();
  std::vector<QueryPlanWarningKind> warnings;
  std::vector<IndexFailureNotice> notices;
};
PropertyInOutcome plan_property_in_sources(const IndexPlanningInputs& in, LabelId label, const std::string& property,
                                           std::span<const PropValue> values);

// The range must be numeric (normalization checked it); errors are those of the bounds' checks.
Result<PredicateSourceOutcome> plan_node_property_range_source(const IndexPlanningInputs& in, LabelId label,
                                                               const std::string& property,
                                                               const std::optional<RangeBound>& lower,
                                                               const std::optional<RangeBound>& upper);

// Errors are those of a damaged timestamp index (a required component, so there is no fallback).
Result<PredicateSourceOutcome> timestamp_range_source(const IndexPlanningInputs& in, LabelId label,
                                                      std::int64_t lower_ms, std::int64_t upper_ms);

// ---- Collection ----

// The ascending, duplicate-free candidates of an equality source, at most `cap`; no list (with the notice
// met, if any) when there would be more or a sidecar cannot serve.
Result<SourceCandidates> property_equality_candidates(const QueryReadContext& ctx,
                                                      const NodeMaterializePropertyEquality& m, std::uint64_t cap);
// The candidates of an equality source streamed in ascending id order, each once, strictly after `after`:
// the memtables' ids are read whole (at most `cap` of them, as above), each segment's postings (ascending
// within a value group) a page at a time, so that a short page reads about as many postings per segment as
// it verifies. Ids that a newer source deletes are left out, as above. `take` gets runs of at most
// 256 ids (one verification chunk), their length starting at `first_run` and doubling, and answers true to stop.
// Answers false (with the notices met) when the memtables hold more than `cap` ids or a sidecar cannot
// serve; the runs handed out so far are then not a complete stream and the caller must fall back.
struct StreamedCandidates {
  bool complete = false;
  std::vector<IndexFailureNotice> notices;
};
Result<StreamedCandidates> stream_property_equality_candidates(
    const QueryReadContext& ctx, const NodeMaterializePropertyEquality& m, std::uint64_t cap,
    std::optional<std::uint64_t> after, std::size_t first_run,
    FunctionRef<Result<bool>(std::span<const std::uint64_t>)> take);
// The same for a range source. Reads stop after `cap` + 1 ids.
Result<SourceCandidates> node_property_range_candidates(const QueryReadContext& ctx,
                                                        const NodeMaterializePropertyRange& m, std::uint64_t cap);
// The same for an updated_at range of a label; fails only on a damaged timestamp index.
Result<SourceCandidates> node_timestamp_candidates(const QueryReadContext& ctx, const NodeMaterializeTimestamp& m,
                                                   std::uint64_t cap);

// Ascending with repeats removed. Lists gathered source by source (ascending runs over disjoint id spans,
// in any order) are only put in order; anything else is sorted.
std::vector<std::uint64_t> sort_unique_ids(std::vector<std::uint64_t> ids);

}  // namespace velvaroot
