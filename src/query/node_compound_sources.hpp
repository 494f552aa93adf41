// Compound index sources of node queries: choosing a Ready compound declaration whose leading fields the
// query fixes by equality (IN lists expanded, at most 64 tuples) and, for a range declaration, whose next
// field it bounds by a numeric range; building its probes; estimating them; and collecting their candidates.
//
// The estimate counts the probes' postings in the memtables, takes the segments the merged planner
// statistics cover from those statistics, and counts the other segments' compound sidecars by binary
// searches (stopping past 65536); a sidecar that cannot be read counts as the whole label, so the planner
// turns to other sources. Collection answers Unbounded past its cap or when a sidecar cannot serve.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/node_execution.hpp"
#include "query/query_plan.hpp"
#include "stats/planner_stats_merge.hpp"

namespace velvaroot {

constexpr std::size_t kMaxCompoundExpansions = 64;

// The predicates a query offers to compound indexes: equality values by field (two predicates on one field
// intersect) and, by field, the bounds of the first range predicate on it (later ones are verified).
struct CompoundPredicateMap {
  struct Values {
    SecondaryIndexFieldManifest field;
    std::vector<PropValue> properties;   // Property fields
    std::vector<std::string> texts;      // the Key field
    std::vector<std::uint64_t> numbers;  // the Id field
  };
  // Bounds are numbers: property values as given, node ids as UInt, times as Int, weights as Float.
  struct Range {
    SecondaryIndexFieldManifest field;
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;
  };
  std::vector<Values> equalities;
  std::vector<Range> ranges;
  bool empty() const noexcept { return equalities.empty() && ranges.empty(); }
};

// Adds the values of one equality predicate on a property (each once; a property already present keeps
// only the values both predicates allow), or the first numeric range of a property.
void add_compound_property_values(CompoundPredicateMap& map, const std::string& property,
                                  std::vector<PropValue> values);
void add_compound_property_range(CompoundPredicateMap& map, const std::string& property,
                                 const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper);
// The first range of any field (bounds as the map keeps them: ids as UInt, times as Int, weights as Float).
void add_compound_range(CompoundPredicateMap& map, SecondaryIndexFieldManifest field, std::optional<RangeBound> lower,
                        std::optional<RangeBound> upper);

// The query's ids and keys, then the filter's conjunctive predicates (And children, or the filter itself).
CompoundPredicateMap collect_compound_predicates(const NormalizedNodeQuery& query);
// The same with `filter` (the query's filter or a conjunction inside it) in place of the query's filter.
CompoundPredicateMap collect_compound_predicates(const NormalizedNodeQuery& query, const NormalizedNodeFilter& filter);

// What choosing gives for one declaration. Prefix and Range matches carry the encoded prefix of every tuple
// (for the statistics), and a Range match the numeric keys of its bounds with their inclusive flags.
struct CompoundIndexMatch {
  enum class Kind : std::uint8_t { Prefix, Range, TooManyExpansions, PrefixNotSatisfied, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::vector<CompoundProbe> probes;
  std::uint64_t matched_prefix_len = 0;
  std::vector<std::vector<std::uint8_t>> prefixes;
  std::optional<std::pair<PlannerStatsKey, bool>> lower_key;
  std::optional<std::pair<PlannerStatsKey, bool>> upper_key;
};
CompoundIndexMatch choose_compound_index(const SecondaryIndexManifestEntry& declaration,
                                         const CompoundPredicateMap& map);

// A count from the merged statistics of one compound index, and whether it is exact.
struct CompoundStatsCount {
  std::uint64_t count = 0;
  bool exact = false;
};
// The postings under the encoded prefixes of length `k`: exact for prefixes the statistics list, a rounded-up
// average (or the largest group, when larger) for the others; the whole index when `k` has no statistics.
CompoundStatsCount estimate_compound_prefix_from_stats(const CompoundIndexEngineStats& stats,
                                                       std::span<const std::vector<std::uint8_t>> prefixes,
                                                       std::uint64_t k);
// The postings under the prefixes whose field `k` lies between the bounds: the histogram's share S of the
// field's W numeric entries applied to the prefixes' postings p, S x p / W (computed in 128 bits), never
// above p or W.
CompoundStatsCount estimate_compound_range_from_stats(const CompoundIndexEngineStats& stats,
                                                      std::span<const std::vector<std::uint8_t>> prefixes,
                                                      std::uint64_t k,
                                                      const std::optional<std::pair<PlannerStatsKey, bool>>& lower,
                                                      const std::optional<std::pair<PlannerStatsKey, bool>>& upper);

// The estimate of a match's probes, graded as label estimates are, with its coverage: the memtables'
// postings, the merged statistics for the segments they cover, and the other segments' sidecars counted
// directly (past 65536 the count stops; a sidecar that cannot be read counts as `label_cap`). Coverage:
// "complete" and "memtable-only" (code 0), "partial" (1), "fallback" (2). Serves both sides.
struct CompoundMatchEstimate {
  CandidateEstimate estimate;
  std::uint8_t coverage_code = 0;
  const char* coverage = "memtable-only";
};
CompoundMatchEstimate estimate_compound_match(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                              const CompoundIndexMatch& match, std::uint64_t label_cap);

// The compound sources for the query's label scope: one (the best) for a single label or an All set, one per
// label for an Any set (to be united); empty when no declaration serves. Adds IndexSkippedAsBroad and
// CompoundIndexPrefixNotSatisfied warnings.
//
// With a `rival` (the cheapest other input of the intersection the compound source would join) and `beaten`,
// a single-label or All-set source that the rival comes before in the cost order is not built: the list is
// empty and `beaten` set, and the caller drops it as the intersection would have (IndexSkippedAsBroad).
Result<std::vector<LegalSource>> plan_node_compound_sources(const QueryReadContext& ctx,
                                                            const NormalizedNodeQuery& query,
                                                            const NormalizedNodeFilter& filter,
                                                            const std::optional<CandidateEstimate>& driver_estimate,
                                                            std::vector<QueryPlanWarningKind>& warnings,
                                                            const PlanNode* rival = nullptr, bool* beaten = nullptr);

// For a node or an edge declaration alike (deletions of the declaration's side are skipped).
Result<SourceCandidates> compound_candidates(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                             std::uint64_t cap);

}  // namespace velvaroot
