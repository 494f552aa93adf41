// The planner's warning kinds. They live below the query layer because graph operations resolve edge
// label filters too and report unknown names with the same vocabulary that explain output shows.
#pragma once

#include <cstdint>
#include <string_view>

namespace velvaroot {

// One unsigned byte; the discriminant order is the order warning lists are kept in.
enum class QueryPlanWarningKind : std::uint8_t {
  MissingReadyIndex = 0,
  UsingFallbackScan = 1,
  FullScanRequiresOptIn = 2,
  FullScanExplicitlyAllowed = 3,
  EdgePropertyPostFilter = 4,
  IndexSkippedAsBroad = 5,
  CandidateCapExceeded = 6,
  RangeCandidateCapExceeded = 7,
  TimestampCandidateCapExceeded = 8,
  VerifyOnlyFilter = 9,
  BooleanBranchFallback = 10,
  PlanningProbeBudgetExceeded = 11,
  CompoundIndexPrefixNotSatisfied = 12,
  UnknownNodeLabel = 13,
  UnknownEdgeLabel = 14,
};

// The public code Python callers see, e.g. "unknown_edge_label".
std::string_view query_plan_warning_code(QueryPlanWarningKind kind) noexcept;
// The variant name, e.g. "UnknownEdgeLabel", used by explain texts.
std::string_view query_plan_warning_name(QueryPlanWarningKind kind) noexcept;

}  // namespace velvaroot
