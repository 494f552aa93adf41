/*
 * Finds every value an expression reads of bound node and edge aliases and records each as a
 * hidden graph-row column, so that the request projects it and the evaluator can read it from the
 * row. The Collector walks the tree with an explicit work list and writes into a caller-owned
 * record keyed by column key. A second, separate walk answers only whether anything in the
 * expression refers to the row. The ORDER BY helper substitutes RETURN aliases and then refuses
 * keys that can never be order atoms. The eval-context builder runs the collector and returns the
 * sorted reads.
 */
#include "gql/lower/hidden_columns.hpp"

#include <array>

#include "gql/lower/lower_expr.hpp"
#include "gql/lower/lower_return.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {
namespace {

// Indexes by the enum's numeric value, so the word order must match GraphNodeField's declaration
// order; for example Labels on alias n gives the column "__gql_n_labels".
std::string_view node_field_word(GraphNodeField field) noexcept {
  static constexpr std::array<std::string_view, 6> kWords = {"id",     "labels",     "key",
                                                             "weight", "created_at", "updated_at"};
  return kWords[static_cast<std::size_t>(field)];
}

// The same positional rule as node_field_word, over the nine edge fields, from "id" through
// "valid_to".
std::string_view edge_field_word(GraphEdgeField field) noexcept {
  static constexpr std::array<std::string_view, 9> kWords = {
      "id", "from", "to", "label", "weight", "created_at", "updated_at", "valid_from", "valid_to"};
  return kWords[static_cast<std::size_t>(field)];
}

// Holds references only, so the alias maps and the record must outlive the Collector; run may be
// called more than once on one record.
struct Collector {
  const GqlAliasKinds& aliases;
  const GqlAliasNameMap& names;
  GqlRowColumnRecord& columns;

  // Maps an alias to the name the graph-row request binds it under, falling back to the alias
  // itself.
  std::string source_alias(const std::string& alias) const {
    auto found = names.find(alias);
    return found != names.end() ? found->second : alias;
  }

  // The first registration of a key stands; the name uses the alias as written.
  void add(GqlRowColumnKey key, std::string_view word) {
    if (columns.contains(key)) return;
    GqlRowColumn column;
    column.kind = key.kind;
    column.source_alias = source_alias(key.alias);
    column.property = key.property;
    column.field = key.field;
    column.name = "__gql_" + key.alias + "_" + std::string(word);
    columns.emplace(std::move(key), std::move(column));
  }

  void node_field(const std::string& alias, GraphNodeField field) {
    add(GqlRowColumnKey::node_field(alias, field), node_field_word(field));
  }
  void edge_field(const std::string& alias, GraphEdgeField field) {
    add(GqlRowColumnKey::edge_field(alias, field), edge_field_word(field));
  }

  // A metadata call on one bound alias registers the column the evaluator would read, nothing for a pair
  // the evaluator refuses.
  void metadata(const std::string& lower_name, const std::string& alias, GqlAliasKind kind) {
    // "labels" and "type" are matched by name alone, before any other metadata function is looked
    // up.
    if (lower_name == "labels") return node_field(alias, GraphNodeField::Labels);
    if (lower_name == "type") return edge_field(alias, GraphEdgeField::Label);
    const GqlMetadataFunction function = gql_metadata_function_from_name(lower_name);
    // An unrecognised function name reads nothing.
    if (function == GqlMetadataFunction::Other) return;
    if (kind == GqlAliasKind::Node) {
      if (auto field = gql_metadata_node_field(function)) node_field(alias, *field);
    } else if (kind == GqlAliasKind::Edge) {
      if (auto field = gql_metadata_edge_field(function)) edge_field(alias, *field);
    }
  }

  // Returns the variable's name only when it is a bare variable that names an alias in scope;
  // anything else yields null.
  const std::string* bound_variable(const GqlExpr& e) const {
    const auto* var = std::get_if<GqlVariableExpr>(&e.kind);
    return var != nullptr && aliases.contains(var->name) ? &var->name : nullptr;
  }

