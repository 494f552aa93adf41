/*
 * Renders a lowered mutation plan as an explain record without running it.
 * gql_explain_mutation_statement checks admission, lowers the statement, opens one read guard and
 * passes a QueryReadContext to gql_explain_mutation. That function plans the read prefix the way a
 * read explain plans a read. It then turns each operation into text lines that carry an alias, a
 * multiplicity and a detail, and evaluates the RETURN SKIP and LIMIT. Finally it gathers the node
 * and edge labels that CREATE and MERGE name. Warnings from prefix lowering and read planning are
 * pooled, then sorted and deduplicated, and three fixed notes close the record.
 */
#include "gql/explain/mutation_explain.hpp"
#include "gql/lower/mutation_return_tail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "common/text_escape.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "gql/check/check.hpp"
#include "gql/explain/explain.hpp"
#include "gql/lower/lower_return.hpp"
#include "gql/lower/mutation_lower.hpp"
#include "gql/lower/mutation_statement.hpp"
#include "gql/lower/read.hpp"
#include "gql/explain/read_explain.hpp"
#include "gql/check/render.hpp"
#include "query/node_planner.hpp"
#include "rows/expr/expr_debug.hpp"

namespace velvaroot {
namespace {

// The multiplicity and detail texts that close operation lines: SET and REMOVE lines end with
// kReplacement, CREATE and MERGE lines with kStaged, DELETE lines with kDeleteIntents; MERGE picks
// the key or triple overlay multiplicity depending on its target.
constexpr std::string_view kPerRow = "per mutation input row";
constexpr std::string_view kPerRowKeyOverlay = "per mutation input row with statement-local key overlay";
constexpr std::string_view kPerRowTripleOverlay = "per mutation input row with statement-local triple overlay";
constexpr std::string_view kStaged = "staged through WriteTxn during execution";
constexpr std::string_view kReplacement = "by-ID replacement adapter required";
constexpr std::string_view kDeleteIntents = "staged through WriteTxn delete intents during execution";

// These three notes are attached, in this order, to every mutation explain that succeeds.
constexpr std::string_view kSideEffectFreeNote =
    "Mutation explain is side-effect-free and does not open write transactions, allocate label tokens, append WAL "
    "records, mutate memtables, or enqueue index followups";
constexpr std::string_view kExecutionNote =
    "CREATE, MERGE, SET, REMOVE, DELETE, and DETACH DELETE execution are supported through one WriteTxn; MERGE uses "
    "batch transaction snapshot lookups plus statement-local overlays, SET/REMOVE use core by-ID record replacement "
    "adapters, and DETACH DELETE reuses transaction cascade planning";
constexpr std::string_view kReturnNote =
    "Mutation RETURN supports row operations, compact-row-compatible graph-row rows, include-vectors projection, "
    "post-commit batch hydration, and core returned-alias read-set validation for CREATE/SET/REMOVE; "
    "DELETE/DETACH RETURN remains rejected";
constexpr std::string_view kPostCommitHydration =
    "Mutation RETURN prevalidates expressions and row operations before staging, applies ORDER BY/SKIP/LIMIT to "
    "returned rows only, guards returned existing aliases and hydrated path elements with a core read-set before "
    "commit, then performs deterministic post-commit batch projection";

// ["a", "b"]: each name quoted with backslash escapes; [] when empty.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

// Copies each identifier's name in order; duplicates are kept, since the caller prints the list as
// given.
std::vector<std::string> identifier_names(const std::vector<GqlIdentifier>& identifiers) {
  std::vector<std::string> out;
  out.reserve(identifiers.size());
  for (const GqlIdentifier& identifier : identifiers) out.push_back(identifier.name);
  return out;
}

// The index a finished plan leaves in place of a value expression. A plan that skipped the second pass
// still holds the expression; its text stands in so that the line stays readable.
std::string value_ref(const GqlMutationValue& value) {
  if (const auto* index = std::get_if<std::uint64_t>(&value)) return std::to_string(*index);
  return gql_render_expr(std::get<GqlExpr>(value));
}

// Builds one operation line; the alias is empty only where the caller passes nullopt, which is an
// unnamed CREATE edge.
GqlMutationExplainOp line(std::string_view op, std::optional<std::string> alias, std::string_view multiplicity,
                          std::string detail) {
  return GqlMutationExplainOp{std::string(op), std::move(alias), std::string(multiplicity), std::move(detail)};
}

// One line per SET item; the final branch takes every alternative not matched above and renders it
// as a node label addition. For example, a property item on alias n with key name and value index
// 2 gives detail "<kind>.name = expr #2; by-ID replacement adapter required".
GqlMutationExplainOp set_item_line(const GqlMutationSetItem& item) {
  return std::visit(
      [](const auto& i) -> GqlMutationExplainOp {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, GqlMutationSetProperty>) {
          return line("SET PROPERTY", i.target.name, kPerRow,
                      fmt::format("{}.{} = expr #{}; {}", gql_alias_kind_name(i.target_kind), i.key.name,
                                  value_ref(i.value), kReplacement));
        } else if constexpr (std::is_same_v<I, GqlMutationSetMapMerge>) {
          return line("SET MAP MERGE", i.target.name, kPerRow,
                      fmt::format("{} map merge from expr #{}; {}", gql_alias_kind_name(i.target_kind),
                                  value_ref(i.value), kReplacement));
        } else if constexpr (std::is_same_v<I, GqlMutationSetMetadata>) {
          return line("SET METADATA", i.target.name, kPerRow,
                      fmt::format("{} {}() = expr #{}; {}", gql_alias_kind_name(i.target_kind),
                                  gql_metadata_function_name(i.function), value_ref(i.value), kReplacement));
        } else {
          return line("SET NODE LABEL", i.target.name, kPerRow,
                      fmt::format("add label {}; {}", i.label.name, kReplacement));
        }
      },
      item);
}

// Any item that is not a label removal is read as a property removal through std::get.
GqlMutationExplainOp remove_item_line(const GqlMutationRemoveItem& item) {
  if (const auto* label = std::get_if<GqlMutationRemoveLabel>(&item)) {
    return line("REMOVE NODE LABEL", label->target.name, kPerRow,
                fmt::format("remove label {}; {}", label->label.name, kReplacement));
  }
  const auto& property = std::get<GqlMutationRemoveProperty>(item);
  return line("REMOVE PROPERTY", property.target.name, kPerRow,
              fmt::format("{}.{}; {}", gql_alias_kind_name(property.target_kind), property.key.name, kReplacement));
}

// A node MERGE is keyed by one expression and uses the key overlay; any other target is a
// relationship, checked through its from/label/to triple. Only the counts of ON CREATE and ON
// MATCH items are shown, not the items themselves.
GqlMutationExplainOp merge_line(const GqlMutationMerge& merge) {
  if (const auto* node = std::get_if<GqlMergeNodeTarget>(&merge.target)) {
    return line("MERGE NODE", node->alias.name, kPerRowKeyOverlay,
                fmt::format("label={}; key expr #{}; ON CREATE items={}; ON MATCH items={}; {}", node->label.name,
                            value_ref(node->key), merge.on_create.size(), merge.on_match.size(), kStaged));
  }
  const auto& rel = std::get<GqlMergeRelationshipTarget>(merge.target);
  return line("MERGE EDGE", rel.alias.name, kPerRowTripleOverlay,
              fmt::format("{} -[:{}]-> {}; requires edge_uniqueness=true; ON CREATE items={}; ON MATCH items={}; {}",
                          rel.from, rel.label.name, rel.to, merge.on_create.size(), merge.on_match.size(), kStaged));
}

// Describes one read-prefix column for the internal column list; the final branch covers the
// remaining alternative, which carries an index and an expression.
std::string internal_column_text(const GqlMutationColumn& column) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, GqlMutationTargetIdColumn>) {
          return fmt::format("target id: {} ({})", c.alias, gql_alias_kind_name(c.kind));
        } else if constexpr (std::is_same_v<C, GqlMutationPathColumn>) {
          return fmt::format("target path identity: {}", c.alias);
        } else if constexpr (std::is_same_v<C, GqlMutationScalarColumn>) {
          return fmt::format("scalar value: {} = {}", c.alias, graph_expr_debug(c.expr));
        } else {
          return fmt::format("expr value #{}: {}", c.index, graph_expr_debug(c.expr));
        }
      },
      column);
}

