// The second pass of mutation lowering: the numbered expression list, the operations in final form, the
// internal columns of the read part and the rebuilt read part itself.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gql/lower/lower_expr.hpp"
#include "gql/lower/mutation_lower.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/lower/mutation_statement.hpp"

namespace velvaroot {
namespace {

// Takes the source expression out of an operation's value and leaves the index of its new list entry.
class ExprCollector {
 public:
  ExprCollector(std::vector<GqlMutationExpr>& list, const GqlMutationAliasTable& aliases)
      : list_(list), aliases_(aliases) {}

  // Appends a clone of `source` at the end of the shared list and returns its position;
  // `merge_action` decides whether the entry is tested for reading a created or merged alias.
  std::uint64_t add(const GqlExpr& source, bool merge_action) {
    return gql_append_mutation_expr(list_, aliases_, source, merge_action);
  }

  // Only a value that still holds a source expression is numbered; a value already holding an
  // index is left as it is.
  void take(GqlMutationValue& value, bool merge_action) {
    if (const auto* source = std::get_if<GqlExpr>(&value)) value = add(*source, merge_action);
  }

  void take_set_items(std::vector<GqlMutationSetItem>& items, bool merge_action) {
    gql_collect_set_item_exprs(items, list_, aliases_, merge_action);
  }

  // The four keys with a meaning of their own become fields; a key written twice keeps its later index.
  void take_create_map(const std::optional<GqlMapLiteral>& properties, GqlCreateValues& values) {
    // Reset first so that nothing from an earlier call survives; without a written map every field
    // stays empty.
    values = GqlCreateValues{};
    if (!properties) return;
    for (const auto& entry : properties->entries) {
      // Every entry is numbered in written order, including the four keys that become fields. For
      // {name: 'a', weight: 2, name: 'b'} starting at index 5, the indexes are 5, 6 and 7: weight
      // = 6, property_keys = [name, name], properties name -> 7.
      const std::uint64_t index = add(entry.value, false);
      if (entry.key == "elementKey") {
        values.element_key = index;
      } else if (entry.key == "weight") {
        values.weight = index;
      } else if (entry.key == "validFrom") {
        values.valid_from = index;
      } else if (entry.key == "validTo") {
        values.valid_to = index;
      } else {
        values.property_keys.push_back(entry.key);
        // insert_or_assign lets the later of two writes of a key win in the map, while
        // property_keys above still lists both.
        values.properties.insert_or_assign(entry.key, index);
      }
    }
  }

 private:
  std::vector<GqlMutationExpr>& list_;
  const GqlMutationAliasTable& aliases_;
};

// Numbers the values of one operation: CREATE node maps then edge maps per path, a MERGE node key
// then ON CREATE then ON MATCH items, SET items. REMOVE and DELETE hold no value expressions and
// are passed over.
void collect_op_exprs(GqlMutationOp& op, ExprCollector& collector) {
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, GqlMutationCreate>) {
          for (auto& path : o.paths) {
            for (auto& node : path.nodes) collector.take_create_map(node.properties, node.values);
            for (auto& edge : path.edges) collector.take_create_map(edge.properties, edge.values);
          }
        } else if constexpr (std::is_same_v<O, GqlMutationMerge>) {
          // The elementKey of a node MERGE is read before the MERGE is applied, so it is not
          // flagged as a merge action value; a relationship target has no key expression.
          if (auto* node = std::get_if<GqlMergeNodeTarget>(&o.target)) collector.take(node->key, false);
          collector.take_set_items(o.on_create, true);
          collector.take_set_items(o.on_match, true);
        } else if constexpr (std::is_same_v<O, GqlMutationSet>) {
          collector.take_set_items(o.items, false);
        }
      },
      op);
}

// Requires the value to be an index already, so it is only usable after collection. std::get
// throws on a value still holding a source expression, and at() throws on an index past the list.
const GqlExpr& value_source(const std::vector<GqlMutationExpr>& list, const GqlMutationValue& value) {
  return list.at(std::get<std::uint64_t>(value)).source;
}

