// Transaction reads: the overlay answers first for any name it has recorded; only names it never recorded
// go to the snapshot, whose answer is adjusted for nodes the transaction deleted.
#include "engine/txn/txn_overlay.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/label_names.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

namespace {

// The seed is folded into the value through its own shifts, so the order of combination matters:
// mix(a, b) and mix(b, a) generally differ.
std::size_t mix(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Hashing starts from the kind, so an Id endpoint and a Local endpoint with equal payloads hash
// apart. Deleted carries no payload and hashes by kind alone. A Key endpoint mixes its label, then
// its key.
std::size_t endpoint_hash(const TxnEdgeEndpoint& e) noexcept {
  std::size_t h = static_cast<std::size_t>(e.kind);
  switch (e.kind) {
    case TxnEdgeEndpoint::Kind::Id:
      return mix(h, std::hash<std::uint64_t>{}(e.id));
    case TxnEdgeEndpoint::Kind::Local:
      return mix(h, TxnLocalRefHash{}(e.local));
    case TxnEdgeEndpoint::Kind::Deleted:
      return h;
    case TxnEdgeEndpoint::Kind::Key:
      return mix(mix(h, std::hash<std::string>{}(e.label)), std::hash<std::string>{}(e.key));
  }
  // This is reached only for a kind value outside the enumerators.
  return h;
}

// This is used to tell an endpoint the transaction cannot name from a real read failure.
bool is_invalid_operation(const EngineError& e) noexcept { return e.kind() == ErrorKind::InvalidOperation; }

// A snapshot edge reads as absent once the transaction deleted either endpoint: the commit will cascade.
bool snapshot_edge_hidden(const TxnOverlay& overlay, const EdgeRecord& edge) {
  // An endpoint counts as deleted when it is in the deleted id set or staged as Deleted by id.
  for (NodeId id : {edge.from, edge.to}) {
    if (overlay.deleted_node_id_set.contains(id)) return true;
    auto it = overlay.nodes_by_id.find(id);
    if (it != overlay.nodes_by_id.end() && it->second.kind == StagedNodeState::Kind::Deleted) return true;
  }
  return false;
}

// A snapshot edge whose end the snapshot shows deleted or hidden now by a prune policy is not there for
// readers (edge_endpoints.hpp), unless this transaction has written that end itself: its staged state then
// decides (snapshot_edge_hidden).
Result<bool> snapshot_end_hidden(const TxnOverlay& overlay, const TxnSnapshot& snapshot, const EdgeRecord& edge) {
  // Only the ends the overlay has no state for are gathered. For example, from=5 staged and to=9
  // unstaged give ends={9}, n=1. A self-loop on an unstaged node gives the same id twice.
  NodeId ends[2];
  std::size_t n = 0;
  for (NodeId id : {edge.from, edge.to}) {
    if (!overlay.nodes_by_id.contains(id)) ends[n++] = id;
  }
  // When both ends are staged, the staged state alone decides, and the snapshot is not probed.
  if (n == 0) return false;
  // One filter over the snapshot's view and sequence checks all gathered ends; any hidden end
  // hides the edge.
  auto hidden = EdgeEndpointFilter(*snapshot.view, snapshot.seq).hidden_endpoints(std::span<const NodeId>(ends, n));
  if (!hidden) return fail(std::move(hidden.error()));
  return !hidden->empty();
}

EngineError unknown_node_local(const TxnLocalRef& ref) {
  return EngineError::invalid_operation(
      fmt::format("unknown transaction node local ref {}", txn_local_ref_text(ref)));
}

}  // namespace

// ---- Hashes and the journal ----------------------------------------------------------------------------

std::size_t TxnLocalRefHash::operator()(const TxnLocalRef& r) const noexcept {
  // Slot and alias forms start from different seeds, which keeps the two families of hashes apart.
  return r.is_slot() ? mix(1, std::hash<std::uint32_t>{}(r.slot)) : mix(2, std::hash<std::string>{}(r.alias));
}

std::size_t TxnLabelKeyHash::operator()(const TxnLabelKey& k) const noexcept {
  // The pair is (label name, key).
  return mix(std::hash<std::string>{}(k.first), std::hash<std::string>{}(k.second));
}

std::size_t TxnTripleKeyHash::operator()(const TxnEdgeTripleKey& k) const noexcept {
  // The hash covers both endpoints and the edge label name.
  return mix(mix(endpoint_hash(k.from), endpoint_hash(k.to)), std::hash<std::string>{}(k.label));
}

// Entries are applied in reverse order of recording, so each step sees the overlay as it was right
// after its own change.
void txn_overlay_undo(TxnOverlay& overlay, TxnOverlayJournal& journal) {
  // Undo steps must not be journaled themselves.
  TxnOverlayJournal* attached = overlay.journal;
  // The journal is detached while undoing, so the mutations of undo steps are not recorded again.
  // The previous pointer is restored afterward.
  overlay.journal = nullptr;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) (*it)(overlay);
  journal.clear();
  overlay.journal = attached;
}

