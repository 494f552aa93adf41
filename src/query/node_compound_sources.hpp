// Compound index sources of node queries: choosing a Ready compound declaration whose leading fields the
// query fixes by equality (IN lists expanded, at most 64 tuples) and, for a range declaration, whose next
// field it bounds by a numeric range; building its probes; estimating them; and collecting their candidates.
//
// The estimate counts the probes' postings in the memtables and, by binary searches, in every segment's
// compound sidecar (stopping past 65536); a sidecar that cannot be read counts as the whole label, so the
// planner turns to other sources. Collection answers Unbounded past its cap or when a sidecar cannot serve.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/node_execution.hpp"
#include "query/query_plan.hpp"

namespace velvaroot {

constexpr std::size_t kMaxCompoundExpansions = 64;

// The predicates a query offers to compound indexes: equality values by field (two predicates on one field
// intersect) and the first numeric range by property.
struct CompoundPredicateMap {
  struct Values {
    SecondaryIndexFieldManifest field;
    std::vector<PropValue> properties;   // Property fields
    std::vector<std::string> texts;      // the Key field
    std::vector<std::uint64_t> numbers;  // the Id field
  };
  struct Range {
    std::string property;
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

// The query's ids and keys, then the filter's conjunctive predicates (And children, or the filter itself).
CompoundPredicateMap collect_compound_predicates(const NormalizedNodeQuery& query);

// What choosing gives for one declaration.
struct CompoundIndexMatch {
  enum class Kind : std::uint8_t { Prefix, Range, TooManyExpansions, PrefixNotSatisfied, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::vector<CompoundProbe> probes;
  std::uint64_t matched_prefix_len = 0;
};
CompoundIndexMatch choose_compound_index(const SecondaryIndexManifestEntry& declaration,
                                         const CompoundPredicateMap& map);

// The compound sources for the query's label scope (a single label or an All set: one source, the best);
// none when no declaration serves. Adds IndexSkippedAsBroad and CompoundIndexPrefixNotSatisfied warnings.
Result<std::optional<LegalSource>> plan_node_compound_source(const QueryReadContext& ctx,
                                                             const NormalizedNodeQuery& query,
                                                             const std::optional<CandidateEstimate>& driver_estimate,
                                                             std::vector<QueryPlanWarningKind>& warnings);

// The postings the probes of `m` select over the memtables and every segment's compound sidecar (a sidecar
// that cannot be read counts as `label_cap`), saturating. Serves both sides: the declaration names its own.
std::uint64_t count_compound_lookup(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                    std::uint64_t label_cap);

// For a node or an edge declaration alike (deletions of the declaration's side are skipped).
Result<SourceCandidates> compound_candidates(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                             std::uint64_t cap);

}  // namespace velvaroot
