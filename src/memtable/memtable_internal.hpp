// Private helpers of the memtable's .cpp files: the byte costs of the estimate and the versioned writers
// that keep it. Every function here runs under the memtable's exclusive lock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/numeric_range_key.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot::memtable_detail {

// ---- Byte costs ---------------------------------------------------------------------------------------
// The estimate counts what each structure costs by a fixed formula, not the allocator's real footprint: it
// only has to grow with what the memtable holds, cheaply and the same way on every run.
inline constexpr std::uint64_t kDeletionMarkerCost = 24;
inline constexpr std::uint64_t kNodeVersionBaseCost = 128;
inline constexpr std::uint64_t kEdgeVersionBaseCost = 108;
inline constexpr std::uint64_t kPropertyCost = 80;
inline constexpr std::uint64_t kRefCost = 24;         // key and triple references, per value
inline constexpr std::uint64_t kAdjacencyCost = 56;   // adjacency entries, per value
inline constexpr std::uint64_t kMembershipCost = 16;  // memberships, per value
inline constexpr std::uint64_t kDeclarationBaseCost = 96;
inline constexpr std::uint64_t kRegistryEntryBaseCost = 48;
inline constexpr std::uint64_t kRegistryIdCost = 8;
inline constexpr std::uint64_t kMetadataFieldCost = 16;
inline constexpr std::uint64_t kFieldEntryOverhead = 8 + 16;  // record id + membership

std::uint64_t version_cost(const NodeVersion& version) noexcept;
std::uint64_t version_cost(const EdgeVersion& version) noexcept;
std::uint64_t declaration_cost(const SecondaryIndexManifestEntry& declaration) noexcept;

inline void add_bytes(MemtableBody& body, std::uint64_t n) noexcept {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - body.estimated_bytes;
  body.estimated_bytes += n < room ? n : room;
}

// Subtractions stop at zero instead of wrapping.
inline void sub_bytes(MemtableBody& body, std::uint64_t n) noexcept {
  body.estimated_bytes = n < body.estimated_bytes ? body.estimated_bytes - n : 0;
}

// ---- Versioned writers (the update rule, with the estimate) --------------------------------------------

// Sets map[key] to `value` at `seq` and returns what that costs: `insert_cost` when the key was absent, 0
// for a replacement in place at the same sequence, else `push_cost`. For writers that sum the costs of many
// writes before adding them to the estimate.
template <class Map, class Key, class T>
std::uint64_t write_versioned(Map& map, Key&& key, T value, SeqNo seq, std::uint64_t insert_cost,
                              std::uint64_t push_cost) {
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key), std::move(value), seq);
  if (inserted) return insert_cost;
  return it->second.write(std::move(value), seq) ? push_cost : 0;
}

// write_versioned with its cost added to the estimate.
template <class Map, class Key, class T>
void set_versioned(MemtableBody& body, Map& map, Key&& key, T value, SeqNo seq, std::uint64_t insert_cost,
                   std::uint64_t push_cost) {
  add_bytes(body, write_versioned(map, std::forward<Key>(key), std::move(value), seq, insert_cost, push_cost));
}

// Membership of a label, time, id or equality/range index entry.
template <class Map, class Key>
void set_membership(MemtableBody& body, Map& map, Key&& key, bool present, SeqNo seq) {
  set_versioned(body, map, std::forward<Key>(key), present, seq, kMembershipCost, kMembershipCost);
}

// Tombstones cost nothing and an absent id is inserted only when it becomes deleted.
void set_tombstone(IdMap<VersionedMembership>& tombstones, std::uint64_t id, bool present, SeqNo seq);

// keys[key] = ref at seq, returning its cost as write_versioned does; the entry owns its key bytes.
std::uint64_t write_key_ref(NodeKeyMap& keys, std::string_view key, std::optional<NodeId> ref, SeqNo seq);
// node_key_index[label][key] = ref at seq, with its cost added to the estimate.
void set_key_ref(MemtableBody& body, LabelId label, std::string_view key, std::optional<NodeId> ref, SeqNo seq);