  // A work list: nesting is the parser's to cap, and a deep tree must not deepen the C stack here.
  void run(const GqlExpr& root) {
    std::vector<const GqlExpr*> work{&root};
    auto push = [&](const GqlBox<GqlExpr>& e) {
      if (e) work.push_back(e.get());
    };
    // Children are pushed in reverse so that they are popped, and so registered, in written order.
    while (!work.empty()) {
      const GqlExpr* e = work.back();
      work.pop_back();
      // A property read on a bound alias is recorded, and its object needs no further walk; on any
      // other object the walk descends into it.
      if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&e->kind)) {
        if (const std::string* alias = bound_variable(*access->object)) {
          const GqlAliasKind kind = aliases.find(*alias)->second;
          if (kind == GqlAliasKind::Node) {
            add(GqlRowColumnKey::node_property(*alias, access->key.name), access->key.name);
          } else if (kind == GqlAliasKind::Edge) {
            add(GqlRowColumnKey::edge_property(*alias, access->key.name), access->key.name);
          }
          continue;
        }
        push(access->object);
      } else if (const auto* call = std::get_if<GqlFunctionCallExpr>(&e->kind)) {
        // An endpoint-id call on an edge alias reads the edge's From or To field instead of
        // walking its argument; on any other variable it is handled as an ordinary call below.
        if (auto endpoint = gql_match_endpoint_id_call(call->name, call->args)) {
          auto kind = aliases.find(endpoint->variable);
          if (kind != aliases.end() && kind->second == GqlAliasKind::Edge) {
            edge_field(endpoint->variable,
                       endpoint->endpoint == GqlEndpoint::Start ? GraphEdgeField::From : GraphEdgeField::To);
            continue;
          }
        }
        // A call with no arguments reads nothing of the row.
        if (call->args.empty()) continue;
        // A single bare alias argument is a metadata read; the bare variable itself reads nothing
        // more.
        if (call->args.size() == 1) {
          if (const std::string* alias = bound_variable(call->args.front())) {
            metadata(gql_ascii_lower(call->name), *alias, aliases.find(*alias)->second);
            continue;
          }
        }
        // Every other call has each of its arguments walked.
        for (auto it = call->args.rbegin(); it != call->args.rend(); ++it) work.push_back(&*it);
      } else if (const auto* u = std::get_if<GqlUnaryExpr>(&e->kind)) {
        push(u->operand);
      } else if (const auto* n = std::get_if<GqlIsNullExpr>(&e->kind)) {
        push(n->operand);
      } else if (const auto* b = std::get_if<GqlBinaryExpr>(&e->kind)) {
        push(b->right);
        push(b->left);
      } else if (const auto* agg = std::get_if<GqlAggregateExpr>(&e->kind)) {
        push(agg->argument);
      } else if (const auto* c = std::get_if<GqlCaseExpr>(&e->kind)) {
        push(c->else_expr);
        for (auto it = c->branches.rbegin(); it != c->branches.rend(); ++it) {
          work.push_back(&it->then_expr);
          work.push_back(&it->when_expr);
        }
        push(c->operand);
      } else if (const auto* l = std::get_if<GqlListExpr>(&e->kind)) {
        for (auto it = l->items.rbegin(); it != l->items.rend(); ++it) work.push_back(&*it);
      } else if (const auto* m = std::get_if<GqlMapExpr>(&e->kind)) {
        // Only map values are walked; keys are plain names.
        for (auto it = m->map.entries.rbegin(); it != m->map.entries.rend(); ++it) work.push_back(&it->value);
      }
    }
  }
};

// Checks only the top node of the key, so a list nested inside another expression is not refused
// here; function names are compared in ASCII lower case.
bool never_an_order_atom(const GqlExpr& expr) {
  if (std::holds_alternative<GqlListExpr>(expr.kind) || std::holds_alternative<GqlMapExpr>(expr.kind)) return true;
  const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind);
  if (call == nullptr) return false;
  const std::string lower = gql_ascii_lower(call->name);
  return lower == "labels" || lower == "nodes" || lower == "nodeids" || lower == "edgeids" || lower == "relationships";
}

}  // namespace

Result<void> gql_collect_expr_columns(const GqlExpr& expr, const GqlAliasKinds& aliases, const GqlAliasNameMap& names,
                                      GqlRowColumnRecord& columns) {
  // Always succeeds; the Result return leaves room for refusals.
  Collector{aliases, names, columns}.run(expr);
  return {};
}

