/*
 * Turns a checked read pipeline of MATCH, WITH/RETURN projection, CALL subquery and shortest-path
 * stages into a graph pipeline body. gql_lower_read_pipeline visits the stages in order with one
 * BodyLowering. Each stage overload appends its GraphPipelineStage to the body and updates the
 * alias kinds that later stages see. A MATCH clause reuses the graph-row pattern lowering with its
 * own GqlLoweringContext, then moves that context's residuals, notes, warnings and plan notes into
 * the body. Free helpers find EXISTS, split and join AND chains, and declare a pattern's aliases
 * into a scope.
 */
#include "gql/lower/lower_pipeline.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "gql/lower/lower_pipeline_expr.hpp"
#include "gql/lower/lower_target.hpp"
#include "gql/lower/lower_where.hpp"

namespace velvaroot {

namespace {

// Builds the call id(alias) over a binding of that name.
GraphExpr id_of(const std::string& alias) {
  GraphExprList args;
  args.emplace_back(GraphExprBinding{alias});
  return GraphExpr(GraphExprFunction{GraphScalarFunction::Id, std::move(args)});
}

// Both operands are moved into boxes, so the caller's expressions are consumed.
GraphExpr and_of(GraphExpr left, GraphExpr right) {
  return GraphExpr(
      GraphExprBinary{GraphBinaryOp::And, Box<GraphExpr>(std::move(left)), Box<GraphExpr>(std::move(right))});
}

// id(alias) = id for one explicit id, id(alias) IN [ids] for several: in a pipeline the explicit edge ids of
// a relationship alias are a filter on the match, not a start of the search.
GraphExpr edge_id_predicate(const std::string& alias, const std::vector<std::uint64_t>& ids) {
  // One id gives an equality and several give a list test. For example, ids {7} yields id(r) = 7
  // and ids {7, 9} yields id(r) IN [7, 9].
  if (ids.size() == 1) {
    return GraphExpr(GraphExprBinary{GraphBinaryOp::Eq, Box<GraphExpr>(id_of(alias)),
                                     Box<GraphExpr>(GraphExpr(GraphExpr::Storage(ids.front())))});
  }
  GraphExprList values;
  values.reserve(ids.size());
  for (const std::uint64_t id : ids) values.emplace_back(GraphExpr::Storage(id));
  return GraphExpr(
      GraphExprBinary{GraphBinaryOp::In, Box<GraphExpr>(id_of(alias)), Box<GraphExpr>(GraphExpr(std::move(values)))});
}

// Moves every element to the end of target. Source keeps its length but holds moved-from elements,
// and no caller here reads them again.
template <class T>
void append_moved(std::vector<T>& target, std::vector<T>& source) {
  target.insert(target.end(), std::make_move_iterator(source.begin()), std::make_move_iterator(source.end()));
}

// The walk of one body: the scope current between stages, the body being built and what every stage needs.
class BodyLowering {
 public:
  // all_clauses_ copies the MATCH clauses of every stage once. Each clause's
  // edge-label-alternative check then sees the whole list, including WHERE clauses from other
  // stages.
  BodyLowering(const GqlParamMap& params, const GqlExecutionOptions& options, std::uint64_t depth,
               GqlAliasKinds imported, const std::vector<GqlCheckedStage>& stages)
      : params_(params),
        options_(options),
        depth_(depth),
        scope_(std::move(imported)),
        all_clauses_(gql_clone_all_match_clauses(stages)) {}

  // Clauses are lowered in order, and the first failure stops the stage. Stages already pushed
  // stay in body_, but the caller then returns only the error.
  Result<void> stage(const GqlCheckedMatch& match) {
    for (const GqlCheckedMatchClause& clause : match.clauses) {
      if (auto ok = match_clause(clause); !ok) return ok;
    }
    return {};
  }

