// The parser entry: limits, statement forms, the one-statement rule, the token operations every grammar
// file uses, and the table of syntax that is recognised only to be refused.
#include "gql/parser/parser.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "gql/parser/lexer.hpp"
#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

// Returns the smaller of the caller's max_ast_depth and the fixed recursion ceiling. A caller
// limit above the ceiling is therefore capped at the ceiling.
std::uint64_t GqlParser::depth_limit() const {
  return std::min(limits.max_ast_depth, kGqlParserRecursionCap);
}

std::string_view GqlParser::source(const GqlToken& token) const {
  // A span that starts at or past the end of the text yields an empty view. substr clamps a length
  // that runs past the end.
  if (token.span.offset >= text.size()) return {};
  return text.substr(token.span.offset, token.span.length);
}

SourceSpan GqlParser::previous_span() const {
  // At position 0 there is no earlier token, so the current token's span is used instead.
  return position == 0 ? current().span : tokens[position - 1].span;
}

// The result keeps the start, line and column of first and ends where last ends. For example,
// {10,3} joined with {20,5} gives offset 10 and length 15. If last ends at or before first's
// start, the length is 0.
SourceSpan gql_span_join(const SourceSpan& first, const SourceSpan& last) {
  const std::uint64_t end = last.offset + last.length;
  return SourceSpan{first.offset, end > first.offset ? end - first.offset : 0, first.line, first.column};
}

// ---- Token operations ----

bool gql_token_is_word(const GqlParser& p, std::size_t position, std::string_view word) {
  // A position past the token list matches nothing. Identifiers compare their text, keywords
  // compare their source slice, and both comparisons ignore ASCII case. Every other token kind
  // fails.
  if (position >= p.tokens.size()) return false;
  const GqlToken& t = p.tokens[position];
  if (t.is(GqlTokenKind::Identifier)) return ascii_iequals(t.text(), word);
  if (t.is(GqlTokenKind::Keyword)) return ascii_iequals(p.source(t), word);
  return false;
}

Result<SourceSpan> gql_expect_keyword(GqlParser& p, GqlKeyword keyword, std::string_view message) {
  // On a mismatch, the error points at the current token and the position does not move. On a
  // match, the keyword's span is returned and the token is consumed.
  if (!p.at_keyword(keyword)) return fail(gql_parse_error_at_current(p, std::string(message)));
  const SourceSpan span = p.current().span;
  p.advance();
  return span;
}

Result<SourceSpan> gql_expect_word(GqlParser& p, std::string_view word, std::string_view message) {
  if (!gql_token_is_word(p, p.position, word)) return fail(gql_parse_error_at_current(p, std::string(message)));
  const SourceSpan span = p.current().span;
  p.advance();
  return span;
}

Result<GqlIdentifier> gql_expect_identifier(GqlParser& p, std::string_view message) {
  if (!p.at(GqlTokenKind::Identifier)) return fail(gql_parse_error_at_current(p, std::string(message)));
  GqlIdentifier id{p.current().text(), p.current().span};
  p.advance();
  return id;
}

Result<GqlIdentifier> gql_expect_name(GqlParser& p, std::string_view message) {
  // Accepts a string literal as well as an identifier, so quoted names are read the same way as
  // plain ones.
  if (!p.at(GqlTokenKind::Identifier) && !p.at(GqlTokenKind::String)) {
    return fail(gql_parse_error_at_current(p, std::string(message)));
  }
  GqlIdentifier id{p.current().text(), p.current().span};
  p.advance();
  return id;
}

EngineError gql_parse_error_at_current(const GqlParser& p, std::string message) {
  return EngineError::gql_parse(std::move(message), p.current().span);
}

EngineError gql_unsupported_at_current(const GqlParser& p, std::string feature, std::string message) {
  return EngineError::gql_unsupported(std::move(feature), std::move(message), p.current().span);
}

bool gql_at_eof(const GqlParser& p) {
  return p.at(GqlTokenKind::Eof);
}

