// Small pure rules on the GQL syntax tree that the semantic checks, the lowering and the explain output
// share: alias kinds, reserved names, scalar function names, the id(startNode(x)) shape, the column name of
// an unaliased projection item and the text of an expression in plans. None keeps state or fails, and none
// recurses with the depth of the expression.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gql/parser/ast.hpp"

namespace velvaroot {

// What an alias denotes. The names are also its text in errors and explain output.
enum class GqlAliasKind : std::uint8_t { Node, Edge, Path, Scalar };
// "Node", "Edge", "Path", "Scalar".
std::string_view gql_alias_kind_name(GqlAliasKind kind) noexcept;

// Alias name to kind, from a statement's semantic scope; an alias it does not hold is unknown, not wrong.
using GqlAliasKinds = std::map<std::string, GqlAliasKind, std::less<>>;

// Whether a user alias or column name is one the lowering keeps for its own: "__node", "__edge", or a name
// starting "__gql_" or "__vr_". Bytes, case-sensitive.
bool gql_is_reserved_alias(std::string_view name) noexcept;

// Whether an already ASCII-lower-cased name is one of the fifteen scalar functions abs, ceil, trim, size,
// head, last, floor, round, lower, upper, tofloat, coalesce, tostring, tointeger, substring.
bool gql_is_scalar_function_name(std::string_view lower_name) noexcept;

struct GqlEndpointIdCall {
  GqlEndpoint endpoint = GqlEndpoint::Start;
  std::string variable;
};

// The call shape id(startNode(x)) or id(endNode(x)): names compared ignoring ASCII case, exactly one
// argument at each level, the innermost a variable. Any other shape gives none; spans are not looked at.
std::optional<GqlEndpointIdCall> gql_match_endpoint_id_call(std::string_view name, std::span<const GqlExpr> arguments);

// The column name a projection item without AS receives: literals as their text (strings unquoted),
// "$name", variables, "object.key", "name(args)" and "agg(DISTINCT arg)" built from the parts' own column
// names, "list", "map", and "expr" for operators, IS NULL, EXISTS and CASE.
std::string gql_default_column_name(const GqlExpr& expr);

// The expression as plans and explain lines show it. No parentheses are ever added, so grouping does not
// show: (a + b) * c renders as a + b * c. Strings are quoted and escaped (gql_escaped_string).
std::string gql_render_expr(const GqlExpr& expr);

// The shortest decimal digits that read back as the same value, positional (no exponent), without a
// fractional part when integral: 2, 0.5, -1.25, and 1e21 as a 1 followed by 21 zeros; "NaN", "inf", "-inf".
std::string gql_float_text(double value);

// The string between double quotes; backslash and double quote get a backslash before them, tab, carriage
// return, line feed and NUL are written \t \r \n \0, and every other non-printable or combining
// (grapheme-extending) character as \u{hex} (lower-case, no leading zeros). A byte sequence that is not
// UTF-8 is shown as U+FFFD.
std::string gql_escaped_string(std::string_view text);

}  // namespace velvaroot
