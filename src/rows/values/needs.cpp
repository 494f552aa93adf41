/*
 * Resolves and merges property selections and the node, edge and path needs built on them,
 * validates output needs and keeps per-id need maps. `resolve` normalizes a selection: it removes
 * duplicate keys, refuses an empty key and allows All only for the Output class. Each merge
 * resolves both sides before combining them, so a merged selection is always in resolved form.
 * Element merges OR their flags and union vector selections. Path merges fold each present part
 * into the target's part.
 */
#include "rows/values/needs.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/text_escape.hpp"

namespace velvaroot {

std::string_view graph_need_class_name(GraphNeedClass cls) noexcept {
  switch (cls) {
    case GraphNeedClass::Verifier:
      return "verifier";
    case GraphNeedClass::Residual:
      return "residual";
    case GraphNeedClass::Order:
      return "order";
    case GraphNeedClass::Output:
      return "output";
  }
  // An enum value outside the four classes is named "output".
  return "output";
}

namespace {

// Appends the keys of `from` that `keys` lacks, refusing an empty key.
Status append_new_keys(std::vector<std::string>& keys, const std::vector<std::string>& from) {
  // A linear search keeps first-occurrence order, e.g. ["a","b","a"] becomes ["a","b"]. An empty
  // key stops the loop, and callers then discard `keys`.
  for (const std::string& k : from) {
    if (k.empty()) return fail(EngineError::invalid_operation("projection property key must not be empty"));
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  return {};
}

}  // namespace

// Both sides hold the same alternative here, so b.key_list() is non-null whenever ka is. Keys
// compare in order, so Keys(["a","b"]) differs from Keys(["b","a"]).
bool operator==(const PropertySelection& a, const PropertySelection& b) {
  if (a.selection.index() != b.selection.index()) return false;
  const auto* ka = a.key_list();
  return ka == nullptr || *ka == *b.key_list();
}

std::string PropertySelection::debug_repr() const {
  if (is_none()) return "None";
  if (is_all()) return "All";
  std::string out = "Keys([";
  const auto& keys = *key_list();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i]);
  }
  out += "])";
  return out;
}

Result<PropertySelection> PropertySelection::resolve(const PropertySelection& selection, GraphNeedClass cls) {
  // None is valid for every class; only Keys needs normalizing.
  if (selection.is_none()) return selection;
  if (selection.is_all()) {
    if (cls == GraphNeedClass::Output) return selection;
    return fail(EngineError::invalid_operation(
        fmt::format("PropertySelection::All is only valid for final output needs, not {} needs", graph_need_class_name(cls))));
  }
  std::vector<std::string> keys;
  if (auto st = append_new_keys(keys, *selection.key_list()); !st) return fail(std::move(st.error()));
  return PropertySelection::keys(std::move(keys));
}

// Both sides are resolved before `target` is touched, so a failure leaves it unchanged. All
// absorbs everything and None is the identity. Keys unite with the target's keys first, e.g.
// ["a","b"] with ["b","c"] gives ["a","b","c"].
Status PropertySelection::merge(PropertySelection& target, const PropertySelection& other, GraphNeedClass cls) {
  auto t = resolve(target, cls);
  if (!t) return fail(std::move(t.error()));
  auto o = resolve(other, cls);
  if (!o) return fail(std::move(o.error()));
  if (t->is_all() || o->is_all()) {
    target = PropertySelection::all();
  } else if (t->is_none()) {
    target = std::move(*o);
  } else if (!o->is_none()) {
    std::vector<std::string> keys = *t->key_list();
    if (auto st = append_new_keys(keys, *o->key_list()); !st) return st;
    target = PropertySelection::keys(std::move(keys));
  } else {
    // Here `other` is None, and `target` becomes its own resolved form, with duplicates removed.
    target = std::move(*t);
  }
  return {};
}

