// Staging one operation into a transaction's overlay: the checks that can be made before the commit, and
// the bookkeeping that lets later operations and reads of the same transaction see it.
//
// Every change to a table goes through the journaled setters below, so a caller that attached a journal
// can put the overlay back exactly as it was when an operation (or a list of them) fails.
#include <fmt/core.h>

#include <algorithm>

#include "common/label_names.hpp"
#include "engine/txn/txn_overlay.hpp"

namespace velvaroot {

namespace {

// ---- Journaled table changes -------------------------------------------------------------------------

template <class Table, class Key, class Value>
void put(TxnOverlay& o, Table TxnOverlay::* table, const Key& key, Value value) {
  // Before changing the table, an attached journal gets an undo step that puts the old entry back,
  // or removes the key when there was none. The step captures the member pointer and key by value,
  // so it can be applied to whichever overlay is passed to it.
  Table& t = o.*table;
  auto it = t.find(key);
  if (o.journal != nullptr) {
    std::optional<typename Table::mapped_type> old;
    if (it != t.end()) old = it->second;
    o.journal->push_back([table, key, old = std::move(old)](TxnOverlay& ov) mutable {
      Table& tt = ov.*table;
      if (old) {
        tt.insert_or_assign(key, std::move(*old));
      } else {
        tt.erase(key);
      }
    });
  }
  // The iterator from the single find is still valid here, because recording the undo step does
  // not touch this table.
  if (it != t.end()) {
    it->second = std::move(value);
  } else {
    t.emplace(key, std::move(value));
  }
}

// Removing a key that is absent does nothing and records no undo step. Otherwise the undo step
// puts a copy of the removed value back under the same key.
template <class Table, class Key>
void erase(TxnOverlay& o, Table TxnOverlay::* table, const Key& key) {
  Table& t = o.*table;
  auto it = t.find(key);
  if (it == t.end()) return;
  if (o.journal != nullptr) {
    o.journal->push_back([table, key, old = it->second](TxnOverlay& ov) mutable {
      (ov.*table).insert_or_assign(key, std::move(old));
    });
  }
  t.erase(it);
}

template <class Set, class Key>
void insert(TxnOverlay& o, Set TxnOverlay::* set, const Key& key) {
  // A name that was already in the set records no undo step, so undoing never removes a name that
  // was there before this call.
  if (!(o.*set).insert(key).second) return;
  if (o.journal != nullptr) o.journal->push_back([set, key](TxnOverlay& ov) { (ov.*set).erase(key); });
}

// Appends `refs` to a list table's entry without repeats (creating it).
template <class Table, class Key>
void append_refs(TxnOverlay& o, Table TxnOverlay::* table, const Key& key, const std::vector<TxnLocalRef>& refs) {
  // Works on a copy of the current list and writes it back through put only when something
  // changed. A missing entry counts as a change, so an empty `refs` still creates an empty list.
  // Example: list [a] with refs [a, b] becomes [a, b] and is written; refs [a] leaves the list
  // alone and journals nothing.
  auto it = (o.*table).find(key);
  std::vector<TxnLocalRef> list = it != (o.*table).end() ? it->second : std::vector<TxnLocalRef>{};
  bool changed = it == (o.*table).end();
  for (const TxnLocalRef& ref : refs) {
    if (std::ranges::find(list, ref) == list.end()) {
      list.push_back(ref);
      changed = true;
    }
  }
  if (changed) put(o, table, key, std::move(list));
}

// Matches by id when both views carry one, otherwise by local reference when both carry one. A mix
// of the two, or an empty `a`, never matches.
bool same_edge(const std::optional<TxnEdgeView>& a, const TxnEdgeView& b) {
  if (!a) return false;
  if (a->id && b.id) return *a->id == *b.id;
  if (a->local && b.local) return *a->local == *b.local;
  return false;
}

// ---- Endpoint keys in staging form -------------------------------------------------------------------

Result<TxnEdgeEndpoint> edge_endpoint_key(const TxnOverlay& o, const TxnSnapshot& s, const TxnNodeRef& ref) {
  // An id endpoint stays an id even when the snapshot has no such node. It is refused only when
  // that id is staged as deleted.
  if (const NodeId* id = ref.as_id()) {
    auto it = o.nodes_by_id.find(*id);
    if (it != o.nodes_by_id.end() && it->second.kind == StagedNodeState::Kind::Deleted) {
      return fail(EngineError::invalid_operation(fmt::format("transaction node id {} is deleted", *id)));
    }
    return TxnEdgeEndpoint::of_id(*id);
  }
  if (const TxnNodeRef::Key* key = ref.as_key()) {
    if (auto ok = validate_label_token_name(key->label); !ok) return fail(std::move(ok.error()));
    if (auto it = o.nodes_by_key.find(TxnLabelKey{key->label, key->key}); it != o.nodes_by_key.end()) {
      switch (it->second.kind) {
        case StagedNodeState::Kind::Deleted:
          return fail(EngineError::invalid_operation(
              fmt::format("transaction node key ({}, {}) is deleted", key->label, key->key)));
        // A vacated pair no longer names the node that left it, so only the plain key can be used.
        case StagedNodeState::Kind::Vacated:
          return TxnEdgeEndpoint::of_key(key->label, key->key);
        // A live node is keyed by its database id first, then by its canonical local reference,
        // and by the label and key only when it has neither.
        case StagedNodeState::Kind::Live: {
          const TxnNodeView& view = *it->second.view;
          if (view.id) return TxnEdgeEndpoint::of_id(*view.id);
          if (auto local = txn_canonical_local_ref(o, view)) return TxnEdgeEndpoint::of_local(std::move(*local));
          return TxnEdgeEndpoint::of_key(key->label, key->key);
        }
      }
    }
    // A pair that is not staged is looked up in the snapshot. An existing record turns the key
    // into its id, so the same stored node named by key or by id yields the same triple key.
    auto label_id = s.node_label_id(key->label);
    if (!label_id) return fail(std::move(label_id.error()));
    if (!*label_id) return TxnEdgeEndpoint::of_key(key->label, key->key);
    auto record = s.node_by_key(**label_id, key->key);
    if (!record) return fail(std::move(record.error()));
    if (!*record) return TxnEdgeEndpoint::of_key(key->label, key->key);
    return TxnEdgeEndpoint::of_id((*record)->id);
  }
  // Neither an id nor a key, so the reference is local. It must be known to the overlay and live.
  const TxnLocalRef& local = *ref.as_local();
  auto it = o.nodes_by_local.find(local);
  if (it == o.nodes_by_local.end()) {
    return fail(EngineError::invalid_operation(
        fmt::format("unknown transaction node local ref {}", txn_local_ref_text(local))));
  }
  if (!it->second.is_live()) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction node local ref {} is deleted", txn_local_ref_text(local))));
  }
  const TxnNodeView& view = *it->second.view;
  if (view.id) return TxnEdgeEndpoint::of_id(*view.id);
  if (auto canonical = txn_canonical_local_ref(o, view)) return TxnEdgeEndpoint::of_local(std::move(*canonical));
  // Falls back to the view's first label together with its key. A view with no labels has no such
  // pair and is refused.
  if (view.labels.empty()) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction node view for key '{}' has no labels", view.key)));
  }
  return TxnEdgeEndpoint::of_key(view.labels.front(), view.key);
}