  // projected holds the columns this projection produces. If two columns share a name, the later
  // one's kind wins.
  Result<void> stage(const GqlCheckedProjection& projection) {
    GqlAliasKinds projected;
    for (const GqlOutputColumn& column : projection.output_columns)
      projected.insert_or_assign(column.name, column.kind);

    GraphProjectStage out;
    out.kind = projection.is_return ? GraphProjectKind::Return : GraphProjectKind::With;
    out.distinct = projection.distinct;
    // There are three forms. Listed items are lowered against the scope before the projection.
    // RETURN * is rebuilt as one bare-variable item per output column. WITH * stays a star that
    // passes rows through.
    if (const auto* listed = std::get_if<GqlCheckedItems>(&projection.items)) {
      std::vector<GraphProjectItem> items;
      items.reserve(listed->items.size());
      for (const GqlCheckedItem& item : listed->items) {
        // Items read the rows as they stand before the projection.
        auto lowered = gql_lower_projection_item(item, scope_, params_, options_, depth_);
        if (!lowered) return fail(std::move(lowered.error()));
        items.push_back(std::move(*lowered));
      }
      out.items = GraphProjectItems(std::move(items));
    } else if (projection.is_return) {
      // RETURN * lists each visible variable as the item a bare variable would be, so nodes and edges come
      // out as elements on this road as on the graph-row one, not as the ids a plain binding projects.
      std::vector<GraphProjectItem> items;
      items.reserve(projection.output_columns.size());
      for (const GqlOutputColumn& column : projection.output_columns) {
        const GqlCheckedItem item{column.name, std::nullopt, GqlExpr(GqlVariableExpr{column.name}, projection.span),
                                  projection.span};
        auto lowered = gql_lower_projection_item(item, scope_, params_, options_, depth_);
        if (!lowered) return fail(std::move(lowered.error()));
        items.push_back(std::move(*lowered));
      }
      out.items = GraphProjectItems(std::move(items));
    } else {
      // WITH * keeps the star form, so every row column passes through unchanged.
      out.items = GraphProjectItems(GraphProjectStar{});
    }
    // WHERE, ORDER BY, SKIP and LIMIT see the projected columns.
    if (projection.where_clause) {
      auto where = gql_lower_pipeline_expr(*projection.where_clause, projected, params_, options_, depth_);
      if (!where) return fail(std::move(where.error()));
      out.where_ = std::move(*where);
    }
    out.order_by.reserve(projection.order_by.size());
    for (const GqlOrderItem& key : projection.order_by) {
      auto expr = gql_lower_pipeline_expr(key.expr, projected, params_, options_, depth_);
      if (!expr) return fail(std::move(expr.error()));
      out.order_by.push_back(
          GraphOrderItem{std::move(*expr), key.descending ? GraphOrderDirection::Desc : GraphOrderDirection::Asc});
    }
    // Pairs each optional clause (SKIP, LIMIT) with its target field. An absent clause leaves its
    // target untouched, and both are lowered against the projected columns.
    for (auto [source, target] : {std::pair{&projection.skip, &out.skip}, std::pair{&projection.limit, &out.limit}}) {
      if (!*source) continue;
      auto expr = gql_lower_pipeline_expr(**source, projected, params_, options_, depth_);
      if (!expr) return fail(std::move(expr.error()));
      *target = std::move(*expr);
    }
    body_.stages.push_back(GraphPipelineStage{std::move(out)});
    // RETURN ends the pipeline, so only WITH replaces the scope. Replacing it wholesale hides
    // every alias that WITH did not project from later stages.
    if (!projection.is_return) scope_ = std::move(projected);
    return {};
  }

