// Conversion of read-part rows into mutation input rows and row-time evaluation of the expressions the
// read part did not compute.
#include "gql/exec/mutation_exec_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "gql/lower/mutation_lower.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/expr/eval.hpp"
#include "rows/expr/expr.hpp"
#include "rows/plan/output.hpp"
#include "rows/plan/row_slots.hpp"

namespace velvaroot {

// Per-shape cache of compiled row expressions: `shape` and `scope` are rebuilt together by
// scope_of_row, and `by_slot` is cleared with them, so a compiled expression is only ever run
// against bindings laid out by the scope it was compiled for. eval_row_exprs reuses the whole
// struct while each new row's aliases have the same kinds as `shape`.
struct GqlMutationCompiledExprs {
  // Set to false before a rebuild and back to true only after scope_of_row succeeds, so a rebuild
  // that fails halfway forces another rebuild on the next row instead of reusing a partial scope.
  bool ready = false;
  // By needed alias, in name order: the slot kind the rows bind it with, none when they lack it.
  std::vector<std::optional<GraphRowSlotKind>> shape;
  // Holds slots only for the needed aliases the shaping row carried; an absent alias has none.
  GraphBindingScope scope;
  // Indexed by expression slot and grown on demand; an empty entry has not been compiled for this
  // scope yet.
  std::vector<std::optional<CompiledGraphExpr>> by_slot;
};

namespace {

// A cell holding an id: Int >= 0, UInt, or either id kind.
std::optional<std::uint64_t> cell_id(const GraphValue& cell) {
  // Int 7 gives 7 and Int -5 gives none; NodeId and EdgeId both yield their id, with no check of
  // which tag suits which alias.
  switch (cell.kind()) {
    case GraphValueKind::Int: {
      const auto v = cell.as<std::int64_t>();
      // Refused so that the unsigned cast cannot turn -1 into a huge id.
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    case GraphValueKind::UInt:
      return cell.as<std::uint64_t>();
    case GraphValueKind::NodeId:
      return cell.as<GraphNodeIdRef>().id;
    case GraphValueKind::EdgeId:
      return cell.as<GraphEdgeIdRef>().id;
    default:
      return std::nullopt;
  }
}

EngineError fewer_columns(std::string_view what) {
  return EngineError::invalid_operation(fmt::format("mutation read prefix returned fewer {} than planned", what));
}

// A null cell binds the alias to no id (nullopt), which differs from the alias being absent from
// the row. A non-null cell that is not an id fails before the kind is looked at; Path and Scalar
// kinds fail even for a null cell. insert_or_assign means that if an alias repeats, the last
// column wins.
Status convert_id_column(const GqlMutationTargetIdColumn& column, const GraphValue& cell, GqlMutationInputRow& row) {
  std::optional<std::uint64_t> id;
  if (!cell.is_null()) {
    id = cell_id(cell);
    if (!id) {
      return fail(EngineError::invalid_operation(
          fmt::format("mutation read-prefix alias '{}' returned non-id value {}", column.alias, cell.debug_repr())));
    }
  }
  switch (column.kind) {
    case GqlAliasKind::Node:
      row.matched_nodes.insert_or_assign(column.alias, id);
      return {};
    case GqlAliasKind::Edge:
      row.matched_edges.insert_or_assign(column.alias, id);
      return {};
    case GqlAliasKind::Path:
      return fail(EngineError::invalid_operation("path aliases are not scalar mutation targets"));
    case GqlAliasKind::Scalar:
      return fail(EngineError::invalid_operation("scalar aliases are not mutation targets"));
  }
  // Reached only if column.kind holds a value outside the four listed enumerators.
  return {};
}

// Walks the plan's columns in order with the cursor `p`. Id, expression and scalar columns each
// take one cell, and a path takes two (node ids, then edge ids). Cells past the planned columns
// are ignored. The first failing column stops the walk, leaving the row partly filled. Without a
// read prefix the row is left untouched.
Status convert_row(std::span<const GraphValue> cells, const GqlMutationPlan& plan, std::uint64_t slot_count,
                   GqlMutationInputRow& row) {
  if (!plan.read_prefix) return {};
  std::size_t p = 0;
  for (const auto& column : plan.read_prefix->columns) {
    Status status = std::visit(
        [&](const auto& c) -> Status {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, GqlMutationTargetIdColumn>) {
            if (p >= cells.size()) return fail(fewer_columns("internal columns"));
            auto converted = convert_id_column(c, cells[p], row);
            p += 1;
            return converted;
          } else if constexpr (std::is_same_v<C, GqlMutationPathColumn>) {
            if (p >= cells.size()) return fail(fewer_columns("path node columns"));
            // With 3 cells and p = 2, the node cell exists but p + 1 = 3 is past the end, so only
            // the edge column is reported missing.
            if (p + 1 >= cells.size()) return fail(fewer_columns("path edge columns"));
            const GraphValue& nodes = cells[p];
            const GraphValue& edges = cells[p + 1];
            p += 2;
            // Both cells were already consumed above, so a null path still keeps the later columns
            // aligned. A null in either cell nulls the whole path.
            if (nodes.is_null() || edges.is_null()) {
              row.paths.insert_or_assign(c.alias, std::nullopt);
              return {};
            }
            auto node_ids = gql_decode_path_id_list(c.alias, nodes, "node_ids");
            if (!node_ids) return fail(std::move(node_ids.error()));
            auto edge_ids = gql_decode_path_id_list(c.alias, edges, "edge_ids");
            if (!edge_ids) return fail(std::move(edge_ids.error()));
            row.paths.insert_or_assign(c.alias, GqlMutationPathIds{std::move(*node_ids), std::move(*edge_ids)});
            return {};
          } else if constexpr (std::is_same_v<C, GqlMutationExprColumn>) {
            if (p >= cells.size()) return fail(fewer_columns("expression columns"));
            // A slot beyond the list belongs to no expression of this plan; its cell has no reader.
            if (c.index < slot_count && c.index < row.values.size()) row.values[c.index] = cells[p];
            p += 1;
            return {};
          } else {
            // The remaining alternative: a plain scalar column, stored as the cell itself.
            if (p >= cells.size()) return fail(fewer_columns("scalar columns"));
            row.scalars.insert_or_assign(c.alias, cells[p]);
            p += 1;
            return {};
          }
        },
        column);
    if (!status) return status;
  }
  return {};
}

// The slot kind the row binds an alias with; none when the row lacks it.
std::optional<GraphRowSlotKind> row_alias_kind(const GqlMutationInputRow& row, const std::string& name) {
  // If a name sits in more than one map, node beats edge, then path, then scalar; scope_of_row and
  // same_shape both use this same choice.
  if (row.matched_nodes.contains(name)) return GraphRowSlotKind::Node;
  if (row.matched_edges.contains(name)) return GraphRowSlotKind::Edge;
  if (row.paths.contains(name)) return GraphRowSlotKind::Path;
  if (row.scalars.contains(name)) return GraphRowSlotKind::Scalar;
  return std::nullopt;
}

// Compares position by position, so it depends on `aliases` iterating in the same order as when
// `shape` was built. An alias that went from present to absent, or that changed kind, makes the
// shapes differ and forces a rebuild.
bool same_shape(const GqlMutationInputRow& row, const GqlNameSet& aliases,
                const std::vector<std::optional<GraphRowSlotKind>>& shape) {
  if (shape.size() != aliases.size()) return false;
  std::size_t i = 0;
  for (const auto& name : aliases) {
    if (row_alias_kind(row, name) != shape[i]) return false;
    ++i;
  }
  return true;
}

// The scope of the needed aliases the row carries; an alias it lacks stays out of it, so an expression
// that reads one is refused when it is compiled.
Status scope_of_row(const GqlMutationInputRow& row, const GqlNameSet& aliases, GqlMutationCompiledExprs& out) {
  // by_slot is cleared with the scope because its expressions index slots of the old scope.
  out.shape.clear();
  out.shape.reserve(aliases.size());
  out.scope = GraphBindingScope{};
  out.by_slot.clear();
  for (const auto& name : aliases) {
    const std::optional<GraphRowSlotKind> kind = row_alias_kind(row, name);
    out.shape.push_back(kind);
    if (!kind) continue;
    if (auto ref = out.scope.assign_alias(name, *kind, true); !ref) return fail(std::move(ref.error()));
  }
  return {};
}

// The row's values of the scope's aliases, each in its slot.
Status bind_row(const GqlMutationInputRow& row, const GqlNameSet& aliases, const GraphBindingScope& scope,
                GraphBindingRow& bindings) {
  // Starts from empty bindings sized for the scope, so no value from a previous row survives in a
  // slot.
  bindings = GraphBindingRow::for_scope(scope);
  for (const auto& name : aliases) {
    const std::optional<GraphSlotRef> ref = scope.lookup(name);
    if (!ref) continue;
    switch (ref->kind) {
      case GraphRowSlotKind::Node: {
        // The unchecked find()->second relies on the scope having been built from a row of the
        // same shape: a name that has a slot of kind Node is in matched_nodes. The same holds for
        // the cases below.
        const auto& id = row.matched_nodes.find(name)->second;
        bindings.nodes[ref->index] = id ? GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(*id))
                                        : GraphSlot<GraphNodeBinding>::null();
        break;
      }
      case GraphRowSlotKind::Edge: {
        const auto& id = row.matched_edges.find(name)->second;
        bindings.edges[ref->index] = id ? GraphSlot<GraphEdgeBinding>::bound(GraphEdgeBinding::unloaded(*id))
                                        : GraphSlot<GraphEdgeBinding>::null();
        break;
      }
      case GraphRowSlotKind::Path: {
        const auto& ids = row.paths.find(name)->second;
        if (!ids) {
          bindings.paths[ref->index] = GraphSlot<GraphPathBinding>::null();
          break;
        }
        // Rebuilds the path from its two id lists; this can fail, and the failure ends the whole
        // row.
        auto path = graph_path_binding_from_ids(ids->node_ids, ids->edge_ids);
        if (!path) return fail(std::move(path.error()));
        bindings.paths[ref->index] = GraphSlot<GraphPathBinding>::bound(std::move(*path));
        break;
      }
      // Only Scalar slots remain here; the value is converted into the graph-row form before
      // binding.
      default: {
        auto value = graph_row_value_from_value(row.scalars.find(name)->second);
        if (!value) return fail(std::move(value.error()));
        bindings.scalars[ref->index] = GraphSlot<GraphRowValue>::bound(std::move(*value));
        break;
      }
    }
  }
  return {};
}

// Fills the unset needed slots. `cache` keeps the compiled expressions for the next row of the same shape;
// without one they are compiled for this row alone.
Status eval_row_exprs(GqlMutationInputRow& row, std::span<const GqlMutationExpr> expressions,
                      std::span<const std::uint64_t> needed_slots, const GqlNameSet& needed_aliases,
                      const GraphParamMap& params, GqlMutationCompiledExprs* cache) {
  // A slot beyond row.values counts as unset, as does one that holds no value.
  const auto is_set = [&](std::uint64_t s) { return s < row.values.size() && row.values[s].has_value(); };
  // When every needed slot is already filled (projected by the read part or shared from an earlier
  // row), nothing is compiled or bound and the cache is left as it is.
  if (std::all_of(needed_slots.begin(), needed_slots.end(), is_set)) return {};

  GqlMutationCompiledExprs local;
  // `local` dies at return, so without a cache every call compiles its expressions afresh.
  GqlMutationCompiledExprs& compiled = cache != nullptr ? *cache : local;
  if (cache == nullptr || !cache->ready || !same_shape(row, needed_aliases, cache->shape)) {
    compiled.ready = false;
    if (auto scoped = scope_of_row(row, needed_aliases, compiled); !scoped) return scoped;
    compiled.ready = true;
  }
  GraphBindingRow bindings;
  if (auto bound = bind_row(row, needed_aliases, compiled.scope, bindings); !bound) return bound;

  // Slots are filled in needed_slots order; those set by the read part or by sharing are skipped.
  for (const std::uint64_t s : needed_slots) {
    if (is_set(s)) continue;
    // Only an unset slot is checked against the expression list, so a set slot with an
    // out-of-range index passes.
    if (s >= expressions.size()) {
      return fail(
          EngineError::invalid_operation(fmt::format("mutation operation expression id {} is not available", s)));
    }
    if (s >= compiled.by_slot.size()) compiled.by_slot.resize(s + 1);
    if (!compiled.by_slot[s]) {
      // Parameters are inlined before compiling. Because the compiled form is kept for later rows
      // of the same shape, those rows must share the same params.
      auto inlined = graph_expr_inline_params(expressions[s].lowered, params);
      if (!inlined) return fail(std::move(inlined.error()));
      auto expr = graph_expr_compile(*inlined, compiled.scope);
      if (!expr) return fail(std::move(expr.error()));
      compiled.by_slot[s] = std::move(*expr);
    }
    auto evaluated = graph_row_eval_expr(*compiled.by_slot[s], bindings);
    if (!evaluated) return fail(std::move(evaluated.error()));
    auto value = gql_operation_value_from_graph(*evaluated);
    if (!value) return fail(std::move(value.error()));
    // Grows values so that a slot at or beyond slot_count can still be written.
    if (s >= row.values.size()) row.values.resize(s + 1);
    row.values[s] = std::move(*value);
  }
  return {};
}

}  // namespace

