// The GQL parser: the text of one call becomes exactly one GqlStatement, or the first error found.
//
// The parser holds the text to the call's limits before anything else, lexes it, chooses the statement form
// from the first tokens and refuses recognised but unsupported syntax with a named feature. It keeps no
// state between calls; parsing the same text twice gives structurally equal trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"

namespace velvaroot {

// The limits of one call, taken from its execution options.
struct GqlParseLimits {
  std::uint64_t max_query_bytes = 1048576;  // longest accepted text, in bytes
  std::uint64_t max_ast_depth = 256;        // deepest expression nesting; at least 1
  std::uint64_t max_literal_items = 10000;  // most entries of one list or map literal
};

// The parser's own ceiling on how deep it recurses, whatever max_ast_depth says: nesting inside one
// expression counts one step a level and a subquery (CALL { }, EXISTS { }) kGqlParserSubqueryWeight steps,
// since one subquery level costs several expression levels of stack. A caller may raise max_ast_depth as far
// as it likes; the text still cannot exhaust the C stack (a step costs a few kilobytes, far more in
// sanitizer builds). Going past this ceiling is reported as "AST depth exceeds the ceiling of 256", never
// as the caller's max_ast_depth.
inline constexpr std::uint64_t kGqlParserRecursionCap = 256;
inline constexpr std::uint64_t kGqlParserSubqueryWeight = 4;

// One statement, optionally followed by a single ";". Failures are GqlParse (message and span) or
// GqlUnsupported (feature, message and span); nothing partial is returned.
Result<GqlStatement> gql_parse(std::string_view text, const GqlParseLimits& limits);

// The sorted, distinct names (without "$") of the parameters the statement references, or the parse error
// exactly as gql_parse reports it. The tree is dropped; callers parse again when they run the statement.
Result<std::vector<std::string>> gql_parse_collect_params(std::string_view text, const GqlParseLimits& limits);

}  // namespace velvaroot
