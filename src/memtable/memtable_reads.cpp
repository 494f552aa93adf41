// Point reads of one memtable: by id, by (label, key) and by (from, to, label) triple, singly or in
// batches, as of a snapshot. Every call holds the shared lock for its whole run and returns copies.
#include <unordered_map>

#include "common/siphash.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

// Looks up the chain of `id` and returns its version visible at `snapshot`, or nullptr when the id
// has no chain or nothing in it is visible yet. The return type comes from `visible_at`, so one
// template serves both node and edge chains.
template <class Chains>
auto visible_version(const Chains& chains, std::uint64_t id, SeqNo snapshot)
    -> decltype(chains.begin()->second.visible_at(snapshot)) {
  auto it = chains.find(id);
  return it == chains.end() ? nullptr : it->second.visible_at(snapshot);
}

// Returns nullptr in two cases, when no version is visible and when the visible version is a
// deletion, so callers cannot tell them apart. `visible_deletion` is the variant that keeps a
// deletion distinct.
template <class Chains>
auto visible_live(const Chains& chains, std::uint64_t id, SeqNo snapshot)
    -> decltype(live_record(chains.begin()->second.current)) {
  const auto* v = visible_version(chains, id, snapshot);
  return v == nullptr ? nullptr : live_record(*v);
}

// Returns the marker only when the visible version holds a DeletionMarker. It returns nullopt both
// when nothing is visible and when the visible version is live.
template <class Chains>
std::optional<DeletionMarker> visible_deletion(const Chains& chains, std::uint64_t id, SeqNo snapshot) {
  const auto* v = visible_version(chains, id, snapshot);
  if (v == nullptr) return std::nullopt;
  if (const auto* marker = std::get_if<DeletionMarker>(v)) return *marker;
  return std::nullopt;
}

// Consults the separate tombstone membership map rather than the version chain, so it can report
// an id deleted at the snapshot even when this memtable holds no version of it.
bool tombstone_at(const IdMap<VersionedMembership>& tombstones, std::uint64_t id, SeqNo snapshot) {
  auto it = tombstones.find(id);
  return it != tombstones.end() && present_at(it->second, snapshot);
}

// The node id a key reference names at the snapshot, if any.
std::optional<NodeId> key_ref_at(const MemtableBody& body, LabelId label, std::string_view key, SeqNo snapshot) {
  // Looks up the label first, then the key. The key's chain stores optional ids: a visible entry
  // holding nullopt reads the same as no entry at all.
  auto label_it = body.node_key_index.find(label);
  if (label_it == body.node_key_index.end()) return std::nullopt;
  auto key_it = label_it->second.find(key);
  if (key_it == label_it->second.end()) return std::nullopt;
  const std::optional<NodeId>* ref = key_it->second.visible_at(snapshot);
  // Copies the optional out, so a visible but empty reference still comes back as nullopt.
  return ref == nullptr ? std::nullopt : *ref;
}

// Takes two steps: the triple index gives an edge id visible at the snapshot, then that edge's own
// chain must also have a live version visible at the same snapshot.
const EdgeRecord* edge_by_triple(const MemtableBody& body, const EdgeTriple& triple, SeqNo snapshot) {
  auto it = body.edge_triple_index.find(triple);
  if (it == body.edge_triple_index.end()) return nullptr;
  const std::optional<EdgeId>* ref = it->second.visible_at(snapshot);
  // A null `ref` means nothing in the triple's chain is visible yet. An empty `ref` means the
  // visible version names no edge.
  if (ref == nullptr || !ref->has_value()) return nullptr;
  return visible_live(body.edges, **ref, snapshot);
}

// Every write into `results` goes through this check first. An index past the caller's slots is an
// internal fault, not a recoverable error.
void check_slot(std::size_t index, std::size_t slots) {
  if (index >= slots) internal_fault("memtable batch read: request index beyond the results");
}

// The outcome recorded per distinct id, so repeated ids are answered without a second lookup.
enum class Answer : std::uint8_t { Found, Deleted, Absent };