// Does a depth-first walk with an explicit stack. The root has depth 0, and each list or map level
// adds 1. The first node, edge or path found at any depth fails the whole value, and so does a
// depth above kGraphMaxNesting. Only after the walk is the original value converted as a whole.
Result<GraphValue> gql_operation_value_from_graph(const GraphRowValue& value) {
  // Elements are refused at any depth: a stored value can hold none, and an id standing in for one would
  // be stored as a plain number.
  std::vector<std::pair<const GraphRowValue*, std::size_t>> pending;
  pending.emplace_back(&value, 0);
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    // Checked when an entry is popped: a container at the limit still pushes its children, and
    // they are what fail.
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (v->kind()) {
      case GraphRowKind::Node:
      case GraphRowKind::Edge:
      case GraphRowKind::Path:
        return fail(EngineError::invalid_operation("GQL CREATE operation expression cannot produce graph elements"));
      case GraphRowKind::List:
        for (const auto& element : v->as<GraphRowList>()) pending.emplace_back(&element, depth + 1);
        break;
      case GraphRowKind::Map:
        for (const auto& [key, entry] : v->as<GraphRowMap>()) pending.emplace_back(&entry, depth + 1);
        break;
      default:
        break;
    }
  }
  return graph_value_to_id_output(value);
}