// Sorts by bytes, then drops adjacent equal lines, so ["b", "a", "b"] becomes ["a", "b"].
void sort_unique(std::vector<std::string>& lines) {
  std::ranges::sort(lines);
  auto tail = std::ranges::unique(lines);
  lines.erase(tail.begin(), tail.end());
}

// The read prefix lowered and configured as the executor runs it, then planned as a read explain plans it.
// The lowering's own warnings join `warnings`.
Result<GqlReadPlan> prefix_read_plan(const QueryReadContext& ctx, const GqlMutationReadPrefix& prefix,
                                     const GqlParamMap& params, const GqlExecutionOptions& options,
                                     std::vector<std::string>& warnings) {
  // The same prefix options drive lowering, page preparation and plan building, so the planned
  // read matches the read the executor runs.
  const GqlExecutionOptions prefix_options = gql_mutation_prefix_options(options);
  // The prefix is borrowed const from the plan, so a clone is what the lowering takes.
  auto read = gql_lower_mutation_prefix_read(gql_clone(prefix.query), params, prefix_options);
  if (!read) return fail(std::move(read.error()));
  std::vector<GqlOrderItem> keys;
  // Only a graph-row target prepares a page to get its order keys; a pipeline target leaves keys
  // empty, and gql_build_read_plan never passes keys to the pipeline path.
  if (std::holds_alternative<GqlGraphRowTarget>(read->target)) {
    auto prepared = gql_prepare_graph_row_page(*read, params, prefix_options);
    if (!prepared) return fail(std::move(prepared.error()));
    keys = std::move(prepared->keys);
  }
  // These lowering warnings come back again inside the read plan's own warnings, which the caller
  // appends; sort_unique at the end removes the repeats.
  warnings.insert(warnings.end(), read->warnings.begin(), read->warnings.end());
  const std::vector<GqlReadColumn> columns = gql_output_columns(*read);
  return gql_build_read_plan(ctx, *read, columns, keys, prefix_options);
}

