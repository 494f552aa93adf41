/*
 * Holds the memtable's lock guards and a few accessors, each taking one shared hold to read
 * MemtableBody. It also holds helpers shared with the sibling memtable files: byte-cost estimates
 * for versions and declarations, tombstone and node-key writers, and the equality value hash. The
 * guards check the poisoned flag after taking the writer-preferring lock. A write guard released
 * by an exception sets that flag, so every later lock attempt fails. Costs returned by the helpers
 * are added to estimated_bytes by the write paths.
 */
#include "memtable/memtable.hpp"

#include <algorithm>
#include <exception>

#include "common/fnv1a.hpp"
#include "common/msgpack_property.hpp"
#include "memtable/memtable_internal.hpp"

namespace velvaroot {

// ---- Lock ------------------------------------------------------------------------------------------------

Memtable::ReadGuard::ReadGuard(const Memtable& m) : m_(m) {
  // The flag is read under the lock, and the lock is released before internal_fault so that the
  // fault does not leave it held.
  m_.mutex_.lock_shared();
  if (m_.is_poisoned()) {
    m_.mutex_.unlock_shared();
    internal_fault("memtable lock poisoned: a writer stopped with an internal fault");
  }
}

// The count of exceptions already in flight is recorded, so the destructor poisons only for an
// exception thrown during this hold, not for an unwind that was in progress when the guard was
// made.
Memtable::WriteGuard::WriteGuard(Memtable& m) : m_(m), exceptions_at_entry_(std::uncaught_exceptions()) {
  m_.mutex_.lock();
  if (m_.is_poisoned()) {
    m_.mutex_.unlock();
    internal_fault("memtable lock poisoned: a writer stopped with an internal fault");
  }
}

Memtable::WriteGuard::~WriteGuard() {
  // Released by unwinding: the body may be half-updated, so nobody may read it again. Nothing is rolled
  // back; the log still holds the operation.
  if (std::uncaught_exceptions() > exceptions_at_entry_) m_.poisoned_.store(true, std::memory_order_release);
  m_.mutex_.unlock();
}

// ---- Accessors -------------------------------------------------------------------------------------------

std::uint64_t Memtable::estimated_bytes() const { return read_lock().body().estimated_bytes; }

std::uint64_t Memtable::live_edge_count() const { return read_lock().body().edge_count; }

// Walks every node chain, deletion-only ones included, so the cost grows with the number of ids.
std::uint64_t Memtable::max_node_id() const {
  auto guard = read_lock();
  std::uint64_t max_id = 0;
  for (const auto& [id, chain] : guard.body().nodes) max_id = std::max(max_id, id);
  return max_id;
}

bool Memtable::is_empty() const {
  auto guard = read_lock();
  return guard.body().nodes.empty() && guard.body().edges.empty();
}

std::uint64_t Memtable::max_edge_id() const {
  auto guard = read_lock();
  std::uint64_t max_id = 0;
  for (const auto& [id, chain] : guard.body().edges) max_id = std::max(max_id, id);
  return max_id;
}

EdgePresence Memtable::edge_presence_at(EdgeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  // A visible version decides first: a live record gives Live, a deletion version gives Deleted.
  if (auto it = body.edges.find(id); it != body.edges.end()) {
    if (const EdgeVersion* v = it->second.visible_at(snapshot)) {
      return live_record(*v) != nullptr ? EdgePresence::Live : EdgePresence::Deleted;
    }
  }
  // Without a visible version, a visible tombstone decides: present gives Deleted, cleared gives
  // Absent, and no visible state gives Absent so that older sources decide.
  if (auto it = body.edge_tombstones.find(id); it != body.edge_tombstones.end()) {
    if (const bool* present = it->second.visible_at(snapshot)) {
      return *present ? EdgePresence::Deleted : EdgePresence::Absent;
    }
  }
  return EdgePresence::Absent;
}

// ---- Shared helpers --------------------------------------------------------------------------------------

namespace memtable_detail {

// A deletion costs a flat marker. A record costs the base, its key bytes, kPropertyCost per
// property, 4 bytes per dense element and 8 per sparse entry. For example, key "abc", two
// properties and a 128-element dense vector cost kNodeVersionBaseCost + 3 + 2·kPropertyCost + 512.
std::uint64_t version_cost(const NodeVersion& version) noexcept {
  const NodeRecord* r = live_record(version);
  if (r == nullptr) return kDeletionMarkerCost;
  std::uint64_t cost = kNodeVersionBaseCost + r->key.size() + kPropertyCost * r->props.size();
  if (r->dense_vector) cost += 4 * r->dense_vector->size();
  if (r->sparse_vector) cost += 8 * r->sparse_vector->size();
  return cost;
}

std::uint64_t version_cost(const EdgeVersion& version) noexcept {
  const EdgeRecord* r = live_record(version);
  if (r == nullptr) return kDeletionMarkerCost;
  return kEdgeVersionBaseCost + kPropertyCost * r->props.size();
}

// The indexed text is the property key's length, or for a field list each property field's key
// length and kMetadataFieldCost per metadata field. The stored error text's length is added on
// top.
std::uint64_t declaration_cost(const SecondaryIndexManifestEntry& declaration) noexcept {
  std::uint64_t indexed_text = 0;
  auto fields_cost = [](const std::vector<SecondaryIndexFieldManifest>& fields) {
    std::uint64_t n = 0;
    for (const auto& f : fields) {
      const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&f.field);
      n += p != nullptr ? p->key.size() : kMetadataFieldCost;
    }
    return n;
  };
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Single-property targets are told apart by having prop_key; the static_assert turns any
        // other alternative without one into a compile error.
        if constexpr (requires { t.prop_key; }) {
          indexed_text = t.prop_key.size();
        } else {
          static_assert(std::is_same_v<T, SecondaryIndexTarget::NodeFieldIndex> ||
                        std::is_same_v<T, SecondaryIndexTarget::EdgeFieldIndex>);
          indexed_text = fields_cost(t.fields);
        }
      },
      declaration.target.target);
  return kDeclarationBaseCost + indexed_text + (declaration.last_error ? declaration.last_error->size() : 0);
}

