// Write statements: an optional read prefix (read by the statement parser), mutation clauses in any order
// and number, an optional RETURN tail, and the end. Reads must all come before the first write, so that
// the lowering can run the read part once and then apply the writes to its rows.
#include <string>
#include <utility>

#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

namespace {

// Feature name and message shared by both read-after-write checks in gql_parse_mutation_statement,
// so the two failure points report the same text.
constexpr const char* kReadAfterWriteFeature = "read-after-write clauses";
constexpr const char* kReadAfterWriteMessage =
    "MATCH, WITH, CALL, UNION, and subquery read stages must appear before mutation clauses";

// SKIP and OFFSET fill one slot. Either keyword starts the skip part of a RETURN tail, and seeing
// either one again right after it is what parse_return_tail reports as a double skip.
bool at_mutation_skip(const GqlParser &p) {
  return p.at_keyword(GqlKeyword::SKIP) || p.at_keyword(GqlKeyword::OFFSET);
}

// Parses one full expression with gql_parse_expr and keeps only its expr member. DELETE targets,
// LIMIT values and SET values all go through here.
Result<GqlExpr> parse_value(GqlParser& p) {
  auto e = gql_parse_expr(p, 0);
  if (!e) return fail(std::move(e.error()));
  return std::move(e->expr);
}

// A property name after ".": an identifier, or a keyword as written.
Result<GqlIdentifier> parse_property_name(GqlParser& p) {
  // Keywords are accepted so that properties spelled like reserved words, such as n.limit, still
  // parse. The key text is sliced from the source, so its case stays as written.
  const GqlToken& t = p.current();
  if (t.is(GqlTokenKind::Identifier)) return gql_expect_identifier(p, "");
  if (!t.is(GqlTokenKind::Keyword)) return fail(gql_parse_error_at_current(p, "expected property name after '.'"));
  GqlIdentifier key{std::string(p.source(t)), t.span};
  p.advance();
  return key;
}

// ":" and one label, in SET and REMOVE items.
Result<GqlIdentifier> parse_item_label(GqlParser& p) {
  // Callers reach this only on a ':' token, so the advance is unchecked. A '$' after it would
  // start a parameter-driven label, which is refused by name instead of failing as a missing
  // identifier.
  p.advance();  // ":"
  if (p.at(GqlTokenKind::Dollar)) {
    return fail(gql_unsupported_at_current(p, "dynamic labels", "dynamic node labels are not supported"));
  }
  return gql_expect_identifier(p, "expected node label after ':'");
}

// At least one pattern is required, and more follow after commas. For example, CREATE (a),
// (b)-[:T]->(c) yields two patterns, and the span runs from CREATE to the last token consumed.
Result<GqlMutationClause> parse_create(GqlParser& p) {
  const SourceSpan first = p.current().span;
  if (auto k = gql_expect_keyword(p, GqlKeyword::CREATE, "expected CREATE clause"); !k)
    return fail(std::move(k.error()));
  GqlCreateClause clause;
  for (;;) {
    auto pattern = gql_parse_path_pattern(p);
    if (!pattern) return fail(std::move(pattern.error()));
    clause.patterns.push_back(std::move(*pattern));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  clause.span = gql_span_join(first, p.previous_span());
  return GqlMutationClause{std::move(clause)};
}

// Called only when the current token is MERGE, so it is skipped unchecked. Exactly one pattern is
// read, then any number of ON clauses, each of which must be ON MATCH or ON CREATE followed by a
// SET clause.
Result<GqlMutationClause> parse_merge(GqlParser& p) {
  const SourceSpan first = p.current().span;
  p.advance();  // MERGE
  GqlMergeClause clause;
  auto pattern = gql_parse_path_pattern(p);
  if (!pattern) return fail(std::move(pattern.error()));
  clause.pattern = std::move(*pattern);
  while (p.at_keyword(GqlKeyword::ON)) {
    p.advance();
    // slot points at the optional that this action fills. Checking it before filling turns a
    // second ON MATCH or ON CREATE into an error, while one of each is accepted in either order.
    std::optional<GqlMergeSet>* slot = nullptr;
    if (p.at_keyword(GqlKeyword::MATCH)) {
      if (clause.on_match) return fail(gql_parse_error_at_current(p, "MERGE supports at most one ON MATCH SET action"));
      slot = &clause.on_match;
    } else if (p.at_keyword(GqlKeyword::CREATE)) {
      if (clause.on_create)
        return fail(gql_parse_error_at_current(p, "MERGE supports at most one ON CREATE SET action"));
      slot = &clause.on_create;
    } else {
      return fail(gql_parse_error_at_current(p, "expected CREATE or MATCH after ON"));
    }
    // Consumes MATCH or CREATE. gql_parse_set_clause then requires the SET keyword itself, so ON
    // MATCH without SET fails there.
    p.advance();
    auto set = gql_parse_set_clause(p);
    if (!set) return fail(std::move(set.error()));
    *slot = GqlMergeSet{std::move(set->items), set->span};
  }
  clause.span = gql_span_join(first, p.previous_span());
  return GqlMutationClause{std::move(clause)};
}

Result<GqlMutationClause> parse_remove(GqlParser& p) {
  const SourceSpan first = p.current().span;
  p.advance();  // REMOVE
  GqlRemoveClause clause;
  for (;;) {
    auto item = gql_parse_remove_item(p);
    if (!item) return fail(std::move(item.error()));
    clause.items.push_back(std::move(*item));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  clause.span = gql_span_join(first, p.previous_span());
  return GqlMutationClause{std::move(clause)};
}

// Handles both DELETE and DETACH DELETE, and sets detach only when DETACH is followed directly by
// DELETE. The targets are one or more comma-separated expressions.
Result<GqlMutationClause> parse_delete(GqlParser& p) {
  const SourceSpan first = p.current().span;
  GqlDeleteClause clause;
  if (p.at_keyword(GqlKeyword::DETACH)) {
    p.advance();
    // DETACH is already consumed here. DELETE is checked now so the error names the missing
    // DELETE, and gql_expect_keyword below then consumes it.
    if (!p.at_keyword(GqlKeyword::DELETE)) return fail(gql_parse_error_at_current(p, "expected DELETE after DETACH"));
    clause.detach = true;
  }
  if (auto k = gql_expect_keyword(p, GqlKeyword::DELETE, "expected DELETE clause"); !k)
    return fail(std::move(k.error()));
  for (;;) {
    auto target = parse_value(p);
    if (!target) return fail(std::move(target.error()));
    clause.targets.push_back(std::move(*target));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  clause.span = gql_span_join(first, p.previous_span());
  return GqlMutationClause{std::move(clause)};
}

// Dispatches on the current keyword. Anything other than CREATE, MERGE, SET or REMOVE falls to
// parse_delete, which fails unless it sees DETACH DELETE or DELETE.
Result<GqlMutationClause> parse_clause(GqlParser& p) {
  switch (p.current().keyword()) {
    case GqlKeyword::CREATE:
      return parse_create(p);
    case GqlKeyword::MERGE:
      return parse_merge(p);
    case GqlKeyword::SET: {
      auto set = gql_parse_set_clause(p);
      if (!set) return fail(std::move(set.error()));
      return GqlMutationClause{std::move(*set)};
    }
    case GqlKeyword::REMOVE:
      return parse_remove(p);
    default:
      return parse_delete(p);
  }
}

EngineError read_after_write(const GqlParser& p) {
  return gql_unsupported_at_current(p, kReadAfterWriteFeature, kReadAfterWriteMessage);
}

// Reads RETURN [DISTINCT] items [ORDER BY] [SKIP|OFFSET n] [LIMIT n] in that fixed order. Parts
// written out of order are left unconsumed for the statement's end checks.
Result<GqlReturnTail> parse_return_tail(GqlParser& p) {
  GqlReturnTail tail;
  const SourceSpan keyword = p.current().span;
  if (auto k = gql_expect_keyword(p, GqlKeyword::RETURN, "expected RETURN clause"); !k)
    return fail(std::move(k.error()));
  if (p.at_keyword(GqlKeyword::DISTINCT)) {
    tail.distinct = true;
    tail.distinct_span = p.current().span;
    p.advance();
  }
  auto items = gql_parse_projection_items(p, true);
  if (!items) return fail(std::move(items.error()));
  tail.items = std::move(*items);
  // The span is closed here, right after the projection items, so it covers RETURN through the
  // last item and not the ORDER BY, skip or LIMIT parts.
  tail.span = gql_span_join(keyword, p.previous_span());
  if (p.at_keyword(GqlKeyword::ORDER)) {
    auto keys = gql_parse_order_by(p);
    if (!keys) return fail(std::move(keys.error()));
    tail.order_by = std::move(*keys);
  }
  if (at_mutation_skip(p)) {
    auto skip = gql_parse_skip(p);
    if (!skip) return fail(std::move(skip.error()));
    tail.skip = std::move(*skip);
  }
  if (p.at_keyword(GqlKeyword::LIMIT)) {
    p.advance();
    auto limit = parse_value(p);
    if (!limit) return fail(std::move(limit.error()));
    tail.limit = std::move(*limit);
  } else if (at_mutation_skip(p)) {
    return fail(gql_parse_error_at_current(p, "SKIP and OFFSET cannot both be specified"));
  }
  return tail;
}

}  // namespace

// True where a read clause begins: WITH, UNION or MATCH alone, OPTIONAL only when MATCH follows,
// and CALL only when '{' follows. A CALL that does not open a brace block is not counted.
bool gql_at_read_stage(const GqlParser& p) {
  return p.at_keyword(GqlKeyword::WITH) || p.at_keyword(GqlKeyword::UNION) || p.at_keyword(GqlKeyword::MATCH) ||
         (p.at_keyword(GqlKeyword::OPTIONAL) && p.peek(1).is_keyword(GqlKeyword::MATCH)) ||
         (p.at_keyword(GqlKeyword::CALL) && p.peek(1).is(GqlTokenKind::LBrace));
}

// Shared by parse_clause and parse_merge's ON actions. Requires SET, then one or more
// comma-separated items.
Result<GqlSetClause> gql_parse_set_clause(GqlParser& p) {
  const SourceSpan first = p.current().span;
  if (auto k = gql_expect_keyword(p, GqlKeyword::SET, "expected SET clause"); !k) return fail(std::move(k.error()));
  GqlSetClause clause;
  for (;;) {
    auto item = gql_parse_set_item(p);
    if (!item) return fail(std::move(item.error()));
    clause.items.push_back(std::move(*item));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  clause.span = gql_span_join(first, p.previous_span());
  return clause;
}

// Chooses the item form from the tokens around the alias: fn(alias) = value, alias += value,
// alias:Label, or alias.key = value. Each item's span runs from its first token to the end of its
// value or label.
Result<GqlSetItem> gql_parse_set_item(GqlParser& p) {
  const SourceSpan first = p.current().span;
  // Fails with the given message unless the current token has the expected kind, and consumes the
  // token on success.
  auto expect = [&](GqlTokenKind kind, std::string_view message) -> Status {
    if (!p.at(kind)) return fail(gql_parse_error_at_current(p, std::string(message)));
    p.advance();
    return {};
  };
  // One token of lookahead picks the metadata form before anything is consumed. For example, f(n)
  // = 1 gives a GqlSetMetadata with target n and function f.
  if (p.peek(1).is(GqlTokenKind::LParen)) {
    auto function = gql_expect_identifier(p, "expected metadata function in SET item");
    if (!function) return fail(std::move(function.error()));
    if (Status s = expect(GqlTokenKind::LParen, "expected '(' after metadata function in SET item"); !s) {
      return fail(std::move(s.error()));
    }
    auto target = gql_expect_identifier(p, "expected alias in SET metadata function");
    if (!target) return fail(std::move(target.error()));
    if (Status s = expect(GqlTokenKind::RParen, "expected ')' after SET metadata function alias"); !s) {
      return fail(std::move(s.error()));
    }
    if (Status s = expect(GqlTokenKind::Eq, "expected '=' in SET metadata item"); !s) return fail(std::move(s.error()));
    auto value = parse_value(p);
    if (!value) return fail(std::move(value.error()));
    const SourceSpan span = gql_span_join(first, value->span);
    return GqlSetItem{GqlSetMetadata{std::move(*target), std::move(*function), std::move(*value), span}};
  }
  auto target = gql_expect_identifier(p, "expected alias in SET item");
  if (!target) return fail(std::move(target.error()));
  // += merges a map value into the target. Any token after the alias other than +=, ':' or '.'
  // falls to the final error.
  if (p.at(GqlTokenKind::PlusEq)) {
    p.advance();
    auto value = parse_value(p);
    if (!value) return fail(std::move(value.error()));
    const SourceSpan span = gql_span_join(first, value->span);
    return GqlSetItem{GqlSetMapMerge{std::move(*target), std::move(*value), span}};
  }
  if (p.at(GqlTokenKind::Colon)) {
    auto label = parse_item_label(p);
    if (!label) return fail(std::move(label.error()));
    const SourceSpan span = gql_span_join(first, label->span);
    return GqlSetItem{GqlSetLabel{std::move(*target), std::move(*label), span}};
  }
  if (p.at(GqlTokenKind::Dot)) {
    p.advance();
    auto key = parse_property_name(p);
    if (!key) return fail(std::move(key.error()));
    if (Status s = expect(GqlTokenKind::Eq, "expected '=' in SET property item"); !s) return fail(std::move(s.error()));
    auto value = parse_value(p);
    if (!value) return fail(std::move(value.error()));
    const SourceSpan span = gql_span_join(first, value->span);
    return GqlSetItem{GqlSetProperty{std::move(*target), std::move(*key), std::move(*value), span}};
  }
  return fail(gql_parse_error_at_current(p, "expected '.', ':', or '+=' in SET item"));
}

// Takes the same forms as a SET label or property item, minus the value: n:L or n.key. The span
// ends at the label or key.
Result<GqlRemoveItem> gql_parse_remove_item(GqlParser& p) {
  const SourceSpan first = p.current().span;
  auto target = gql_expect_identifier(p, "expected alias in REMOVE item");
  if (!target) return fail(std::move(target.error()));
  if (p.at(GqlTokenKind::Colon)) {
    auto label = parse_item_label(p);
    if (!label) return fail(std::move(label.error()));
    const SourceSpan span = gql_span_join(first, label->span);
    return GqlRemoveItem{GqlRemoveLabel{std::move(*target), std::move(*label), span}};
  }
  if (p.at(GqlTokenKind::Dot)) {
    p.advance();
    auto key = parse_property_name(p);
    if (!key) return fail(std::move(key.error()));
    const SourceSpan span = gql_span_join(first, key->span);
    return GqlRemoveItem{GqlRemoveProperty{std::move(*target), std::move(*key), span}};
  }
  return fail(gql_parse_error_at_current(p, "expected '.' or ':' in REMOVE item"));
}

// read_prefix holds whatever the statement parser already consumed. The statement's span starts at
// the prefix when there is one, so the whole text is covered.
Result<GqlStatement> gql_parse_mutation_statement(GqlParser& p, std::optional<GqlQueryBlock> read_prefix) {
  GqlMutationStatement statement;
  const SourceSpan first = read_prefix ? read_prefix->span : p.current().span;
  if (read_prefix) {
    // When every prefix stage is a MATCH stage, its clauses are also copied flat into
    // match_clauses. If any stage is of another kind, match_clauses stays empty and only
    // read_prefix carries the reads; an empty stage list counts as all MATCH and copies nothing.
    bool all_match = true;
    for (const auto& stage : read_prefix->stages) all_match &= std::holds_alternative<GqlMatchStage>(stage);
    if (all_match) {
      for (const auto& stage : read_prefix->stages) {
        for (const auto& clause : std::get<GqlMatchStage>(stage).clauses) {
          // Each copied clause must hold exactly one pattern, so MATCH (a), (b) is refused while
          // MATCH (a) MATCH (b) is accepted.
          if (clause.patterns.size() != 1) {
            return fail(EngineError::gql_unsupported(
                "comma-separated mutation read-prefix pattern lists",
                "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses instead",
                clause.span));
          }
          statement.match_clauses.push_back(gql_clone(clause));
        }
      }
    }
  }
  // Moved only after the clone loop, which still reads the prefix.
  statement.read_prefix = std::move(read_prefix);

  // The read-stage check after each clause stops a read from appearing between or after writes.
  // For example, CREATE (a) MATCH (b) fails at MATCH.
  while (gql_at_mutation_keyword(p)) {
    auto clause = parse_clause(p);
    if (!clause) return fail(std::move(clause.error()));
    statement.clauses.push_back(std::move(*clause));
    if (gql_at_read_stage(p)) return fail(read_after_write(p));
  }
  if (statement.clauses.empty()) return fail(gql_parse_error_at_current(p, "expected mutation clause"));

  // Row operations are allowed only as part of RETURN. A bare ORDER BY, SKIP, OFFSET or LIMIT
  // after the writes is refused by name rather than as an unexpected token.
  if (p.at_keyword(GqlKeyword::RETURN)) {
    auto tail = parse_return_tail(p);
    if (!tail) return fail(std::move(tail.error()));
    statement.return_tail = std::move(*tail);
  } else if (p.at_keyword(GqlKeyword::ORDER) || at_mutation_skip(p) ||
             p.at_keyword(GqlKeyword::LIMIT)) {
    return fail(gql_unsupported_at_current(p, "mutation row operations without RETURN",
                                           "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail"));
  }
  // One trailing semicolon is allowed, but only at the end of input. Anything after it is reported
  // against the semicolon's span.
  if (p.at(GqlTokenKind::Semicolon)) {
    const SourceSpan semicolon = p.current().span;
    p.advance();
    if (!gql_at_eof(p)) return fail(EngineError::gql_parse("multiple statements are not supported", semicolon));
  }
  // The end checks run from most to least specific: known-unsupported syntax, then a read stage
  // (such as a MATCH after the RETURN tail), then any other leftover token.
  if (auto error = gql_reject_unsupported_syntax(p)) return fail(std::move(*error));
  if (gql_at_read_stage(p)) return fail(read_after_write(p));
  if (!gql_at_eof(p)) return fail(gql_parse_error_at_current(p, "unexpected token after mutation statement"));

  statement.span = gql_span_join(first, gql_last_token_span(p));
  // The span is copied to a local first so it is not read from statement while statement is being
  // moved into the result.
  const SourceSpan span = statement.span;
  return GqlStatement{std::move(statement), span, GqlStatementKind::Mutation};
}

}  // namespace velvaroot
