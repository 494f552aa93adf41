// Index lookups over a read view: the candidate node ids that a Ready single-property equality index gives
// for a value, from the memtables' postings and each segment's equality sidecar, and the equality road of
// property finds built on them.
//
// Indexes are advisory: every candidate is verified against the newest visible record before it is
// returned, so the index road and the label scan give the same ids in the same order. When any segment
// cannot serve the lookup from its sidecar, the lookup gives up as a whole and the find answers by a scan;
// a notice about the declaration travels back to the engine unless the declaration already records the
// failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"
#include "query/property_finds.hpp"
#include "query/range_finds.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

// What a reader learned about a declaration whose sidecar it could not use. Kind: 2 for a field-list
// target, plus 1 for a range declaration. No error: the sidecar is absent.
struct SecondaryIndexFailureNotice {
  std::uint8_t kind = 0;
  std::uint64_t index_id = 0;
  std::optional<EngineError> error;
};

class DatabaseEngine;

// Hands every notice, in order, to the engine, which records the failure on the index's declaration.
// Callers report while their read is still admitted, so the engine cannot be torn down under the report.
void report_index_failures(DatabaseEngine& engine, const std::vector<SecondaryIndexFailureNotice>& notices);

struct PropertyEqualityCandidates {
  // The active memtable's confirmed ids, ascending.
  std::vector<std::uint64_t> memtable_ids;
  // One ascending list per further source: the frozen memtables, then the segments, newest first; ids that
  // a newer source deleted are left out.
  std::vector<std::vector<std::uint64_t>> source_ids;
};

struct PropertyEqualityLookup {
  // Set when every source answered.
  std::optional<PropertyEqualityCandidates> candidates;
  // Set when the index was unusable and the declaration does not already record why.
  std::optional<SecondaryIndexFailureNotice> notice;
};

// The candidates of node equality declaration `index_id` for `value` at `read_seq`. Never fails: every
// failure makes the index unusable for this lookup.
PropertyEqualityLookup property_equality_node_ids(const ReadView& view, SeqNo read_seq, std::uint64_t index_id,
                                                  std::string_view prop_key, const PropValue& value);

// The notice for an outcome of using declaration `index_id` of `kind`'s road: none when the view does not
// hold such a declaration, or when it already records the outcome (Building without error for an absent
// sidecar, Failed with the same reason for an error).
std::optional<SecondaryIndexFailureNotice> build_index_failure_notice(const ReadView& view, std::uint64_t index_id,
                                                                      SecondaryIndexKind kind,
                                                                      const std::optional<EngineError>& error);

// The index road of equality finds (property_finds.hpp): NotCovered unless a Ready single-property
// equality declaration covers (label, prop_key); Unusable (with the notice, if any) when a sidecar could
// not serve; else the scan road's page, built from the verified candidates.
Result<EqualityIndexAnswer> equality_index_road_through_sidecars(const ReadView& view, SeqNo read_seq,
                                                                 const EqualityFindRequest& request);

// The index road of range finds (range_finds.hpp): NotCovered unless a Ready single-property range
// declaration covers (label, prop_key); Unusable when a segment's range sidecar could not serve; else the
// scan road's page, built from the entries within the bounds of every source, each verified against its
// node's newest record.
Result<RangeIndexAnswer> range_index_road_through_sidecars(const ReadView& view, SeqNo read_seq,
                                                           const RangeFindRequest& request);

}  // namespace velvaroot
