// The clause grammar of read queries: bodies of MATCH, shortest-path MATCH, CALL { } and WITH stages that
// end in RETURN, joined by UNION; subqueries; and the projection pieces the mutation RETURN tail reuses.
#include <utility>

#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

namespace {

// SKIP and OFFSET open the same clause, so one test serves both: the first use parses the clause,
// and the second finds a duplicate.
bool at_skip(const GqlParser& p) {
  return p.at_keyword(GqlKeyword::SKIP) || p.at_keyword(GqlKeyword::OFFSET);
}

// Turns the optional error from the refusal table into a Status. An empty Status means nothing at
// the current token is refused.
Status reject_unsupported(const GqlParser& p) {
  if (auto error = gql_reject_unsupported_syntax(p)) return fail(std::move(*error));
  return {};
}

// UNION and an optional ALL; the position is left after them.
GqlUnionBranch take_union(GqlParser& p) {
  // The caller must stand on UNION. ALL is matched as a word, so it is accepted whether it was
  // lexed as an identifier or as a keyword.
  GqlUnionBranch branch;
  branch.union_span = p.current().span;
  p.advance();
  if (gql_token_is_word(p, p.position, "ALL")) {
    branch.all = true;
    p.advance();
  }
  return branch;
}

}  // namespace

bool gql_is_match_clause_start(const GqlParser& p) {
  const bool match = p.at_keyword(GqlKeyword::MATCH) ||
                     (p.at_keyword(GqlKeyword::OPTIONAL) && p.peek(1).is_keyword(GqlKeyword::MATCH));
  // Shortest-path MATCH is excluded here, so gql_parse_match_clause sends it to its own branch
  // instead of the simple-clause loop.
  return match && !gql_is_shortest_path_match_start(p);
}

// Consumes any run of CALL { } subqueries, shortest-path MATCHes and plain MATCH clauses,
// appending one stage each, and returns success at the first token that starts none of them. That
// token (WITH, RETURN, UNION, a mutation keyword) is left for the caller. Back-to-back plain MATCH
// clauses become a single GqlMatchStage. Nothing may be appended at all.
Status gql_parse_match_clause(GqlParser& p, std::vector<GqlStage>& stages) {
  for (;;) {
    // CALL opens a subquery only when "{" follows. Any other CALL stops the loop and is left for
    // the refusal table.
    if (p.at_keyword(GqlKeyword::CALL) && p.peek(1).is(GqlTokenKind::LBrace)) {
      const SourceSpan call = p.current().span;
      p.advance();
      // The nesting weight is charged at the "{" before it is consumed, so a depth error points at
      // the brace.
      if (Status s = gql_enter_nested(p, p.current().span, kGqlParserSubqueryWeight); !s) return s;
      p.advance();
      auto block = gql_parse_subquery(p);
      // The weight is released before the result is checked, so the recursion counter is restored
      // on failure as well as on success.
      gql_leave_nested(p, kGqlParserSubqueryWeight);
      if (!block) return fail(std::move(block.error()));
      if (!p.at(GqlTokenKind::RBrace))
        return fail(gql_parse_error_at_current(p, "expected '}' to close CALL subquery"));
      // The stage span runs from CALL to the closing "}".
      const SourceSpan span = gql_span_join(call, p.current().span);
      p.advance();
      stages.emplace_back(GqlCallStage{std::make_unique<GqlQueryBlock>(std::move(*block)), span});
    } else if (gql_is_shortest_path_match_start(p)) {
      auto stage = gql_parse_shortest_path_match(p);
      if (!stage) return fail(std::move(stage.error()));
      stages.emplace_back(std::move(*stage));
    } else if (gql_is_match_clause_start(p)) {
      GqlMatchStage stage;
      while (gql_is_match_clause_start(p)) {
        auto clause = gql_parse_simple_match_clause(p);
        if (!clause) return fail(std::move(clause.error()));
        stage.clauses.push_back(std::move(*clause));
      }
      stages.emplace_back(std::move(stage));
    } else {
      return {};
    }
  }
}