// `first_index` is the slot of the first request for the id. Only a Found entry's slot is ever
// copied from.
struct MemoEntry {
  Answer answer;
  std::size_t first_index;
};

// The common walk of the batch reads by id: one visible-version lookup per distinct id, found answers
// written by `produce` into their slot, repeated ids copied from their first slot.
template <class Chains, class Slot, class Produce>
std::vector<IdRequest> batch_by_id(const Chains& chains, std::span<const IdRequest> requests, SeqNo snapshot,
                                   std::span<Slot> results, Produce&& produce) {
  // Reserved to the request count, so no rehash happens even when every id is distinct.
  std::unordered_map<std::uint64_t, MemoEntry, IdHash> memo;
  memo.reserve(requests.size());
  std::vector<IdRequest> absent;
  absent.reserve(requests.size());
  for (const IdRequest& req : requests) {
    check_slot(req.index, results.size());
    if (auto it = memo.find(req.id); it != memo.end()) {
      switch (it->second.answer) {
        // Copies the already-produced slot instead of calling `produce` again. For example,
        // requests {0, 7} and {3, 7} leave slot 3 equal to slot 0.
        case Answer::Found: results[req.index] = results[it->second.first_index]; break;
        // A deleted id writes nothing and is not returned as absent, so its slot keeps whatever
        // the caller put there.
        case Answer::Deleted: break;
        // Repeats of an absent id are handed back too, each with its own index, in request order.
        case Answer::Absent: absent.push_back(req); break;
      }
      continue;
    }
    Answer answer = Answer::Absent;
    if (const auto* v = visible_version(chains, req.id, snapshot)) {
      if (const auto* live = live_record(*v)) {
        results[req.index] = produce(*live);
        answer = Answer::Found;
      } else {
        answer = Answer::Deleted;
      }
    }
    if (answer == Answer::Absent) absent.push_back(req);
    // Reached only on an id's first sighting, because repeats `continue` earlier, so the entry
    // always names the first request.
    memo.try_emplace(req.id, MemoEntry{answer, req.index});
  }
  return absent;
}

}  // namespace

// ---- Projections ------------------------------------------------------------------------------------------

PropMap project_properties(const PropMap& props, const PropertyProjection& projection) {
  // All returns a copy of the whole map. None and Keys both build from the empty `out` below.
  if (std::holds_alternative<PropertyProjection::All>(projection.value)) return props;
  PropMap out;
  // None skips this block and yields an empty map. Listed names that `props` lacks are skipped.
  if (const auto* keys = std::get_if<PropertyProjection::Keys>(&projection.value)) {
    for (const std::string& name : keys->names) {
      if (const PropValue* v = props.find(name)) out.set(name, *v);
    }
  }
  return out;
}

// id, labels, weight and updated_at are always copied. key and created_at are copied only on
// request. A vector needs both the selection and a vector on the record, so asking for one the
// record lacks leaves it nullopt.
ProjectedNode project_node(const NodeRecord& r, const NodeReadProjection& projection) {
  ProjectedNode out;
  out.id = r.id;
  out.labels = r.labels;
  out.weight = r.weight;
  out.updated_at = r.updated_at;
  if (projection.key) out.key = r.key;
  if (projection.created_at) out.created_at = r.created_at;
  if (selects_dense(projection.vectors) && r.dense_vector) out.dense_vector = r.dense_vector;
  if (selects_sparse(projection.vectors) && r.sparse_vector) out.sparse_vector = r.sparse_vector;
  out.props = project_properties(r.props, projection.props);
  return out;
}

// Every core field is always copied; only created_at and the properties follow the projection.
ProjectedEdge project_edge(const EdgeRecord& r, const EdgeReadProjection& projection) {
  ProjectedEdge out;
  out.id = r.id;
  out.from = r.from;
  out.to = r.to;
  out.label_id = r.label_id;
  out.weight = r.weight;
  out.updated_at = r.updated_at;
  out.valid_from = r.valid_from;
  out.valid_to = r.valid_to;
  if (projection.created_at) out.created_at = r.created_at;
  out.props = project_properties(r.props, projection.props);
  return out;
}