// Variables, EXISTS and every composite kind are handled; any kind not listed, such as a literal
// or parameter, adds nothing and ends that branch.
bool gql_expr_depends_on_row(const GqlExpr& expr, const GqlAliasKinds& aliases) {
  std::vector<const GqlExpr*> work{&expr};
  auto push = [&](const GqlBox<GqlExpr>& e) {
    if (e) work.push_back(e.get());
  };
  while (!work.empty()) {
    const GqlExpr* e = work.back();
    work.pop_back();
    // A variable depends on the row only when it is a bound alias; a free name does not.
    if (const auto* var = std::get_if<GqlVariableExpr>(&e->kind)) {
      if (aliases.contains(var->name)) return true;
    } else if (std::holds_alternative<GqlExistsExpr>(e->kind)) {
      // An EXISTS subquery always counts as row-dependent, without its body being inspected.
      return true;
    } else if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&e->kind)) {
      push(access->object);
    } else if (const auto* u = std::get_if<GqlUnaryExpr>(&e->kind)) {
      push(u->operand);
    } else if (const auto* n = std::get_if<GqlIsNullExpr>(&e->kind)) {
      push(n->operand);
    } else if (const auto* b = std::get_if<GqlBinaryExpr>(&e->kind)) {
      push(b->left);
      push(b->right);
    } else if (const auto* call = std::get_if<GqlFunctionCallExpr>(&e->kind)) {
      for (const auto& a : call->args) work.push_back(&a);
    } else if (const auto* agg = std::get_if<GqlAggregateExpr>(&e->kind)) {
      push(agg->argument);
    } else if (const auto* c = std::get_if<GqlCaseExpr>(&e->kind)) {
      push(c->operand);
      push(c->else_expr);
      for (const auto& br : c->branches) {
        work.push_back(&br.when_expr);
        work.push_back(&br.then_expr);
      }
    } else if (const auto* l = std::get_if<GqlListExpr>(&e->kind)) {
      for (const auto& i : l->items) work.push_back(&i);
    } else if (const auto* m = std::get_if<GqlMapExpr>(&e->kind)) {
      for (const auto& entry : m->map.entries) work.push_back(&entry.value);
    }
  }
  return false;
}

Result<std::vector<GqlOrderItem>> gql_prepare_graph_row_order_items(const std::vector<GqlOrderItem>& items,
                                                                    const GqlCheckedProjectionItems& return_items,
                                                                    const GqlAliasKinds& scope) {
  // Built once and shared by every item.
  const GqlReturnAliasMap aliases = gql_return_alias_map(return_items);
  std::vector<GqlOrderItem> out;
  for (const GqlOrderItem& item : items) {
    // Alias substitution comes before the atom check, so a RETURN alias that stands for a list
    // literal is refused too.
    auto expr = gql_return_aliases(item.expr, aliases, scope);
    if (!expr) return std::unexpected(std::move(expr.error()));
    if (never_an_order_atom(*expr)) {
      return std::unexpected(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                                       std::string(kGqlOrderAtomMessage), item.span));
    }
    out.push_back(GqlOrderItem{std::move(*expr), item.span, item.descending});
  }
  return out;
}

Result<GqlRowlessEvalContext> gql_graph_row_eval_context(const GqlExpr* expr, const GqlAliasKinds& scope,
                                                         const GqlAliasNameMap& names) {
  GqlRowlessEvalContext context;
  // No expression gives an empty context, not an error.
  if (expr == nullptr) return context;
  GqlRowColumnRecord columns;
  if (auto ok = gql_collect_expr_columns(*expr, scope, names, columns); !ok) return std::unexpected(ok.error());
  // The record is a std::map, so the reads come out sorted by key and each key appears only once.
  for (auto& [key, column] : columns) {
    const bool property = key.kind == GqlRowColumnKind::NodeProperty || key.kind == GqlRowColumnKind::EdgeProperty;
    // Only property kinds are checked; field kinds carry a field code rather than a property key.
    if (property && key.property.empty()) {
      return std::unexpected(EngineError::invalid_operation("projection property key must not be empty"));
    }
    context.reads.push_back(key);
  }
  return context;
}

}  // namespace velvaroot
