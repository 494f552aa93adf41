// The scans, pages and finds of an open database, and its prune-policy requests.
//
// Every read admits one read on the engine, works on the view published at admission, and ends the read on
// every path; a read never waits for the coordinator. Labels are given by name: a well-formed name the
// catalogue does not know gives an empty result (or 0), a name that breaks the label-name rules is its
// InvalidOperation error. Node reads leave out deleted nodes and nodes a prune policy hides at the time of
// the call; edge reads apply no prune policy. Once a close has begun, every call fails with DatabaseClosed.
// Callers holding a lock of their own (the Python interpreter lock) release it first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "engine/read/label_lookups.hpp"
#include "engine/manifest/manifest_records.hpp"
#include "query/range_finds.hpp"
#include "engine/read/sorted_id_merge.hpp"

namespace velvaroot {

class Database;

// ---- Node label scans. `labels` names one to ten distinct node labels, all of which a node must carry;
// the names are checked (label-name rules, count, duplicates) before the read is admitted. The id and
// record scans answer one label; several labels need the node query engine and are refused with
// InvalidOperation "scans over several node labels are not supported by this build".

Result<std::vector<NodeId>> nodes_by_labels(Database& db, std::span<const std::string> labels);
Result<std::vector<NamedNodeRecord>> get_nodes_by_labels(Database& db, std::span<const std::string> labels);
Result<std::uint64_t> count_nodes_by_labels(Database& db, std::span<const std::string> labels);
Result<IdPage> nodes_by_labels_paged(Database& db, std::span<const std::string> labels, const IdPageRequest& page);

struct NamedNodePage {
  std::vector<NamedNodeRecord> records;
  bool has_more = false;
  std::uint64_t last_id = 0;
};
Result<NamedNodePage> get_nodes_by_labels_paged(Database& db, std::span<const std::string> labels,
                                                const IdPageRequest& page);

// ---- Edge label scans. The unpaged list is in source order (newest source first), the pages ascending.

Result<std::vector<EdgeId>> edges_by_label(Database& db, std::string_view label);
Result<std::vector<NamedEdgeRecord>> get_edges_by_label(Database& db, std::string_view label);
Result<std::uint64_t> count_edges_by_label(Database& db, std::string_view label);
Result<IdPage> edges_by_label_paged(Database& db, std::string_view label, const IdPageRequest& page);

struct NamedEdgePage {
  std::vector<NamedEdgeRecord> records;
  bool has_more = false;
  std::uint64_t last_id = 0;
};
Result<NamedEdgePage> get_edges_by_label_paged(Database& db, std::string_view label, const IdPageRequest& page);

// ---- Finds. A declared index that could not answer is reported to the coordinator once the find has
// succeeded by its scan; the report never fails the call.

// Nodes of `label` whose `prop_key` equals `value` (Int 1, UInt 1 and Float 1.0 are equal), ascending.
Result<IdPage> find_nodes(Database& db, std::string_view label, std::string_view prop_key, const PropValue& value,
                          const IdPageRequest& page);
// Nodes of `label` whose updated_at lies in [from_ms, to_ms], ascending; none when to_ms < from_ms.
Result<IdPage> find_nodes_by_time_range(Database& db, std::string_view label, std::int64_t from_ms,
                                        std::int64_t to_ms, const IdPageRequest& page);
// Nodes of `label` whose `prop_key` is a number within the bounds, by (value, id). The bounds and the
// cursor are checked even when the label is unknown.
Result<RangePage> find_nodes_range(Database& db, std::string_view label, std::string_view prop_key,
                                   const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                                   const RangePageRequest& page);

// ---- Prune policies (changed through the coordinator; listed from the engine's live state).

Status set_prune_policy(Database& db, std::string name, PrunePolicy policy);
// Whether a policy of that name existed (and is now removed).
Result<bool> remove_prune_policy(Database& db, std::string name);
// Every policy, by name in byte order.
Result<std::vector<std::pair<std::string, PrunePolicy>>> list_prune_policies(Database& db);

}  // namespace velvaroot