  Result<void> stage(const GqlCheckedCall& call) {
    // The nesting depth is raised and checked against the options before anything nested is
    // lowered.
    const std::uint64_t next_depth = gql_next_subquery_depth(depth_);
    if (auto ok = gql_check_subquery_depth(next_depth, options_); !ok) return ok;
    const GqlCheckedSubquery& subquery = *call.subquery;
    GqlAliasKinds imported;
    // Only imports found in the current scope are passed in with their kinds. The stage still
    // records the full import list from the subquery.
    for (const std::string& name : subquery.imports) {
      if (const auto found = scope_.find(name); found != scope_.end()) imported.emplace(name, found->second);
    }
    auto nested = gql_lower_union(subquery.query, params_, options_, next_depth, std::move(imported));
    if (!nested) return fail(std::move(nested.error()));
    // A subquery's explain lists are not reported: only its stages travel on.
    GraphSubqueryStage out{
        gql_nested_pipeline_query(std::move(nested->stages), params_, options_, GqlNestedQueryKind::Call),
        subquery.imports};
    // Unlike WITH, a CALL adds its output columns to the existing scope rather than replacing it.
    for (const GqlOutputColumn& column : subquery.output_columns) scope_.insert_or_assign(column.name, column.kind);
    body_.stages.push_back(GraphPipelineStage{std::move(out)});
    return {};
  }

  Result<void> stage(const GqlCheckedShortestPath& path) {
    GraphShortestPathStage out;
    out.optional = path.optional;
    out.output_path_alias = path.path_alias.name;
    out.mode = path.all ? GraphShortestPathMode::All : GraphShortestPathMode::One;
    // Both endpoints are aliases bound by earlier stages. The path alias becomes visible to later
    // stages as a Path.
    out.from = GraphShortestPathEndpoint{GraphEndpointAlias{path.start}};
    out.to = GraphShortestPathEndpoint{GraphEndpointAlias{path.end}};
    out.direction = path.direction;
    out.edge_label_filter.reserve(path.types.size());
    for (const GqlIdentifier& type : path.types) out.edge_label_filter.push_back(type.name);
    out.min_hops = path.min_hops;
    out.max_hops = path.max_hops;
    body_.stages.push_back(GraphPipelineStage{std::move(out)});
    scope_.insert_or_assign(path.path_alias.name, GqlAliasKind::Path);
    return {};
  }

  GqlLoweredBody take() { return std::move(body_); }

