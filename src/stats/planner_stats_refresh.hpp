// Rewriting one existing segment's planner statistics after one of its index sidecars was built or
// re-checked: the refreshed index's entry is replaced, entries of indexes that no longer match a Ready
// declaration are dropped, and the declared-index list is brought up to the current declarations.
//
// The statistics the segment already has are the starting point when they read back cleanly; otherwise
// what needs no property decoding (labels, update times, fan-out, the id sample) is derived anew from the
// segment's metadata, and the result is marked truncated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "segment/segment_reader.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

// The refreshed index's new statistics, at most one.
using PlannerStatsIndexEntry =
    std::variant<std::monostate, EqualityIndexPlannerStats, RangeIndexPlannerStats, CompoundIndexPlannerStats>;

// The new sidecar bytes (build kind SecondaryIndexRefresh), nullopt when there is nothing to write (the
// encoder declined, or the result would not pass the reader's checks), or the error of a metadata read or
// of the encoder. `existing_sidecar` is the segment's current "planner_stats.dat" payload (empty: none).
Result<std::optional<std::vector<std::uint8_t>>> segment_planner_stats_view(
    const SegmentReader& segment, std::span<const std::uint8_t> existing_sidecar,
    std::span<const SecondaryIndexManifestEntry> declarations, const SecondaryIndexManifestEntry& refreshed,
    PlannerStatsIndexEntry new_stats);

}  // namespace velvaroot
