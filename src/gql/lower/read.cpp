/*
 * Turns a parsed GQL read query into a lowered read. gql_prepare_read_statement runs the semantic
 * checks and keeps the final RETURN, the graph-row match clauses and the sorted parameter names.
 * gql_read_form then chooses between two forms, and gql_lower_read_statement lowers with
 * lower_graph_row or lower_pipeline and attaches the output. lower_graph_row turns match clauses
 * into node patterns, pattern pieces and optional groups, and pushes WHERE conjuncts into required
 * patterns. lower_pipeline lowers the stage list through gql_lower_union. The remaining functions
 * read columns, names and order keys back out of the lowered read.
 */
#include "gql/lower/read.hpp"

#include <algorithm>
#include <set>

#include "gql/lower/hidden_columns.hpp"
#include "gql/lower/lower_const.hpp"
#include "gql/lower/lower_expr.hpp"
#include "gql/lower/lower_pipeline.hpp"
#include "gql/lower/lower_where.hpp"

namespace velvaroot {
namespace {

// Added only when allow_full_scan is set and the required nodes and edges give the pattern no
// anchor.
constexpr std::string_view kFullScanWarning = "full scan explicitly allowed for unanchored graph pattern";

// Gives expression lowering a name-to-kind view of every alias the checks bound; it is the
// starting scope of the lowering context.
GqlAliasKinds alias_kinds_of(const GqlAliasMap &aliases) {
  GqlAliasKinds out;
  for (const auto& [name, info] : aliases) out.emplace(name, info.kind);
  return out;
}

// Byte order, each line once: the same read gives the same lists whatever order lowering met them in.
void sort_unique(std::vector<std::string>& lines) {
  std::ranges::sort(lines);
  auto tail = std::ranges::unique(lines);
  lines.erase(tail.begin(), tail.end());
}

bool stages_contain_aggregate(const std::vector<GqlStage>& stages) {
  return std::ranges::any_of(stages, [](const GqlStage& stage) { return gql_stage_contains_aggregate(stage); });
}

// The limit is max_rows but never below 1, so max_rows 0 still asks for a one-row page. Skip
// always starts at 0, and the caller's cursor is passed through.
GraphPageRequest first_page(const GqlExecutionOptions& options) {
  GraphPageRequest page;
  page.skip = 0;
  page.limit = std::max<std::uint64_t>(options.max_rows, 1);
  page.cursor = options.cursor;
  return page;
}

// Copies the limits and the plan/profile flags field by field. compact_rows and include_vectors go
// into the query's output settings in lower_pipeline instead, and the cursor goes into the page.
GraphPipelineOptions pipeline_options(const GqlExecutionOptions& o) {
  GraphPipelineOptions p;
  p.allow_full_scan = o.allow_full_scan;
  p.max_rows = o.max_rows;
  p.max_pipeline_rows = o.max_pipeline_rows;
  p.max_groups = o.max_groups;
  p.max_collect_items = o.max_collect_items;
  p.max_union_branches = o.max_union_branches;
  p.max_subquery_invocations = o.max_subquery_invocations;
  p.max_subquery_depth = o.max_subquery_depth;
  p.max_shortest_path_pairs = o.max_shortest_path_pairs;
  p.max_intermediate_bindings = o.max_intermediate_bindings;
  p.max_frontier = o.max_frontier;
  p.max_path_hops = o.max_path_hops;
  p.max_paths_per_start = o.max_paths_per_start;
  p.max_order_materialization = o.max_order_materialization;
  p.max_skip = o.max_skip;
  p.max_cursor_bytes = o.max_cursor_bytes;
  p.max_query_bytes = o.max_query_bytes;
  p.max_param_bytes = o.max_param_bytes;
  p.max_ast_depth = o.max_ast_depth;
  p.max_literal_items = o.max_literal_items;
  p.include_plan = o.include_plan;
  p.profile = o.profile;
  return p;
}

GqlReadOutput clone_output(const GqlReadOutput& output) {
  return {gql_clone_return_items(output.items), output.star_spans, output.return_span};
}

// The predicates of an optional group joined left to right with AND. Each conjunction starts where the
// first predicate starts and reaches the end of the one added last, so an error about the whole condition
// points at all of it.
GqlExpr join_with_and(std::vector<GqlExpr> predicates) {
  // Callers pass at least one predicate: a group's condition is built only when implied is
  // non-empty. Example: spans at offset 10 length 5 and offset 30 length 4 give a joined span at
  // offset 10 with length 24.
  GqlExpr joined = std::move(predicates.front());
  const SourceSpan first = joined.span;
  for (std::size_t k = 1; k < predicates.size(); ++k) {
    const SourceSpan& last = predicates[k].span;
    const std::uint64_t end = last.offset + last.length;
    SourceSpan span = first;
    // If the added predicate ends before the first one starts, the length becomes 0 instead of
    // wrapping below zero.
    span.length = end >= first.offset ? end - first.offset : 0;
    joined = GqlExpr(GqlBinaryExpr{GqlBinaryOp::And, std::make_unique<GqlExpr>(std::move(joined)),
                                   std::make_unique<GqlExpr>(std::move(predicates[k]))},
                     span);
  }
  return joined;
}

Result<GqlLoweredRead> lower_pipeline(const GqlPreparedRead& prepared, const GqlParamMap& params,
                                      const GqlExecutionOptions& options) {
  // The body is lowered from depth 0 with an empty outer alias scope, since a top-level read has
  // no enclosing query.
  auto body = gql_lower_union(prepared.checked, params, options, 0, GqlAliasKinds{});
  if (!body) return std::unexpected(std::move(body.error()));
  GqlLoweredRead read;
  GraphPipelineQuery query;
  query.stages = std::move(body->stages);
  query.params = gql_params_to_graph_values(params);
  query.page = first_page(options);
  query.output.compact_rows = options.compact_rows;
  query.output.include_vectors = options.include_vectors;
  query.options = pipeline_options(options);
  read.target = std::move(query);
  read.warnings = std::move(body->warnings);
  read.notes = std::move(body->plan_notes);
  sort_unique(read.warnings);
  sort_unique(read.notes);
  read.residual = std::move(body->residual);
  read.pushed_down = std::move(body->notes);
  return read;
}

// Moves the residual predicates lowering added after `from` into `out`: inside an optional group they
// belong to the group's condition, not to the statement's WHERE, or a row whose group found nothing would
// be dropped instead of null-extended.
void take_residual(GqlLoweringContext& context, std::size_t from, std::vector<GqlExpr>& out) {
  for (std::size_t k = from; k < context.residual.size(); ++k) out.push_back(std::move(context.residual[k]));
  context.residual.resize(from);
}

Result<GqlLoweredRead> lower_graph_row(const GqlPreparedRead& prepared, const GqlParamMap& params,
                                       const GqlExecutionOptions& options) {
  // The context gathers the residual predicates, warnings, plan notes, push-down notes and edge
  // ids while clauses are lowered in order; all of them end up in the returned read.
  GqlLoweringContext context;
  context.params = params;
  context.scope = alias_kinds_of(prepared.alias_map);

  std::vector<GraphNodePattern> nodes;
  GqlAliasIndex node_index;
  // Nodes first bound by a required clause. Only their patterns take pushed-down WHERE conditions: a
  // condition on a node of an optional group must drop the row, while in the node's pattern it would only
  // null-extend the group.
  GqlAliasIndex required_nodes;
  std::vector<GraphPatternPiece> pieces;
  std::vector<GraphFixedPathAlias> fixed_paths;
  std::vector<GqlExpr> conjuncts;  // of the required clauses, offered to push-down after every clause
  // When true, every clause's pattern is lowered as if optional were set, even for required
  // clauses.
  const bool several_clauses = prepared.match_clauses.size() >= 2;

  for (const GqlCheckedMatchClause& clause : prepared.match_clauses) {
    if (clause.patterns.size() != 1) {
      return std::unexpected(EngineError::gql_unsupported(
          "multiple MATCH patterns", "multiple comma-separated MATCH patterns are not supported", clause.span));
    }
    const GqlCheckedPattern& pattern = clause.patterns.front();
    if (auto ok = gql_check_pure_edge_label_alternatives(prepared.match_clauses, pattern, params); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    std::vector<GqlExpr> implied;
    for (const GqlCheckedNode& node : pattern.nodes) {
      // A node already bound by an earlier clause keeps its first pattern. Its labels and
      // properties in this clause become predicates, so they still filter.
      if (node_index.contains(node.binding)) {
        auto predicates = gql_node_pattern_predicates(node);
        if (!predicates) return std::unexpected(std::move(predicates.error()));
        for (GqlExpr& p : *predicates) implied.push_back(std::move(p));
        continue;
      }
      // The residual size is recorded so that, for an optional clause, only the predicates this
      // node added move into the group's condition.
      const std::size_t before = context.residual.size();
      auto lowered = gql_lower_node_pattern(context, node);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      if (clause.optional) take_residual(context, before, implied);
      // Both indexes store positions in nodes, taken before the push so they match the node's
      // slot.
      node_index.emplace(node.binding, nodes.size());
      if (!clause.optional) required_nodes.emplace(node.binding, nodes.size());
      nodes.push_back(std::move(*lowered));
    }
    const std::size_t before_pattern = context.residual.size();
    auto lowered = gql_lower_pattern(context, pattern, clause.optional || several_clauses);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    if (clause.optional) take_residual(context, before_pattern, implied);
    // An optional clause gets the index its group will take in pieces and an offset of 0. A
    // required clause gets no scope and the current piece count. Example: with two pieces already
    // present, an optional clause gets scope {2}.
    const std::vector<std::uint64_t> scope =
        clause.optional ? std::vector<std::uint64_t>{pieces.size()} : std::vector<std::uint64_t>{};
    auto paths = gql_lower_fixed_path(pattern, *lowered, scope, clause.optional ? 0 : pieces.size());
    if (!paths) return std::unexpected(std::move(paths.error()));
    for (GraphFixedPathAlias& path : *paths) fixed_paths.push_back(std::move(path));

    // A required clause's WHERE and implied predicates go to the push-down list. An optional
    // clause's become the group's own condition.
    if (clause.where_clause) implied.push_back(gql_clone(*clause.where_clause));
    if (!clause.optional) {
      for (GraphPatternPiece& piece : *lowered) pieces.push_back(std::move(piece));
      for (GqlExpr& p : implied) conjuncts.push_back(std::move(p));
      continue;
    }
    GraphOptionalGroup group;
    group.pieces = std::move(*lowered);
    // A group with no implied predicates and no WHERE gets no condition.
    if (!implied.empty()) {
      auto where = gql_lower_expr(join_with_and(std::move(implied)), context.scope);
      if (!where) return std::unexpected(std::move(where.error()));
      group.where_ = std::move(*where);
    }
    pieces.push_back(GraphPatternPiece{std::move(group)});
  }

  // Edge pieces are indexed only after every clause has added its pieces, so each conjunct can
  // reach any edge.
  const GqlAliasIndex edges = gql_index_edge_pieces(pieces);
  for (const GqlExpr& conjunct : conjuncts) {
    // Push-down gets required_nodes, so no conjunct lands in a node pattern that belongs only to
    // an optional group.
    if (auto ok = gql_lower_where_conjunct(context, conjunct, nodes, required_nodes, pieces, edges); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (options.allow_full_scan) {
    // A label inside an optional group does not narrow where the required pattern starts.
    std::vector<GraphNodePattern> required;
    // Only required nodes are checked for an anchor.
    for (const auto& [alias, index] : required_nodes) required.push_back(nodes[index]);
    if (!gql_pattern_has_anchor(required, gql_collect_edge_patterns(pieces))) {
      context.warnings.emplace_back(kFullScanWarning);
    }
  }

  GqlReadTarget target = gql_build_graph_row_target(std::move(nodes), std::move(pieces), params, options);
  GqlReturnSource source{&prepared.output.items, &prepared.alias_map};
  if (auto ok = gql_finalize_graph_row_target(context, source, options.include_plan, target); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The graph-row build returns a graph-row target here, and fixed paths and edge ids are attached
  // to it after it is finalized.
  auto& row = std::get<GqlGraphRowTarget>(target);
  row.fixed_paths = std::move(fixed_paths);
  for (auto& [alias, ids] : context.edge_ids) row.edge_ids.emplace(alias, std::move(ids));

  GqlLoweredRead read;
  read.target = std::move(target);
  read.warnings = std::move(context.warnings);
  read.notes = std::move(context.plan_notes);
  sort_unique(read.warnings);
  sort_unique(read.notes);
  read.residual = std::move(context.residual);
  read.pushed_down = std::move(context.notes);
  read.scope = std::move(context.scope);
  // match_clauses is non-empty here, because gql_lower_read_statement takes this road only then.
  read.first_match_span = prepared.match_clauses.front().span;
  for (const GqlOrderItem& item : prepared.query.order_by) read.order_by.push_back(gql_clone(item));
  if (prepared.query.skip) read.skip = gql_clone(*prepared.query.skip);
  if (prepared.query.limit) read.limit = gql_clone(*prepared.query.limit);
  return read;
}

}  // namespace

// Any of these choose the pipeline: a body that is not graph-row shaped, DISTINCT, an opening
// optional match, or an aggregate or EXISTS in the main stages or any union branch. Otherwise the
// graph-row form is used.
GqlReadForm gql_read_form(const GqlQuery& query) {
  if (!gql_is_graph_row_shape(query) || query.return_distinct) return GqlReadForm::Pipeline;
  // An OPTIONAL MATCH that opens the read matches its whole pattern against one empty row: its matches, or
  // one row of nulls. In a graph-row request an optional group met first takes its first node as a row
  // source of its own, so the read goes the pipeline road, whose opening optional Match means just that.
  if (std::get<GqlMatchStage>(query.body.stages.front()).clauses.front().optional) return GqlReadForm::Pipeline;
  if (stages_contain_aggregate(query.body.stages)) return GqlReadForm::Pipeline;
  for (const GqlUnionBranch& branch : query.body.unions) {
    if (stages_contain_aggregate(branch.stages)) return GqlReadForm::Pipeline;
  }
  if (gql_stages_contain_exists(query.body.stages)) return GqlReadForm::Pipeline;
  for (const GqlUnionBranch& branch : query.body.unions) {
    if (gql_stages_contain_exists(branch.stages)) return GqlReadForm::Pipeline;
  }
  return GqlReadForm::GraphRow;
}

Result<GqlPreparedRead> gql_prepare_read_statement(GqlQuery query, const GqlParamMap& params) {
  GqlSemanticScope scope(params);
  auto checked = gql_check_read_query(scope, query.body);
  if (!checked) return std::unexpected(std::move(checked.error()));

  // Searching from the end finds the RETURN that closes the body, not an earlier projection.
  const GqlCheckedProjection* last_return = nullptr;
  for (auto it = checked->stages.rbegin(); it != checked->stages.rend(); ++it) {
    const auto* projection = std::get_if<GqlCheckedProjection>(&*it);
    if (projection != nullptr && projection->is_return) {
      last_return = projection;
      break;
    }
  }
  if (last_return == nullptr) {
    // The checks refuse a body without RETURN; a tree that slips past them is a broken invariant.
    return std::unexpected(EngineError::invalid_operation("GQL read query has no RETURN projection"));
  }

  GqlPreparedRead prepared;
  prepared.output.items = gql_clone_return_items(last_return->items);
  prepared.output.return_span = last_return->span;
  // For RETURN *, each name's binding span comes from the alias map. A name missing there gets
  // none and later falls back to the RETURN span in gql_output_columns.
  if (const auto* star = std::get_if<GqlCheckedNames>(&prepared.output.items)) {
    for (const std::string& name : star->names) {
      auto info = scope.alias_map.find(name);
      if (info != scope.alias_map.end()) prepared.output.star_spans.emplace(name, info->second.span);
    }
  }
  // Match clauses are kept only for a graph-row shape whose first checked stage is a match.
  // Otherwise they stay empty, which forces the pipeline form when lowering.
  if (gql_is_graph_row_shape(query)) {
    if (const auto* match = std::get_if<GqlCheckedMatch>(&checked->stages.front())) {
      prepared.match_clauses = gql_clone_checked_match_clauses(match->clauses);
    }
  }
  prepared.parameter_spans = std::move(scope.param_spans);
  // The names are those with a recorded span plus referenced names without one, sorted so their
  // order does not depend on the order the checks met them.
  for (const auto& [name, span] : prepared.parameter_spans) prepared.parameter_names.push_back(name);
  for (const std::string& name : scope.referenced_params) {
    if (!prepared.parameter_spans.contains(name)) prepared.parameter_names.push_back(name);
  }
  std::ranges::sort(prepared.parameter_names);
  prepared.aliases = std::move(scope.aliases);
  prepared.alias_map = std::move(scope.alias_map);
  // checked and query are moved last, because last_return points into *checked and was read above.
  prepared.checked = std::move(*checked);
  prepared.query = std::move(query);
  return prepared;
}

Result<GqlLoweredRead> gql_lower_read_statement(const GqlPreparedRead& prepared, const GqlParamMap& params,
                                                const GqlExecutionOptions& options) {
  // Both are required: a graph-row form by the query's shape, and match clauses actually kept by
  // preparation.
  const bool graph_row = gql_read_form(prepared.query) == GqlReadForm::GraphRow && !prepared.match_clauses.empty();
  auto read = graph_row ? lower_graph_row(prepared, params, options) : lower_pipeline(prepared, params, options);
  if (!read) return read;
  // The output is cloned, so prepared is left whole and can be lowered again under other options.
  read->output = clone_output(prepared.output);
  read->body_span = prepared.query.body.span;
  read->return_span = prepared.output.return_span;
  return read;
}

// Explicit items keep their own name, expression and span. Star names become plain variable
// expressions, with the name's binding span or else the RETURN span.
std::vector<GqlReadColumn> gql_output_columns(const GqlLoweredRead& read) {
  std::vector<GqlReadColumn> out;
  if (const auto* items = std::get_if<GqlCheckedItems>(&read.output.items)) {
    for (const GqlCheckedItem& item : items->items) out.push_back({item.name, gql_clone(item.expr), item.span});
    return out;
  }
  for (const std::string& name : std::get<GqlCheckedNames>(read.output.items).names) {
    auto found = read.output.star_spans.find(name);
    const SourceSpan span = found != read.output.star_spans.end() ? found->second : read.output.return_span;
    out.push_back({name, GqlExpr(GqlVariableExpr{name}, span), span});
  }
  return out;
}

std::vector<std::string> gql_result_column_names(const GqlLoweredRead& read) {
  if (const auto* items = std::get_if<GqlCheckedItems>(&read.output.items)) {
    std::vector<std::string> out;
    for (const GqlCheckedItem& item : items->items) out.push_back(item.name);
    return out;
  }
  return std::get<GqlCheckedNames>(read.output.items).names;
}

// Order keys are prepared from the ORDER BY items together with the output items and the alias
// scope that lower_graph_row stored; pipeline reads carry no order_by or scope of their own.
Result<std::vector<GqlOrderItem>> gql_lower_order_keys(const GqlLoweredRead& read) {
  return gql_prepare_graph_row_order_items(read.order_by, read.output.items, read.scope);
}

}  // namespace velvaroot
