/*
 * Maps each planner warning kind to two fixed spellings: a snake_case code and the enumerator's
 * own identifier. Both functions switch over all fifteen enumerators and return string literals,
 * so the returned views stay valid for the whole program and allocate nothing. A byte value that
 * names no enumerator skips every case and gets a fallback string.
 */
#include "graph/query_plan_warning.hpp"

namespace velvaroot {

// There is no default case, so each enumerator returns inside the switch. Only a value such as
// static_cast<QueryPlanWarningKind>(200) reaches the fallback below.
std::string_view query_plan_warning_code(QueryPlanWarningKind kind) noexcept {
  switch (kind) {
    case QueryPlanWarningKind::MissingReadyIndex:
      return "missing_ready_index";
    case QueryPlanWarningKind::UsingFallbackScan:
      return "using_fallback_scan";
    case QueryPlanWarningKind::FullScanRequiresOptIn:
      return "full_scan_requires_opt_in";
    case QueryPlanWarningKind::FullScanExplicitlyAllowed:
      return "full_scan_explicitly_allowed";
    case QueryPlanWarningKind::EdgePropertyPostFilter:
      return "edge_property_post_filter";
    case QueryPlanWarningKind::IndexSkippedAsBroad:
      return "index_skipped_as_broad";
    case QueryPlanWarningKind::CandidateCapExceeded:
      return "candidate_cap_exceeded";
    case QueryPlanWarningKind::RangeCandidateCapExceeded:
      return "range_candidate_cap_exceeded";
    case QueryPlanWarningKind::TimestampCandidateCapExceeded:
      return "timestamp_candidate_cap_exceeded";
    case QueryPlanWarningKind::VerifyOnlyFilter:
      return "verify_only_filter";
    case QueryPlanWarningKind::BooleanBranchFallback:
      return "boolean_branch_fallback";
    case QueryPlanWarningKind::PlanningProbeBudgetExceeded:
      return "planning_probe_budget_exceeded";
    case QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied:
      return "compound_index_prefix_not_satisfied";
    case QueryPlanWarningKind::UnknownNodeLabel:
      return "unknown_node_label";
    case QueryPlanWarningKind::UnknownEdgeLabel:
      return "unknown_edge_label";
  }
  // Reached only for a byte outside 0..14; lower case, like the other codes.
  return "unknown";
}

// Covers the same case set as the code function, so each kind's code and name are paired by
// enumerator, not by position.
std::string_view query_plan_warning_name(QueryPlanWarningKind kind) noexcept {
  switch (kind) {
    case QueryPlanWarningKind::MissingReadyIndex:
      return "MissingReadyIndex";
    case QueryPlanWarningKind::UsingFallbackScan:
      return "UsingFallbackScan";
    case QueryPlanWarningKind::FullScanRequiresOptIn:
      return "FullScanRequiresOptIn";
    case QueryPlanWarningKind::FullScanExplicitlyAllowed:
      return "FullScanExplicitlyAllowed";
    case QueryPlanWarningKind::EdgePropertyPostFilter:
      return "EdgePropertyPostFilter";
    case QueryPlanWarningKind::IndexSkippedAsBroad:
      return "IndexSkippedAsBroad";
    case QueryPlanWarningKind::CandidateCapExceeded:
      return "CandidateCapExceeded";
    case QueryPlanWarningKind::RangeCandidateCapExceeded:
      return "RangeCandidateCapExceeded";
    case QueryPlanWarningKind::TimestampCandidateCapExceeded:
      return "TimestampCandidateCapExceeded";
    case QueryPlanWarningKind::VerifyOnlyFilter:
      return "VerifyOnlyFilter";
    case QueryPlanWarningKind::BooleanBranchFallback:
      return "BooleanBranchFallback";
    case QueryPlanWarningKind::PlanningProbeBudgetExceeded:
      return "PlanningProbeBudgetExceeded";
    case QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied:
      return "CompoundIndexPrefixNotSatisfied";
    case QueryPlanWarningKind::UnknownNodeLabel:
      return "UnknownNodeLabel";
    case QueryPlanWarningKind::UnknownEdgeLabel:
      return "UnknownEdgeLabel";
  }
  // Fallback for out-of-range values, in the same CamelCase style as the names.
  return "Unknown";
}

}  // namespace velvaroot