// ---- Single reads -----------------------------------------------------------------------------------------

std::optional<NodeRecord> Memtable::node_at(NodeId id, SeqNo snapshot) const {
  // The guard lives until return, so the record is copied into the optional while the shared lock
  // is still held.
  auto guard = read_lock();
  if (const NodeRecord* r = visible_live(guard.body().nodes, id, snapshot)) return *r;
  return std::nullopt;
}

// Reads the deletion from the id's version chain. `is_node_deleted_at` below instead consults the
// tombstone map.
std::optional<DeletionMarker> Memtable::node_deletion_at(NodeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  return visible_deletion(guard.body().nodes, id, snapshot);
}

bool Memtable::is_node_deleted_at(NodeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  return tombstone_at(guard.body().node_tombstones, id, snapshot);
}

std::optional<EdgeRecord> Memtable::edge_at(EdgeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  if (const EdgeRecord* r = visible_live(guard.body().edges, id, snapshot)) return *r;
  return std::nullopt;
}

std::optional<DeletionMarker> Memtable::edge_deletion_at(EdgeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  return visible_deletion(guard.body().edges, id, snapshot);
}

bool Memtable::is_edge_deleted_at(EdgeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  return tombstone_at(guard.body().edge_tombstones, id, snapshot);
}

// Reads the chain's `current` version, ignoring snapshots. It returns nullopt when that newest
// version is a deletion.
std::optional<LatestEdgeCore> Memtable::latest_edge_core(EdgeId id) const {
  auto guard = read_lock();
  const auto& edges = guard.body().edges;
  auto it = edges.find(id);
  if (it == edges.end()) return std::nullopt;
  const EdgeRecord* r = live_record(it->second.current);
  if (r == nullptr) return std::nullopt;
  return LatestEdgeCore{r->from, r->to, r->created_at, r->updated_at, r->valid_from, r->valid_to, r->weight};
}

// The same visibility rule as `edge_at`, but copies no properties or creation time.
std::optional<EdgeHeader> Memtable::edge_header_at(EdgeId id, SeqNo snapshot) const {
  auto guard = read_lock();
  const EdgeRecord* r = visible_live(guard.body().edges, id, snapshot);
  if (r == nullptr) return std::nullopt;
  return EdgeHeader{r->id, r->from, r->to, r->label_id, r->weight, r->updated_at, r->valid_from, r->valid_to};
}

// Returns the record the key index names, as visible at the snapshot, without the label and key
// check that `lookup_node_key` makes.
std::optional<NodeRecord> Memtable::node_by_key_at(LabelId label_id, std::string_view key, SeqNo snapshot) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  const std::optional<NodeId> id = key_ref_at(body, label_id, key, snapshot);
  if (!id) return std::nullopt;
  if (const NodeRecord* r = visible_live(body.nodes, *id, snapshot)) return *r;
  return std::nullopt;
}

// Reports success in the bool. The id is 0 whenever the bool is false.
std::pair<bool, NodeId> Memtable::lookup_node_key(LabelId label_id, std::string_view key, SeqNo snapshot) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  const std::optional<NodeId> id = key_ref_at(body, label_id, key, snapshot);
  if (!id) return {false, 0};
  const NodeRecord* r = visible_live(body.nodes, *id, snapshot);
  if (r == nullptr) return {false, 0};
  // A label set larger than kMaxNodeLabels is treated as an internal fault, not as a miss.
  if (r->labels.count() > kMaxNodeLabels) internal_fault("node record claims more than ten labels");
  // The key index may still name a node that has since lost the label or changed its key.
  if (!r->labels.contains(label_id) || r->key != key) return {false, 0};
  return {true, *id};
}

// `found` runs under the shared lock with a reference into the memtable. The reference must not be
// kept after the callback returns. The return value says whether `found` ran.
bool Memtable::visit_node_by_key_at(LabelId label_id, std::string_view key, SeqNo snapshot,
                                    FunctionRef<void(const NodeRecord&)> found) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  const std::optional<NodeId> id = key_ref_at(body, label_id, key, snapshot);
  if (!id) return false;
  const NodeRecord* r = visible_live(body.nodes, *id, snapshot);
  if (r == nullptr) return false;
  if (r->labels.count() > kMaxNodeLabels) internal_fault("node record claims more than ten labels");
  if (!r->labels.contains(label_id) || r->key != key) return false;
  found(*r);
  return true;
}

