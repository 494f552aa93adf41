/*
 * Turns graph row values and binding slots into sort atoms, compares atoms, and orders rows for
 * ORDER BY. to_atom converts a value; it refuses lists and maps in an ORDER BY and converts them
 * recursively in a key context. compare orders two atoms, with Null greatest and kinds ordered by
 * their tag. graph_rows_build_sort_entries evaluates each row's ORDER BY items into atoms and
 * pairs them with a logical key. That key comes from the scope's slots, or from the row's position
 * when pipeline order is kept and there is no ORDER BY. graph_sort_entry_compare orders entries by
 * those atoms under their directions and breaks ties with the logical key.
 */
#include "rows/expr/order.hpp"

#include <fmt/core.h>

#include <cmath>

#include "rows/expr/eval.hpp"

namespace velvaroot {

namespace {

EngineError non_finite() {
  return EngineError::invalid_operation("graph row non-finite floats are not valid in order contexts");
}

GraphSortAtom atom(GraphSortAtomKind kind, decltype(GraphSortAtom::payload) payload) {
  return GraphSortAtom{kind, std::move(payload)};
}

GraphSortAtom path_atom(const std::vector<NodeId>& nodes, const std::vector<EdgeId>& edges) {
  return atom(GraphSortAtomKind::Path, GraphSortAtomPath{nodes, edges});
}

// Every numeric kind goes through graph_number_key, so equal numbers get equal atoms. Bytes are
// copied into a std::string, so String and Bytes share a payload type and differ only in kind. Map
// entries keep the map's iteration order, which compare then walks pair by pair. The first failing
// element ends the conversion, and nesting past kGraphMaxNesting fails.
Result<GraphSortAtom> to_atom(const GraphRowValue& v, bool key_context, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (v.kind()) {
    case GraphRowKind::Null:
      return GraphSortAtom{};
    case GraphRowKind::Bool:
      return atom(GraphSortAtomKind::Bool, v.as<bool>());
    case GraphRowKind::Float:
      if (!std::isfinite(v.as<double>())) return fail(non_finite());
      [[fallthrough]];
    case GraphRowKind::Int:
    case GraphRowKind::UInt:
      return atom(GraphSortAtomKind::Number, graph_number_key(graph_numeric_form(v)));
    case GraphRowKind::String:
      return atom(GraphSortAtomKind::String, v.as<std::string>());
    case GraphRowKind::Bytes: {
      const GraphBytes& b = v.as<GraphBytes>();
      return atom(GraphSortAtomKind::Bytes, std::string(b.begin(), b.end()));
    }
    case GraphRowKind::Node:
      return atom(GraphSortAtomKind::NodeId, std::uint64_t{v.as<GraphNodeBinding>().id});
    case GraphRowKind::Edge:
      return atom(GraphSortAtomKind::EdgeId, std::uint64_t{v.as<GraphEdgeBinding>().id});
    case GraphRowKind::Path: {
      const GraphPathBinding& p = v.as<GraphPathBinding>();
      return path_atom(p.node_ids, p.edge_ids);
    }
    case GraphRowKind::List: {
      if (!key_context) return fail(EngineError::invalid_operation("graph row list and map values are not orderable"));
      GraphSortAtomList out;
      out.reserve(v.as<GraphRowList>().size());
      for (const GraphRowValue& e : v.as<GraphRowList>()) {
        auto a = to_atom(e, true, depth + 1);
        if (!a) return a;
        out.push_back(std::move(*a));
      }
      return atom(GraphSortAtomKind::List, std::move(out));
    }
    case GraphRowKind::Map: {
      if (!key_context) return fail(EngineError::invalid_operation("graph row list and map values are not orderable"));
      GraphSortAtomMap out;
      out.reserve(v.as<GraphRowMap>().size());
      for (const auto& [k, e] : v.as<GraphRowMap>()) {
        auto a = to_atom(e, true, depth + 1);
        if (!a) return a;
        out.emplace_back(k, std::move(*a));
      }
      return atom(GraphSortAtomKind::Map, std::move(out));
    }
  }
  // Only a kind outside the enumerators reaches here, and it becomes a Null atom.
  return GraphSortAtom{};
}

template <class T>
std::strong_ordering seq_cmp(const std::vector<T>& a, const std::vector<T>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = a[i] <=> b[i]; c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::strong_ordering bytes_cmp(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Atoms nest no deeper than the values they were built from, which were checked when they were built, and
// the cursor reader refuses deeper ones. The depth bound keeps a hand-built deeper atom from exhausting
// the stack: below the cap its lists and maps compare equal.
std::strong_ordering compare(const GraphSortAtom& a, const GraphSortAtom& b, std::size_t depth = 0) {
  if (depth > kGraphMaxNesting) return std::strong_ordering::equal;
  const bool an = a.kind == GraphSortAtomKind::Null;
  const bool bn = b.kind == GraphSortAtomKind::Null;
  if (an || bn)
    return an == bn ? std::strong_ordering::equal : an ? std::strong_ordering::greater : std::strong_ordering::less;
  // Kinds order by their tag in GraphSortAtomKind, from Bool through Number, String and on up to
  // Map, so any number orders before any string.
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case GraphSortAtomKind::Bool:
      return std::get<bool>(a.payload) <=> std::get<bool>(b.payload);
    case GraphSortAtomKind::Number: {
      const auto& x = std::get<GraphNumberKey>(a.payload);
      const auto& y = std::get<GraphNumberKey>(b.payload);
      return x <=> y;
    }
    case GraphSortAtomKind::String:
    case GraphSortAtomKind::Bytes:
      return bytes_cmp(std::get<std::string>(a.payload), std::get<std::string>(b.payload));
    case GraphSortAtomKind::NodeId:
    case GraphSortAtomKind::EdgeId:
      return std::get<std::uint64_t>(a.payload) <=> std::get<std::uint64_t>(b.payload);
    // Paths order by hop count first, so a one-edge path comes before every two-edge path whatever
    // its ids. Ties then go to node ids and then to edge ids.
    case GraphSortAtomKind::Path: {
      const auto& x = std::get<GraphSortAtomPath>(a.payload);
      const auto& y = std::get<GraphSortAtomPath>(b.payload);
      if (auto c = x.edge_ids.size() <=> y.edge_ids.size(); c != 0) return c;
      if (auto c = seq_cmp(x.node_ids, y.node_ids); c != 0) return c;
      return seq_cmp(x.edge_ids, y.edge_ids);
    }
    case GraphSortAtomKind::List: {
      const auto& x = std::get<GraphSortAtomList>(a.payload);
      const auto& y = std::get<GraphSortAtomList>(b.payload);
      for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (auto c = compare(x[i], y[i], depth + 1); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    // Maps compare position by position, key bytes before value, and then by size.
    case GraphSortAtomKind::Map: {
      const auto& x = std::get<GraphSortAtomMap>(a.payload);
      const auto& y = std::get<GraphSortAtomMap>(b.payload);
      for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (auto c = bytes_cmp(x[i].first, y[i].first); c != 0) return c;
        if (auto c = compare(x[i].second, y[i].second, depth + 1); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case GraphSortAtomKind::Null:
      break;
  }
  return std::strong_ordering::equal;
}

EngineError unbound_binding(const GraphBindingSlot& slot) {
  return EngineError::invalid_operation(
      fmt::format("graph row binding '{}' is unbound in final logical row key", slot.label));
}

template <class T, class Make>
Result<GraphSortAtom> element_atom(const std::vector<GraphSlot<T>>& slots, const GraphBindingSlot& slot, Make make) {
  // Indexing is unchecked here because graph_row_slot_atom has already bounded slot.index by the
  // row's count for that kind. A Null slot gives a Null atom.
  const GraphSlot<T>& s = slots[slot.index];
  if (s.state == GraphSlotState::Unbound) return fail(unbound_binding(slot));
  if (s.state == GraphSlotState::Null) return GraphSortAtom{};
  return make(s.content);
}

}  // namespace

Result<GraphSortAtom> graph_sort_atom_for_order(const GraphRowValue& value) {
  return to_atom(value, false, 0);
}
Result<GraphSortAtom> graph_sort_atoms_from_value(const GraphRowValue& value) {
  return to_atom(value, true, 0);
}

std::strong_ordering graph_sort_atom_compare(const GraphSortAtom& a, const GraphSortAtom& b) {
  return compare(a, b);
}

Result<GraphSortAtom> graph_row_slot_atom(const GraphBindingRow& row, const GraphBindingSlot& slot) {
  // Checks slot.index against the row's count for that slot kind before any slot vector is
  // indexed. An out-of-bounds index fails, naming the kind word and the index.
  if (slot.index >= row.count(slot.kind)) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row {} slot {} is out of bounds", graph_slot_kind_word(slot.kind), slot.index)));
  }
  Result<GraphSortAtom> a;
  switch (slot.kind) {
    case GraphRowSlotKind::Node:
      a = element_atom(row.nodes, slot, [](const GraphNodeBinding& b) {
        return atom(GraphSortAtomKind::NodeId, std::uint64_t{b.id});
      });
      break;
    case GraphRowSlotKind::Edge:
      a = element_atom(row.edges, slot, [](const GraphEdgeBinding& b) {
        return atom(GraphSortAtomKind::EdgeId, std::uint64_t{b.id});
      });
      break;
    case GraphRowSlotKind::Path:
      a = element_atom(row.paths, slot, [](const GraphPathBinding& p) { return path_atom(p.node_ids, p.edge_ids); });
      break;
    case GraphRowSlotKind::HiddenOccurrence:
      // A hidden edge occurrence keys like a visible edge, as an EdgeId atom, and a hidden path
      // occurrence keys like a visible path. Both therefore order the same way as bound elements.
      a = element_atom(row.hidden, slot, [](const GraphHiddenOccurrence& h) {
        if (const auto* e = std::get_if<GraphEdgeOccurrence>(&h)) {
          return atom(GraphSortAtomKind::EdgeId, std::uint64_t{e->edge_id});
        }
        const auto& p = std::get<GraphPathOccurrence>(h);
        return path_atom(p.node_ids, p.edge_ids);
      });
      break;
    case GraphRowSlotKind::Scalar: {
      const GraphSlot<GraphRowValue>& s = row.scalars[slot.index];
      // An unbound scalar fails naming only its index, with no label. A bound scalar uses the key
      // context, so lists and maps are allowed here, unlike in ORDER BY.
      if (s.state == GraphSlotState::Unbound) {
        return fail(EngineError::invalid_operation(fmt::format("graph row scalar slot {} is unbound", slot.index)));
      }
      a = s.state == GraphSlotState::Null ? Result<GraphSortAtom>(GraphSortAtom{})
                                          : graph_sort_atoms_from_value(s.content);
      break;
    }
  }
  return a;
}

Result<std::vector<GraphSortAtom>> graph_row_logical_key(const GraphBindingRow& row,
                                                         std::span<const GraphBindingSlot> slots) {
  std::vector<GraphSortAtom> key;
  key.reserve(slots.size());
  for (const GraphBindingSlot& slot : slots) {
    auto a = graph_row_slot_atom(row, slot);
    if (!a) return fail(std::move(a.error()));
    key.push_back(std::move(*a));
  }
  return key;
}

Result<std::vector<GraphSortAtom>> graph_row_logical_key_for_order(bool keeps_pipeline_order, bool has_order_by,
                                                                   std::uint64_t position, const GraphBindingRow& row,
                                                                   std::span<const GraphBindingSlot> slots) {
  // Each byte is taken from the most significant end, so comparing keys bytewise follows numeric
  // order. Position 1 is 00..00 01 and 256 is 00..01 00, which sorts after it.
  if (keeps_pipeline_order && !has_order_by) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(position >> (56 - 8 * i));
    std::vector<GraphSortAtom> key;
    key.push_back(atom(GraphSortAtomKind::Bytes, std::move(bytes)));
    return key;
  }
  return graph_row_logical_key(row, slots);
}

Result<std::vector<GraphSortAtom>> graph_row_order_values(std::span<const CompiledGraphExpr> order_by,
                                                          const GraphBindingRow& row) {
  std::vector<GraphSortAtom> out;
  out.reserve(order_by.size());
  for (const CompiledGraphExpr& item : order_by) {
    // Each value is converted in order context, so an ORDER BY item that gives a list, a map or a
    // non-finite float fails here.
    auto v = graph_row_eval_expr(item, row);
    if (!v) return fail(std::move(v.error()));
    auto a = graph_sort_atom_for_order(*v);
    if (!a) return fail(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<GraphSortEntry>> graph_rows_build_sort_entries(std::vector<GraphBindingRow> rows,
                                                                  std::span<const CompiledGraphExpr> order_by,
                                                                  std::span<const GraphBindingSlot> slots,
                                                                  bool keeps_pipeline_order) {
  std::vector<GraphSortEntry> entries;
  entries.reserve(rows.size());
  // The position used for pipeline order is the row's index in the input vector. Rows are moved
  // into the entries, which leaves the input's elements moved-from.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto values = graph_row_order_values(order_by, rows[i]);
    if (!values) return fail(std::move(values.error()));
    auto key = graph_row_logical_key_for_order(keeps_pipeline_order, !order_by.empty(), i, rows[i], slots);
    if (!key) return fail(std::move(key.error()));
    entries.push_back(GraphSortEntry{std::move(rows[i]), std::move(*values), std::move(*key)});
  }
  return entries;
}

std::strong_ordering graph_sort_entry_compare(const GraphSortEntry& a, const GraphSortEntry& b,
                                              std::span<const std::uint8_t> directions) {
  // Only positions present in directions and in both order_values vectors are compared.
  for (std::size_t i = 0; i < directions.size() && i < a.order_values.size() && i < b.order_values.size(); ++i) {
    const GraphSortAtom& x = a.order_values[i];
    const GraphSortAtom& y = b.order_values[i];
    const bool xn = x.kind == GraphSortAtomKind::Null;
    const bool yn = y.kind == GraphSortAtomKind::Null;
    if (xn || yn) {
      // Nulls last whatever the direction.
      if (xn != yn) return xn ? std::strong_ordering::greater : std::strong_ordering::less;
      continue;
    }
    std::strong_ordering c = compare(x, y);
    // Nulls are settled before the direction is applied, so descending reverses only non-null
    // results. Ascending [3, null, 1] sorts as 1, 3, null, and descending as 3, 1, null. Any
    // direction other than 1 counts as ascending.
    if (c != 0) return directions[i] == 1 ? 0 <=> c : c;
  }
  // The logical key breaks ties left by the order atoms and always compares ascending, whatever
  // the directions.
  const std::size_t n = std::min(a.logical_key.size(), b.logical_key.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare(a.logical_key[i], b.logical_key[i]); c != 0) return c;
  }
  return a.logical_key.size() <=> b.logical_key.size();
}

}  // namespace velvaroot