// Every column yields one internal text. Target id and path columns contribute their aliases in
// column order, and the rest are counted. For example, [target id n, scalar x, path p] gives
// aliases [n, p] and expression_columns 1.
GqlMutationReadPrefixPlan prefix_columns(const GqlMutationReadPrefix& prefix) {
  GqlMutationReadPrefixPlan out;
  for (const GqlMutationColumn& column : prefix.columns) {
    out.internal_columns.push_back(internal_column_text(column));
    if (const auto* id = std::get_if<GqlMutationTargetIdColumn>(&column)) {
      out.target_aliases.push_back(id->alias);
    } else if (const auto* path = std::get_if<GqlMutationPathColumn>(&column)) {
      out.target_aliases.push_back(path->alias);
    } else {
      ++out.expression_columns;
    }
  }
  return out;
}

// Errors in bounding the RETURN are reported as InvalidReturnExpression at the span of the
// offending clause.
EngineError bound_error(std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

// SKIP and LIMIT are evaluated against the plan's return aliases and the parameters, so a
// row-dependent value fails here. SKIP equal to max_skip passes; SKIP 50 with max_skip 10 fails
// with "SKIP/OFFSET value 50 exceeds max_skip=10".
Result<GqlMutationReturnPlan> return_plan(const GqlMutationPlan& plan, const GqlMutationReturnOutput& output,
                                          const GqlParamMap& params, const GqlExecutionOptions& options) {
  const GqlMutationReturnAliasMap return_aliases = gql_mutation_return_alias_map(plan);
  GqlMutationReturnPlan out;
  out.columns = output.columns;
  out.order_items = output.order_by_count;
  if (output.skip) {
    auto skip = gql_eval_mutation_skip_limit(*output.skip, plan, return_aliases, params, options.include_vectors, "SKIP");
    if (!skip) return fail(std::move(skip.error()));
    if (*skip > options.max_skip) {
      return fail(bound_error(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", *skip, options.max_skip),
                              output.skip->span));
    }
    out.skip = *skip;
  }
  // LIMIT has no cap here: the returned rows are capped when they are chosen.
  if (output.limit) {
    auto limit = gql_eval_mutation_skip_limit(*output.limit, plan, return_aliases, params, options.include_vectors, "LIMIT");
    if (!limit) return fail(std::move(limit.error()));
    out.limit = *limit;
  }
  out.post_commit_hydration = std::string(kPostCommitHydration);
  return out;
}

// Sets dedupe and sort the names. A CREATE node counts only when it is created, so reused aliases
// add nothing; every CREATE edge counts, and so does every MERGE label, even one that may match an
// existing element.
void collect_created_labels(const GqlMutationPlan& plan, GqlMutationExplain& out) {
  std::set<std::string, std::less<>> nodes;
  std::set<std::string, std::less<>> edges;
  for (const GqlMutationOp& op : plan.ops) {
    if (const auto* create = std::get_if<GqlMutationCreate>(&op)) {
      for (const GqlCreatePath& path : create->paths) {
        for (const GqlCreateNode& node : path.nodes) {
          if (!node.create) continue;
          for (const GqlIdentifier& label : node.labels) nodes.insert(label.name);
        }
        for (const GqlCreateEdge& edge : path.edges) edges.insert(edge.label.name);
      }
    } else if (const auto* merge = std::get_if<GqlMutationMerge>(&op)) {
      if (const auto* node = std::get_if<GqlMergeNodeTarget>(&merge->target)) {
        nodes.insert(node->label.name);
      } else {
        edges.insert(std::get<GqlMergeRelationshipTarget>(merge->target).label.name);
      }
    }
  }
  out.would_create_node_labels.assign(nodes.begin(), nodes.end());
  out.would_create_edge_labels.assign(edges.begin(), edges.end());
}

}  // namespace

