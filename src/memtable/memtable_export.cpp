// Whole-set exports of one memtable: deleted ids as of a snapshot, and the deletions and present
// secondary-index entries of its newest state. Each export is one pass under the shared lock and returns
// collections that share nothing with the memtable.
//
// The newest-state exports read each entry's current value and ignore its history: the flush only exports
// frozen memtables, whose current values are final.
#include <algorithm>

#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

IdSet deleted_ids_at(const IdMap<VersionedMembership>& tombstones, SeqNo snapshot) {
  IdSet ids;
  for (const auto& [id, membership] : tombstones) {
    if (present_at(membership, snapshot)) ids.insert(id);
  }
  return ids;
}

// A present tombstone alone is not enough: the entry carries the newest version's marker, which a live
// newest version (or a missing chain) does not have.
template <class Chains>
DeletionEntries deletions(const IdMap<VersionedMembership>& tombstones, const Chains& chains) {
  DeletionEntries entries;
  for (const auto& [id, membership] : tombstones) {
    if (!membership.current) continue;
    auto chain = chains.find(id);
    if (chain == chains.end()) continue;
    if (const auto* marker = std::get_if<DeletionMarker>(&chain->second.current)) entries.emplace(id, *marker);
  }
  return entries;
}

}  // namespace

IdSet Memtable::deleted_node_ids_at(SeqNo snapshot) const {
  auto guard = read_lock();
  return deleted_ids_at(guard.body().node_tombstones, snapshot);
}

bool Memtable::has_node_tombstones() const {
  auto guard = read_lock();
  return !guard.body().node_tombstones.empty();
}

bool Memtable::has_edge_tombstones() const {
  auto guard = read_lock();
  return !guard.body().edge_tombstones.empty();
}

IdSet Memtable::deleted_edge_ids_at(SeqNo snapshot) const {
  auto guard = read_lock();
  return deleted_ids_at(guard.body().edge_tombstones, snapshot);
}

DeletionEntries Memtable::node_deletions() const {
  auto guard = read_lock();
  return deletions(guard.body().node_tombstones, guard.body().nodes);
}

DeletionEntries Memtable::edge_deletions() const {
  auto guard = read_lock();
  return deletions(guard.body().edge_tombstones, guard.body().edges);
}

EqualityEntriesExport Memtable::present_equality_entries() const {
  auto guard = read_lock();
  EqualityEntriesExport result;
  std::vector<std::uint64_t> ids;
  for (const auto& [index_id, by_hash] : guard.body().equality_entries) {
    std::map<std::uint64_t, std::vector<std::uint64_t>> kept;
    for (const auto& [value_hash, memberships] : by_hash) {
      ids.clear();
      for (const auto& [id, membership] : memberships) {
        if (membership.current) ids.push_back(id);
      }
      if (ids.empty()) continue;
      std::sort(ids.begin(), ids.end());
      kept.emplace(value_hash, ids);
    }
    if (!kept.empty()) result.emplace(index_id, std::move(kept));
  }
  return result;
}

RangeEntriesExport Memtable::present_range_entries() const {
  auto guard = read_lock();
  RangeEntriesExport result;
  for (const auto& [index_id, entries] : guard.body().range_entries) {
    std::vector<RangeEntryKey> kept;
    // The map's order is (key bytes, id), so the list comes out sorted and without repeats.
    for (const auto& [entry, membership] : entries) {
      if (membership.current) kept.push_back(entry);
    }
    if (!kept.empty()) result.emplace(index_id, std::move(kept));
  }
  return result;
}

}  // namespace velvaroot
