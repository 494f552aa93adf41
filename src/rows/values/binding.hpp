// Binding scope and binding rows: every alias of a graph-row query is a numbered slot of one of five
// kinds, and a row holds one slot per scope entry. Expressions are compiled against the scope and reach
// slots by (kind index, kind) without any name lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

enum class GraphRowSlotKind : std::uint8_t { Node = 0, Edge = 1, Path = 2, Scalar = 3, HiddenOccurrence = 4 };
inline constexpr std::size_t kGraphSlotKindCount = 5;

// The kind as a value in messages (Node, HiddenOccurrence) and as a word ("node", "hidden").
std::string_view graph_slot_kind_name(GraphRowSlotKind kind) noexcept;
std::string_view graph_slot_kind_word(GraphRowSlotKind kind) noexcept;

// A slot by its position among the slots of its kind. Ordered by kind, then index.
struct GraphSlotRef {
  std::uint64_t index = 0;
  GraphRowSlotKind kind = GraphRowSlotKind::Node;
  friend bool operator==(const GraphSlotRef&, const GraphSlotRef&) = default;
  friend auto operator<=>(const GraphSlotRef& a, const GraphSlotRef& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    return a.index <=> b.index;
  }
};

struct GraphBindingSlot {
  std::string label;
  std::optional<std::string> alias;  // user binding aliases only
  std::uint64_t index = 0;
  bool nullable = false;
  GraphRowSlotKind kind = GraphRowSlotKind::Node;
};

// One slot of a scope under the name the pipeline compiler and stage schemas use.
using GraphSlotDescriptor = GraphBindingSlot;

class GraphBindingScope {
 public:
  // A user alias of kind Node, Edge, Path or Scalar; refuses an empty alias and one already assigned.
  Result<GraphSlotRef> assign_alias(std::string_view alias, GraphRowSlotKind kind, bool nullable);
  // Internal scalar and hidden occurrence slots: labelled, never entered in the alias map.
  Result<GraphSlotRef> assign_internal(std::string_view label, bool nullable);
  Result<GraphSlotRef> assign_hidden(std::string_view label, bool nullable);

  // The slot of a user alias; none for an unknown alias and for internal and hidden labels.
  std::optional<GraphSlotRef> lookup(std::string_view alias) const;
  // The global slot number of a reference, or none when the reference is not part of the scope.
  std::optional<std::size_t> resolve(const GraphSlotRef& ref) const noexcept;

  const std::vector<GraphBindingSlot>& slots() const noexcept { return slots_; }
  std::size_t count(GraphRowSlotKind kind) const noexcept { return kind_lists_[static_cast<std::size_t>(kind)].size(); }
  // The global slot numbers of one kind, entry i holding the slot of kind index i.
  std::span<const std::size_t> kind_list(GraphRowSlotKind kind) const noexcept {
    return kind_lists_[static_cast<std::size_t>(kind)];
  }

 private:
  GraphSlotRef append(std::string_view label, std::optional<std::string> alias, GraphRowSlotKind kind, bool nullable);

  // Looked up by string_view without building a string.
  struct AliasHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::vector<GraphBindingSlot> slots_;
  std::vector<std::size_t> kind_lists_[kGraphSlotKindCount];
  std::unordered_map<std::string, GraphSlotRef, AliasHash, std::equal_to<>> aliases_;
};

// The assign operations under the names the slot assignment of a compiled query uses.
inline Result<GraphSlotRef> graph_binding_alias_assign(GraphBindingScope& scope, std::string_view alias,
                                                       GraphRowSlotKind kind, bool nullable) {
  return scope.assign_alias(alias, kind, nullable);
}
inline Result<GraphSlotRef> graph_internal_slot_assign(GraphBindingScope& scope, std::string_view label,
                                                       bool nullable) {
  return scope.assign_internal(label, nullable);
}
inline Result<GraphSlotRef> graph_hidden_slot_assign(GraphBindingScope& scope, std::string_view label, bool nullable) {
  return scope.assign_hidden(label, nullable);
}

// What a hidden occurrence slot records: the edge or the path that an anonymous piece used.
struct GraphEdgeOccurrence {
  EdgeId edge_id = 0;
};
struct GraphPathOccurrence {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
};
using GraphHiddenOccurrence = std::variant<GraphEdgeOccurrence, GraphPathOccurrence>;

enum class GraphSlotState : std::uint8_t { Unbound, Null, Bound };

template <class T>
struct GraphSlot {
  GraphSlotState state = GraphSlotState::Unbound;
  T content{};

  static GraphSlot null() { return {GraphSlotState::Null, T{}}; }
  static GraphSlot bound(T value) { return {GraphSlotState::Bound, std::move(value)}; }
};

// One candidate match: five slot sequences whose lengths the scope fixes. Every slot is unbound, null
// (an unmatched optional part) or bound.
struct GraphBindingRow {
  std::vector<GraphSlot<GraphNodeBinding>> nodes;
  std::vector<GraphSlot<GraphEdgeBinding>> edges;
  std::vector<GraphSlot<GraphPathBinding>> paths;
  std::vector<GraphSlot<GraphRowValue>> scalars;
  std::vector<GraphSlot<GraphHiddenOccurrence>> hidden;

  // A row with every slot of the scope unbound.
  static GraphBindingRow for_scope(const GraphBindingScope& scope);

  std::size_t count(GraphRowSlotKind kind) const noexcept;

  // The value of one slot: a copy of its binding or scalar; Null for a null slot. Hidden slots, indexes
  // out of range and unbound slots fail.
  Result<GraphRowValue> slot_value(std::uint64_t index, GraphRowSlotKind kind) const;
  // Unbound also for an index the row does not hold.
  GraphSlotState slot_state(std::uint64_t index, GraphRowSlotKind kind) const noexcept;
  // The binding of a node, edge or path slot, nullptr for a null slot. The declared kind is checked before
  // the bounds; an unbound slot fails.
  Result<const GraphNodeBinding*> node_slot(std::uint64_t index, GraphRowSlotKind kind) const;
  Result<const GraphEdgeBinding*> edge_slot(std::uint64_t index, GraphRowSlotKind kind) const;
  Result<const GraphPathBinding*> path_slot(std::uint64_t index, GraphRowSlotKind kind) const;
};

// Binding while matching. A binding of the node already in the slot is merged in (fields the slot lacks
// are added, props united key by key, present fields kept); another node, or a null slot, is refused.
Status graph_row_bind_node_slot(GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind,
                                GraphNodeBinding binding);
Status graph_row_bind_edge_slot(GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind,
                                GraphEdgeBinding binding);
Status graph_row_bind_path_slot(GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind,
                                GraphPathBinding path);

// The ids bound in one node slot across rows, ascending without duplicates; null and unbound slots add
// nothing.
Result<std::vector<NodeId>> graph_rows_collect_node_ids(std::span<const GraphBindingRow> rows, std::uint64_t index,
                                                        GraphRowSlotKind kind);

// Fills missing entry value ids from the entries' ids and checks that entries follow the id order.
Status graph_row_check_path_order(GraphPathBinding& path);
// A path from separate id and entry sequences (output resolution rebuilds paths this way).
Result<GraphPathBinding> graph_row_build_synthetic_path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids,
                                                        std::vector<GraphNodeBinding> nodes,
                                                        std::vector<GraphEdgeBinding> edges);

// Merged values of two loads of the same element.
GraphNodeValue graph_node_value_merge(const GraphNodeValue& stored, const GraphNodeValue& incoming);
GraphEdgeValue graph_edge_value_merge(const GraphEdgeValue& stored, const GraphEdgeValue& incoming);

}  // namespace velvaroot