// The endpoint as an edge view stores it.
Result<TxnNodeRef> normalize_endpoint(const TxnOverlay& o, const TxnSnapshot& s, const TxnNodeRef& ref) {
  // Gives the reference the edge view will store: an id when the node has one, otherwise its
  // canonical local reference. The reference is kept as given when nothing resolves or neither
  // form exists.
  auto node = txn_resolve_node(o, s, ref);
  if (!node) return fail(std::move(node.error()));
  if (!*node) return ref;
  if ((*node)->id) return TxnNodeRef::id(*(*node)->id);
  if (auto local = txn_canonical_local_ref(o, **node)) return TxnNodeRef::local(std::move(*local));
  return ref;
}

// The from endpoint is converted first, so when both sides are bad the error reported is the from
// side's.
Result<TxnEdgeTripleKey> staging_triple_key(const TxnOverlay& o, const TxnSnapshot& s, const TxnNodeRef& from,
                                            const TxnNodeRef& to, const std::string& label) {
  auto from_key = edge_endpoint_key(o, s, from);
  if (!from_key) return fail(std::move(from_key.error()));
  auto to_key = edge_endpoint_key(o, s, to);
  if (!to_key) return fail(std::move(to_key.error()));
  return TxnEdgeTripleKey{std::move(*from_key), std::move(*to_key), label};
}

