// Graph-type statements: ALTER CURRENT GRAPH TYPE ADD | SET | DROP, CHECK CURRENT GRAPH TYPE ADD | SET,
// DROP CURRENT GRAPH TYPE, SHOW CURRENT GRAPH TYPE and SHOW NODE | EDGE SCHEMA[S]. The parser only builds
// the statement; what a schema map may hold is the executor's to judge.
#include <string>
#include <utility>

#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

namespace {

// Tests the token at the current position against a word without consuming it. It is used for
// words that this file matches as words rather than as keywords, such as current, type, node,
// edge, add, check, options and schema.
bool at_word(const GqlParser& p, std::string_view word) {
  return gql_token_is_word(p, p.position, word);
}

// Reduces gql_expect_word's Result to a Status and drops the matched token, so callers can chain
// it in `if (Status s = ...; !s)` form.
Status expect_word(GqlParser& p, std::string_view word, std::string_view message) {
  if (auto w = gql_expect_word(p, word, message); !w) return fail(std::move(w.error()));
  return {};
}

// CURRENT GRAPH TYPE after ALTER, CHECK or DROP.
Status expect_current_graph_type(GqlParser& p, std::string_view after) {
  // CURRENT and TYPE are matched as words and GRAPH as a keyword. `after` only shapes the first
  // error message, for example "expected CURRENT after DROP".
  if (Status s = expect_word(p, "current", "expected CURRENT after " + std::string(after)); !s) return s;
  if (auto g = gql_expect_keyword(p, GqlKeyword::GRAPH, "expected GRAPH after CURRENT"); !g) {
    return fail(std::move(g.error()));
  }
  return expect_word(p, "type", "expected TYPE after GRAPH");
}

// NODE or EDGE, taken; none when neither is at the position.
std::optional<bool> take_node_or_edge(GqlParser& p) {
  // Returns true for EDGE and false for NODE. The token is consumed only when it matches, so on
  // nullopt the position is unchanged and the caller's error points at the offending token.
  if (at_word(p, "node") || at_word(p, "edge")) {
    const bool edge = at_word(p, "edge");
    p.advance();
    return edge;
  }
  return std::nullopt;
}

// `edge` only picks the error message; node and edge labels are read the same way, through
// gql_expect_name.
Result<GqlIdentifier> expect_schema_label(GqlParser& p, bool edge) {
  return gql_expect_name(p, edge ? "expected edge schema label" : "expected node schema label");
}

}  // namespace

// Accepts either `$name` or a `{...}` map literal. A parameter is reduced to its name and span,
// and std::get relies on gql_parse_parameter yielding a GqlParameterExpr (it would throw
// bad_variant_access otherwise). Any other token fails here without being consumed.
Result<GqlMapOrParameter> gql_parse_map_or_parameter(GqlParser& p, std::string_view message) {
  if (p.at(GqlTokenKind::Dollar)) {
    auto parameter = gql_parse_parameter(p);
    if (!parameter) return fail(std::move(parameter.error()));
    return GqlMapOrParameter{
        GqlMapParameter{std::get<GqlParameterExpr>(parameter->expr.kind).name, parameter->expr.span}};
  }
  if (p.at(GqlTokenKind::LBrace)) {
    auto map = gql_parse_map_literal(p, 0);
    if (!map) return fail(std::move(map.error()));
    return GqlMapOrParameter{std::move(*map)};
  }
  return fail(gql_parse_error_at_current(p, std::string(message)));
}

// OPTIONS is optional. Without the word, the result is a successful Result holding an empty
// optional, not an error. Once OPTIONS is taken, a map or parameter must follow.
Result<std::optional<GqlMapOrParameter>> gql_parse_options_map(GqlParser& p) {
  if (!at_word(p, "options")) return std::optional<GqlMapOrParameter>{};
  p.advance();
  auto value = gql_parse_map_or_parameter(p, "expected OPTIONS map or parameter");
  if (!value) return fail(std::move(value.error()));
  return std::optional<GqlMapOrParameter>(std::move(*value));
}

