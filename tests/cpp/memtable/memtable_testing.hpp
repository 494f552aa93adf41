// Builders of records, ops and declarations for the memtable tests, and a peek at the memtable body.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/index_declaration.hpp"
#include "common/records.hpp"
#include "memtable/memtable.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

// Read-only view of a memtable's body for assertions (the test holds no lock: it runs single-threaded).
struct MemtableTestAccess {
  static const MemtableBody& body(const Memtable& m) { return m.body_; }
  static MemtableBody& mutable_body(Memtable& m) { return m.body_; }
};

namespace testing {

inline NodeLabelSet labels(std::initializer_list<LabelId> ids) {
  auto set = NodeLabelSet::from_ids(std::vector<LabelId>(ids));
  if (!set) throw std::runtime_error("bad test label set");
  return *set;
}

inline PropMap props(std::initializer_list<std::pair<std::string, PropValue>> entries) {
  PropMap m;
  for (const auto& [k, v] : entries) m.set(k, v);
  return m;
}

inline NodeRecord node(NodeId id, std::initializer_list<LabelId> label_ids, std::string key, PropMap p = {},
                       std::int64_t updated_at = 100) {
  NodeRecord r;
  r.id = id;
  if (label_ids.size() != 0) r.labels = labels(label_ids);
  r.key = std::move(key);
  r.props = std::move(p);
  r.created_at = 50;
  r.updated_at = updated_at;
  r.weight = 1.0f;
  return r;
}

inline EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label, PropMap p = {}) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = label;
  r.props = std::move(p);
  r.created_at = 50;
  r.updated_at = 100;
  r.weight = 0.5f;
  r.valid_from = 0;
  r.valid_to = 1000;
  return r;
}

inline void put(Memtable& m, SeqNo s, NodeRecord r) { m.apply_committed_op(WalOp{WalOp::Node{std::move(r)}}, s); }
inline void put(Memtable& m, SeqNo s, EdgeRecord r) { m.apply_committed_op(WalOp{WalOp::Edge{std::move(r)}}, s); }
inline void del_node(Memtable& m, SeqNo s, NodeId id, std::int64_t at = 999) {
  m.apply_committed_op(WalOp{WalOp::DeleteNode{id, at}}, s);
}
inline void del_edge(Memtable& m, SeqNo s, EdgeId id, std::int64_t at = 999) {
  m.apply_committed_op(WalOp{WalOp::DeleteEdge{id, at}}, s);
}

inline SecondaryIndexManifestEntry node_property_index(std::uint64_t index_id, LabelId label, std::string key,
                                                       SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry e;
  e.index_id = index_id;
  e.target.target = SecondaryIndexTarget::NodeProperty{label, std::move(key)};
  e.kind = kind;
  e.state = SecondaryIndexState::Ready;
  return e;
}

inline SecondaryIndexManifestEntry edge_property_index(std::uint64_t index_id, LabelId label, std::string key,
                                                       SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry e;
  e.index_id = index_id;
  e.target.target = SecondaryIndexTarget::EdgeProperty{label, std::move(key)};
  e.kind = kind;
  e.state = SecondaryIndexState::Ready;
  return e;
}

inline SecondaryIndexManifestEntry node_field_index(std::uint64_t index_id, LabelId label,
                                                    std::vector<SecondaryIndexFieldManifest> fields) {
  SecondaryIndexManifestEntry e;
  e.index_id = index_id;
  e.target.target = SecondaryIndexTarget::NodeFieldIndex{label, std::move(fields)};
  e.kind = SecondaryIndexKind::Equality;
  return e;
}

inline SecondaryIndexManifestEntry edge_field_index(std::uint64_t index_id, LabelId label,
                                                    std::vector<SecondaryIndexFieldManifest> fields) {
  SecondaryIndexManifestEntry e;
  e.index_id = index_id;
  e.target.target = SecondaryIndexTarget::EdgeFieldIndex{label, std::move(fields)};
  e.kind = SecondaryIndexKind::Range;
  return e;
}

// The visible present flag of a membership in any map, or nullopt when there is no entry or nothing is
// visible.
template <class Map, class Key>
std::optional<bool> membership_at(const Map& map, const Key& key, SeqNo snapshot) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  const bool* v = it->second.visible_at(snapshot);
  return v == nullptr ? std::nullopt : std::optional<bool>(*v);
}

// What the node label lists say of (label, node) at a snapshot: nullopt when the node was never filed under
// the label or no version of it is visible, else whether it is a member.
inline std::optional<bool> label_member_at(const MemtableBody& b, LabelId label, NodeId id, SeqNo snapshot) {
  auto list = b.node_label_index.find(label);
  const std::uint32_t slot = b.nodes.slot_of(id);
  if (list == b.node_label_index.end() || slot == ArenaIdMap<NodeVersionChain>::kNoSlot) return std::nullopt;
  if (std::find(list->second.begin(), list->second.end(), slot) == list->second.end()) return std::nullopt;
  if (b.nodes.at_slot(slot).second.visible_at(snapshot) == nullptr) return std::nullopt;
  return visible_node_of_slot(b, slot, label, snapshot) != nullptr;
}

// The same for the (label, updated_at, node) entries of the node time lists.
inline std::optional<bool> time_member_at(const MemtableBody& b, LabelId label, std::int64_t updated_at, NodeId id,
                                          SeqNo snapshot) {
  auto list = b.node_updated_at_index.find(label);
  const std::uint32_t slot = b.nodes.slot_of(id);
  if (list == b.node_updated_at_index.end() || slot == ArenaIdMap<NodeVersionChain>::kNoSlot) return std::nullopt;
  const bool filed = std::any_of(list->second.begin(), list->second.end(), [&](const TimeSlotList::Entry& e) {
    return e.time == updated_at && e.slot == slot;
  });
  if (!filed || b.nodes.at_slot(slot).second.visible_at(snapshot) == nullptr) return std::nullopt;
  const NodeRecord* record = visible_node_of_slot(b, slot, label, snapshot);
  return record != nullptr && record->updated_at == updated_at;
}

}  // namespace testing
}  // namespace velvaroot