SourceSpan gql_last_token_span(const GqlParser& p) {
  // Counts i down from position to 0 inclusive and returns the first token that is not Eof. At end
  // of input this is the last real token; otherwise it is the current token itself.
  for (std::size_t i = p.position + 1; i-- > 0;) {
    if (!p.tokens[i].is(GqlTokenKind::Eof)) return p.tokens[i].span;
  }
  return p.current().span;
}

SourceSpan gql_stage_span(const GqlStage& stage) {
  if (const auto* m = std::get_if<GqlMatchStage>(&stage)) {
    return m->clauses.empty() ? SourceSpan{0, 0, 1, 1} : m->clauses.front().span;
  }
  if (const auto* s = std::get_if<GqlShortestPathStage>(&stage)) return s->span;
  if (const auto* c = std::get_if<GqlCallStage>(&stage)) return c->span;
  // Any stage other than the three kinds above is read as a GqlProjection.
  return std::get<GqlProjection>(stage).span;
}

// True only for the statement shapes the property-index grammar handles: CREATE or DROP PROPERTY
// INDEX; SHOW PROPERTY INDEX or INDEXES; and SHOW NODE or EDGE PROPERTY INDEX or INDEXES.
bool gql_lookahead_index_statement(const GqlParser& p) {
  const std::size_t i = p.position;
  auto word = [&](std::size_t at, std::string_view w) { return gql_token_is_word(p, at, w); };
  auto index_or_indexes = [&](std::size_t at) { return word(at, "INDEX") || word(at, "INDEXES"); };
  if (p.at_keyword(GqlKeyword::CREATE) || p.at_keyword(GqlKeyword::DROP)) {
    return word(i + 1, "PROPERTY") && word(i + 2, "INDEX");
  }
  if (p.at_keyword(GqlKeyword::SHOW)) {
    if (word(i + 1, "PROPERTY") && index_or_indexes(i + 2)) return true;
    return (word(i + 1, "NODE") || word(i + 1, "EDGE")) && word(i + 2, "PROPERTY") && index_or_indexes(i + 3);
  }
  return false;
}