 private:
  Result<void> match_clause(const GqlCheckedMatchClause& clause) {
    // EXISTS conjuncts cannot run inside the match: they become a filter on the matched rows.
    std::optional<GqlExpr> native_where;
    std::optional<GqlExpr> exists_filter;
    // AND chains are split only when EXISTS appears somewhere. For example, a.x = 1 AND EXISTS
    // {...} AND b.y = 2 keeps a.x = 1 AND b.y = 2 for the match and moves the EXISTS conjunct to
    // the filter. An EXISTS nested under OR sends that whole conjunct to the filter.
    if (clause.where_clause && gql_expr_contains_exists(*clause.where_clause)) {
      std::vector<GqlExpr> conjuncts;
      gql_split_conjuncts(gql_clone_expr(*clause.where_clause), conjuncts);
      std::vector<GqlExpr> plain;
      std::vector<GqlExpr> with_exists;
      for (GqlExpr& conjunct : conjuncts) {
        (gql_expr_contains_exists(conjunct) ? with_exists : plain).push_back(std::move(conjunct));
      }
      native_where = gql_join_conjuncts(std::move(plain));
      exists_filter = gql_join_conjuncts(std::move(with_exists));
    } else if (clause.where_clause) {
      native_where = gql_clone_expr(*clause.where_clause);
    }

    // A clause must hold exactly one pattern, and a comma-separated list is refused with the
    // clause's span.
    if (clause.patterns.size() != 1) {
      return fail(EngineError::gql_unsupported(
          "multiple MATCH patterns", "multiple comma-separated MATCH patterns are not supported", clause.span));
    }
    const GqlCheckedPattern& pattern = clause.patterns.front();
    if (auto ok = gql_check_pure_edge_label_alternatives(all_clauses_, pattern, params_); !ok) return ok;
    // A named path is refused when it spans two or more relationships and none of them has a hop
    // range.
    if (pattern.path_alias && pattern.relationships.size() >= 2 &&
        std::none_of(pattern.relationships.begin(), pattern.relationships.end(),
                     [](const GqlCheckedRelationship& r) { return r.hops.has_value(); })) {
      return fail(EngineError::gql_unsupported(
          "path assignment in WITH pipelines",
          "path assignment over multiple fixed relationship patterns in WITH pipelines is deferred",
          pattern.path_alias->span));
    }

    // The context copies the parameters and the current scope, then declares this pattern's
    // aliases. WHERE conjuncts can then resolve the clause's new nodes, edges and path.
    GqlLoweringContext context;
    context.params = params_;
    context.scope = scope_;
    gql_declare_pattern_aliases(pattern, context.scope);

    // The first node pattern of an alias in this clause is a node of the match, even when an earlier stage
    // bound the alias (the pipeline joins on it); a repeat within the clause adds its labels and map as
    // predicates.
    std::vector<GraphNodePattern> nodes;
    GqlAliasIndex node_index;
    std::vector<GqlExpr> conjuncts;
    for (const GqlCheckedNode& node : pattern.nodes) {
      // A later occurrence of an alias within this clause adds no node. Its labels and map become
      // predicates that are lowered with the WHERE conjuncts.
      if (node_index.contains(node.binding)) {
        auto predicates = gql_node_pattern_predicates(node);
        if (!predicates) return fail(std::move(predicates.error()));
        append_moved(conjuncts, *predicates);
        continue;
      }
      auto lowered = gql_lower_node_pattern(context, node);
      if (!lowered) return fail(std::move(lowered.error()));
      node_index.emplace(node.binding, nodes.size());
      nodes.push_back(std::move(*lowered));
    }
    // force_piece is true, so a node-only pattern still yields its zero-hop piece for the match
    // stage.
    auto pieces = gql_lower_pattern(context, pattern, true);
    if (!pieces) return fail(std::move(pieces.error()));
    // The WHERE conjuncts follow the repeat-node predicates. Each one is either pushed down as a
    // native filter on a node or piece, or left residual in the context.
    if (native_where) conjuncts.push_back(std::move(*native_where));
    const GqlAliasIndex edge_index = gql_index_edge_pieces(*pieces);
    for (const GqlExpr& conjunct : conjuncts) {
      if (auto ok = gql_lower_where_conjunct(context, conjunct, nodes, node_index, *pieces, edge_index); !ok) {
        return ok;
      }
    }

    // The residual WHERE is extended with one id test per edge alias, in the map's alias order.
    // For example, residual P with edge_ids {"r": [3]} becomes P AND id(r) = 3, and with no
    // residual it is just id(r) = 3.
    auto where = gql_lower_residual_where(context);
    if (!where) return fail(std::move(where.error()));
    for (const auto& [alias, ids] : context.edge_ids) {
      GraphExpr predicate = edge_id_predicate(alias, ids);
      *where = *where ? and_of(std::move(**where), std::move(predicate)) : std::move(predicate);
    }

    append_moved(body_.residual, context.residual);
    append_moved(body_.notes, context.notes);
    append_moved(body_.warnings, context.warnings);
    append_moved(body_.plan_notes, context.plan_notes);
    // The clause's aliases join the pipeline scope before the EXISTS filter is lowered, so the
    // filter can refer to them.
    gql_declare_pattern_aliases(pattern, scope_);

    std::optional<GraphExpr> exists_where;
    if (exists_filter) {
      auto lowered = gql_lower_pipeline_expr(*exists_filter, scope_, params_, options_, depth_);
      if (!lowered) return fail(std::move(lowered.error()));
      exists_where = std::move(*lowered);
    }

    GraphPipelineMatchStage match;
    match.optional = clause.optional;
    match.nodes = std::move(nodes);
    match.pieces = std::move(*pieces);
    match.where_ = std::move(*where);
    // Under OPTIONAL MATCH the EXISTS test decides which candidates count, so that a row whose candidates all
    // fail it is still kept, null-extended; a required match drops such rows in a filter right after it.
    if (clause.optional) match.optional_candidate_where = std::move(exists_where);
    body_.stages.push_back(GraphPipelineStage{std::move(match)});
    // A required match drops rows that fail EXISTS through an extra WITH * stage that carries only
    // that filter.
    if (!clause.optional && exists_where) {
      GraphProjectStage filter;
      filter.kind = GraphProjectKind::With;
      filter.items = GraphProjectItems(GraphProjectStar{});
      filter.where_ = std::move(exists_where);
      body_.stages.push_back(GraphPipelineStage{std::move(filter)});
    }
    return {};
  }