// Adds the item's target when it is a read-prefix alias, and for every item kind but a label item
// the read-prefix aliases its value expression reads.
void collect_set_item_rows(const GqlMutationPlan& plan, const std::vector<GqlMutationSetItem>& items, GqlNameSet& set) {
  for (const auto& item : items) {
    std::visit(
        [&](const auto& i) {
          gql_note_prefix_alias(plan.aliases, i.target.name, set);
          if constexpr (!std::is_same_v<std::decay_t<decltype(i)>, GqlMutationSetLabel>) {
            gql_collect_prefix_aliases(plan.aliases, value_source(plan.expressions, i.value), set);
          }
        },
        item);
  }
}

// The read-prefix aliases whose values the input rows must carry.
GqlNameSet row_aliases(const GqlMutationPlan& plan) {
  GqlNameSet set;
  for (const auto& op : plan.ops) {
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          // Only an already bound node used as an endpoint needs a row value; created nodes get
          // their identity during the write, and edges connect nodes of the same path.
          if constexpr (std::is_same_v<O, GqlMutationCreate>) {
            for (const auto& path : o.paths) {
              for (const auto& node : path.nodes) {
                if (!node.create) gql_note_prefix_alias(plan.aliases, node.alias, set);
              }
            }
          } else if constexpr (std::is_same_v<O, GqlMutationMerge>) {
            if (const auto* node = std::get_if<GqlMergeNodeTarget>(&o.target)) {
              gql_collect_prefix_aliases(plan.aliases, value_source(plan.expressions, node->key), set);
            } else {
              const auto& rel = std::get<GqlMergeRelationshipTarget>(o.target);
              gql_note_prefix_alias(plan.aliases, rel.from, set);
              gql_note_prefix_alias(plan.aliases, rel.to, set);
            }
            collect_set_item_rows(plan, o.on_create, set);
            collect_set_item_rows(plan, o.on_match, set);
          } else if constexpr (std::is_same_v<O, GqlMutationSet>) {
            collect_set_item_rows(plan, o.items, set);
          } else if constexpr (std::is_same_v<O, GqlMutationRemove>) {
            for (const auto& item : o.items) {
              std::visit([&](const auto& i) { gql_note_prefix_alias(plan.aliases, i.target.name, set); }, item);
            }
          } else {
            // The remaining alternative is DELETE, whose targets must arrive as ids.
            for (const auto& target : o.targets) gql_note_prefix_alias(plan.aliases, target.alias, set);
          }
        },
        op);
  }
  // RETURN items and RETURN * names also read the row; gql_note_prefix_alias drops names the
  // statement creates or merges.
  if (const auto* items = std::get_if<GqlMutationReturnItems>(&plan.return_plan)) {
    for (const auto& item : items->items) gql_collect_prefix_aliases(plan.aliases, item.expr, set);
  } else if (const auto* star = std::get_if<GqlMutationReturnStar>(&plan.return_plan)) {
    for (const auto& name : star->names) gql_note_prefix_alias(plan.aliases, name, set);
  }
  // ORDER BY, SKIP and LIMIT are taken from the statement's own tail, since the plan keeps no
  // lowered form of them.
  if (const auto& tail = plan.statement.return_tail) {
    for (const auto& key : tail->order_by) gql_collect_prefix_aliases(plan.aliases, key.expr, set);
    if (tail->skip) gql_collect_prefix_aliases(plan.aliases, *tail->skip, set);
    if (tail->limit) gql_collect_prefix_aliases(plan.aliases, *tail->limit, set);
  }
  for (const auto& entry : plan.expressions) {
    // Such an entry cannot be projected whole, because its value exists only after its MERGE. Only
    // the read-prefix scalar aliases it reads are carried here, so they reach it as scalar
    // columns.
    if (entry.reads_created_alias) gql_collect_prefix_scalars(plan.aliases, entry.source, set);
  }
  return set;
}