// Does an edge endpoint denote the node being deleted (named by `target`, seen as `view`)?
Result<bool> endpoint_denotes_node(const TxnOverlay& o, const TxnSnapshot& s, const TxnNodeRef& endpoint,
                                   const TxnNodeRef& target, const std::optional<TxnNodeView>& view) {
  // Builds what identifies the deleted node: its id, taken from the view or from an id target when
  // there is no view, and its (label, key) pairs, taken from every label of the view or from a key
  // target.
  if (endpoint == target) return true;
  std::optional<NodeId> node_id = view ? view->id : std::nullopt;
  if (!view && target.as_id()) node_id = *target.as_id();
  std::vector<TxnLabelKey> pairs;
  if (view) {
    for (const std::string& label : view->labels) pairs.emplace_back(label, view->key);
  } else if (const TxnNodeRef::Key* key = target.as_key()) {
    pairs.emplace_back(key->label, key->key);
  }
  auto has_pair = [&](const std::string& label, const std::string& key) {
    return std::ranges::find(pairs, TxnLabelKey{label, key}) != pairs.end();
  };

  // An id endpoint matches only through the node id, never through pairs.
  if (const NodeId* id = endpoint.as_id()) return node_id && *node_id == *id;
  // A key endpoint matches one of the pairs directly, or else through the snapshot. Example:
  // endpoint (Person, ann) with node id 7 matches when the snapshot's record for that pair has id
  // 7.
  if (const TxnNodeRef::Key* key = endpoint.as_key()) {
    if (auto ok = validate_label_token_name(key->label); !ok) return fail(std::move(ok.error()));
    if (has_pair(key->label, key->key)) return true;
    if (!node_id) return false;
    auto label_id = s.node_label_id(key->label);
    if (!label_id) return fail(std::move(label_id.error()));
    if (!*label_id) return false;
    auto record = s.node_by_key(**label_id, key->key);
    if (!record) return fail(std::move(record.error()));
    return *record && (*record)->id == *node_id;
  }
  // A local endpoint is compared through the view staged under it, by id or by a shared label and
  // key. An unknown local reference is an error, and one with no view never matches.
  const TxnLocalRef& local = *endpoint.as_local();
  auto it = o.nodes_by_local.find(local);
  if (it == o.nodes_by_local.end()) {
    return fail(EngineError::invalid_operation(
        fmt::format("unknown transaction node local ref {}", txn_local_ref_text(local))));
  }
  if (!it->second.view) return false;
  const TxnNodeView& other = *it->second.view;
  if (node_id && other.id && *other.id == *node_id) return true;
  for (const TxnLabelKey& pair : pairs) {
    if (other.key == pair.second && std::ranges::find(other.labels, pair.first) != other.labels.end()) return true;
  }
  return false;
}

// Records a deletion under a name. Deleting what is already deleted changes nothing: the view kept from the
// first deletion is what lets a later upsert of the node's key bring the same node back, as the commit does.
template <class Table, class Key>
void record_node_deletion(TxnOverlay& o, Table TxnOverlay::* table, const Key& key,
                          const std::optional<TxnNodeView>& view) {
  // Only a deletion that has no view can be blocked, and only by an earlier deletion that kept
  // one. A deletion that has a view always overwrites.
  if (!view) {
    auto it = (o.*table).find(key);
    if (it != (o.*table).end() && it->second.kind == StagedNodeState::Kind::Deleted && it->second.view) return;
  }
  put(o, table, key, StagedNodeState::deleted(view));
}

template <class Table, class Key>
void record_edge_deletion(TxnOverlay& o, Table TxnOverlay::* table, const Key& key,
                          const std::optional<TxnEdgeView>& view) {
  // Same rule for edges: a deletion with no view does not erase a view kept by an earlier deletion
  // under this name.
  if (!view) {
    auto it = (o.*table).find(key);
    if (it != (o.*table).end() && it->second.kind == StagedEdgeState::Kind::Deleted && it->second.view) return;
  }
  put(o, table, key, StagedEdgeState::deleted(view));
}

// ---- Overlay maintenance -------------------------------------------------------------------------------