// All or nothing: any null or non-id entry fails the whole list, and an empty list gives an empty
// vector. For example, [NodeId 3, Int 4] gives {3, 4}, while [Int -1] fails.
Result<std::vector<std::uint64_t>> gql_decode_path_id_list(std::string_view alias, const GraphValue& cell,
                                                           std::string_view column) {
  if (cell.kind() != GraphValueKind::List) {
    return fail(EngineError::invalid_operation(fmt::format(
        "mutation read-prefix path alias '{}' returned non-list {} value {}", alias, column, cell.debug_repr())));
  }
  const auto& list = cell.as<GraphValueList>();
  std::vector<std::uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& entry : list) {
    if (entry.is_null()) {
      return fail(EngineError::invalid_operation(
          fmt::format("mutation read-prefix path alias '{}' returned null {} entry", alias, column)));
    }
    // Either id kind is taken in either column: the id is what matters, the read part decides the tag.
    const auto id = cell_id(entry);
    if (!id) {
      return fail(EngineError::invalid_operation(
          fmt::format("mutation read-prefix alias '{}' returned non-id value {}", alias, entry.debug_repr())));
    }
    ids.push_back(*id);
  }
  return ids;
}

// Picks the expression slots that must be computed per row. It skips those that read a created
// alias and those the read prefix already projects, and gathers the prefix aliases the remaining
// ones read. An expression that is nothing but a parameter is marked row-independent.
// shared_values starts with one empty entry per expression.
GqlMutationRowExprNeeds gql_mutation_row_expr_needs(const GqlMutationPlan& plan) {
  std::vector<bool> projected(plan.expressions.size(), false);
  if (plan.read_prefix) {
    for (const auto& column : plan.read_prefix->columns) {
      // A projected index beyond the expression list is ignored.
      if (const auto* c = std::get_if<GqlMutationExprColumn>(&column); c && c->index < projected.size()) {
        projected[c->index] = true;
      }
    }
  }
  GqlMutationRowExprNeeds needs;
  needs.row_independent.assign(plan.expressions.size(), false);
  needs.shared_values.resize(plan.expressions.size());
  for (const auto& entry : plan.expressions) {
    if (entry.reads_created_alias) continue;
    if (entry.index < projected.size() && projected[entry.index]) continue;
    needs.slots.push_back(entry.index);
    gql_collect_prefix_aliases(plan.aliases, entry.source, needs.aliases);
    // Only an expression that is exactly a parameter qualifies; one that merely contains a
    // parameter stays per-row.
    if (entry.index < needs.row_independent.size() && std::holds_alternative<GqlParameterExpr>(entry.source.kind)) {
      needs.row_independent[entry.index] = true;
    }
  }
  return needs;
}