// Alias columns come first, one per carried alias in the set's iteration order, then one
// expression column per qualifying entry in index order.
std::vector<GqlMutationColumn> internal_columns(const GqlMutationPlan& plan) {
  std::vector<GqlMutationColumn> columns;
  for (const auto& name : row_aliases(plan)) {
    // at() cannot fail here: row_aliases only inserts names it found in the table.
    switch (plan.aliases.at(name).kind) {
      case GqlAliasKind::Node:
      case GqlAliasKind::Edge:
        columns.emplace_back(GqlMutationTargetIdColumn{name, plan.aliases.at(name).kind});
        break;
      case GqlAliasKind::Path:
        columns.emplace_back(GqlMutationPathColumn{name});
        break;
      case GqlAliasKind::Scalar:
        // A scalar alias is carried by value, as a binding of the alias itself, since it has no
        // id.
        columns.emplace_back(GqlMutationScalarColumn{name, GraphExpr(GraphExprBinding{name})});
        break;
    }
  }
  for (const auto& entry : plan.expressions) {
    // Skipped for the reason given in row_aliases; its scalar inputs already have columns.
    if (entry.reads_created_alias) continue;
    GqlNameSet reads;
    gql_collect_prefix_aliases(plan.aliases, entry.source, reads);
    // An entry that reads no read-prefix alias gets no column.
    if (!reads.empty()) columns.emplace_back(GqlMutationExprColumn{entry.lowered, entry.index});
  }
  return columns;
}

GqlProjectionItem projection_item(std::string name, GqlExpr expr, const SourceSpan& span) {
  GqlProjectionItem item;
  item.alias = GqlIdentifier{std::move(name), span};
  item.expr = std::move(expr);
  item.span = span;
  return item;
}

// Each column becomes one projection item (two for a path) named by gql_mutation_column_names, so
// the names match the ones the values arrive under. Expression columns project a clone of the
// source expression with its span; alias columns use the span that binds the alias.
std::vector<GqlProjectionItem> projection_items(const GqlMutationPlan& plan,
                                                const std::vector<GqlMutationColumn>& columns) {
  std::vector<GqlProjectionItem> items;
  for (const auto& column : columns) {
    const std::vector<std::string> names = gql_mutation_column_names(column);
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, GqlMutationExprColumn>) {
            const GqlExpr& source = plan.expressions.at(c.index).source;
            items.push_back(projection_item(names[0], gql_clone(source), source.span));
          } else {
            const SourceSpan span = plan.aliases.at(c.alias).span;
            if constexpr (std::is_same_v<C, GqlMutationTargetIdColumn>) {
              // Nodes and edges travel as id(alias).
              items.push_back(projection_item(names[0], gql_path_ids_call("id", c.alias, span), span));
            } else if constexpr (std::is_same_v<C, GqlMutationPathColumn>) {
              // A path travels as its node ids and edge ids, in two columns.
              items.push_back(projection_item(names[0], gql_path_ids_call("nodeIds", c.alias, span), span));
              items.push_back(projection_item(names[1], gql_path_ids_call("edgeIds", c.alias, span), span));
            } else {
              items.push_back(projection_item(names[0], GqlExpr(GqlVariableExpr{c.alias}, span), span));
            }
          }
        },
        column);
  }
  // A prefix row with nothing to carry still stands for one input row.
  if (items.empty()) {
    const SourceSpan span = plan.statement.span;
    // A constant 1 under the name _gql_mut_row keeps the RETURN non-empty.
    items.push_back(projection_item("_gql_mut_row", GqlExpr(GqlLiteralExpr{std::int64_t{1}}, span), span));
  }
  return items;
}