// Within each path, all node lines come before the edge lines; a node bound earlier shows as "USE
// NODE" with the same label and property lists.
std::vector<GqlMutationExplainOp> gql_explain_create_ops(const GqlMutationCreate& create) {
  std::vector<GqlMutationExplainOp> out;
  for (const GqlCreatePath& path : create.paths) {
    for (const GqlCreateNode& node : path.nodes) {
      out.push_back(line(node.create ? "CREATE NODE" : "USE NODE", node.alias, kPerRow,
                         fmt::format("labels={}; properties={}; {}", name_list(identifier_names(node.labels)),
                                     name_list(node.values.property_keys), kStaged)));
    }
    for (const GqlCreateEdge& edge : path.edges) {
      std::optional<std::string> alias;
      // An unnamed edge gets a line without an alias.
      if (edge.alias) alias = edge.alias->name;
      out.push_back(line("CREATE EDGE", std::move(alias), kPerRow,
                         fmt::format("{} -[:{}]-> {}; properties={}; {}", edge.from, edge.label.name, edge.to,
                                     name_list(edge.values.property_keys), kStaged)));
    }
  }
  return out;
}

// Lines follow plan order; one operation can produce several lines.
std::vector<GqlMutationExplainOp> gql_explain_mutation_ops(const GqlMutationPlan& plan) {
  std::vector<GqlMutationExplainOp> out;
  for (const GqlMutationOp& op : plan.ops) {
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, GqlMutationCreate>) {
            for (GqlMutationExplainOp& created : gql_explain_create_ops(o)) out.push_back(std::move(created));
          } else if constexpr (std::is_same_v<O, GqlMutationMerge>) {
            out.push_back(merge_line(o));
          } else if constexpr (std::is_same_v<O, GqlMutationSet>) {
            for (const GqlMutationSetItem& item : o.items) out.push_back(set_item_line(item));
          } else if constexpr (std::is_same_v<O, GqlMutationRemove>) {
            for (const GqlMutationRemoveItem& item : o.items) out.push_back(remove_item_line(item));
          } else {
            // The last branch takes the remaining alternative as a delete; its detach flag picks
            // the operation name.
            const std::string_view name = o.detach ? "DETACH DELETE" : "DELETE";
            for (const GqlDeleteTarget& target : o.targets) {
              out.push_back(line(name, target.alias, kPerRow,
                                 fmt::format("{} target; {}", gql_alias_kind_name(target.kind), kDeleteIntents)));
            }
          }
        },
        op);
  }
  return out;
}

