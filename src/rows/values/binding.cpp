/*
 * Implements binding scopes, binding rows and the rules for filling and merging their slots. A
 * GraphBindingScope keeps one flat slot list, a per-kind list that maps each per-kind index to a
 * flat position, and one alias map shared by all kinds. A GraphSlotRef is a per-kind index plus
 * its kind. A row built by for_scope has one vector per kind, sized to the scope's count of that
 * kind, so a ref's index addresses both scope and row. A slot moves from Unbound to Bound or Null;
 * Null is final, and rebinding a Bound slot with the same id merges values, where stored fields
 * win and missing fields are filled in.
 */
#include "rows/values/binding.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace velvaroot {

std::string_view graph_slot_kind_name(GraphRowSlotKind kind) noexcept {
  // Kind names for explain and error text, in enum order because the kind value is the index.
  static constexpr std::string_view kNames[] = {"Node", "Edge", "Path", "Scalar", "HiddenOccurrence"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view graph_slot_kind_word(GraphRowSlotKind kind) noexcept {
  // Lowercase words for "graph row <word> slot" messages, also in enum order.
  static constexpr std::string_view kWords[] = {"node", "edge", "path", "scalar", "hidden"};
  return kWords[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------------------
// Scope.

GraphSlotRef GraphBindingScope::append(std::string_view label, std::optional<std::string> alias, GraphRowSlotKind kind,
                                       bool nullable) {
  // For a scope of node a, edge e, node b: a gets {0,Node} at flat 0, e gets {0,Edge} at flat 1, b
  // gets {1,Node} at flat 2, and the Node list becomes [0,2].
  std::vector<std::size_t>& list = kind_lists_[static_cast<std::size_t>(kind)];
  const GraphSlotRef ref{list.size(), kind};
  list.push_back(slots_.size());
  slots_.push_back(GraphBindingSlot{std::string(label), std::move(alias), ref.index, nullable, kind});
  return ref;
}

Result<GraphSlotRef> GraphBindingScope::assign_alias(std::string_view alias, GraphRowSlotKind kind, bool nullable) {
  // Empty and duplicate aliases are refused before append, so a failed call leaves the scope
  // unchanged.
  if (alias.empty()) return fail(EngineError::invalid_operation("graph row binding alias must be non-empty"));
  // The single alias map means an alias cannot be reused even for a slot of another kind.
  if (aliases_.contains(alias)) {
    return fail(
        EngineError::invalid_operation(fmt::format("graph row binding alias '{}' is already assigned a slot", alias)));
  }
  const GraphSlotRef ref = append(alias, std::string(alias), kind, nullable);
  aliases_.emplace(std::string(alias), ref);
  return ref;
}

Result<GraphSlotRef> GraphBindingScope::assign_internal(std::string_view label, bool nullable) {
  if (label.empty()) {
    return fail(EngineError::invalid_operation("graph row internal scalar slot label must be non-empty"));
  }
  // Internal slots carry no alias, so lookup never finds them; their labels are not checked for
  // repeats.
  return append(label, std::nullopt, GraphRowSlotKind::Scalar, nullable);
}

Result<GraphSlotRef> GraphBindingScope::assign_hidden(std::string_view label, bool nullable) {
  if (label.empty()) {
    return fail(EngineError::invalid_operation("graph row hidden occurrence slot label must be non-empty"));
  }
  // Same as internal slots but of HiddenOccurrence kind; also without alias and without a repeat
  // check on the label.
  return append(label, std::nullopt, GraphRowSlotKind::HiddenOccurrence, nullable);
}

std::optional<GraphSlotRef> GraphBindingScope::lookup(std::string_view alias) const {
  // Only slots assigned through assign_alias can be found here.
  auto it = aliases_.find(alias);
  if (it == aliases_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> GraphBindingScope::resolve(const GraphSlotRef& ref) const noexcept {
  const std::vector<std::size_t>& list = kind_lists_[static_cast<std::size_t>(ref.kind)];
  // Returns the flat position into slots(); nullopt for an index past the kind's list or a stored
  // position past the flat list.
  if (ref.index >= list.size() || list[ref.index] >= slots_.size()) return std::nullopt;
  return list[ref.index];
}

// ---------------------------------------------------------------------------------------------------
// Rows.

GraphBindingRow GraphBindingRow::for_scope(const GraphBindingScope& scope) {
  // Each vector gets one slot per scope slot of its kind, so a row's per-kind index equals the ref
  // index the scope handed out.
  GraphBindingRow row;
  row.nodes.resize(scope.count(GraphRowSlotKind::Node));
  row.edges.resize(scope.count(GraphRowSlotKind::Edge));
  row.paths.resize(scope.count(GraphRowSlotKind::Path));
  row.scalars.resize(scope.count(GraphRowSlotKind::Scalar));
  row.hidden.resize(scope.count(GraphRowSlotKind::HiddenOccurrence));
  return row;
}

std::size_t GraphBindingRow::count(GraphRowSlotKind kind) const noexcept {
  switch (kind) {
    case GraphRowSlotKind::Node:
      return nodes.size();
    case GraphRowSlotKind::Edge:
      return edges.size();
    case GraphRowSlotKind::Path:
      return paths.size();
    case GraphRowSlotKind::Scalar:
      return scalars.size();
    case GraphRowSlotKind::HiddenOccurrence:
      return hidden.size();
  }
  // Reached only for a value outside the enum, which counts as zero slots.
  return 0;
}

namespace {

EngineError out_of_bounds(GraphRowSlotKind kind, std::uint64_t index) {
  return EngineError::invalid_operation(
      fmt::format("graph row {} slot {} is out of bounds", graph_slot_kind_word(kind), index));
}

EngineError unbound(GraphRowSlotKind kind, std::uint64_t index) {
  return EngineError::invalid_operation(
      fmt::format("graph row {} slot {} is unbound", graph_slot_kind_word(kind), index));
}

EngineError wrong_kind(GraphRowSlotKind declared, GraphRowSlotKind expected) {
  return EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                    graph_slot_kind_name(declared), graph_slot_kind_name(expected)));
}

// The checks run in order: kind, then bounds, then state. Unbound fails, Null succeeds with
// nullptr, and Bound returns a pointer into the row's vector that stays valid only while that
// vector is unchanged.
template <class T>
Result<const T*> read_slot(const std::vector<GraphSlot<T>>& slots, std::uint64_t index, GraphRowSlotKind declared,
                           GraphRowSlotKind expected) {
  if (declared != expected) return fail(wrong_kind(declared, expected));
  if (index >= slots.size()) return fail(out_of_bounds(expected, index));
  const GraphSlot<T>& slot = slots[index];
  if (slot.state == GraphSlotState::Unbound) return fail(unbound(expected, index));
  if (slot.state == GraphSlotState::Null) return static_cast<const T*>(nullptr);
  return &slot.content;
}

// A Null slot yields a default-constructed GraphRowValue; a Bound slot yields a value built from
// the slot's content.
template <class T>
Result<GraphRowValue> slot_copy(const std::vector<GraphSlot<T>>& slots, std::uint64_t index, GraphRowSlotKind kind) {
  if (index >= slots.size()) return fail(out_of_bounds(kind, index));
  const GraphSlot<T>& slot = slots[index];
  if (slot.state == GraphSlotState::Unbound) return fail(unbound(kind, index));
  if (slot.state == GraphSlotState::Null) return GraphRowValue{};
  return GraphRowValue(slot.content);
}

}  // namespace

namespace {

template <class T>
GraphSlotState cell_state(const std::vector<GraphSlot<T>>& cells, std::uint64_t index) noexcept {
  // An index past the vector reads as Unbound instead of failing.
  return index < cells.size() ? cells[index].state : GraphSlotState::Unbound;
}

}  // namespace

// Never fails: an out-of-range index or a value outside the enum both read as Unbound.
GraphSlotState GraphBindingRow::slot_state(std::uint64_t index, GraphRowSlotKind kind) const noexcept {
  switch (kind) {
    case GraphRowSlotKind::Node:
      return cell_state(nodes, index);
    case GraphRowSlotKind::Edge:
      return cell_state(edges, index);
    case GraphRowSlotKind::Path:
      return cell_state(paths, index);
    case GraphRowSlotKind::Scalar:
      return cell_state(scalars, index);
    case GraphRowSlotKind::HiddenOccurrence:
      return cell_state(hidden, index);
  }
  return GraphSlotState::Unbound;
}

Result<GraphRowValue> GraphBindingRow::slot_value(std::uint64_t index, GraphRowSlotKind kind) const {
  switch (kind) {
    case GraphRowSlotKind::HiddenOccurrence:
      // Hidden occurrence slots can be bound but are never readable as expression values.
      return fail(EngineError::invalid_operation("graph row hidden occurrence slots are not expression bindings"));
    case GraphRowSlotKind::Node:
      return slot_copy(nodes, index, kind);
    case GraphRowSlotKind::Edge:
      return slot_copy(edges, index, kind);
    case GraphRowSlotKind::Path:
      return slot_copy(paths, index, kind);
    case GraphRowSlotKind::Scalar:
      return slot_copy(scalars, index, kind);
  }
  // Reached only for a kind value outside the enum.
  return fail(out_of_bounds(kind, index));
}

Result<const GraphNodeBinding*> GraphBindingRow::node_slot(std::uint64_t index, GraphRowSlotKind kind) const {
  // `kind` is the caller's declared kind; anything other than Node fails before the index is read.
  return read_slot(nodes, index, kind, GraphRowSlotKind::Node);
}

Result<const GraphEdgeBinding*> GraphBindingRow::edge_slot(std::uint64_t index, GraphRowSlotKind kind) const {
  return read_slot(edges, index, kind, GraphRowSlotKind::Edge);
}

Result<const GraphPathBinding*> GraphBindingRow::path_slot(std::uint64_t index, GraphRowSlotKind kind) const {
  return read_slot(paths, index, kind, GraphRowSlotKind::Path);
}

// ---------------------------------------------------------------------------------------------------
// Binding and merging.

namespace {

template <class T>
void take_missing(std::optional<T>& stored, const std::optional<T>& incoming) {
  // A value already stored is never overwritten by the incoming one.
  if (!stored && incoming) stored = incoming;
}

// Keys already stored keep their values; only new keys are added, so stored {a:1} with incoming
// {a:2,b:3} gives {a:1,b:3}.
void unite_props(std::optional<GraphValueMap>& stored, const std::optional<GraphValueMap>& incoming) {
  if (!incoming) return;
  if (!stored) {
    stored = incoming;
    return;
  }
  for (const auto& [k, v] : *incoming) stored->try_emplace(k, v);
}

// Sets a missing value id from the binding's id, or refuses a value that names another element.
template <class Binding>
Status align_value_id(Binding& binding, std::string_view what) {
  if (!binding.value) return {};
  // The value is held through a pointer to const that other bindings may share, so a copy gets the
  // id and replaces this binding's pointer, leaving other holders unchanged.
  if (!binding.value->id) {
    auto copy = *binding.value;
    copy.id = binding.id;
    binding.value = std::make_shared<const std::remove_cvref_t<decltype(copy)>>(std::move(copy));
    return {};
  }
  if (*binding.value->id != binding.id) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row {} element id {} does not match binding id {}", what, *binding.value->id, binding.id)));
  }
  return {};
}

// Merges into a new object rather than in place, because stored values are shared and const.
template <class Binding, class Merge>
void merge_binding(Binding& stored, const Binding& incoming, Merge merge) {
  if (!incoming.value) return;
  if (!stored.value) {
    stored.value = incoming.value;
    return;
  }
  // Both bindings point at the same object, so there is nothing to merge.
  if (stored.value == incoming.value) return;
  stored.value =
      std::make_shared<const typename decltype(stored.value)::element_type>(merge(*stored.value, *incoming.value));
}

template <class Binding, class Merge>
Status bind_element(std::vector<GraphSlot<Binding>>& slots, std::uint64_t index, GraphRowSlotKind declared,
                    GraphRowSlotKind expected, Binding binding, std::string_view word, Merge merge) {
  if (declared != expected) return fail(wrong_kind(declared, expected));
  if (index >= slots.size()) return fail(out_of_bounds(expected, index));
  // A value id that disagrees with the binding id fails before the slot is touched.
  if (auto st = align_value_id(binding, word); !st) return st;
  GraphSlot<Binding>& slot = slots[index];
  switch (slot.state) {
    case GraphSlotState::Unbound:
      slot = GraphSlot<Binding>::bound(std::move(binding));
      return {};
    case GraphSlotState::Null:
      return fail(EngineError::invalid_operation(fmt::format("graph row null {} binding cannot be rebound", word)));
    case GraphSlotState::Bound:
      // The same slot may be reached again only with the same element id; a different id is a
      // conflict.
      if (slot.content.id != binding.id) {
        return fail(EngineError::invalid_operation(fmt::format("graph row conflicting {} binding", word)));
      }
      merge_binding(slot.content, binding, merge);
      return {};
  }
  // Reached only for a state outside the enum.
  return {};
}

}  // namespace

// Stored fields take priority; incoming ones fill only what is missing, and property maps are
// united key by key.
GraphNodeValue graph_node_value_merge(const GraphNodeValue& stored, const GraphNodeValue& incoming) {
  GraphNodeValue out = stored;
  take_missing(out.id, incoming.id);
  take_missing(out.labels, incoming.labels);
  take_missing(out.key, incoming.key);
  unite_props(out.props, incoming.props);
  take_missing(out.weight, incoming.weight);
  take_missing(out.created_at, incoming.created_at);
  take_missing(out.updated_at, incoming.updated_at);
  take_missing(out.dense_vector, incoming.dense_vector);
  take_missing(out.sparse_vector, incoming.sparse_vector);
  return out;
}

// Same stored-first rule as for nodes, applied to every edge field.
GraphEdgeValue graph_edge_value_merge(const GraphEdgeValue& stored, const GraphEdgeValue& incoming) {
  GraphEdgeValue out = stored;
  take_missing(out.id, incoming.id);
  take_missing(out.from, incoming.from);
  take_missing(out.to, incoming.to);
  take_missing(out.label, incoming.label);
  unite_props(out.props, incoming.props);
  take_missing(out.weight, incoming.weight);
  take_missing(out.created_at, incoming.created_at);
  take_missing(out.updated_at, incoming.updated_at);
  take_missing(out.valid_from, incoming.valid_from);
  take_missing(out.valid_to, incoming.valid_to);
  return out;
}

// Node binding: declared kind must be Node, and a repeat binding with the same id merges node
// values.
Status graph_row_bind_node_slot(GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind,
                                GraphNodeBinding binding) {
  return bind_element(row.nodes, index, kind, GraphRowSlotKind::Node, std::move(binding), "node",
                      graph_node_value_merge);
}

// Edge binding: declared kind must be Edge, and a repeat binding with the same id merges edge
// values.
Status graph_row_bind_edge_slot(GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind,
                                GraphEdgeBinding binding) {
  return bind_element(row.edges, index, kind, GraphRowSlotKind::Edge, std::move(binding), "edge",
                      graph_edge_value_merge);
}

// The kind must be Node, and every row must hold the index. Only Bound slots add an id, so rows
// bound to 7, 3, 7 plus one Null row give [3, 7].
Result<std::vector<NodeId>> graph_rows_collect_node_ids(std::span<const GraphBindingRow> rows, std::uint64_t index,
                                                        GraphRowSlotKind kind) {
  if (kind != GraphRowSlotKind::Node) return fail(wrong_kind(kind, GraphRowSlotKind::Node));
  std::vector<NodeId> ids;
  for (const GraphBindingRow& row : rows) {
    if (index >= row.nodes.size()) return fail(out_of_bounds(GraphRowSlotKind::Node, index));
    const GraphSlot<GraphNodeBinding>& slot = row.nodes[index];
    if (slot.state == GraphSlotState::Bound) ids.push_back(slot.content.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Changes the path in place by giving each value its binding's id. Id lists and value lists are
// then compared only over the shorter length, so lists of different length pass this check.
Status graph_row_check_path_order(GraphPathBinding& path) {
  for (GraphNodeBinding& n : path.nodes) {
    if (auto st = align_value_id(n, "node"); !st) return st;
  }
  for (GraphEdgeBinding& e : path.edges) {
    if (auto st = align_value_id(e, "edge"); !st) return st;
  }
  for (std::size_t i = 0; i < std::min(path.node_ids.size(), path.nodes.size()); ++i) {
    if (path.node_ids[i] != path.nodes[i].id) {
      return fail(EngineError::invalid_operation("graph row path node values must match node id order"));
    }
  }
  for (std::size_t i = 0; i < std::min(path.edge_ids.size(), path.edges.size()); ++i) {
    if (path.edge_ids[i] != path.edges[i].id) {
      return fail(EngineError::invalid_operation("graph row path edge values must match edge id order"));
    }
  }
  return {};
}

// Kind and bounds are checked, then value ids are aligned, and only then is the slot's state
// looked at.
Status graph_row_bind_path_slot(GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind,
                                GraphPathBinding path) {
  if (kind != GraphRowSlotKind::Path) return fail(wrong_kind(kind, GraphRowSlotKind::Path));
  if (index >= row.paths.size()) return fail(out_of_bounds(GraphRowSlotKind::Path, index));
  if (auto st = graph_row_check_path_order(path); !st) return st;
  GraphSlot<GraphPathBinding>& slot = row.paths[index];
  switch (slot.state) {
    case GraphSlotState::Unbound:
      slot = GraphSlot<GraphPathBinding>::bound(std::move(path));
      return {};
    case GraphSlotState::Null:
      return fail(EngineError::invalid_operation("graph row null path binding cannot be rebound"));
    case GraphSlotState::Bound: {
      GraphPathBinding& stored = slot.content;
      // A path already bound must have exactly the same node and edge id sequences. Its values are
      // then merged position by position, over the shorter value list.
      if (stored.node_ids != path.node_ids || stored.edge_ids != path.edge_ids) {
        return fail(EngineError::invalid_operation("graph row conflicting path binding"));
      }
      for (std::size_t i = 0; i < std::min(stored.nodes.size(), path.nodes.size()); ++i) {
        merge_binding(stored.nodes[i], path.nodes[i], graph_node_value_merge);
      }
      for (std::size_t i = 0; i < std::min(stored.edges.size(), path.edges.size()); ++i) {
        merge_binding(stored.edges[i], path.edges[i], graph_edge_value_merge);
      }
      return {};
    }
  }
  return {};
}

// Requires at least one node and exactly one more node id than edge id; three node ids need two
// edge ids. Each value list must have the same length and order as its id list.
Result<GraphPathBinding> graph_row_build_synthetic_path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids,
                                                        std::vector<GraphNodeBinding> nodes,
                                                        std::vector<GraphEdgeBinding> edges) {
  if (node_ids.empty()) {
    return fail(EngineError::invalid_operation("graph row path must contain at least one node id"));
  }
  if (node_ids.size() != edge_ids.size() + 1) {
    return fail(EngineError::invalid_operation(fmt::format(
        "graph row path must have exactly one more node id than edge id, got {} node id(s) and {} edge id(s)",
        node_ids.size(), edge_ids.size())));
  }
  if (nodes.size() != node_ids.size()) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row synthetic path has {} node ids but {} node values", node_ids.size(), nodes.size())));
  }
  if (edges.size() != edge_ids.size()) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row synthetic path has {} edge ids but {} edge values", edge_ids.size(), edges.size())));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].id != node_ids[i]) {
      return fail(EngineError::invalid_operation("graph row synthetic path node values must match node id order"));
    }
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].id != edge_ids[i]) {
      return fail(EngineError::invalid_operation("graph row synthetic path edge values must match edge id order"));
    }
  }
  GraphPathBinding path{std::move(node_ids), std::move(edge_ids), std::move(nodes), std::move(edges)};
  // Runs after the order checks to fill in missing value ids from binding ids, and fails if a
  // value already names a different element.
  if (auto st = graph_row_check_path_order(path); !st) return fail(std::move(st.error()));
  return path;
}

}  // namespace velvaroot
