// The flush's view of a frozen memtable: the newest records (in place, or as copies), the compound index
// entries, and the private copy a flush makes when it must add index declarations. Every call is one hold of
// the shared lock; only the record pointers share anything with the memtable.
#include <algorithm>
#include <variant>

#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

template <class Record, class Chains>
std::vector<Record> newest_records(const Chains& chains) {
  std::vector<Record> out;
  // Room for every chain at once: the chains are in memory already, so this is at most one record per entry
  // the memtable holds, and it spares a large memtable's copy the doubling steps, each of which would hold
  // the old and the new buffer together.
  out.reserve(chains.size());
  for (const auto& [id, chain] : chains) {
    if (const Record* record = std::get_if<Record>(&chain.current)) out.push_back(*record);
  }
  return out;
}

template <class Record, class Chains>
std::vector<const Record*> newest_record_ptrs(const Chains& chains) {
  std::vector<const Record*> out;
  out.reserve(chains.size());  // one pointer per chain at most, and the chains are in memory already
  for (const auto& [id, chain] : chains) {
    if (const Record* record = std::get_if<Record>(&chain.current)) out.push_back(record);
  }
  return out;
}

}  // namespace

std::vector<const NodeRecord*> Memtable::newest_node_record_ptrs() const {
  auto guard = read_lock();
  return newest_record_ptrs<NodeRecord>(guard.body().nodes);
}

std::vector<const EdgeRecord*> Memtable::newest_edge_record_ptrs() const {
  auto guard = read_lock();
  return newest_record_ptrs<EdgeRecord>(guard.body().edges);
}

std::vector<NodeRecord> Memtable::newest_node_records() const {
  auto guard = read_lock();
  return newest_records<NodeRecord>(guard.body().nodes);
}

std::vector<EdgeRecord> Memtable::newest_edge_records() const {
  auto guard = read_lock();
  return newest_records<EdgeRecord>(guard.body().edges);
}

bool Memtable::maintains_index(std::uint64_t index_id) const {
  auto guard = read_lock();
  return guard.body().index_declarations.contains(index_id);
}

std::shared_ptr<Memtable> Memtable::clone() const {
  auto copy = Memtable::create();
  auto guard = read_lock();
  copy->body_ = guard.body();
  return copy;
}

std::vector<FieldEntryKey> Memtable::compound_index_entries(std::uint64_t index_id) const {
  auto guard = read_lock();
  std::vector<FieldEntryKey> out;
  auto it = guard.body().field_index_entries.find(index_id);
  if (it == guard.body().field_index_entries.end()) return out;
  // The map's order is (key bytes, id): the list comes out in key order.
  for (const auto& [entry, membership] : it->second) {
    if (membership.current) out.push_back(entry);
  }
  return out;
}

}  // namespace velvaroot