// Parses `{ item, item, ... }` where each item is `NODE|EDGE label = map-or-parameter`. Empty
// braces give an empty vector. A trailing comma fails, because after a comma the loop demands NODE
// or EDGE again: `{NODE A = {}, }` errors at '}'. For example, `{NODE Person = {}, EDGE Knows =
// $p}` yields two items, the first with edge false and the second holding parameter p.
Result<std::vector<GqlSchemaItem>> gql_parse_schema_block(GqlParser& p) {
  if (!p.at(GqlTokenKind::LBrace)) return fail(gql_parse_error_at_current(p, "expected '{' to start schema block"));
  p.advance();
  std::vector<GqlSchemaItem> items;
  if (!p.at(GqlTokenKind::RBrace)) {
    for (;;) {
      const auto edge = take_node_or_edge(p);
      if (!edge) return fail(gql_parse_error_at_current(p, "expected NODE or EDGE schema item"));
      auto label = expect_schema_label(p, *edge);
      if (!label) return fail(std::move(label.error()));
      if (!p.at(GqlTokenKind::Eq)) {
        return fail(gql_parse_error_at_current(
            p, *edge ? "expected '=' after edge schema label" : "expected '=' after node schema label"));
      }
      p.advance();
      auto value = gql_parse_map_or_parameter(
          p, *edge ? "expected edge schema map or parameter" : "expected node schema map or parameter");
      if (!value) return fail(std::move(value.error()));
      // The item span runs from the label to the last consumed token of the value, so it leaves
      // out the NODE/EDGE word.
      const SourceSpan span = gql_span_join(label->span, p.previous_span());
      items.push_back(GqlSchemaItem{*edge, std::move(*label), std::move(*value), span});
      // No comma ends the list, and the next token must then be the closing brace.
      if (!p.at(GqlTokenKind::Comma)) break;
      p.advance();
    }
  }
  if (!p.at(GqlTokenKind::RBrace)) return fail(gql_parse_error_at_current(p, "expected '}' to close schema block"));
  p.advance();
  return items;
}

// Same list shape as the schema block, but each item is only `NODE|EDGE label` with no '=' or
// value. Each item's span is the label's alone.
Result<std::vector<GqlSchemaDropItem>> gql_parse_schema_drop_block(GqlParser& p) {
  if (!p.at(GqlTokenKind::LBrace))
    return fail(gql_parse_error_at_current(p, "expected '{' to start schema drop block"));
  p.advance();
  std::vector<GqlSchemaDropItem> items;
  if (!p.at(GqlTokenKind::RBrace)) {
    for (;;) {
      const auto edge = take_node_or_edge(p);
      if (!edge) return fail(gql_parse_error_at_current(p, "expected NODE or EDGE schema drop item"));
      auto label = expect_schema_label(p, *edge);
      if (!label) return fail(std::move(label.error()));
      const SourceSpan span = label->span;
      items.push_back(GqlSchemaDropItem{*edge, std::move(*label), span});
      if (!p.at(GqlTokenKind::Comma)) break;
      p.advance();
    }
  }
  if (!p.at(GqlTokenKind::RBrace))
    return fail(gql_parse_error_at_current(p, "expected '}' to close schema drop block"));
  p.advance();
  return items;
}