// Works in three phases: it copies already-shared parameter values into unset slots, evaluates the
// rest through the compiled cache, and then records this row's parameter values for later rows.
// `needs` is const here, yet its cache and shared_values are written, so that state is carried
// across every row that uses the same needs object.
Status gql_eval_mutation_row_exprs(GqlMutationInputRow& row, std::span<const GqlMutationExpr> expressions,
                                   const GqlMutationRowExprNeeds& needs, const GraphParamMap& params) {
  // A parameter's value, evaluated for the first row, is handed to every later row as it is.
  for (const std::uint64_t s : needs.slots) {
    // On the first row nothing has been shared yet, so every slot is skipped here and evaluated
    // below.
    if (s >= needs.shared_values.size() || !needs.shared_values[s]) continue;
    if (s >= row.values.size()) row.values.resize(s + 1);
    if (!row.values[s]) row.values[s] = needs.shared_values[s];
  }
  // The cache is made on the first call and then kept for every later row that uses these needs.
  if (!needs.compiled) needs.compiled = std::make_shared<GqlMutationCompiledExprs>();
  if (Status evaluated = eval_row_exprs(row, expressions, needs.slots, needs.aliases, params, needs.compiled.get());
      !evaluated) {
    return evaluated;
  }
  for (const std::uint64_t s : needs.slots) {
    // Records a value only once, from the first row that evaluated it; later rows get the copy
    // from the first loop.
    if (s < needs.row_independent.size() && needs.row_independent[s] && !needs.shared_values[s] &&
        s < row.values.size()) {
      needs.shared_values[s] = row.values[s].shared();
    }
  }
  return {};
}