namespace {

// One or more `expr [AS alias]` items separated by ",".
Result<std::vector<GqlProjectionItem>> parse_item_list(GqlParser& p) {
  // Requires at least one item. A trailing comma fails inside gql_parse_expr, because no
  // expression follows it.
  std::vector<GqlProjectionItem> items;
  for (;;) {
    auto expr = gql_parse_expr(p, 0);
    if (!expr) return fail(std::move(expr.error()));
    GqlProjectionItem item;
    item.span = expr->expr.span;
    item.expr = std::move(expr->expr);
    if (p.at_keyword(GqlKeyword::AS)) {
      p.advance();
      auto alias = gql_expect_identifier(p, "expected alias after AS");
      if (!alias) return fail(std::move(alias.error()));
      // With an alias, the item span grows from the expression to the alias. For example, "a.x AS
      // y" covers "a.x" through "y".
      item.span = gql_span_join(item.span, alias->span);
      item.alias = std::move(*alias);
    }
    items.push_back(std::move(item));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

}  // namespace

// Accepts three shapes. A lone "*" gives GqlProjectAll ("RETURN *", or "* ORDER BY ..."). "*,
// items" gives GqlProjectAllWithItems, for WITH only. Anything else is a plain item list. Only the
// token after "*" decides between the first two shapes.
Result<GqlProjectionItems> gql_parse_projection_items(GqlParser& p, bool is_return) {
  if (p.at(GqlTokenKind::Star)) {
    const SourceSpan star = p.current().span;
    if (!p.peek(1).is(GqlTokenKind::Comma)) {
      p.advance();
      return GqlProjectionItems{GqlProjectAll{star}};
    }
    // "RETURN *, a" is refused at the "*" token, with an unsupported-feature error instead of a
    // parse error.
    if (is_return) {
      return fail(
          gql_unsupported_at_current(p, "RETURN * with additional projection items",
                                     "RETURN * with additional projection items is deferred until a later phase"));
    }
    // These two advances step over "*" and ",".
    p.advance();
    p.advance();
    // Only expressions follow "*,": a second "*" fails as an expression.
    auto items = parse_item_list(p);
    if (!items) return fail(std::move(items.error()));
    return GqlProjectionItems{GqlProjectAllWithItems{std::move(*items), star}};
  }
  auto items = parse_item_list(p);
  if (!items) return fail(std::move(items.error()));
  return GqlProjectionItems{GqlProjectItems{std::move(*items)}};
}

// The caller must stand on ORDER. Keys are comma-separated, and each may end in ASC or DESC.
// Without a direction word, the key keeps its default descending value.
Result<std::vector<GqlOrderItem>> gql_parse_order_by(GqlParser& p) {
  p.advance();  // ORDER
  if (auto by = gql_expect_keyword(p, GqlKeyword::BY, "expected BY after ORDER"); !by)
    return fail(std::move(by.error()));
  std::vector<GqlOrderItem> keys;
  for (;;) {
    auto expr = gql_parse_expr(p, 0);
    if (!expr) return fail(std::move(expr.error()));
    GqlOrderItem key;
    key.span = expr->expr.span;
    key.expr = std::move(expr->expr);
    if (p.at_keyword(GqlKeyword::ASC) || p.at_keyword(GqlKeyword::DESC)) {
      // ASC stores false and DESC stores true. Either way the key span extends over the direction
      // word.
      key.descending = p.at_keyword(GqlKeyword::DESC);
      key.span = gql_span_join(key.span, p.current().span);
      p.advance();
    }
    keys.push_back(std::move(key));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  return keys;
}

// The caller must stand on SKIP or OFFSET. Only the expression is returned, so which word was used
// is not kept.
Result<GqlExpr> gql_parse_skip(GqlParser& p) {
  p.advance();  // SKIP or OFFSET
  auto expr = gql_parse_expr(p, 0);
  if (!expr) return fail(std::move(expr.error()));
  return std::move(expr->expr);
}

// Parses one clause in a fixed order: the keyword, DISTINCT, items, ORDER BY, SKIP or OFFSET,
// LIMIT, and then WHERE for WITH only. A clause written out of this order is not consumed here; it
// stays at the current token for the caller to reject.
Result<GqlProjection> gql_parse_projection(GqlParser& p, bool is_return) {
  GqlProjection projection;
  projection.is_return = is_return;
  // The keyword span is captured before gql_expect_keyword consumes the token.
  const SourceSpan keyword = p.current().span;
  const GqlKeyword expected = is_return ? GqlKeyword::RETURN : GqlKeyword::WITH;
  if (auto k = gql_expect_keyword(p, expected, "expected RETURN clause"); !k) return fail(std::move(k.error()));
  if (p.at_keyword(GqlKeyword::DISTINCT)) {
    projection.distinct = true;
    projection.distinct_span = p.current().span;
    p.advance();
  }
  auto items = gql_parse_projection_items(p, is_return);
  if (!items) return fail(std::move(items.error()));
  projection.items = std::move(*items);
  if (p.at_keyword(GqlKeyword::ORDER)) {
    auto keys = gql_parse_order_by(p);
    if (!keys) return fail(std::move(keys.error()));
    projection.order_by = std::move(*keys);
  }
  if (at_skip(p)) {
    auto skip = gql_parse_skip(p);
    if (!skip) return fail(std::move(skip.error()));
    projection.skip = std::move(*skip);
  }
  // Catches a second skip clause right after the first, such as "SKIP 1 OFFSET 2" or "SKIP 1 SKIP
  // 2".
  if (at_skip(p)) return fail(gql_parse_error_at_current(p, "SKIP and OFFSET cannot both be specified"));
  if (p.at_keyword(GqlKeyword::LIMIT)) {
    p.advance();
    auto limit = gql_parse_expr(p, 0);
    if (!limit) return fail(std::move(limit.error()));
    projection.limit = std::move(limit->expr);
  }
  // After RETURN, a WHERE is not consumed and stays as leftover input.
  if (!is_return && p.at_keyword(GqlKeyword::WHERE)) {
    p.advance();
    auto where = gql_parse_expr(p, 0);
    if (!where) return fail(std::move(where.error()));
    projection.where_clause = std::move(where->expr);
  }
  // previous_span is the last consumed token, so the span ends at the final clause.
  projection.span = gql_span_join(keyword, p.previous_span());
  return projection;
}

// Stages are built in this order. First, any MATCH clauses the caller already parsed become one
// leading stage. Then read stages and WITH projections alternate until neither follows. Finally a
// RETURN is required. The result therefore always ends with a RETURN GqlProjection and is never
// empty.
Result<std::vector<GqlStage>> gql_parse_query_body(GqlParser& p, std::vector<GqlMatchClause> leading) {
  std::vector<GqlStage> stages;
  if (!leading.empty()) stages.emplace_back(GqlMatchStage{std::move(leading)});
  for (;;) {
    if (Status s = gql_parse_match_clause(p, stages); !s) return fail(std::move(s.error()));
    if (!p.at_keyword(GqlKeyword::WITH)) break;
    auto with = gql_parse_projection(p, false);
    if (!with) return fail(std::move(with.error()));
    stages.emplace_back(std::move(*with));
  }
  // Runs the refusal table just before RETURN is required. A token such as UNWIND or DELETE then
  // gets its specific unsupported error instead of "expected RETURN clause".
  if (Status s = reject_unsupported(p); !s) return fail(std::move(s.error()));
  auto ret = gql_parse_projection(p, true);
  if (!ret) return fail(std::move(ret.error()));
  stages.emplace_back(std::move(*ret));
  return stages;
}

// Parses the body of a CALL { } block. Each UNION branch is a full query body, and unlike at top
// level it may begin with any stage. The block and branch spans run from their first stage to
// gql_last_token_span.
Result<GqlQueryBlock> gql_parse_subquery(GqlParser& p) {
  GqlQueryBlock block;
  auto first = gql_parse_query_body(p, {});
  if (!first) return fail(std::move(first.error()));
  block.stages = std::move(*first);
  while (p.at_keyword(GqlKeyword::UNION)) {
    GqlUnionBranch branch = take_union(p);
    if (Status s = reject_unsupported(p); !s) return fail(std::move(s.error()));
    auto body = gql_parse_query_body(p, {});
    if (!body) return fail(std::move(body.error()));
    branch.stages = std::move(*body);
    branch.span = gql_span_join(gql_stage_span(branch.stages.front()), gql_last_token_span(p));
    block.unions.push_back(std::move(branch));
  }
  block.span = gql_span_join(gql_stage_span(block.stages.front()), gql_last_token_span(p));
  return block;
}

// Parses a top-level query. The caller passes MATCH clauses it has already parsed. UNION branches
// must begin with MATCH. A single trailing ";" is allowed, and then end of input is required. The
// RETURN fields of the result are copied from the first body's final projection.
Result<GqlQuery> gql_parse_query(GqlParser& p, std::vector<GqlMatchClause> leading) {
  GqlQuery query;
  // The leading clauses are cloned first because the next call moves them into the body.
  query.match_clauses = gql_clone_match_clauses(leading);
  auto first = gql_parse_query_body(p, std::move(leading));
  if (!first) return fail(std::move(first.error()));
  query.body.stages = std::move(*first);
  for (;;) {
    if (p.at_keyword(GqlKeyword::UNION)) {
      GqlUnionBranch branch = take_union(p);
      if (Status s = reject_unsupported(p); !s) return fail(std::move(s.error()));
      // A shortest-path MATCH passes this test but is not collected by the loop below, so
      // branch_leading can be empty. gql_parse_query_body then parses it as an ordinary stage.
      const bool match = p.at_keyword(GqlKeyword::MATCH) ||
                         (p.at_keyword(GqlKeyword::OPTIONAL) && p.peek(1).is_keyword(GqlKeyword::MATCH));
      if (!match) return fail(gql_parse_error_at_current(p, "expected MATCH after UNION"));
      std::vector<GqlMatchClause> branch_leading;
      while (gql_is_match_clause_start(p)) {
        auto clause = gql_parse_simple_match_clause(p);
        if (!clause) return fail(std::move(clause.error()));
        branch_leading.push_back(std::move(*clause));
      }
      auto body = gql_parse_query_body(p, std::move(branch_leading));
      if (!body) return fail(std::move(body.error()));
      branch.stages = std::move(*body);
      branch.span = gql_span_join(gql_stage_span(branch.stages.front()), gql_last_token_span(p));
      query.body.unions.push_back(std::move(branch));
      continue;
    }
    // A ";" must be the last token. Anything after it is reported at the semicolon as multiple
    // statements.
    if (p.at(GqlTokenKind::Semicolon)) {
      const SourceSpan semicolon = p.current().span;
      p.advance();
      if (!gql_at_eof(p)) return fail(EngineError::gql_parse("multiple statements are not supported", semicolon));
    }
    break;
  }
  // Runs the refusal table on any leftover token, so refused syntax after RETURN gets its specific
  // error before the generic one below.
  if (Status s = reject_unsupported(p); !s) return fail(std::move(s.error()));
  if (!gql_at_eof(p)) return fail(gql_parse_error_at_current(p, "unexpected token after query"));

  query.body.span = gql_span_join(gql_stage_span(query.body.stages.front()), gql_last_token_span(p));
  query.span = query.body.span;
  // gql_parse_query_body always appends RETURN last, so std::get finds a GqlProjection here. Only
  // the first body's RETURN is mirrored; UNION branches keep theirs inside their own stages.
  const auto& ret = std::get<GqlProjection>(query.body.stages.back());
  query.return_distinct_span = ret.distinct_span;
  query.return_items = gql_clone(ret.items);
  query.return_span = ret.span;
  query.return_distinct = ret.distinct;
  query.order_by = gql_clone(ret.order_by);
  if (ret.skip) query.skip = gql_clone_expr(*ret.skip);
  if (ret.limit) query.limit = gql_clone_expr(*ret.limit);
  return query;
}

}  // namespace velvaroot