// ---- Snapshot lookups ----------------------------------------------------------------------------------

Result<std::optional<NodeRecord>> TxnSnapshot::node_by_id(NodeId id) const {
  // Each lookup builds a fresh SourceList over the view at the snapshot sequence. A node hidden by
  // a prune policy reads as absent, like a deleted one.
  auto found = SourceList::of_view(*view, seq).node_by_id(id);
  if (!found) return fail(std::move(found.error()));
  if (*found && node_hidden_by_prune_policy(*view, **found)) return std::optional<NodeRecord>{};
  return found;
}

Result<std::optional<NodeRecord>> TxnSnapshot::node_by_key(LabelId label, const std::string& key) const {
  const NodeKeyRequest request{label, key};
  // The request is a single element on the stack. The result holds one answer per request, so
  // front() always exists.
  auto found = SourceList::of_view(*view, seq).nodes_by_keys(std::span<const NodeKeyRequest>(&request, 1));
  if (!found) return fail(std::move(found.error()));
  std::optional<NodeRecord> node = std::move(found->front());
  if (node && node_hidden_by_prune_policy(*view, *node)) return std::optional<NodeRecord>{};
  return node;
}

Result<std::optional<EdgeRecord>> TxnSnapshot::edge_by_id(EdgeId id) const {
  // Edges are not prune-filtered here. Endpoint visibility is applied by txn_resolve_edge when it
  // reads a snapshot record.
  return SourceList::of_view(*view, seq).edge_by_id(id);
}

Result<std::optional<EdgeRecord>> TxnSnapshot::edge_by_triple(NodeId from, NodeId to, LabelId label) const {
  return SourceList::of_view(*view, seq).edge_by_triple(from, to, label);
}

Result<std::optional<LabelId>> TxnSnapshot::node_label_id(const std::string& name) const {
  // Label names resolve against the view's catalog, not against the live registry.
  return lookup_label_token_id(view->labels->node_labels, name);
}

Result<std::optional<LabelId>> TxnSnapshot::edge_label_id(const std::string& name) const {
  return lookup_label_token_id(view->labels->edge_labels, name);
}

// ---- Views of snapshot records -------------------------------------------------------------------------

Result<TxnNodeView> txn_node_view_from_record(const TxnSnapshot& snapshot, const NodeRecord& record,
                                              const std::optional<std::pair<std::string, LabelId>>& by_label) {
  // A record reached through a label must carry that label. A mismatch is an error, not an absent
  // node.
  if (by_label && !record.labels.contains(by_label->second)) {
    return fail(EngineError::invalid_operation(
        fmt::format("node record {} resolved by label '{}' expected label_id {} but found {}", record.id,
                    by_label->first, by_label->second, record.labels.debug_repr())));
  }
  // Label tokens are turned back into names through the view's catalog; a failure there fails the
  // whole view.
  auto names = node_record_label_names(record, *snapshot.view->labels);
  if (!names) return fail(std::move(names.error()));
  TxnNodeView view;
  view.id = record.id;
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.labels = std::move(*names);
  view.key = record.key;
  view.dense_vector = record.dense_vector;
  view.sparse_vector = record.sparse_vector;
  view.props = record.props;
  view.weight = record.weight;
  return view;
}