std::optional<EdgeRecord> Memtable::edge_by_triple_at(NodeId from, NodeId to, LabelId label_id,
                                                      SeqNo snapshot) const {
  auto guard = read_lock();
  if (const EdgeRecord* r = edge_by_triple(guard.body(), EdgeTriple{from, to, label_id}, snapshot)) return *r;
  return std::nullopt;
}

// ---- Batch reads ------------------------------------------------------------------------------------------

std::vector<IdRequest> Memtable::resolve_nodes_at(std::span<const IdRequest> requests, SeqNo snapshot,
                                                  std::span<std::optional<NodeRecord>> results) const {
  // Each found slot gets a full copy of the record.
  auto guard = read_lock();
  return batch_by_id(guard.body().nodes, requests, snapshot, results,
                     [](const NodeRecord& r) { return std::optional<NodeRecord>(r); });
}

// Visits in the node map's iteration order, with no sorting. `visit` runs while the shared lock is
// held, so it sees the records in place.
void Memtable::for_each_visible_node_at(SeqNo snapshot, FunctionRef<void(const NodeRecord&)> visit) const {
  auto guard = read_lock();
  for (const auto& [id, chain] : guard.body().nodes) {
    const NodeVersion* version = chain.visible_at(snapshot);
    if (version == nullptr) continue;
    if (const NodeRecord* r = live_record(*version)) visit(*r);
  }
}

// Repeated ids are looked up again each time. A visible deletion reaches `visit` as a nullptr
// record. Ids with nothing visible are appended to `absent`, which the call never clears, and do
// not reach `visit`.
void Memtable::visit_nodes_at(std::span<const NodeId> ids, SeqNo snapshot,
                              FunctionRef<void(std::size_t index, const NodeRecord* record)> visit,
                              std::vector<NodeId>& absent) const {
  auto guard = read_lock();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto* v = visible_version(guard.body().nodes, ids[i], snapshot);
    if (v == nullptr) {
      absent.push_back(ids[i]);
      continue;
    }
    visit(i, live_record(*v));
  }
}

// Returns false without calling `visit` when the dense arena is not usable. Otherwise the reader
// spans the whole body for the duration of the callback.
bool Memtable::visit_dense_arena(FunctionRef<void(const VectorArenaReader&)> visit) const {
  auto guard = read_lock();
  if (!guard.body().dense_vectors.usable()) return false;
  visit(VectorArenaReader(guard.body()));
  return true;
}

bool Memtable::visit_sparse_arena(FunctionRef<void(const VectorArenaReader&)> visit) const {
  auto guard = read_lock();
  if (!guard.body().sparse_vectors.usable()) return false;
  visit(VectorArenaReader(guard.body()));
  return true;
}

// Takes no lock of its own; it relies on running inside `visit_dense_arena` or
// `visit_sparse_arena`, whose guard is held. The pointer is valid only during that callback.
const NodeRecord* VectorArenaReader::node_at(NodeId id, SeqNo snapshot) const {
  return visible_live(body_.nodes, id, snapshot);
}

// Uses the same tombstone test as `is_node_deleted_at`.
bool VectorArenaReader::deleted_at(NodeId id, SeqNo snapshot) const {
  return tombstone_at(body_.node_tombstones, id, snapshot);
}

std::vector<IdRequest> Memtable::resolve_edges_at(std::span<const IdRequest> requests, SeqNo snapshot,
                                                  std::span<std::optional<EdgeRecord>> results) const {
  auto guard = read_lock();
  return batch_by_id(guard.body().edges, requests, snapshot, results,
                     [](const EdgeRecord& r) { return std::optional<EdgeRecord>(r); });
}