namespace {

// Entered with the current token at ALTER, which the dispatcher has already tested, so it is
// skipped unchecked. DROP takes a drop block and no OPTIONS; ADD and SET take a full schema block
// followed by optional OPTIONS.
Result<GqlGraphTypeStatement> parse_alter(GqlParser& p, const SourceSpan& first) {
  p.advance();  // ALTER
  if (Status s = expect_current_graph_type(p, "ALTER"); !s) return fail(std::move(s.error()));
  GqlGraphTypeAlter alter;
  if (p.at_keyword(GqlKeyword::DROP)) {
    p.advance();
    alter.action = GqlGraphTypeAction::Drop;
    auto items = gql_parse_schema_drop_block(p);
    if (!items) return fail(std::move(items.error()));
    alter.drop_items = std::move(*items);
  } else if (at_word(p, "add") || p.at_keyword(GqlKeyword::SET)) {
    // The action is read before advancing, since SET and ADD can no longer be told apart once the
    // token is consumed.
    alter.action = p.at_keyword(GqlKeyword::SET) ? GqlGraphTypeAction::Set : GqlGraphTypeAction::Add;
    p.advance();
    auto items = gql_parse_schema_block(p);
    if (!items) return fail(std::move(items.error()));
    alter.items = std::move(*items);
    auto options = gql_parse_options_map(p);
    if (!options) return fail(std::move(options.error()));
    alter.options = std::move(*options);
  } else {
    return fail(gql_parse_error_at_current(p, "expected ADD, SET, or DROP after GRAPH TYPE"));
  }
  // The span runs from ALTER to the last consumed token, either the closing brace or the end of
  // the OPTIONS value.
  alter.span = gql_span_join(first, p.previous_span());
  return GqlGraphTypeStatement{std::move(alter)};
}

Result<GqlGraphTypeStatement> parse_check(GqlParser& p, const SourceSpan& first) {
  // The dispatcher only peeked at CHECK, so it is matched and consumed here.
  if (Status s = expect_word(p, "check", "expected CHECK"); !s) return fail(std::move(s.error()));
  if (Status s = expect_current_graph_type(p, "CHECK"); !s) return fail(std::move(s.error()));
  GqlGraphTypeCheck check;
  if (!at_word(p, "add") && !p.at_keyword(GqlKeyword::SET)) {
    return fail(gql_parse_error_at_current(p, "expected ADD or SET after GRAPH TYPE"));
  }
  // `set` is true for SET and false for ADD. It is taken before the advance that consumes that
  // word.
  check.set = p.at_keyword(GqlKeyword::SET);
  p.advance();
  auto items = gql_parse_schema_block(p);
  if (!items) return fail(std::move(items.error()));
  check.items = std::move(*items);
  auto options = gql_parse_options_map(p);
  if (!options) return fail(std::move(options.error()));
  check.options = std::move(*options);
  check.span = gql_span_join(first, p.previous_span());
  return GqlGraphTypeStatement{std::move(check)};
}

// Accepts SHOW CURRENT GRAPH TYPE, SHOW NODE|EDGE SCHEMAS for all schemas of that kind, or SHOW
// NODE|EDGE SCHEMA label for one schema. For example, `SHOW EDGE SCHEMA Knows` yields
// GqlShowEdgeSchema holding Knows.
Result<GqlGraphTypeStatement> parse_show(GqlParser& p, const SourceSpan& first) {
  if (auto s = gql_expect_keyword(p, GqlKeyword::SHOW, "expected SHOW"); !s) return fail(std::move(s.error()));
  GqlSchemaShowTarget target;
  if (at_word(p, "current")) {
    p.advance();
    if (auto g = gql_expect_keyword(p, GqlKeyword::GRAPH, "expected GRAPH after CURRENT"); !g) {
      return fail(std::move(g.error()));
    }
    if (Status s = expect_word(p, "type", "expected TYPE after GRAPH"); !s) return fail(std::move(s.error()));
    target = GqlShowCurrentGraphType{};
  } else if (const auto edge = take_node_or_edge(p)) {
    // SCHEMAS is tried first. Any other word must be SCHEMA followed by a label, so `SHOW NODE
    // Person` fails with "expected SCHEMA or SCHEMAS after NODE".
    if (at_word(p, "schemas")) {
      p.advance();
      target = *edge ? GqlSchemaShowTarget{GqlShowEdgeSchemas{}} : GqlSchemaShowTarget{GqlShowNodeSchemas{}};
    } else {
      if (Status s = expect_word(
              p, "schema", *edge ? "expected SCHEMA or SCHEMAS after EDGE" : "expected SCHEMA or SCHEMAS after NODE");
          !s) {
        return fail(std::move(s.error()));
      }
      auto label = expect_schema_label(p, *edge);
      if (!label) return fail(std::move(label.error()));
      target = *edge ? GqlSchemaShowTarget{GqlShowEdgeSchema{std::move(*label)}}
                     : GqlSchemaShowTarget{GqlShowNodeSchema{std::move(*label)}};
    }
  } else {
    return fail(gql_parse_error_at_current(p, "expected CURRENT, NODE, or EDGE after SHOW"));
  }
  return GqlGraphTypeStatement{GqlGraphTypeShow{std::move(target), gql_span_join(first, p.previous_span())}};
}

}  // namespace

Result<GqlStatement> gql_parse_graph_type_statement(GqlParser& p) {
  const SourceSpan first = p.current().span;
  // The statement is preset to an error at the first token. When no branch below matches, that
  // error is returned and nothing has been consumed.
  Result<GqlGraphTypeStatement> statement = fail(gql_parse_error_at_current(p, "expected schema statement"));
  if (p.at_keyword(GqlKeyword::DROP)) {
    p.advance();
    if (Status s = expect_current_graph_type(p, "DROP"); !s) return fail(std::move(s.error()));
    // DROP is parsed inline because it carries nothing beyond CURRENT GRAPH TYPE.
    statement = GqlGraphTypeStatement{GqlGraphTypeDropCurrent{gql_span_join(first, p.previous_span())}};
  } else if (p.at_keyword(GqlKeyword::ALTER)) {
    statement = parse_alter(p, first);
  } else if (at_word(p, "check")) {
    statement = parse_check(p, first);
  } else if (p.at_keyword(GqlKeyword::SHOW)) {
    statement = parse_show(p, first);
  }
  if (!statement) return fail(std::move(statement.error()));
  // The span is taken before gql_finish_statement runs, so it ends at the statement's last token
  // and not at anything that call consumes.
  const SourceSpan span = gql_span_join(first, p.previous_span());
  if (Status s = gql_finish_statement(p, "unexpected token after schema statement"); !s)
    return fail(std::move(s.error()));
  return GqlStatement{std::move(*statement), span, GqlStatementKind::Schema};
}

}  // namespace velvaroot