  const GqlParamMap& params_;
  const GqlExecutionOptions& options_;
  std::uint64_t depth_;
  GqlAliasKinds scope_;
  std::vector<GqlCheckedMatchClause> all_clauses_;
  GqlLoweredBody body_;
};

// Shared by the empty-pipeline case and the no-final-RETURN case.
EngineError must_end_in_return() {
  return EngineError::invalid_operation("GQL read pipeline must end in RETURN");
}

}  // namespace

Result<GqlLoweredBody> gql_lower_read_pipeline(const std::vector<GqlCheckedStage>& stages, const GqlParamMap& params,
                                               const GqlExecutionOptions& options, std::uint64_t depth,
                                               GqlAliasKinds imported) {
  // An empty pipeline has no RETURN, so it fails the same way as one that does not end in RETURN.
  if (stages.empty()) return fail(must_end_in_return());
  BodyLowering lowering(params, options, depth, std::move(imported), stages);
  bool terminal = false;
  for (const GqlCheckedStage& stage : stages) {
    // terminal is set only after a RETURN has been lowered, so any stage that follows it is
    // refused.
    if (terminal) return fail(EngineError::invalid_operation("GQL read pipeline has stages after terminal RETURN"));
    const auto* projection = std::get_if<GqlCheckedProjection>(&stage);
    // Dispatches to the BodyLowering overload that matches the stage's alternative.
    auto ok = std::visit([&](const auto& s) { return lowering.stage(s); }, stage);
    if (!ok) return fail(std::move(ok.error()));
    terminal = projection != nullptr && projection->is_return;
  }
  if (!terminal) return fail(must_end_in_return());
  return lowering.take();
}

// Copies the clauses of every MATCH stage in stage order and skips every other stage kind.
std::vector<GqlCheckedMatchClause> gql_clone_all_match_clauses(const std::vector<GqlCheckedStage>& stages) {
  std::vector<GqlCheckedMatchClause> out;
  for (const GqlCheckedStage& stage : stages) {
    const auto* match = std::get_if<GqlCheckedMatch>(&stage);
    if (match == nullptr) continue;
    auto clauses = gql_clone_checked_match_clauses(match->clauses);
    append_moved(out, clauses);
  }
  return out;
}

// Walks the tree depth-first with an explicit stack and returns on the first EXISTS. Expression
// kinds not listed below are treated as leaves.
bool gql_expr_contains_exists(const GqlExpr& expr) {
  std::vector<const GqlExpr*> work{&expr};
  // Empty boxes, such as a CASE without an operand or else branch, are skipped.
  const auto push = [&work](const GqlBox<GqlExpr>& child) {
    if (child) work.push_back(child.get());
  };
  while (!work.empty()) {
    const GqlExpr* e = work.back();
    work.pop_back();
    if (std::holds_alternative<GqlExistsExpr>(e->kind)) return true;
    if (const auto* k = std::get_if<GqlPropertyAccessExpr>(&e->kind)) {
      push(k->object);
    } else if (const auto* k = std::get_if<GqlUnaryExpr>(&e->kind)) {
      push(k->operand);
    } else if (const auto* k = std::get_if<GqlBinaryExpr>(&e->kind)) {
      push(k->left);
      push(k->right);
    } else if (const auto* k = std::get_if<GqlIsNullExpr>(&e->kind)) {
      push(k->operand);
    } else if (const auto* k = std::get_if<GqlFunctionCallExpr>(&e->kind)) {
      for (const GqlExpr& arg : k->args) work.push_back(&arg);
    } else if (const auto* k = std::get_if<GqlAggregateExpr>(&e->kind)) {
      push(k->argument);
    } else if (const auto* k = std::get_if<GqlCaseExpr>(&e->kind)) {
      push(k->operand);
      for (const GqlCaseBranch& branch : k->branches) {
        work.push_back(&branch.when_expr);
        work.push_back(&branch.then_expr);
      }
      push(k->else_expr);
    } else if (const auto* k = std::get_if<GqlListExpr>(&e->kind)) {
      for (const GqlExpr& item : k->items) work.push_back(&item);
    } else if (const auto* k = std::get_if<GqlMapExpr>(&e->kind)) {
      for (const GqlMapEntry& entry : k->map.entries) work.push_back(&entry.value);
    }
  }
  return false;
}

// Flattens nested ANDs with an explicit stack. The right side is pushed before the left, so the
// left is popped first and the order is kept; for example, (a AND b) AND c yields a, b, c. An AND
// with a missing operand is kept whole.
void gql_split_conjuncts(GqlExpr expr, std::vector<GqlExpr>& out) {
  std::vector<GqlExpr> work;
  work.push_back(std::move(expr));
  while (!work.empty()) {
    GqlExpr e = std::move(work.back());
    work.pop_back();
    auto* binary = std::get_if<GqlBinaryExpr>(&e.kind);
    if (binary == nullptr || binary->op != GqlBinaryOp::And || !binary->left || !binary->right) {
      out.push_back(std::move(e));
      continue;
    }
    GqlExpr right = std::move(*binary->right);
    GqlExpr left = std::move(*binary->left);
    work.push_back(std::move(right));
    work.push_back(std::move(left));
  }
}

// Folds from the left, so [a, b, c] becomes (a AND b) AND c. Each new node's span runs from the
// smallest start to the largest end and takes its line and column from the earlier-starting side.
// For example, offsets 10 (length 5) and 20 (length 3) give offset 10, length 13.
std::optional<GqlExpr> gql_join_conjuncts(std::vector<GqlExpr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  GqlExpr acc = std::move(conjuncts.front());
  for (std::size_t i = 1; i < conjuncts.size(); ++i) {
    GqlExpr next = std::move(conjuncts[i]);
    const SourceSpan& a = acc.span;
    const SourceSpan& b = next.span;
    // Saturates at the largest uint64 value instead of wrapping when offset plus length would
    // overflow.
    const auto end_of = [](const SourceSpan& s) {
      return s.length > std::numeric_limits<std::uint64_t>::max() - s.offset ? std::numeric_limits<std::uint64_t>::max()
                                                                             : s.offset + s.length;
    };
    const std::uint64_t start = std::min(a.offset, b.offset);
    const std::uint64_t end = std::max(end_of(a), end_of(b));
    const SourceSpan& first = b.offset < a.offset ? b : a;
    const SourceSpan span{start, end - start, first.line, first.column};
    acc = GqlExpr(GqlBinaryExpr{GqlBinaryOp::And, std::make_unique<GqlExpr>(std::move(acc)),
                                std::make_unique<GqlExpr>(std::move(next))},
                  span);
  }
  return acc;
}

// Nodes become Node, named relationships become Edge, and a path alias becomes Path.
// insert_or_assign overwrites any kind an earlier stage gave the same name.
void gql_declare_pattern_aliases(const GqlCheckedPattern& pattern, GqlAliasKinds& scope) {
  for (const GqlCheckedNode& node : pattern.nodes) scope.insert_or_assign(node.binding, GqlAliasKind::Node);
  for (const GqlCheckedRelationship& relationship : pattern.relationships) {
    if (relationship.alias) scope.insert_or_assign(relationship.alias->name, GqlAliasKind::Edge);
  }
  if (pattern.path_alias) scope.insert_or_assign(pattern.path_alias->name, GqlAliasKind::Path);
}

}  // namespace velvaroot