// The projection is captured by reference. Repeated ids receive a copy of the first projected slot
// rather than a second projection.
std::vector<IdRequest> Memtable::nodes_at_many(std::span<const IdRequest> requests,
                                               const NodeReadProjection& projection, SeqNo snapshot,
                                               std::span<std::optional<ProjectedNode>> results) const {
  auto guard = read_lock();
  return batch_by_id(guard.body().nodes, requests, snapshot, results, [&](const NodeRecord& r) {
    return std::optional<ProjectedNode>(project_node(r, projection));
  });
}

std::vector<IdRequest> Memtable::edges_at_many(std::span<const IdRequest> requests,
                                               const EdgeReadProjection& projection, SeqNo snapshot,
                                               std::span<std::optional<ProjectedEdge>> results) const {
  auto guard = read_lock();
  return batch_by_id(guard.body().edges, requests, snapshot, results, [&](const EdgeRecord& r) {
    return std::optional<ProjectedEdge>(project_edge(r, projection));
  });
}

// Unlike `batch_by_id`, this writes a slot for Deleted answers too. When nothing is visible it
// also checks the tombstone map, so a tombstoned id reads Deleted instead of Absent.
std::vector<IdRequest> Memtable::node_states_at(std::span<const IdRequest> requests, SeqNo snapshot,
                                                std::span<NodeMetadataSlot> results) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  // The memo keeps the whole slot, so a repeated id gets an equal slot.
  std::unordered_map<std::uint64_t, NodeMetadataSlot, IdHash> memo;
  memo.reserve(requests.size());
  std::vector<IdRequest> absent;
  absent.reserve(requests.size());
  for (const IdRequest& req : requests) {
    check_slot(req.index, results.size());
    auto it = memo.find(req.id);
    if (it == memo.end()) {
      NodeMetadataSlot slot;
      if (const NodeVersion* v = visible_version(body.nodes, req.id, snapshot)) {
        if (const NodeRecord* r = live_record(*v)) {
          // Only a Found slot carries updated_at, labels and weight. A Deleted slot keeps their
          // defaults.
          slot = NodeMetadataSlot{NodeMetadataState::Found, r->updated_at, r->labels, r->weight};
        } else {
          slot.state = NodeMetadataState::Deleted;
        }
      } else if (tombstone_at(body.node_tombstones, req.id, snapshot)) {
        slot.state = NodeMetadataState::Deleted;
      }
      // The first request fills the memo. Every later request for the same id reads the stored
      // slot.
      it = memo.try_emplace(req.id, slot).first;
    }
    if (it->second.state == NodeMetadataState::Absent) {
      absent.push_back(req);
    } else {
      results[req.index] = it->second;
    }
  }
  return absent;
}

// Keyed by the whole (from, to, label) triple. A triple whose edge is deleted at the snapshot is
// answered absent and handed back.
std::vector<TripleRequest> Memtable::edges_by_triples_at(std::span<const TripleRequest> requests, SeqNo snapshot,
                                                         std::span<std::optional<EdgeRecord>> results) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  // Triple -> first request index that found it, or none when absent. A deletion here does not settle a
  // triple: the caller tests the tombstone of what older sources return.
  std::unordered_map<EdgeTriple, std::optional<std::size_t>, EdgeTripleHasher> memo;
  memo.reserve(requests.size());
  std::vector<TripleRequest> absent;
  absent.reserve(requests.size());
  for (const TripleRequest& req : requests) {
    check_slot(req.index, results.size());
    const EdgeTriple triple{req.from, req.to, req.label_id};
    if (auto it = memo.find(triple); it != memo.end()) {
      if (it->second) {
        // Copies the slot of the first request that found this triple.
        results[req.index] = results[*it->second];
      } else {
        absent.push_back(req);
      }
      continue;
    }
    if (const EdgeRecord* r = edge_by_triple(body, triple, snapshot)) {
      results[req.index] = *r;
      // Stores the index of the slot just written, so later repeats copy from it.
      memo.try_emplace(triple, req.index);
    } else {
      absent.push_back(req);
      memo.try_emplace(triple, std::nullopt);
    }
  }
  return absent;
}

}  // namespace velvaroot