Result<TxnEdgeView> txn_edge_view_from_record(const TxnSnapshot& snapshot, const EdgeRecord& record,
                                              const std::optional<std::pair<std::string, LabelId>>& requested_label) {
  TxnEdgeView view;
  // With a requested label, its name is used as given after checking the token, so the catalog is
  // not consulted. Without one, the name comes from the catalog, and a token missing there is an
  // error.
  if (requested_label) {
    if (record.label_id != requested_label->second) {
      return fail(EngineError::invalid_operation(
          fmt::format("edge record {} resolved by edge label '{}' expected label_id {} but found {}", record.id,
                      requested_label->first, requested_label->second, record.label_id)));
    }
    view.label = requested_label->first;
  } else {
    const std::string* name = snapshot.view->labels->edge_labels.name_of(record.label_id);
    if (name == nullptr) {
      return fail(EngineError::invalid_operation(fmt::format(
          "edge record {} references missing edge-label label_id {}", record.id, record.label_id)));
    }
    view.label = *name;
  }
  view.id = record.id;
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.valid_from = record.valid_from;
  view.valid_to = record.valid_to;
  view.from = TxnNodeRef::id(record.from);
  view.to = TxnNodeRef::id(record.to);
  view.props = record.props;
  view.weight = record.weight;
  return view;
}

// ---- Node reads ----------------------------------------------------------------------------------------

std::optional<TxnLocalRef> txn_canonical_local_ref(const TxnOverlay& overlay, const TxnNodeView& view) {
  // Under each of the view's labels, the search looks for a live local entry for a node with no id
  // (one created by this transaction) that has the same key and the same label set, in any order.
  // For example, a node created under @x with labels {A, B} and key k is found for a view with
  // labels {B, A} and key k. Otherwise the view's own local, possibly none, is returned.
  for (const std::string& label : view.labels) {
    auto listed = overlay.key_locals.find(TxnLabelKey{label, view.key});
    if (listed == overlay.key_locals.end()) continue;
    for (const TxnLocalRef& ref : listed->second) {
      auto state = overlay.nodes_by_local.find(ref);
      if (state == overlay.nodes_by_local.end() || !state->second.is_live()) continue;
      const TxnNodeView& candidate = *state->second.view;
      // A candidate with an id is an existing node, so it is skipped.
      if (candidate.id || candidate.key != view.key || candidate.labels.size() != view.labels.size()) continue;
      const bool same_labels = std::ranges::all_of(view.labels, [&](const std::string& l) {
        return std::ranges::find(candidate.labels, l) != candidate.labels.end();
      });
      if (same_labels) return ref;
    }
  }
  // This is reached when no live created node shares both the key and the exact label set.
  return view.local;
}

Result<std::optional<TxnNodeView>> txn_resolve_node(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                    const TxnNodeRef& ref) {
  using Out = std::optional<TxnNodeView>;
  if (const NodeId* id = ref.as_id()) {
    // An overlay entry for the id decides, including a staged deletion. Only ids the overlay never
    // recorded reach the snapshot.
    if (auto it = overlay.nodes_by_id.find(*id); it != overlay.nodes_by_id.end()) {
      return it->second.is_live() ? Out(*it->second.view) : Out();
    }
    auto record = snapshot.node_by_id(*id);
    if (!record) return fail(std::move(record.error()));
    if (!*record) return Out();
    auto view = txn_node_view_from_record(snapshot, **record, std::nullopt);
    if (!view) return fail(std::move(view.error()));
    return Out(std::move(*view));
  }
  if (const TxnNodeRef::Key* key = ref.as_key()) {
    // The label name is validated first, so a malformed name is an error rather than an absent
    // node.
    if (auto ok = validate_label_token_name(key->label); !ok) return fail(std::move(ok.error()));
    if (auto it = overlay.nodes_by_key.find(TxnLabelKey{key->label, key->key}); it != overlay.nodes_by_key.end()) {
      return it->second.is_live() ? Out(*it->second.view) : Out();
    }
    // A label unknown to the snapshot means no snapshot node can hold the key.
    auto label_id = snapshot.node_label_id(key->label);
    if (!label_id) return fail(std::move(label_id.error()));
    if (!*label_id) return Out();
    auto record = snapshot.node_by_key(**label_id, key->key);
    if (!record) return fail(std::move(record.error()));
    if (!*record) return Out();
    // The label pair lets txn_node_view_from_record confirm the record carries the label.
    auto view = txn_node_view_from_record(snapshot, **record, std::pair{key->label, **label_id});
    if (!view) return fail(std::move(view.error()));
    return Out(std::move(*view));
  }
  // The only remaining form is a local reference. Locals exist only in the overlay, so an unknown
  // one is an error, not an absent node.
  const TxnLocalRef& local = *ref.as_local();
  auto it = overlay.nodes_by_local.find(local);
  if (it == overlay.nodes_by_local.end()) return fail(unknown_node_local(local));
  return it->second.is_live() ? Out(*it->second.view) : Out();
}