bool gql_lookahead_ddl_after_create(const GqlParser& p) {
  // Looks at most five tokens past CREATE. A "(", "{", ";" or end of input means a pattern or the
  // end came first, so the statement is not DDL. For example, "CREATE (n)" is false at the first
  // step, while "CREATE OR REPLACE GRAPH g" is true at the third.
  for (std::size_t ahead = 1; ahead <= 5; ++ahead) {
    const GqlToken& t = p.peek(ahead);
    if (t.is(GqlTokenKind::LParen) || t.is(GqlTokenKind::LBrace) || t.is(GqlTokenKind::Semicolon) ||
        t.is(GqlTokenKind::Eof)) {
      return false;
    }
    if (t.is_keyword(GqlKeyword::CONSTRAINT) || t.is_keyword(GqlKeyword::GRAPH) || t.is_keyword(GqlKeyword::INDEX)) {
      return true;
    }
    if (t.is(GqlTokenKind::Identifier) && ascii_iequals(t.text(), "DATABASE")) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kIndexKindWords[] = {"RANGE", "TEXT", "FULLTEXT", "VECTOR", "LOOKUP", "POINT"};
constexpr const char* kIndexDdl = "GQL index DDL";
constexpr const char* kNamedIndexMessage = "named GQL index declarations are not supported";
constexpr const char* kCatalogFeature = "graph catalog/session selection syntax";
constexpr const char* kCatalogMessage =
    "graph catalog and session selection syntax is not supported in the current GQL subset";

std::optional<std::string> index_kind_word(const GqlParser& p, std::size_t position) {
  for (std::string_view kind : kIndexKindWords) {
    // Returns the lowercased word for the message. For example, "VECTOR INDEX" yields "vector".
    if (gql_token_is_word(p, position, kind)) return gql_ascii_lower(kind);
  }
  return std::nullopt;
}

EngineError index_kind_error(const std::string& kind, const SourceSpan& span) {
  return EngineError::gql_unsupported(kIndexDdl,
                                      kind +
                                          " index declarations are not supported; supported kinds are equality and "
                                          "range through CREATE PROPERTY INDEX ... KIND ...",
                                      span);
}

// Rows of the table that concern index declarations outside the property-index grammar.
std::optional<EngineError> reject_index_ddl(const GqlParser& p) {
  const std::size_t i = p.position;
  const SourceSpan next = p.peek(1).span;
  auto word = [&](std::size_t at, std::string_view w) { return gql_token_is_word(p, at, w); };
  if (p.at_keyword(GqlKeyword::CREATE)) {
    if ((word(i + 1, "COMPOUND") || word(i + 1, "COMPOSITE")) && word(i + 2, "INDEX")) {
      return EngineError::gql_parse(
          "GQL index DDL error: use CREATE PROPERTY INDEX ... ON (property or metadata function, ...) KIND "
          "EQUALITY|RANGE for compound secondary indexes",
          next);
    }
    if (word(i + 1, "INDEX")) return EngineError::gql_unsupported(kIndexDdl, kNamedIndexMessage, next);
    if (auto kind = index_kind_word(p, i + 1); kind && word(i + 2, "INDEX")) return index_kind_error(*kind, next);
  } else if (p.at_keyword(GqlKeyword::DROP)) {
    if (word(i + 1, "INDEX")) return EngineError::gql_unsupported(kIndexDdl, kNamedIndexMessage, next);
    if (auto kind = index_kind_word(p, i + 1); kind && word(i + 2, "INDEX")) return index_kind_error(*kind, next);
  } else if (p.at_keyword(GqlKeyword::SHOW)) {
    auto indexes = [&](std::size_t at) { return word(at, "INDEX") || word(at, "INDEXES"); };
    if (word(i + 1, "COMPOUND") && word(i + 2, "PROPERTY") && indexes(i + 3)) {
      return EngineError::gql_parse("GQL index DDL error: compound indexes are shown through SHOW PROPERTY INDEXES",
                                    next);
    }
    if (indexes(i + 1)) {
      return EngineError::gql_unsupported(kIndexDdl,
                                          "SHOW INDEXES is not supported; use SHOW PROPERTY INDEXES, SHOW NODE "
                                          "PROPERTY INDEXES, or SHOW EDGE PROPERTY INDEXES",
                                          next);
    }
    if (auto kind = index_kind_word(p, i + 1); kind && indexes(i + 2)) return index_kind_error(*kind, next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<EngineError> gql_reject_unsupported_syntax(const GqlParser& p) {
  // A statement the index grammar accepts skips the index-DDL rows, so CREATE PROPERTY INDEX is
  // not refused as a named index.
  if (!gql_lookahead_index_statement(p)) {
    if (auto error = reject_index_ddl(p)) return error;
  }
  const std::size_t i = p.position;
  const GqlToken& t = p.current();
  // GRAPH and USE are refused at any position this table is consulted from, but FROM only when
  // GRAPH follows it.
  if (gql_token_is_word(p, i, "GRAPH") || gql_token_is_word(p, i, "USE") ||
      (gql_token_is_word(p, i, "FROM") && gql_token_is_word(p, i + 1, "GRAPH"))) {
    return gql_unsupported_at_current(p, kCatalogFeature, kCatalogMessage);
  }
  // REQUIRE is refused only as the first token of the text.
  if (i == 0 && gql_token_is_word(p, i, "REQUIRE")) {
    return gql_unsupported_at_current(p, "schema/DDL",
                                      "schema and DDL statements are not supported in the current GQL subset");
  }
  if (!t.is(GqlTokenKind::Keyword)) return std::nullopt;
  switch (t.keyword()) {
    case GqlKeyword::ALTER:
    case GqlKeyword::DROP:
    case GqlKeyword::SHOW:
      return gql_unsupported_at_current(p, "schema/DDL",
                                        "schema and catalog statements are not supported in the current GQL subset");
    case GqlKeyword::CALL:
      // "CALL {" is a subquery and passes. Any other CALL is refused.
      if (p.peek(1).is(GqlTokenKind::LBrace)) return std::nullopt;
      return gql_unsupported_at_current(p, "CALL", "CALL/procedure syntax is not supported in the current GQL subset");
    case GqlKeyword::CREATE:
      // A CREATE that does not look like DDL falls through and is refused as a write clause. This
      // read-side table also covers FOREACH and LOAD, which the mutation keyword check does not
      // list.
      if (gql_lookahead_ddl_after_create(p)) {
        return gql_unsupported_at_current(p, "schema/DDL",
                                          "schema and DDL statements are not supported in the current GQL subset");
      }
      [[fallthrough]];
    case GqlKeyword::DELETE:
    case GqlKeyword::DETACH:
    case GqlKeyword::FOREACH:
    case GqlKeyword::LOAD:
    case GqlKeyword::MERGE:
    case GqlKeyword::REMOVE:
    case GqlKeyword::SET:
      return gql_unsupported_at_current(p, "write clauses", "write clauses are not supported in read-only GQL queries");
    case GqlKeyword::UNWIND:
      return gql_unsupported_at_current(p, "UNWIND", "UNWIND is not supported in the current GQL subset");
    // A statement that starts with WITH and has no mutation after it, and a WITH right after UNION
    // in a subquery, reach this row.
    case GqlKeyword::WITH:
      return gql_unsupported_at_current(p, "WITH", "WITH is not supported in the current GQL subset");
    default:
      return std::nullopt;
  }
}

namespace {

// The ceiling, not the caller's max_ast_depth, stopped the parse: the message names the ceiling so that a
// caller who raised max_ast_depth past it is not told that its own limit was hit.
EngineError gql_ceiling_error(const GqlParser& p, const SourceSpan& span) {
  std::string message = "AST depth exceeds the ceiling of " + std::to_string(kGqlParserRecursionCap);
  if (p.limits.max_ast_depth > kGqlParserRecursionCap) {
    message += " (max_ast_depth " + std::to_string(p.limits.max_ast_depth) + " is above it)";
  } else {
    // Otherwise the caller's own limit is at or under the ceiling, so the message adds how many
    // levels each subquery costs.
    message += " (a subquery counts " + std::to_string(kGqlParserSubqueryWeight) + " levels)";
  }
  return EngineError::gql_parse(std::move(message), span);
}

}  // namespace

EngineError gql_depth_error(const GqlParser& p, const SourceSpan& span) {
  // When the caller's limit is above the ceiling, the ceiling is the limit that applies, so its
  // message is used. Otherwise depth_limit equals max_ast_depth, and that number is reported.
  if (p.limits.max_ast_depth > kGqlParserRecursionCap) return gql_ceiling_error(p, span);
  return EngineError::gql_parse("AST depth exceeds max_ast_depth of " + std::to_string(p.depth_limit()), span);
}

Status gql_enter_nested(GqlParser& p, const SourceSpan& at, std::uint64_t weight) {
  // Only the ceiling is checked here. On failure the counter is left unchanged. After success, the
  // caller must call gql_leave_nested with the same weight.
  if (p.recursion + weight > kGqlParserRecursionCap) return fail(gql_ceiling_error(p, at));
  p.recursion += weight;
  return {};
}

// ---- Statements ----

namespace {

// Recognises the graph-type statements: ALTER, DROP or CHECK followed by CURRENT GRAPH TYPE; SHOW
// CURRENT followed by anything; and SHOW NODE or EDGE followed by SCHEMA or SCHEMAS.
bool is_graph_type_start(const GqlParser& p) {
  const std::size_t i = p.position;
  auto word = [&](std::size_t at, std::string_view w) { return gql_token_is_word(p, at, w); };
  auto current_graph_type = [&](std::size_t at) {
    return word(at, "CURRENT") && word(at + 1, "GRAPH") && word(at + 2, "TYPE");
  };
  if (p.at_keyword(GqlKeyword::ALTER) || p.at_keyword(GqlKeyword::DROP) || word(i, "CHECK")) {
    return current_graph_type(i + 1);
  }
  if (p.at_keyword(GqlKeyword::SHOW)) {
    if (word(i + 1, "CURRENT")) return true;
    return (word(i + 1, "NODE") || word(i + 1, "EDGE")) && (word(i + 2, "SCHEMA") || word(i + 2, "SCHEMAS"));
  }
  return false;
}

// Whether a mutation clause follows the read stages at bracket depth 0 before RETURN, ";" or the end.
bool scan_finds_mutation(const GqlParser& p) {
  std::size_t depth = 0;
  // The scan starts after the current token. Unmatched closers never push the depth below 0. For
  // example, "MATCH (n) SET n.x = 1" finds SET at depth 0, while "MATCH (n) CALL { CREATE (m) }
  // RETURN n" ignores CREATE at depth 1 and stops at RETURN.
  for (std::size_t i = p.position + 1; i < p.tokens.size(); ++i) {
    const GqlToken& t = p.tokens[i];
    switch (t.kind) {
      case GqlTokenKind::LParen:
      case GqlTokenKind::LBracket:
      case GqlTokenKind::LBrace:
        ++depth;
        continue;
      case GqlTokenKind::RParen:
      case GqlTokenKind::RBracket:
      case GqlTokenKind::RBrace:
        if (depth > 0) --depth;
        continue;
      case GqlTokenKind::Semicolon:
      case GqlTokenKind::Eof:
        return false;
      default:
        break;
    }
    if (depth != 0 || !t.is(GqlTokenKind::Keyword)) continue;
    switch (t.keyword()) {
      case GqlKeyword::RETURN:
        return false;
      // Here any CREATE counts as a mutation, even one that gql_lookahead_ddl_after_create would
      // treat as DDL.
      case GqlKeyword::CREATE:
      case GqlKeyword::DELETE:
      case GqlKeyword::DETACH:
      case GqlKeyword::MERGE:
      case GqlKeyword::REMOVE:
      case GqlKeyword::SET:
        return true;
      default:
        break;
    }
  }
  return false;
}

// The read stages in front of a mutation's first clause.
Result<GqlQueryBlock> parse_mutation_read_prefix(GqlParser& p) {
  const SourceSpan first = p.current().span;
  GqlQueryBlock prefix;
  for (;;) {
    if (Status s = gql_parse_match_clause(p, prefix.stages); !s) return fail(std::move(s.error()));
    if (!p.at_keyword(GqlKeyword::WITH)) break;
    auto with = gql_parse_projection(p, false);
    if (!with) return fail(std::move(with.error()));
    prefix.stages.emplace_back(std::move(*with));
  }
  if (prefix.stages.empty()) return fail(gql_parse_error_at_current(p, "expected read stage before mutation clause"));
  if (!gql_at_mutation_keyword(p)) return fail(gql_parse_error_at_current(p, "expected mutation clause after read prefix"));
  prefix.span = gql_span_join(first, gql_last_token_span(p));
  return prefix;
}

}  // namespace

// Allows one trailing ";" followed only by end of input. Any other leftover token fails with the
// message the caller supplies.
Status gql_finish_statement(GqlParser& p, std::string_view leftover_message) {
  if (p.at(GqlTokenKind::Semicolon)) {
    const SourceSpan semicolon = p.current().span;
    p.advance();
    if (!gql_at_eof(p)) return fail(EngineError::gql_parse("multiple statements are not supported", semicolon));
    return {};
  }
  if (!gql_at_eof(p)) return fail(gql_parse_error_at_current(p, std::string(leftover_message)));
  return {};
}

// The checks run in this order. Index statements come first, then graph-type statements. Next
// comes a statement that opens with a mutation keyword, with no read prefix. Then MATCH, "CALL {"
// or WITH is split into a mutation with a read prefix, or a read query, based on the forward scan.
// Anything else goes to the refusal table, or to a generic "expected MATCH clause" error.
Result<GqlStatement> gql_parse_statement(GqlParser& p) {
  if (gql_lookahead_index_statement(p)) return gql_parse_index_statement(p);
  if (is_graph_type_start(p)) return gql_parse_graph_type_statement(p);
  if (gql_at_mutation_keyword(p)) return gql_parse_mutation_statement(p, std::nullopt);

  const bool match_start = p.at_keyword(GqlKeyword::MATCH) ||
                           (p.at_keyword(GqlKeyword::OPTIONAL) && p.peek(1).is_keyword(GqlKeyword::MATCH));
  const bool call_start = p.at_keyword(GqlKeyword::CALL) && p.peek(1).is(GqlTokenKind::LBrace);
  if (match_start || call_start || p.at_keyword(GqlKeyword::WITH)) {
    if (scan_finds_mutation(p)) {
      auto prefix = parse_mutation_read_prefix(p);
      if (!prefix) return fail(std::move(prefix.error()));
      return gql_parse_mutation_statement(p, std::move(*prefix));
    }
    if (match_start || call_start) {
      // Plain MATCH clauses at the start are collected here so that gql_parse_query can keep a
      // copy of them. When the statement begins with "CALL {", none are collected.
      std::vector<GqlMatchClause> leading;
      while (gql_is_match_clause_start(p)) {
        auto clause = gql_parse_simple_match_clause(p);
        if (!clause) return fail(std::move(clause.error()));
        leading.push_back(std::move(*clause));
      }
      auto query = gql_parse_query(p, std::move(leading));
      if (!query) return fail(std::move(query.error()));
      const SourceSpan span = query->span;
      return GqlStatement{std::move(*query), span, GqlStatementKind::Query};
    }
  }
  if (auto error = gql_reject_unsupported_syntax(p)) return fail(std::move(*error));
  return fail(gql_parse_error_at_current(p, "expected MATCH clause"));
}

namespace {

// The span of the text past max_query_bytes, at the line and column of its first whole character.
SourceSpan overflow_span(std::string_view text, std::uint64_t limit) {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::size_t pos = 0;
  while (pos < text.size() && pos < limit) {
    const Utf8Char c = utf8_decode_at(text, pos);
    if (c.valid && c.code == U'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    // A multi-byte character that straddles the limit is stepped over whole, so the column falls
    // after it. The span offset stays at the limit.
    pos += c.length;
  }
  return SourceSpan{limit, text.size() - limit, line, column};
}

}  // namespace

Result<GqlStatement> gql_parse(std::string_view text, const GqlParseLimits& limits) {
  // A zero depth limit is refused before anything else. The error span covers the first
  // character's bytes, or nothing when the text is empty.
  if (limits.max_ast_depth == 0) {
    const std::uint64_t first = text.empty() ? 0 : utf8_decode_at(text, 0).length;
    return fail(EngineError::gql_parse("max_ast_depth must be at least 1", SourceSpan{0, first, 1, 1}));
  }
  // The size check runs before lexing, so oversized text is never tokenised.
  if (text.size() > limits.max_query_bytes) {
    return fail(
        EngineError::gql_parse("query exceeds max_query_bytes of " + std::to_string(limits.max_query_bytes) + " bytes",
                               overflow_span(text, limits.max_query_bytes)));
  }
  auto tokens = gql_lex(text);
  if (!tokens) return fail(std::move(tokens.error()));
  GqlParser parser;
  parser.tokens = std::move(*tokens);
  parser.text = text;
  parser.limits = limits;
  return gql_parse_statement(parser);
}

// Parses the whole statement first, so any parse error is returned instead of a parameter list.
Result<std::vector<std::string>> gql_parse_collect_params(std::string_view text, const GqlParseLimits& limits) {
  auto statement = gql_parse(text, limits);
  if (!statement) return fail(std::move(statement.error()));
  return gql_collect_params(*statement);
}

// These are the keywords that start a mutation clause. CREATE counts only when the lookahead does
// not find DDL after it.
bool gql_at_mutation_keyword(const GqlParser& p) {
  const GqlToken& t = p.current();
  if (!t.is(GqlTokenKind::Keyword)) return false;
  switch (t.keyword()) {
    case GqlKeyword::DELETE:
    case GqlKeyword::DETACH:
    case GqlKeyword::MERGE:
    case GqlKeyword::REMOVE:
    case GqlKeyword::SET:
      return true;
    case GqlKeyword::CREATE:
      return !gql_lookahead_ddl_after_create(p);
    default:
      return false;
  }
}

}  // namespace velvaroot
