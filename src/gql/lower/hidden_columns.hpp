// What a GQL expression reads from a graph-row result: the properties, metadata fields and edge endpoints
// of bound node and edge aliases, each a hidden column named "__gql_{alias}_{key or field word}" that the
// request must project so that the evaluator can compute the expression from the row. The same walk tells
// whether an expression depends on the row at all, which decides where SKIP, LIMIT and ORDER BY keys are
// evaluated: once before the read, or per row by the page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/lower/eval.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {

// One hidden column: the key kind (NodeProperty, EdgeProperty, NodeField or EdgeField), the alias the
// graph-row request binds, the property key or the field code, and the column name.
struct GqlRowColumn {
  GqlRowColumnKind kind = GqlRowColumnKind::NodeProperty;
  std::string source_alias;
  std::string property;
  std::uint8_t field = 0;
  std::string name;
  friend bool operator==(const GqlRowColumn&, const GqlRowColumn&) = default;
};

// In key order, not in the order the walk met the reads.
using GqlRowColumnRecord = std::map<GqlRowColumnKey, GqlRowColumn>;

// Alias -> the name under which the graph-row request binds it; an alias without an entry binds as itself.
using GqlAliasNameMap = std::map<std::string, std::string, std::less<>>;

// Registers every value `expr` reads of an alias of `aliases`. A key already in the record keeps its first
// registration. Nothing inside EXISTS is walked; literals, parameters and bare variables read nothing.
Result<void> gql_collect_expr_columns(const GqlExpr& expr, const GqlAliasKinds& aliases, const GqlAliasNameMap& names,
                                      GqlRowColumnRecord& columns);

// True when `expr` names an alias of `aliases` anywhere (bare or read through) or holds an EXISTS subquery.
bool gql_expr_depends_on_row(const GqlExpr& expr, const GqlAliasKinds& aliases);

// The ORDER BY items of a graph-row read with RETURN aliases substituted (a name of `scope` always means the
// scope's alias). A key that can never be a graph-row order atom (a list or map literal, or labels, nodes,
// nodeIds, edgeIds or relationships in any letter case) is refused with GqlSemantic InvalidReturnExpression
// at the item's span. Items come back in written order; the first failure ends the walk.
Result<std::vector<GqlOrderItem>> gql_prepare_graph_row_order_items(const std::vector<GqlOrderItem>& items,
                                                                    const GqlCheckedProjectionItems& return_items,
                                                                    const GqlAliasKinds& scope);

// What evaluating an expression outside any row needs to know: the reads it makes of bound aliases, sorted
// and each once. An expression with no reads does not depend on the row.
struct GqlRowlessEvalContext {
  std::vector<GqlRowColumnKey> reads;
};

// Without an expression: no reads. A property read with an empty key is refused (InvalidOperation
// "projection property key must not be empty").
Result<GqlRowlessEvalContext> gql_graph_row_eval_context(const GqlExpr* expr, const GqlAliasKinds& scope,
                                                         const GqlAliasNameMap& names);

// The message every refusal of an ORDER BY key carries.
inline constexpr std::string_view kGqlOrderAtomMessage =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";

}  // namespace velvaroot