Result<TxnEdgeEndpoint> txn_endpoint_lookup_key(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                const TxnNodeRef& ref) {
  // A node created by this transaction is keyed by its canonical local reference, so every name of it
  // lands on the same triple key.
  auto created_key = [&](const TxnNodeView& view) -> Result<TxnEdgeEndpoint> {
    // Without a canonical local, a created node is keyed by its first label and key. A view with
    // no labels cannot be keyed and fails.
    if (auto local = txn_canonical_local_ref(overlay, view)) return TxnEdgeEndpoint::of_local(std::move(*local));
    if (view.labels.empty()) {
      return fail(EngineError::invalid_operation(
          fmt::format("transaction node view for key '{}' has no labels", view.key)));
    }
    return TxnEdgeEndpoint::of_key(view.labels.front(), view.key);
  };
  if (const NodeId* id = ref.as_id()) {
    auto it = overlay.nodes_by_id.find(*id);
    // Only a staged deletion changes an id endpoint; any other staged state keeps the id.
    if (it != overlay.nodes_by_id.end() && it->second.kind == StagedNodeState::Kind::Deleted) {
      return TxnEdgeEndpoint::deleted();
    }
    return TxnEdgeEndpoint::of_id(*id);
  }
  if (const TxnNodeRef::Key* key = ref.as_key()) {
    if (auto ok = validate_label_token_name(key->label); !ok) return fail(std::move(ok.error()));
    if (auto it = overlay.nodes_by_key.find(TxnLabelKey{key->label, key->key}); it != overlay.nodes_by_key.end()) {
      switch (it->second.kind) {
        case StagedNodeState::Kind::Deleted:
          return TxnEdgeEndpoint::deleted();
        // A vacated key is keyed by the name itself, as an unknown name would be.
        case StagedNodeState::Kind::Vacated:
          return TxnEdgeEndpoint::of_key(key->label, key->key);
        case StagedNodeState::Kind::Live:
          // A live existing node is keyed by its id, so a key reference and an id reference to it
          // give the same triple key.
          if (it->second.view->id) return TxnEdgeEndpoint::of_id(*it->second.view->id);
          return created_key(*it->second.view);
      }
    }
    auto label_id = snapshot.node_label_id(key->label);
    if (!label_id) return fail(std::move(label_id.error()));
    // An unknown label or an unheld key is keyed by the name, so edges staged against that name
    // are still found under it.
    if (!*label_id) return TxnEdgeEndpoint::of_key(key->label, key->key);
    auto record = snapshot.node_by_key(**label_id, key->key);
    if (!record) return fail(std::move(record.error()));
    if (!*record) return TxnEdgeEndpoint::of_key(key->label, key->key);
    return TxnEdgeEndpoint::of_id((*record)->id);
  }
  const TxnLocalRef& local = *ref.as_local();
  auto it = overlay.nodes_by_local.find(local);
  if (it == overlay.nodes_by_local.end()) return fail(unknown_node_local(local));
  // A local whose node is no longer live reads as a deleted endpoint.
  if (!it->second.is_live()) return TxnEdgeEndpoint::deleted();
  if (it->second.view->id) return TxnEdgeEndpoint::of_id(*it->second.view->id);
  return created_key(*it->second.view);
}

// ---- Edge reads ----------------------------------------------------------------------------------------