// Builds the read query ending in a RETURN of the internal columns, checks it as a read query,
// binds its referenced parameters and only then, if a lowering is given, lowers it. The first
// failure returns before any later step.
Result<GqlMutationReadPrefix> rebuild_prefix(const GqlMutationPlan& plan, std::vector<GqlMutationColumn> columns,
                                             const GqlParamMap& params, const GqlExecutionOptions& options,
                                             const GqlMutationPrefixLowering& lower_prefix,
                                             std::vector<std::string>& notes) {
  GqlProjection terminal;
  terminal.items = GqlProjectItems{projection_items(plan, columns)};
  terminal.span = plan.statement.span;
  // The terminal projection is marked as a RETURN so that the assembled query ends in one.
  terminal.is_return = true;
  GqlMutationReadPrefix prefix;
  prefix.query = gql_assemble_mutation_prefix(plan.statement, std::move(terminal));
  prefix.columns = std::move(columns);

  GqlSemanticScope scope(params);
  if (auto checked = gql_check_read_query(scope, prefix.query.body); !checked) return fail(std::move(checked.error()));
  // The parameters the check found referenced are copied into a vector for binding.
  const std::vector<std::string> referenced(scope.referenced_params.begin(), scope.referenced_params.end());
  if (auto bound = gql_bind_parameters(referenced, scope.param_spans, params, options); !bound) {
    return fail(std::move(bound.error()));
  }
  if (lower_prefix) {
    // Every prefix row beyond the cap is refused by the executor, so one row more than the cap is enough
    // to notice; a mutation never resumes a page.
    auto lowered = lower_prefix(gql_clone(prefix.query), params, gql_mutation_prefix_options(options));
    // A lowering failure ends the pass; prefix, target and notes stay unset.
    if (!lowered) return fail(std::move(lowered.error()));
    prefix.target = std::move(lowered->target);
    prefix.lowered = std::move(lowered->lowered);
    // Notes are replaced, not appended; without lower_prefix the caller's list keeps whatever it
    // held.
    notes = std::move(lowered->notes);
  }
  return prefix;
}

}  // namespace

// The index is the list size before the push, so each entry's index field equals its position. The
// lowered form stays empty until gql_lower_mutation_exprs runs, and with flag_test false the alias
// walk is skipped.
std::uint64_t gql_append_mutation_expr(std::vector<GqlMutationExpr>& list, const GqlMutationAliasTable& aliases,
                                       const GqlExpr& source, bool flag_test) {
  const auto index = static_cast<std::uint64_t>(list.size());
  const bool reads_created = flag_test && gql_expr_reads_created_alias(source, aliases);
  list.push_back(GqlMutationExpr{gql_clone(source), GraphExpr{}, index, reads_created});
  return index;
}

// Label items carry no value; values that are already indexes are left alone.
void gql_collect_set_item_exprs(std::vector<GqlMutationSetItem>& items, std::vector<GqlMutationExpr>& list,
                                const GqlMutationAliasTable& aliases, bool flag_test) {
  for (auto& item : items) {
    std::visit(
        [&](auto& i) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(i)>, GqlMutationSetLabel>) {
            if (const auto* source = std::get_if<GqlExpr>(&i.value)) {
              i.value = gql_append_mutation_expr(list, aliases, *source, flag_test);
            }
          }
        },
        item);
  }
}

// Lowers in list order and stops at the first failure, leaving earlier entries lowered and later
// ones not; the caller then drops the whole plan.
Result<void> gql_lower_mutation_exprs(std::vector<GqlMutationExpr>& list, const GqlAliasKinds& kinds) {
  for (auto& entry : list) {
    auto lowered = gql_lower_expr(entry.source, kinds);
    if (!lowered) return fail(std::move(lowered.error()));
    entry.lowered = std::move(*lowered);
  }
  return {};
}

// Names missing from the table or bound by CREATE or MERGE are ignored.
void gql_note_prefix_alias(const GqlMutationAliasTable& aliases, std::string_view name, GqlNameSet& set) {
  const auto found = aliases.find(name);
  if (found != aliases.end() && found->second.origin == GqlAliasOrigin::ReadPrefix) set.emplace(name);
}

namespace {

// Every variable in the expression is visited; the walk callback returns true so the walk goes on
// over the whole tree. With scalars_only, only scalar read-prefix aliases are kept.
void collect_prefix_reads(const GqlMutationAliasTable& aliases, const GqlExpr& expr, GqlNameSet& set,
                          bool scalars_only) {
  gql_walk_mutation_expr(expr, [&](const GqlExpr& node) {
    if (const auto* variable = std::get_if<GqlVariableExpr>(&node.kind)) {
      const auto found = aliases.find(variable->name);
      if (found != aliases.end() && found->second.origin == GqlAliasOrigin::ReadPrefix &&
          (!scalars_only || found->second.kind == GqlAliasKind::Scalar)) {
        set.insert(variable->name);
      }
    }
    return true;
  });
}

}  // namespace

