// The parser state and the grammar routines the parser files share. Private to src/gql: callers use
// gql_parser.hpp.
//
// Every routine reads at the parser's position and leaves it on the first token after what it took. The
// token list always ends with Eof and taking Eof leaves the position on it, so lookahead never runs off the
// end. Recursion happens only where the text nests (parentheses, calls, literals, CASE, prefix operators,
// subqueries), and every such step is counted and checked before descending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/parser/parser.hpp"
#include "gql/parser/token.hpp"

namespace velvaroot {

// The most relationships the path patterns of one statement may hold, the graph-row planner's own limit
// (planning a pattern grows faster than the square of its length). Refused while parsing, so that a long
// chain costs no more than reading it up to the limit.
inline constexpr std::uint64_t kGqlMaxPatternRelationships = 64;

struct GqlParser {
  std::vector<GqlToken> tokens;  // ends with Eof
  std::size_t position = 0;
  std::string_view text;
  GqlParseLimits limits;
  // Nested parses in flight (expression nesting and subqueries together), held to kGqlParserRecursionCap.
  std::uint64_t recursion = 0;
  // Relationships of every path pattern parsed so far, held to kGqlMaxPatternRelationships.
  std::uint64_t pattern_relationships = 0;

  const GqlToken& current() const { return tokens[position]; }
  // The token `ahead` places after the current one; Eof past the end.
  const GqlToken& peek(std::size_t ahead = 1) const {
    return position + ahead < tokens.size() ? tokens[position + ahead] : tokens.back();
  }
  void advance() {
    if (position + 1 < tokens.size()) ++position;
  }
  bool at(GqlTokenKind kind) const { return current().is(kind); }
  bool at_keyword(GqlKeyword keyword) const { return current().is_keyword(keyword); }
  // The deepest nesting the parser accepts: max_ast_depth, but never beyond its own recursion ceiling.
  std::uint64_t depth_limit() const;
  // The source text of a token (a keyword as the query wrote it).
  std::string_view source(const GqlToken& token) const;
  // The span of the last token taken; the current token's span when nothing was taken yet.
  SourceSpan previous_span() const;
};

// An expression and the depth of its subtree, which travels with it only while parsing.
struct GqlParsedExpr {
  GqlExpr expr;
  std::uint64_t depth = 1;
};

// From the start of `first` to the end of `last`, with the line and column of `first`; never negative.
SourceSpan gql_span_join(const SourceSpan& first, const SourceSpan& last);

// ---- Token operations ----

bool gql_token_is_word(const GqlParser& p, std::size_t position, std::string_view word);
Result<SourceSpan> gql_expect_keyword(GqlParser& p, GqlKeyword keyword, std::string_view message);
Result<SourceSpan> gql_expect_word(GqlParser& p, std::string_view word, std::string_view message);
Result<GqlIdentifier> gql_expect_identifier(GqlParser& p, std::string_view message);
// Also takes a String token, whose decoded text is the name.
Result<GqlIdentifier> gql_expect_name(GqlParser& p, std::string_view message);
EngineError gql_parse_error_at_current(const GqlParser& p, std::string message);
EngineError gql_unsupported_at_current(const GqlParser& p, std::string feature, std::string message);
bool gql_at_eof(const GqlParser& p);
// The last token at or before the position that is not Eof: at the end of a statement, the last one taken;
// elsewhere the token at which a body stops.
SourceSpan gql_last_token_span(const GqlParser& p);
SourceSpan gql_stage_span(const GqlStage& stage);
bool gql_lookahead_index_statement(const GqlParser& p);
bool gql_lookahead_ddl_after_create(const GqlParser& p);
// At DELETE, DETACH, MERGE, REMOVE, SET, or a CREATE that does not start a definition statement.
bool gql_at_mutation_keyword(const GqlParser& p);
// The error of the first unsupported-syntax row that matches at the position, or none. Takes nothing.
std::optional<EngineError> gql_reject_unsupported_syntax(const GqlParser& p);
// The depth error of the expression grammar over `span`.
EngineError gql_depth_error(const GqlParser& p, const SourceSpan& span);
// Counts a nested parse in flight, `weight` steps, against the recursion ceiling (`at` is where the nesting
// opens); gql_leave_nested with the same weight undoes it.
Status gql_enter_nested(GqlParser& p, const SourceSpan& at, std::uint64_t weight = 1);
inline void gql_leave_nested(GqlParser& p, std::uint64_t weight = 1) {
  p.recursion -= weight;
}

// ---- Expressions ----

Result<GqlParsedExpr> gql_parse_expr(GqlParser& p, std::uint64_t nesting);
Result<GqlParsedExpr> gql_parse_primary_expr(GqlParser& p, std::uint64_t nesting);
// At the "{"; the map and the subtree depth of the Map expression it would make.
Result<GqlMapLiteral> gql_parse_map_literal(GqlParser& p, std::uint64_t nesting, std::uint64_t* depth = nullptr);
Result<GqlParsedExpr> gql_parse_case_expr(GqlParser& p, std::uint64_t nesting);
// At the "$".
Result<GqlParsedExpr> gql_parse_parameter(GqlParser& p);
// shortestpath, shortest_path, anyshortestpath, allshortestpaths (already lower-cased).
bool gql_is_shortest_path_name(std::string_view lower_name);

// ---- Patterns ----

Result<GqlMatchClause> gql_parse_simple_match_clause(GqlParser& p);
Result<GqlPathPattern> gql_parse_path_pattern(GqlParser& p);
Result<GqlNodePattern> gql_parse_node_pattern(GqlParser& p);
// The bracketed part of a relationship; direction and span are the path pattern's to set.
Result<GqlRelationshipPattern> gql_parse_relationship_pattern(GqlParser& p);
Result<std::uint8_t> gql_check_hop_bound(GqlParser& p, std::string_view message);
Status gql_reject_shortest_path_syntax(const GqlParser& p);
// True at an [OPTIONAL] MATCH whose pattern is a shortest-path function.
bool gql_is_shortest_path_match_start(const GqlParser& p);
Result<GqlShortestPathStage> gql_parse_shortest_path_match(GqlParser& p);
Status gql_check_shortest_path_match(std::string_view text, const GqlPathPattern& pattern);

// ---- Read queries ----

bool gql_is_match_clause_start(const GqlParser& p);
Result<GqlQuery> gql_parse_query(GqlParser& p, std::vector<GqlMatchClause> leading);
Result<std::vector<GqlStage>> gql_parse_query_body(GqlParser& p, std::vector<GqlMatchClause> leading);
Status gql_parse_match_clause(GqlParser& p, std::vector<GqlStage>& stages);
Result<GqlProjection> gql_parse_projection(GqlParser& p, bool is_return);
Result<GqlProjectionItems> gql_parse_projection_items(GqlParser& p, bool is_return);
Result<std::vector<GqlOrderItem>> gql_parse_order_by(GqlParser& p);
// At SKIP or OFFSET.
Result<GqlExpr> gql_parse_skip(GqlParser& p);
// Up to, not including, the closing "}".
Result<GqlQueryBlock> gql_parse_subquery(GqlParser& p);

// ---- Statements ----

Result<GqlStatement> gql_parse_statement(GqlParser& p);
// The end of a statement: one optional ";" and then the end of the text; anything else left over is
// `leftover_message` at that token.
Status gql_finish_statement(GqlParser& p, std::string_view leftover_message);
// The grammars of the other statement forms; a mutation receives its read prefix when it has one.
Result<GqlStatement> gql_parse_mutation_statement(GqlParser& p, std::optional<GqlQueryBlock> read_prefix);
Result<GqlStatement> gql_parse_graph_type_statement(GqlParser& p);
Result<GqlStatement> gql_parse_index_statement(GqlParser& p);

// ---- Mutation statements ----

// SET and its items; also the SET after MERGE's ON CREATE and ON MATCH.
Result<GqlSetClause> gql_parse_set_clause(GqlParser& p);
Result<GqlSetItem> gql_parse_set_item(GqlParser& p);
Result<GqlRemoveItem> gql_parse_remove_item(GqlParser& p);
// At WITH, UNION, MATCH, OPTIONAL MATCH or CALL {.
bool gql_at_read_stage(const GqlParser& p);

// ---- Graph-type statements ----

Result<std::vector<GqlSchemaItem>> gql_parse_schema_block(GqlParser& p);
Result<std::vector<GqlSchemaDropItem>> gql_parse_schema_drop_block(GqlParser& p);
// Absent (nothing taken) unless the position holds the word OPTIONS.
Result<std::optional<GqlMapOrParameter>> gql_parse_options_map(GqlParser& p);
// A "$name" or a map literal; `message` at any other token.
Result<GqlMapOrParameter> gql_parse_map_or_parameter(GqlParser& p, std::string_view message);

// ---- Property-index statements ----

// From FOR through the ON list.
Result<GqlIndexTarget> gql_parse_index_target(GqlParser& p);
// The ON list of a node (edge false) or edge target; `fields_span` receives its parenthesis-to-parenthesis
// span.
Result<std::vector<GqlIndexField>> gql_parse_index_fields(GqlParser& p, bool edge, SourceSpan& fields_span);
Result<SecondaryIndexKind> gql_parse_index_kind(GqlParser& p);

}  // namespace velvaroot