Result<std::optional<TxnEdgeView>> txn_visible_staged_edge(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                           const TxnEdgeView& view) {
  using Out = std::optional<TxnEdgeView>;
  // A staged edge is visible only when both endpoints resolve to live nodes. An InvalidOperation
  // error hides the edge, while any other error propagates.
  for (const TxnNodeRef* end : {&view.from, &view.to}) {
    auto node = txn_resolve_node(overlay, snapshot, *end);
    if (!node) {
      // An endpoint the transaction can no longer name (an unknown or removed reference) hides the edge.
      if (is_invalid_operation(node.error())) return Out();
      return fail(std::move(node.error()));
    }
    if (!*node) return Out();
  }
  return Out(view);
}

Result<std::optional<TxnEdgeView>> txn_resolve_edge(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                    const TxnEdgeRef& ref) {
  using Out = std::optional<TxnEdgeView>;
  // A staged state decides on its own. A live staged edge still needs both of its endpoints
  // visible.
  auto from_state = [&](const StagedEdgeState& state) -> Result<Out> {
    if (!state.is_live()) return Out();
    return txn_visible_staged_edge(overlay, snapshot, *state.view);
  };
  // A snapshot edge is absent when the transaction deleted an endpoint, or when an endpoint it has
  // not staged is hidden in the snapshot.
  auto from_record = [&](const std::optional<EdgeRecord>& record) -> Result<Out> {
    if (!record || snapshot_edge_hidden(overlay, *record)) return Out();
    auto end_hidden = snapshot_end_hidden(overlay, snapshot, *record);
    if (!end_hidden) return fail(std::move(end_hidden.error()));
    if (*end_hidden) return Out();
    auto view = txn_edge_view_from_record(snapshot, *record, std::nullopt);
    if (!view) return fail(std::move(view.error()));
    return Out(std::move(*view));
  };

  if (const EdgeId* id = ref.as_id()) {
    // A staged state for the id takes precedence over the snapshot.
    if (auto it = overlay.edges_by_id.find(*id); it != overlay.edges_by_id.end()) return from_state(it->second);
    auto record = snapshot.edge_by_id(*id);
    if (!record) return fail(std::move(record.error()));
    return from_record(*record);
  }
  if (const TxnLocalRef* local = ref.as_local()) {
    auto it = overlay.edges_by_local.find(*local);
    if (it == overlay.edges_by_local.end()) {
      return fail(EngineError::invalid_operation(
          fmt::format("unknown transaction edge local ref {}", txn_local_ref_text(*local))));
    }
    return from_state(it->second);
  }
  const TxnEdgeRef::Triple& triple = *ref.as_triple();
  if (auto ok = validate_label_token_name(triple.label); !ok) return fail(std::move(ok.error()));
  auto from_key = txn_endpoint_lookup_key(overlay, snapshot, triple.from);
  if (!from_key) return fail(std::move(from_key.error()));
  auto to_key = txn_endpoint_lookup_key(overlay, snapshot, triple.to);
  if (!to_key) return fail(std::move(to_key.error()));
  // A deleted endpoint means no edge, so the overlay is not searched.
  if (from_key->kind == TxnEdgeEndpoint::Kind::Deleted || to_key->kind == TxnEdgeEndpoint::Kind::Deleted) return Out();
  const TxnEdgeTripleKey key{std::move(*from_key), std::move(*to_key), triple.label};
  // A staged entry for the triple key decides, as for ids.
  if (auto it = overlay.edges_by_triple.find(key); it != overlay.edges_by_triple.end()) return from_state(it->second);

  // The snapshot fallback needs both endpoints to resolve to nodes with ids; a node created by
  // this transaction has no snapshot edges.
  auto from = txn_resolve_node(overlay, snapshot, triple.from);
  if (!from) return fail(std::move(from.error()));
  if (!*from || !(*from)->id) return Out();
  auto to = txn_resolve_node(overlay, snapshot, triple.to);
  if (!to) return fail(std::move(to.error()));
  if (!*to || !(*to)->id) return Out();
  // An edge label unknown to the snapshot means no snapshot edge can carry it.
  auto label_id = snapshot.edge_label_id(triple.label);
  if (!label_id) return fail(std::move(label_id.error()));
  if (!*label_id) return Out();
  // The snapshot's answer still passes through from_record, so endpoint deletions and prune hiding
  // apply.
  auto record = snapshot.edge_by_triple(*(*from)->id, *(*to)->id, **label_id);
  if (!record) return fail(std::move(record.error()));
  return from_record(*record);
}

}  // namespace velvaroot