void spread_node_state(TxnOverlay& o, const TxnLabelKey& pair, const StagedNodeState& state) {
  // Every local name recorded for the pair gets its own copy of the state, with the view's local
  // set to that name. A read by any of those names then sees the view under the name it used.
  auto listed = o.key_locals.find(pair);
  if (listed == o.key_locals.end()) return;
  const std::vector<TxnLocalRef> refs = listed->second;
  for (const TxnLocalRef& ref : refs) {
    StagedNodeState copy = state;
    if (copy.view) copy.view->local = ref;
    put(o, &TxnOverlay::nodes_by_local, ref, std::move(copy));
  }
}

// Same as spread_node_state, but for the local names recorded under an edge triple key.
void spread_edge_state(TxnOverlay& o, const TxnEdgeTripleKey& key, const StagedEdgeState& state) {
  auto listed = o.triple_locals.find(key);
  if (listed == o.triple_locals.end()) return;
  const std::vector<TxnLocalRef> refs = listed->second;
  for (const TxnLocalRef& ref : refs) {
    StagedEdgeState copy = state;
    if (copy.view) copy.view->local = ref;
    put(o, &TxnOverlay::edges_by_local, ref, std::move(copy));
  }
}

void put_edge(TxnOverlay& o, const TxnEdgeView& view, const std::optional<TxnLocalRef>& edge_local,
              const TxnEdgeTripleKey& key) {
  // With edge uniqueness the local name is recorded under the triple first, so the spread at the
  // end also writes the view under that name. Without uniqueness only the edge's own local name
  // gets it, and the triple entry simply holds the latest edge.
  if (o.edge_uniqueness && edge_local) append_refs(o, &TxnOverlay::triple_locals, key, {*edge_local});
  put(o, &TxnOverlay::edges_by_triple, key, StagedEdgeState::live(view));
  if (view.id) put(o, &TxnOverlay::edges_by_id, *view.id, StagedEdgeState::live(view));
  if (!o.edge_uniqueness) {
    if (edge_local) {
      TxnEdgeView named = view;
      named.local = *edge_local;
      put(o, &TxnOverlay::edges_by_local, *edge_local, StagedEdgeState::live(std::move(named)));
    }
  } else {
    spread_edge_state(o, key, StagedEdgeState::live(view));
  }
}

Status delete_edge(TxnOverlay& o, const TxnSnapshot& s, const TxnEdgeRef& target,
                   const std::optional<TxnEdgeView>& found) {
  // The target's own name first: a later read by that name must see the deletion even when nothing was
  // visible under it.
  if (const TxnLocalRef* local = target.as_local()) {
    record_edge_deletion(o, &TxnOverlay::edges_by_local, *local, found);
  } else if (const EdgeId* id = target.as_id()) {
    record_edge_deletion(o, &TxnOverlay::edges_by_id, *id, found);
  } else {
    // A triple target is converted with the lookup form of its endpoints. When either endpoint is
    // a deleted node, no triple entry is written for it.
    const TxnEdgeRef::Triple& triple = *target.as_triple();
    if (auto ok = validate_label_token_name(triple.label); !ok) return fail(std::move(ok.error()));
    auto from_key = txn_endpoint_lookup_key(o, s, triple.from);
    if (!from_key) return fail(std::move(from_key.error()));
    auto to_key = txn_endpoint_lookup_key(o, s, triple.to);
    if (!to_key) return fail(std::move(to_key.error()));
    if (from_key->kind != TxnEdgeEndpoint::Kind::Deleted && to_key->kind != TxnEdgeEndpoint::Kind::Deleted) {
      const TxnEdgeTripleKey key{std::move(*from_key), std::move(*to_key), triple.label};
      // With uniqueness the triple entry and all its local names are marked deleted. The exception
      // is an empty `found` meeting an earlier deletion that kept a view, so that view survives.
      if (o.edge_uniqueness) {
        auto it = o.edges_by_triple.find(key);
        const bool keeps_view = !found && it != o.edges_by_triple.end() &&
                                it->second.kind == StagedEdgeState::Kind::Deleted && it->second.view;
        if (!keeps_view) {
          put(o, &TxnOverlay::edges_by_triple, key, StagedEdgeState::deleted(found));
          spread_edge_state(o, key, StagedEdgeState::deleted(found));
        }
      } else {
        // Without uniqueness several edges can share a triple, so a live entry, or a deletion that
        // has a view, is left alone. Only an absent entry or a deletion with no view is written.
        auto it = o.edges_by_triple.find(key);
        if (it == o.edges_by_triple.end() || (it->second.kind == StagedEdgeState::Kind::Deleted && !it->second.view)) {
          put(o, &TxnOverlay::edges_by_triple, key, StagedEdgeState::deleted(found));
        }
      }
    }
  }
  // Nothing was visible, so only the names used by the target record the deletion.
  if (!found) return {};

  const TxnEdgeView& view = *found;
  if (view.id) put(o, &TxnOverlay::edges_by_id, *view.id, StagedEdgeState::deleted(view));
  // The triple key is rebuilt from the found view's own endpoints, so it may differ from the key
  // built from a triple target.
  auto key = staging_triple_key(o, s, view.from, view.to, view.label);
  if (!key) return fail(std::move(key.error()));
  if (view.local) {
    put(o, &TxnOverlay::edges_by_local, *view.local, StagedEdgeState::deleted(view));
    // Recording the local name under the triple lets a later upsert of the same triple reach this
    // name as well.
    if (o.edge_uniqueness) append_refs(o, &TxnOverlay::triple_locals, *key, {*view.local});
  }
  if (o.edge_uniqueness) {
    put(o, &TxnOverlay::edges_by_triple, *key, StagedEdgeState::deleted(view));
    spread_edge_state(o, *key, StagedEdgeState::deleted(view));
  } else {
    // Without uniqueness the triple entry is marked only when it is absent or holds this very
    // edge, so another edge with the same triple stays visible.
    auto it = o.edges_by_triple.find(*key);
    if (it == o.edges_by_triple.end() || same_edge(it->second.view, view)) {
      put(o, &TxnOverlay::edges_by_triple, *key, StagedEdgeState::deleted(view));
    }
  }
  return {};
}

