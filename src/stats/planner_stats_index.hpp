// Planner statistics of the declared secondary indexes of one segment, computed from the content of the
// index sidecars at the moment they are written (flush, compaction) or re-checked (background refresh).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

// One value group of an equality sidecar: the value hash and the number of postings filed under it.
struct EqualityGroupPostings {
  std::uint64_t value_hash = 0;
  std::uint64_t postings = 0;
};

// `groups` ascending by hash. The declaration has a single-property target.
EqualityIndexPlannerStats equality_index_stats_from_sidecar(const SecondaryIndexManifestEntry& declaration,
                                                            std::span<const EqualityGroupPostings> groups,
                                                            bool sidecar_present_at_build);

// `keys` in any order, one per posting. The declaration is a single-property Range declaration.
RangeIndexPlannerStats range_index_stats_from_sidecar(const SecondaryIndexManifestEntry& declaration,
                                                      std::vector<PlannerStatsKey> keys, bool sidecar_present_at_build);

// The statistics of one compound index, fed its encoded keys in non-decreasing byte order (one per
// posting, repeats allowed). Memory is bounded by one previous key, 4096 exact prefixes per prefix length
// and one numeric entry per distinct full key and range field.
class CompoundStatsBuilder {
 public:
  // InvalidOperation for a single-property declaration or a field list outside 1 to 8 fields.
  static Result<CompoundStatsBuilder> check(const SecondaryIndexManifestEntry& declaration);

  // CorruptRecord "compound stats input keys are not in sorted order" for a key below the previous one;
  // the decoder's error for a key that does not decode. After a failure the builder is abandoned.
  Status add_key(std::span<const std::uint8_t> key);

  CompoundIndexPlannerStats build(DeclaredIndexRuntimeCoverageState coverage) &&;

 private:
  struct Level {
    std::uint64_t distinct = 0;
    std::uint64_t max_postings = 0;
    std::uint64_t open_postings = 0;
    std::vector<CompoundExactPrefixStat> exact;
    bool overflowed = false;
  };

  CompoundStatsBuilder() = default;
  void finish_previous_key();
  void close_level(std::size_t level_index);

  SecondaryIndexManifestEntry declaration_;
  std::vector<SecondaryIndexFieldManifest> fields_;
  bool range_ = false;
  std::uint64_t total_postings_ = 0;
  std::uint64_t distinct_full_keys_ = 0;
  bool has_previous_ = false;
  std::vector<std::uint8_t> previous_;
  std::vector<std::size_t> previous_prefix_ends_;
  std::vector<std::optional<PlannerStatsKey>> previous_numeric_;  // by field ordinal
  std::uint64_t run_ = 0;
  std::vector<Level> levels_;                                                          // prefix length p at index p - 1
  std::vector<std::vector<std::pair<PlannerStatsKey, std::uint64_t>>> range_entries_;  // by field ordinal
};

}  // namespace velvaroot
