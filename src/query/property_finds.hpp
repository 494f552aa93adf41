// Property equality finds: the live nodes of a label whose property `prop_key` equals a value by semantic
// equality (Int 1, UInt 1 and Float 1.0 are equal), in ascending id order, paged by id.
//
// Two roads give the same ids in the same order. The index road (equality_index_road, supplied by the
// secondary-index layer) answers when a Ready declaration covers (label, prop_key); it says "not covered"
// otherwise, or "unusable" with an optional notice, and the find then scans the label. The scan road reads
// the label's candidates in batches, verifies each against its newest record and drops prune-hidden nodes
// before the page is cut, so `has_more` is set only when another match exists in the same view.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/sorted_id_merge.hpp"

namespace velvaroot {

// What a find hands on when a declared index could not answer: the declaration (its target kind, as
// DatabaseEngine::report_secondary_index_failure takes it, and id) and why.
struct IndexRoadNotice {
  std::uint8_t target_kind = 0;
  std::uint64_t index_id = 0;
  std::optional<EngineError> error;
};

struct EqualityFindRequest {
  LabelId label = 0;
  std::string_view prop_key;
  const PropValue* value = nullptr;
  IdPageRequest page;
};

struct EqualityIndexAnswer {
  enum class Kind : std::uint8_t { NotCovered, Answered, Unusable };
  Kind kind = Kind::NotCovered;
  // Answered: the page, equal to what the scan road gives.
  IdPage page;
  std::optional<IndexRoadNotice> notice;
};

// The index road's entry. It must answer NotCovered unless a Ready equality declaration covers the request,
// and then give exactly the scan road's page (candidates verified against their newest records, prune
// policies applied before the page is cut). A read error is returned as the error.
Result<EqualityIndexAnswer> equality_index_road(const ReadView& view, SeqNo read_seq,
                                                const EqualityFindRequest& request);

struct PropertyFindResult {
  IdPage page;
  // Set when a declared index was unusable; the caller reports it once the find has succeeded.
  std::optional<IndexRoadNotice> notice;
};

// The find: the index road when it answers, else the scan road.
Result<PropertyFindResult> find_nodes_by_property(const ReadView& view, SeqNo read_seq,
                                                  const EqualityFindRequest& request);

// The scan road, unpaged and paged.
Result<std::vector<NodeId>> scan_nodes_by_property(const ReadView& view, SeqNo read_seq, LabelId label,
                                                   std::string_view prop_key, const PropValue& value);
Result<IdPage> scan_nodes_by_property_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                            std::string_view prop_key, const PropValue& value,
                                            const IdPageRequest& page);

// Appends, in batch order, the ids of `batch` whose newest record carries `label`, is not hidden by
// `policies` and holds `prop_key` semantically equal to `value`; stops once `out` holds `target` ids and
// answers whether it did.
Result<bool> filter_node_batch_by_property(const ReadView& view, SeqNo read_seq, LabelId label,
                                           std::span<const NodeId> batch,
                                           std::span<const CompiledPrunePolicy> policies, std::string_view prop_key,
                                           const PropValue& value, std::vector<NodeId>& out,
                                           std::uint64_t target = UINT64_MAX);

}  // namespace velvaroot