// An existing entry gets a new version at `seq`, whether it is set or cleared.
void set_tombstone(IdMap<VersionedMembership>& tombstones, std::uint64_t id, bool present, SeqNo seq) {
  auto it = tombstones.find(id);
  if (it == tombstones.end()) {
    // Clearing a tombstone that never existed records nothing.
    if (present) tombstones.try_emplace(id, true, seq);
    return;
  }
  it->second.write(present, seq);
}

std::uint64_t write_key_ref(NodeKeyMap& keys, std::string_view key, std::optional<NodeId> ref, SeqNo seq) {
  // A key short enough for the string's inline buffer (15 bytes in libstdc++) costs no allocation to build,
  // so it is inserted straight away and hashed once; a longer one is looked up first, so that an existing
  // entry costs no copy of its key.
  if (key.size() <= 15) return write_versioned(keys, std::string(key), ref, seq, key.size() + kRefCost, kRefCost);
  auto it = keys.find(key);
  if (it == keys.end()) {
    keys.try_emplace(std::string(key), ref, seq);
    return key.size() + kRefCost;
  }
  // An existing key adds kRefCost only when write returns true, otherwise nothing.
  return it->second.write(ref, seq) ? kRefCost : 0;
}

void set_key_ref(MemtableBody& body, LabelId label, std::string_view key, std::optional<NodeId> ref, SeqNo seq) {
  // Indexing by label creates that label's key map on its first write.
  add_bytes(body, write_key_ref(body.node_key_index[label], key, ref, seq));
}

std::uint64_t equality_value_hash(const PropValue& value, std::vector<std::uint8_t>& scratch) {
  // Cleared first so that a reused buffer hashes only this value's canonical bytes.
  scratch.clear();
  append_prop_value_canonical_key(value, scratch);
  return fnv1a64(scratch);
}

}  // namespace memtable_detail

std::uint64_t equality_value_hash(const PropValue& value) {
  std::vector<std::uint8_t> scratch;
  scratch.reserve(64);  // most values' canonical bytes fit: one allocation instead of several
  return memtable_detail::equality_value_hash(value, scratch);
}

}  // namespace velvaroot