// ---- The operations ------------------------------------------------------------------------------------

// Two views name the same node: database nodes by id, created nodes by their local reference.
bool same_node(const TxnNodeView& a, const TxnNodeView& b) {
  // When either view has an id, both must have equal ids: a stored node never equals a created
  // one. Otherwise both need equal local references.
  if (a.id || b.id) return a.id && b.id && *a.id == *b.id;
  return a.local && b.local && *a.local == *b.local;
}

Status stage_upsert_node(TxnOverlay& o, const TxnSnapshot& s, const txn_op::UpsertNode& op,
                         const std::optional<TxnLocalRef>& node_local) {
  // Every failing return in this function comes before the first write, so a rejected upsert
  // leaves the overlay unchanged even without a journal. The key limit is counted in bytes with
  // size().
  if (auto checked = check_node_label_names(op.labels); !checked) return fail(std::move(checked.error()));
  if (op.key.size() > kMaxNodeKeyBytes) {
    return fail(EngineError::invalid_operation(
        fmt::format("node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, op.key.size())));
  }
  if (op.alias && o.node_alias_names.contains(*op.alias)) {
    return fail(EngineError::invalid_operation(fmt::format("duplicate transaction node alias '{}'", *op.alias)));
  }

  // The node the pairs already denote, if any; every pair that denotes one must denote the same.
  std::optional<TxnNodeView> resolved;
  for (const std::string& label : op.labels) {
    std::optional<TxnNodeView> found;
    // A staged entry shadows the snapshot even when it is vacated. A vacated pair or a viewless
    // entry yields no node and is not looked up in the snapshot.
    if (auto it = o.nodes_by_key.find(TxnLabelKey{label, op.key}); it != o.nodes_by_key.end()) {
      // A node deleted earlier still answers to its pairs, so an upsert of its key brings it back.
      if (it->second.kind != StagedNodeState::Kind::Vacated && it->second.view) found = *it->second.view;
    } else {
      auto label_id = s.node_label_id(label);
      if (!label_id) return fail(std::move(label_id.error()));
      if (*label_id) {
        auto record = s.node_by_key(**label_id, op.key);
        if (!record) return fail(std::move(record.error()));
        if (*record) {
          auto view = txn_node_view_from_record(s, **record, std::pair{label, **label_id});
          if (!view) return fail(std::move(view.error()));
          found = std::move(*view);
        }
      }
    }
    if (!found) continue;
    // Example: labels [A, B] where (A, k) resolves to id 3 and (B, k) to id 5 is rejected. Pairs
    // that resolve to nothing never conflict.
    if (resolved && !same_node(*resolved, *found)) {
      return fail(EngineError::invalid_operation(fmt::format(
          "node key conflict for key '{}': requested label memberships resolve to different transaction nodes",
          op.key)));
    }
    if (!resolved) resolved = std::move(found);
  }

  // Only the id and created_at carry over from the resolved node. Labels, vectors, props and
  // weight all come from the operation, replacing the old values wholesale.
  TxnNodeView view;
  if (resolved) {
    view.id = resolved->id;
    view.created_at = resolved->created_at;
  }
  view.labels = op.labels;
  view.key = op.key;
  view.dense_vector = op.dense_vector;
  view.sparse_vector = op.sparse_vector;
  view.props = op.props;
  view.weight = op.weight;
  view.local = node_local;

  // Every local name the node already had keeps naming it.
  std::vector<TxnLocalRef> refs;
  auto add_ref = [&](const TxnLocalRef& ref) {
    if (std::ranges::find(refs, ref) == refs.end()) refs.push_back(ref);
  };
  if (resolved) {
    if (resolved->local) add_ref(*resolved->local);
    for (const std::string& old_label : resolved->labels) {
      auto listed = o.key_locals.find(TxnLabelKey{old_label, op.key});
      if (listed == o.key_locals.end()) continue;
      for (const TxnLocalRef& ref : listed->second) add_ref(ref);
    }
    // Example: resolved labels [A, B] and new labels [B, C] mark (A, key) vacated and drop its
    // local list, so that pair no longer answers for this node.
    for (const std::string& old_label : resolved->labels) {
      if (std::ranges::find(op.labels, old_label) != op.labels.end()) continue;
      const TxnLabelKey pair{old_label, op.key};
      put(o, &TxnOverlay::nodes_by_key, pair, StagedNodeState::vacated());
      erase(o, &TxnOverlay::key_locals, pair);
    }
  }
  if (node_local) add_ref(*node_local);

  // The local list is updated before spreading, so every gathered name, including `node_local`,
  // receives the live view.
  for (const std::string& label : op.labels) {
    const TxnLabelKey pair{label, op.key};
    append_refs(o, &TxnOverlay::key_locals, pair, refs);
    put(o, &TxnOverlay::nodes_by_key, pair, StagedNodeState::live(view));
    spread_node_state(o, pair, StagedNodeState::live(view));
  }
  if (view.id) put(o, &TxnOverlay::nodes_by_id, *view.id, StagedNodeState::live(view));
  // Each local name gets its own copy of the view, with local set to that name.
  for (const TxnLocalRef& ref : refs) {
    TxnNodeView named = view;
    named.local = ref;
    put(o, &TxnOverlay::nodes_by_local, ref, StagedNodeState::live(std::move(named)));
  }
  if (op.alias) insert(o, &TxnOverlay::node_alias_names, *op.alias);
  return {};
}

Status stage_upsert_edge(TxnOverlay& o, const TxnSnapshot& s, const txn_op::UpsertEdge& op,
                         const std::optional<TxnLocalRef>& edge_local) {
  if (auto ok = validate_label_token_name(op.label); !ok) return fail(std::move(ok.error()));
  if (op.alias && o.edge_alias_names.contains(*op.alias)) {
    return fail(EngineError::invalid_operation(fmt::format("duplicate transaction edge alias '{}'", *op.alias)));
  }
  auto key = staging_triple_key(o, s, op.from, op.to, op.label);
  if (!key) return fail(std::move(key.error()));
  auto from = normalize_endpoint(o, s, op.from);
  if (!from) return fail(std::move(from.error()));
  auto to = normalize_endpoint(o, s, op.to);
  if (!to) return fail(std::move(to.error()));

  // Only with edge uniqueness does an upsert address an existing edge; otherwise it always creates one.
  std::optional<TxnEdgeView> found;
  // A staged triple entry wins even when it is a deletion: its kept view gives back the old id and
  // created_at, so the same edge returns. The snapshot is consulted only when both endpoints
  // resolve to nodes that have database ids.
  if (o.edge_uniqueness) {
    if (auto it = o.edges_by_triple.find(*key); it != o.edges_by_triple.end()) {
      found = it->second.view;
    } else {
      auto from_node = txn_resolve_node(o, s, op.from);
      if (!from_node) return fail(std::move(from_node.error()));
      auto to_node = txn_resolve_node(o, s, op.to);
      if (!to_node) return fail(std::move(to_node.error()));
      if (*from_node && (*from_node)->id && *to_node && (*to_node)->id) {
        auto label_id = s.edge_label_id(op.label);
        if (!label_id) return fail(std::move(label_id.error()));
        if (*label_id) {
          auto record = s.edge_by_triple(*(*from_node)->id, *(*to_node)->id, **label_id);
          if (!record) return fail(std::move(record.error()));
          if (*record) {
            auto view = txn_edge_view_from_record(s, **record, std::pair{op.label, **label_id});
            if (!view) return fail(std::move(view.error()));
            found = std::move(*view);
          }
        }
      }
    }
  }

  TxnEdgeView view;
  if (found) {
    view.id = found->id;
    view.created_at = found->created_at;
  }
  // A valid_from the edge had before is not kept: an upsert replaces the whole edge.
  view.valid_from = op.valid_from ? op.valid_from : (found ? found->created_at : std::nullopt);
  // A missing valid_to means the edge stays open, marked by kTxnOpenValidTo.
  view.valid_to = op.valid_to.value_or(kTxnOpenValidTo);
  view.label = op.label;
  view.props = op.props;
  view.weight = op.weight;
  view.from = std::move(*from);
  view.to = std::move(*to);
  view.local = edge_local;

  if (op.alias) insert(o, &TxnOverlay::edge_alias_names, *op.alias);
  put_edge(o, view, edge_local, *key);
  return {};
}

Status stage_delete_node(TxnOverlay& o, const TxnSnapshot& s, const TxnNodeRef& target) {
  // An empty view still records the deletion under the target's name, so later reads by that name
  // see it.
  auto found = txn_resolve_node(o, s, target);
  if (!found) return fail(std::move(found.error()));
  const std::optional<TxnNodeView>& view = *found;

  // Staged edges touching the node go with it. Snapshot edges are hidden by reads and removed at commit.
  std::vector<std::pair<TxnEdgeRef, TxnEdgeView>> doomed;
  // An edge is collected when either endpoint denotes the node. It is named by local, then id,
  // then triple, and the same edge reached through several tables is kept only once.
  auto consider = [&](const StagedEdgeState& state) -> Status {
    if (!state.is_live()) return {};
    const TxnEdgeView& edge = *state.view;
    auto from = endpoint_denotes_node(o, s, edge.from, target, view);
    if (!from) return fail(std::move(from.error()));
    bool touches = *from;
    if (!touches) {
      auto to = endpoint_denotes_node(o, s, edge.to, target, view);
      if (!to) return fail(std::move(to.error()));
      touches = *to;
    }
    if (!touches) return {};
    TxnEdgeRef ref = edge.local ? TxnEdgeRef::local(*edge.local)
                     : edge.id  ? TxnEdgeRef::id(*edge.id)
                                : TxnEdgeRef::triple(edge.label, edge.from, edge.to);
    for (const auto& [known, unused] : doomed) {
      if (known == ref) return {};
    }
    doomed.emplace_back(std::move(ref), edge);
    return {};
  };
  // The edges are only collected while iterating, because delete_edge writes into these same maps
  // and would invalidate the iterators. An error from a later delete_edge leaves earlier deletions
  // in place unless the journal is replayed.
  for (const auto& [unused, state] : o.edges_by_local) {
    if (auto ok = consider(state); !ok) return ok;
  }
  for (const auto& [unused, state] : o.edges_by_id) {
    if (auto ok = consider(state); !ok) return ok;
  }
  for (const auto& [unused, state] : o.edges_by_triple) {
    if (auto ok = consider(state); !ok) return ok;
  }
  for (const auto& [ref, edge] : doomed) {
    if (auto ok = delete_edge(o, s, ref, edge); !ok) return ok;
  }

  if (const NodeId* id = target.as_id()) {
    record_node_deletion(o, &TxnOverlay::nodes_by_id, *id, view);
    // For an id target the id enters the deleted set even when nothing was visible. The id from
    // the view is preferred.
    insert(o, &TxnOverlay::deleted_node_id_set, view && view->id ? *view->id : *id);
  } else if (const TxnLocalRef* local = target.as_local()) {
    record_node_deletion(o, &TxnOverlay::nodes_by_local, *local, view);
    if (view && view->id) insert(o, &TxnOverlay::deleted_node_id_set, *view->id);
  } else {
    const TxnNodeRef::Key& key = *target.as_key();
    record_node_deletion(o, &TxnOverlay::nodes_by_key, TxnLabelKey{key.label, key.key}, view);
    if (view && view->id) insert(o, &TxnOverlay::deleted_node_id_set, *view->id);
  }
  if (!view) return {};

  // Each pair is marked deleted with the view kept, and the node's local name is recorded under
  // it. A later upsert of the key finds the node again and that name keeps naming it.
  for (const std::string& label : view->labels) {
    const TxnLabelKey pair{label, view->key};
    put(o, &TxnOverlay::nodes_by_key, pair, StagedNodeState::deleted(view));
    if (view->local) append_refs(o, &TxnOverlay::key_locals, pair, {*view->local});
  }
  if (view->id) put(o, &TxnOverlay::nodes_by_id, *view->id, StagedNodeState::deleted(view));
  // The spread runs after the local names were appended above, so the node's own name is included.
  for (const std::string& label : view->labels) {
    spread_node_state(o, TxnLabelKey{label, view->key}, StagedNodeState::deleted(view));
  }
  return {};
}

Status stage_invalidate_edge(TxnOverlay& o, const TxnSnapshot& s, const txn_op::InvalidateEdge& op) {
  // Invalidating an edge that cannot be found is not an error and changes nothing.
  auto found = txn_resolve_edge(o, s, op.target);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return {};
  TxnEdgeView view = std::move(**found);
  // Only valid_to changes; the rest of the resolved view is kept.
  view.valid_to = op.valid_to;
  auto key = staging_triple_key(o, s, view.from, view.to, view.label);
  if (!key) return fail(std::move(key.error()));
  // With uniqueness the triple entry and every local name listed for it get the new view.
  if (o.edge_uniqueness) {
    put(o, &TxnOverlay::edges_by_triple, *key, StagedEdgeState::live(view));
    spread_edge_state(o, *key, StagedEdgeState::live(view));
    if (view.id) put(o, &TxnOverlay::edges_by_id, *view.id, StagedEdgeState::live(view));
    return {};
  }
  // Without uniqueness the triple entry is replaced only when it is absent or holds this same
  // edge.
  auto it = o.edges_by_triple.find(*key);
  if (it == o.edges_by_triple.end() || (it->second.view && same_edge(it->second.view, view))) {
    put(o, &TxnOverlay::edges_by_triple, *key, StagedEdgeState::live(view));
  }
  if (view.id) put(o, &TxnOverlay::edges_by_id, *view.id, StagedEdgeState::live(view));
  if (view.local) put(o, &TxnOverlay::edges_by_local, *view.local, StagedEdgeState::live(view));
  return {};
}

}  // namespace

Status txn_stage_op_inner(TxnOverlay& overlay, const TxnSnapshot& snapshot, const TxnOp& op,
                          const std::optional<TxnLocalRef>& node_local,
                          const std::optional<TxnLocalRef>& edge_local) {
  // The node local reference goes only to node upserts and the edge one only to edge upserts. A
  // DeleteEdge is resolved first so delete_edge receives the visible view. Every remaining
  // alternative goes to stage_invalidate_edge, which accepts only txn_op::InvalidateEdge, so any
  // other alternative fails to compile.
  return std::visit(
      [&](const auto& o) -> Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, txn_op::UpsertNode>) {
          return stage_upsert_node(overlay, snapshot, o, node_local);
        } else if constexpr (std::is_same_v<T, txn_op::UpsertEdge>) {
          return stage_upsert_edge(overlay, snapshot, o, edge_local);
        } else if constexpr (std::is_same_v<T, txn_op::DeleteNode>) {
          return stage_delete_node(overlay, snapshot, o.target);
        } else if constexpr (std::is_same_v<T, txn_op::DeleteEdge>) {
          auto found = txn_resolve_edge(overlay, snapshot, o.target);
          if (!found) return fail(std::move(found.error()));
          return delete_edge(overlay, snapshot, o.target, *found);
        } else {
          return stage_invalidate_edge(overlay, snapshot, o);
        }
      },
      op);
}

}  // namespace velvaroot