Result<GqlExplainPlan> gql_explain_mutation(const QueryReadContext& ctx, const GqlMutationPlan& plan,
                                            const GqlParamMap& params, const GqlExecutionOptions& options) {
  GqlExplainPlan out;
  out.kind = GqlStatementKind::Mutation;
  // Output columns exist only when the plan has a RETURN.
  if (plan.return_output) out.columns = plan.return_output->columns;

  GqlMutationExplain mutation;
  std::vector<std::string> warnings;
  if (plan.read_prefix) {
    // A prefix that fails to lower or plan fails the whole explain; no partial record is returned.
    auto read = prefix_read_plan(ctx, *plan.read_prefix, params, options, warnings);
    if (!read) return fail(std::move(read.error()));
    warnings.insert(warnings.end(), read->warnings.begin(), read->warnings.end());
    GqlMutationReadPrefixPlan prefix = prefix_columns(*plan.read_prefix);
    // The whole read plan is stored here, whether the prefix target was a graph row or a pipeline.
    prefix.graph_row_target = std::move(*read);
    mutation.read_prefix = std::move(prefix);
  }
  mutation.operations = gql_explain_mutation_ops(plan);
  if (plan.return_output) {
    auto returned = return_plan(plan, *plan.return_output, params, options);
    if (!returned) return fail(std::move(returned.error()));
    mutation.return_plan = std::move(*returned);
  }
  collect_created_labels(plan, mutation);

  // merges is true when any op is a MERGE; replaces is true when any op is a MERGE, SET or REMOVE.
  // For example, a CREATE-only plan without a prefix sets the transaction snapshot and replacement
  // adapters to false.
  bool merges = false;
  bool replaces = false;
  for (const GqlMutationOp& op : plan.ops) {
    merges = merges || std::holds_alternative<GqlMutationMerge>(op);
    replaces = replaces || std::holds_alternative<GqlMutationMerge>(op) || std::holds_alternative<GqlMutationSet>(op) ||
               std::holds_alternative<GqlMutationRemove>(op);
  }
  mutation.uses_transaction_snapshot = plan.read_prefix.has_value() || merges;
  // A write transaction and an atomic commit are reported for every mutation plan, whatever its
  // operations.
  mutation.uses_write_txn = true;
  mutation.replacement_adapters = replaces;
  mutation.atomic_commit = true;
  out.mutation = std::move(mutation);

  out.caps = gql_explain_caps(options);
  sort_unique(warnings);
  out.warnings = std::move(warnings);
  out.notes = {std::string(kSideEffectFreeNote), std::string(kExecutionNote), std::string(kReturnNote)};
  return out;
}

Result<GqlExplainPlan> gql_explain_mutation_statement(Database& db, GqlMutationStatement statement,
                                                      const SourceSpan& statement_span, const GqlParamMap& params,
                                                      const GqlExecutionOptions& options) {
  // Admission runs before lowering, so a refused statement costs neither lowering nor a read view.
  if (Status admitted = gql_check_mutation_admission(statement_span, options); !admitted) {
    return fail(std::move(admitted.error()));
  }
  auto plan = gql_lower_mutation_statement(std::move(statement), params, options);
  if (!plan) return fail(std::move(plan.error()));
  // A closed database has no engine and is reported as database_closed.
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  // ctx borrows the guard's view; the return statement runs the explain before the guard is
  // destroyed, so the view stays valid throughout.
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const ReadView& view = guard->view();
  // The context reads at the view's published sequence.
  const QueryReadContext ctx(view, view.published_seq());
  return gql_explain_mutation(ctx, *plan, params, options);
}

}  // namespace velvaroot