void gql_collect_prefix_aliases(const GqlMutationAliasTable& aliases, const GqlExpr& expr, GqlNameSet& set) {
  collect_prefix_reads(aliases, expr, set, false);
}

void gql_collect_prefix_scalars(const GqlMutationAliasTable& aliases, const GqlExpr& expr, GqlNameSet& set) {
  collect_prefix_reads(aliases, expr, set, true);
}

// Builds function(alias) with the name, the argument and the call all spanning `span`.
GqlExpr gql_path_ids_call(std::string_view function, std::string_view alias, const SourceSpan& span) {
  GqlFunctionCallExpr call;
  call.name = std::string(function);
  call.name_span = span;
  call.args.emplace_back(GqlVariableExpr{std::string(alias)}, span);
  return GqlExpr(std::move(call), span);
}

// These names must stay in step with projection_items, which uses them as the RETURN aliases of
// the rebuilt read part.
std::vector<std::string> gql_mutation_column_names(const GqlMutationColumn& column) {
  return std::visit(
      [](const auto& c) -> std::vector<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, GqlMutationTargetIdColumn>) {
          return {"_gql_mut_id_" + c.alias};
        } else if constexpr (std::is_same_v<C, GqlMutationPathColumn>) {
          return {"_gql_mut_path_nodes_" + c.alias, "_gql_mut_path_edges_" + c.alias};
        } else if constexpr (std::is_same_v<C, GqlMutationScalarColumn>) {
          return {"_gql_mut_scalar_" + c.alias};
        } else {
          return {fmt::format("_gql_mut_expr_{}", c.index)};
        }
      },
      column);
}

Result<GqlMutationPlan> gql_lower_mutation_rows(GqlMutationPlan plan, const GqlParamMap& params,
                                                const GqlExecutionOptions& options,
                                                const GqlMutationPrefixLowering& lower_prefix) {
  // Cleared so that numbering starts at 0 and entries follow clause order.
  plan.expressions.clear();
  ExprCollector collector(plan.expressions, plan.aliases);
  for (auto& op : plan.ops) collect_op_exprs(op, collector);

  GqlAliasKinds kinds;
  // Every alias, including created and merged ones, gets its kind, so that lowering can resolve a
  // MERGE action reading a merged alias.
  for (const auto& [name, alias] : plan.aliases) kinds.emplace(name, alias.kind);
  if (auto lowered = gql_lower_mutation_exprs(plan.expressions, kinds); !lowered) return fail(lowered.error());

  std::vector<std::string> notes;
  // Without a read part, read_prefix stays absent and notes stay empty.
  if (plan.prefix) {
    auto prefix = rebuild_prefix(plan, internal_columns(plan), params, options, lower_prefix, notes);
    if (!prefix) return fail(std::move(prefix.error()));
    plan.read_prefix = std::move(*prefix);
  }
  // Sorted and deduplicated to keep the plan's notes sorted and distinct.
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  plan.notes = std::move(notes);

  // Only a statement with a RETURN tail gets an output. RETURN with no items leaves the column
  // list empty; ORDER BY is kept only as a count, while SKIP and LIMIT are cloned unevaluated.
  if (const auto& tail = plan.statement.return_tail) {
    GqlMutationReturnOutput output;
    if (const auto* items = std::get_if<GqlMutationReturnItems>(&plan.return_plan)) {
      for (const auto& item : items->items) output.columns.push_back(item.column);
    } else if (const auto* star = std::get_if<GqlMutationReturnStar>(&plan.return_plan)) {
      output.columns = star->names;
    }
    output.distinct = tail->distinct;
    output.order_by_count = tail->order_by.size();
    if (tail->skip) output.skip = gql_clone(*tail->skip);
    if (tail->limit) output.limit = gql_clone(*tail->limit);
    plan.return_output = std::move(output);
  }
  return plan;
}

}  // namespace velvaroot