GraphVectorSelection graph_vector_selection_union(GraphVectorSelection a, GraphVectorSelection b) noexcept {
  // Dense and Sparse are the two bits of Both; None is neither.
  return static_cast<GraphVectorSelection>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

Status GraphNodeNeeds::merge(GraphNodeNeeds& target, const GraphNodeNeeds& other, GraphNeedClass cls) {
  // Props are merged first, so a failure returns before any flag or vector selection changes.
  if (auto st = PropertySelection::merge(target.props, other.props, cls); !st) return st;
  target.key = target.key || other.key;
  target.created_at = target.created_at || other.created_at;
  target.vectors = graph_vector_selection_union(target.vectors, other.vectors);
  return {};
}

Status GraphEdgeNeeds::merge(GraphEdgeNeeds& target, const GraphEdgeNeeds& other, GraphNeedClass cls) {
  if (auto st = PropertySelection::merge(target.props, other.props, cls); !st) return st;
  target.created_at = target.created_at || other.created_at;
  return {};
}

Status GraphPathNeeds::merge(GraphPathNeeds& target, const GraphPathNeeds& other, GraphNeedClass cls) {
  // The id flags are ORed before any part merges, so they stay updated even when a later part
  // fails.
  target.node_ids = target.node_ids || other.node_ids;
  target.edge_ids = target.edge_ids || other.edge_ids;
  auto node_part = [&](std::optional<GraphNodeNeeds>& t, const std::optional<GraphNodeNeeds>& o) -> Status {
    if (!o) return {};
    // An absent target part starts from a default (props None, flags false), so merging copies
    // other's part in resolved form; an absent other part leaves the target alone.
    GraphNodeNeeds merged = t.value_or(GraphNodeNeeds{});
    if (auto st = GraphNodeNeeds::merge(merged, *o, cls); !st) return st;
    t = std::move(merged);
    return {};
  };
  if (auto st = node_part(target.start, other.start); !st) return st;
  if (auto st = node_part(target.end, other.end); !st) return st;
  if (auto st = node_part(target.nodes, other.nodes); !st) return st;
  if (other.edges) {
    GraphEdgeNeeds merged = target.edges.value_or(GraphEdgeNeeds{});
    if (auto st = GraphEdgeNeeds::merge(merged, *other.edges, cls); !st) return st;
    target.edges = std::move(merged);
  }
  return {};
}

// Only checks each selection. On success the needs come back exactly as given, not in resolved
// form, and the first failing selection's error is returned.
Result<GraphOutputNeeds> graph_output_needs_validate(GraphOutputNeeds needs, GraphNeedClass cls) {
  auto check = [cls](const PropertySelection& s) -> Status {
    auto r = PropertySelection::resolve(s, cls);
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  auto check_path = [&](const GraphPathNeeds& p) -> Status {
    if (p.nodes) {
      if (auto st = check(p.nodes->props); !st) return st;
    }
    if (p.edges) {
      if (auto st = check(p.edges->props); !st) return st;
    }
    if (p.start) {
      if (auto st = check(p.start->props); !st) return st;
    }
    if (p.end) {
      if (auto st = check(p.end->props); !st) return st;
    }
    return {};
  };
  for (const auto& [k, n] : needs.nodes) {
    if (auto st = check(n.props); !st) return fail(std::move(st.error()));
  }
  for (const auto& [k, e] : needs.edges) {
    if (auto st = check(e.props); !st) return fail(std::move(st.error()));
  }
  for (const auto& [k, p] : needs.paths) {
    if (auto st = check_path(p); !st) return fail(std::move(st.error()));
  }
  for (const auto& [k, e] : needs.hidden_edges) {
    if (auto st = check(e.props); !st) return fail(std::move(st.error()));
  }
  for (const auto& [k, p] : needs.hidden_paths) {
    if (auto st = check_path(p); !st) return fail(std::move(st.error()));
  }
  return needs;
}

Result<std::optional<GraphNodeNeeds>> graph_node_needs_merge_into(const GraphPathNeeds& path) {
  // With start, end and nodes all absent the result is an empty optional rather than a default
  // GraphNodeNeeds.
  if (!path.start && !path.end && !path.nodes) return std::optional<GraphNodeNeeds>{};
  GraphNodeNeeds out;
  // Start, end and nodes fold into one need in that order, e.g. start Keys(["a"]) and nodes
  // Keys(["b","a"]) give Keys(["a","b"]).
  for (const std::optional<GraphNodeNeeds>* part : {&path.start, &path.end, &path.nodes}) {
    if (!*part) continue;
    if (auto st = GraphNodeNeeds::merge(out, **part, GraphNeedClass::Output); !st) return fail(std::move(st.error()));
  }
  return std::optional<GraphNodeNeeds>(std::move(out));
}

Result<std::optional<GraphEdgeNeeds>> graph_edge_needs_merge_into(const GraphPathNeeds& path) {
  if (!path.edges) return std::optional<GraphEdgeNeeds>{};
  // The edges part is copied and only its props are resolved; created_at is kept as it is.
  GraphEdgeNeeds out = *path.edges;
  auto props = PropertySelection::resolve(out.props, GraphNeedClass::Output);
  if (!props) return fail(std::move(props.error()));
  out.props = std::move(*props);
  return std::optional<GraphEdgeNeeds>(std::move(out));
}

namespace {

template <class Id, class Needs>
Status upsert(std::map<Id, Needs>& map, Id id, const Needs& needs) {
  auto it = map.find(id);
  // Merges into a copy (a default one for a new id) and writes it back only after success, which
  // keeps the map unchanged on failure.
  Needs merged = it == map.end() ? Needs{} : it->second;
  if (auto st = Needs::merge(merged, needs, GraphNeedClass::Output); !st) return st;
  map.insert_or_assign(id, std::move(merged));
  return {};
}

}  // namespace

Status graph_node_needs_upsert(std::map<NodeId, GraphNodeNeeds>& map, NodeId id, const GraphNodeNeeds& needs) {
  return upsert(map, id, needs);
}

Status graph_edge_needs_upsert(std::map<EdgeId, GraphEdgeNeeds>& map, EdgeId id, const GraphEdgeNeeds& needs) {
  return upsert(map, id, needs);
}

}  // namespace velvaroot