// Writes a new version onto an existing chain: its cost is added, a same-sequence replacement gives back
// the cost of the version it replaces.
template <class Chain, class Version>
void write_chain_version(MemtableBody& body, Chain& chain, Version version, SeqNo seq) {
  const std::uint64_t new_cost = version_cost(version);
  const std::uint64_t replaced_cost = chain.current_seq == seq ? version_cost(chain.current) : 0;
  chain.write(std::move(version), seq);
  add_bytes(body, new_cost);
  sub_bytes(body, replaced_cost);
}

// Pushes a new version onto a chain, creating the chain when the id has none, and answers the chain's slot.
template <class Chains, class Version>
std::uint32_t push_version(MemtableBody& body, Chains& chains, std::uint64_t id, Version version, SeqNo seq) {
  auto it = chains.find(id);
  if (it == chains.end()) {
    const std::uint64_t new_cost = version_cost(version);
    const std::uint32_t slot = chains.try_emplace(id, std::move(version), seq).first.slot();
    add_bytes(body, new_cost);
    return slot;
  }
  write_chain_version(body, it->second, std::move(version), seq);
  return it.slot();
}

// ---- Secondary-index changes ----------------------------------------------------------------------------
// Collected per operation, then written list by list in collection order.

struct EqualityIndexChange {
  std::uint64_t index_id = 0;
  std::uint64_t value_hash = 0;
  std::uint64_t record_id = 0;
  bool present = false;
};

struct RangeIndexChange {
  std::uint64_t index_id = 0;
  NumericRangeSortKey key;
  std::uint64_t record_id = 0;
  bool present = false;
};

struct FieldIndexChange {
  std::vector<std::uint8_t> key;
  std::uint64_t index_id = 0;
  std::uint64_t record_id = 0;
  bool present = false;
};

// Reused across operations so that steady-state applies allocate no change lists.
struct IndexChangeLists {
  std::vector<EqualityIndexChange> equality;
  std::vector<RangeIndexChange> range;
  std::vector<FieldIndexChange> field;
  std::vector<std::uint8_t> canonical_scratch;

  void clear() noexcept {
    equality.clear();
    range.clear();
    field.clear();
  }
  bool empty() const noexcept { return equality.empty() && range.empty() && field.empty(); }
};

// The equality-index value hash, computed in `scratch`.
std::uint64_t equality_value_hash(const PropValue& value, std::vector<std::uint8_t>& scratch);


// The inserts (present true) or removals (present false) of `label` for one record.
void collect_label_changes(const MemtableBody& body, LabelId label, const NodeRecord& record, bool present,
                           IndexChangeLists& lists);
void collect_label_changes(const MemtableBody& body, LabelId label, const EdgeRecord& record, bool present,
                           IndexChangeLists& lists);
// The differences of a label kept from `before` to `after`.
void collect_label_diff(const MemtableBody& body, LabelId label, const NodeRecord& before, const NodeRecord& after,
                        IndexChangeLists& lists);
void collect_label_diff(const MemtableBody& body, LabelId label, const EdgeRecord& before, const EdgeRecord& after,
                        IndexChangeLists& lists);
// Writes all equality changes, then all range changes, then all field-index changes, at `seq`, and clears
// the lists.
void write_index_changes(MemtableBody& body, IndexChangeLists& lists, SeqNo seq);

inline bool has_node_declarations(const MemtableBody& body) noexcept {
  return !body.node_property_equality_keys.empty() || !body.node_property_range_keys.empty() ||
         !body.node_field_indexes_by_label.empty();
}
inline bool has_edge_declarations(const MemtableBody& body) noexcept {
  return !body.edge_property_equality_keys.empty() || !body.edge_property_range_keys.empty() ||
         !body.edge_field_indexes_by_label.empty();
}

}  // namespace velvaroot::memtable_detail