// No cache and no sharing: each call compiles and evaluates its needed expressions for this row
// alone.
Status gql_eval_mutation_row_exprs(GqlMutationInputRow& row, std::span<const GqlMutationExpr> expressions,
                                   std::span<const std::uint64_t> needed_slots, const GqlNameSet& needed_aliases,
                                   const GraphParamMap& params) {
  return eval_row_exprs(row, expressions, needed_slots, needed_aliases, params, nullptr);
}

// Sizes values to slot_count first, so that convert_row can place projected cells by index;
// expressions are then evaluated only for the slots still unset.
Result<GqlMutationInputRow> gql_mutation_prefix_row(std::span<const GraphValue> cells, const GqlMutationPlan& plan,
                                                    std::uint64_t slot_count, const GqlMutationRowExprNeeds& needs,
                                                    const GraphParamMap& params) {
  GqlMutationInputRow row;
  row.values.resize(slot_count);
  if (auto converted = convert_row(cells, plan, slot_count, row); !converted) return fail(std::move(converted.error()));
  if (auto evaluated = gql_eval_mutation_row_exprs(row, plan.expressions, needs, params); !evaluated) {
    return fail(std::move(evaluated.error()));
  }
  return row;
}

// After the first failure the sequence ends: the failing result is returned once, and every later
// call gives nullopt. position_ advances even past a failed row.
std::optional<Result<GqlMutationInputRow>> GqlMutationPrefixRows::next() {
  if (failed_ || position_ >= rows_.size()) return std::nullopt;
  auto row = gql_mutation_prefix_row(rows_[position_], plan_, slot_count_, needs_, params_);
  ++position_;
  if (!row) failed_ = true;
  return row;
}

// The first failing row aborts the whole page, and the rows already converted are discarded.
Result<std::vector<GqlMutationInputRow>> gql_mutation_prefix_rows(std::span<const std::vector<GraphValue>> page_rows,
                                                                  const GqlMutationPlan& plan, std::uint64_t slot_count,
                                                                  const GqlMutationRowExprNeeds& needs,
                                                                  const GraphParamMap& params) {
  std::vector<GqlMutationInputRow> out;
  GqlMutationPrefixRows sequence(page_rows, plan, slot_count, needs, params);
  while (auto row = sequence.next()) {
    if (!*row) return fail(std::move(row->error()));
    out.push_back(std::move(**row));
  }
  return out;
}

// A row with no read-prefix cells carries no aliases, so the scope is empty and any needed
// expression that reads a prefix alias is refused when it is compiled. This uses the uncached
// overload, so nothing is shared between calls.
Result<GqlMutationInputRow> gql_mutation_empty_input_row(std::uint64_t slot_count,
                                                         std::span<const GqlMutationExpr> expressions,
                                                         const GqlMutationRowExprNeeds& needs,
                                                         const GraphParamMap& params) {
  GqlMutationInputRow row;
  row.values.resize(slot_count);
  if (auto evaluated = gql_eval_mutation_row_exprs(row, expressions, needs.slots, needs.aliases, params); !evaluated) {
    return fail(std::move(evaluated.error()));
  }
  return row;
}

}  // namespace velvaroot
