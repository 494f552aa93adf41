// The prepared RETURN tail of a mutation statement: what is checked from the statement text alone, before
// the write transaction opens (which aliases and functions its items and ORDER BY keys may use, what SKIP and
// LIMIT evaluate to), so that a bad tail never leaves a half-done transaction. Explain shows the same
// prepared tail; the executor's later steps are in gql/exec/mutation_return.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/check/check.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/parser/ast.hpp"

namespace velvaroot {

// ---- The prepared tail ----

// One ORDER BY key after RETURN aliases were substituted into it.
struct GqlMutationOrderKey {
  GqlExpr expr;
  SourceSpan span;  // the ORDER BY item
  bool descending = false;
};

struct GqlMutationReturnSpec {
  bool present = false;  // false without RETURN; every other field is then empty
  std::optional<std::uint64_t> limit;
  std::vector<GqlMutationReturnItem> items;  // output order; RETURN * expanded
  std::vector<GqlMutationOrderKey> order_keys;
  std::uint64_t skip = 0;
  bool distinct = false;
};

// Whether the statement itself creates (or may create, through MERGE) what the alias names: its id and
// timestamps then exist only after the commit.
bool gql_mutation_alias_created(const GqlMutationAlias& alias) noexcept;

// The RETURN items in output order: explicit items copied, RETURN * one variable item per name (aliased
// by that name, spanning the alias's declaration).
std::vector<GqlMutationReturnItem> gql_mutation_return_items(const GqlMutationPlan& plan);

// RETURN alias -> that item's expression (borrowed from the plan); null marks an alias that two items
// carry. Only explicit items with AS enter it.
using GqlMutationReturnAliasMap = std::map<std::string, const GqlExpr*, std::less<>>;
GqlMutationReturnAliasMap gql_mutation_return_alias_map(const GqlMutationPlan& plan);

// A copy of `expr` with every variable that is no statement alias but a RETURN alias replaced by a copy of
// that item's expression (a statement alias shadows a RETURN alias). Aggregates, subqueries and ambiguous
// RETURN aliases are refused (GqlSemantic InvalidReturnExpression at their span).
Result<GqlExpr> gql_mutation_substitute_return_aliases(const GqlExpr& expr, const GqlMutationReturnAliasMap& returns,
                                                       const GqlMutationAliasTable& aliases);

// True when any variable in the expression names a statement alias, whatever its kind.
bool gql_expr_reads_mutation_scope(const GqlExpr& expr, const GqlMutationAliasTable& aliases);

// GqlUnsupported, feature "GQL mutation RETURN", "GQL mutation RETURN references an unknown alias".
EngineError gql_mutation_return_unknown_alias_error(const SourceSpan& span);
// GqlSemantic InvalidReturnExpression "ORDER BY keys must be null or supported graph-row order atoms; lists,
// maps, and non-finite floats are not orderable".
EngineError gql_order_key_error(const SourceSpan& span);

// The static rules of one RETURN item: names, property bases, function shapes and alias kinds.
Status gql_check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& expr);
// Refuses id(), createdAt() and updatedAt() of a created alias inside a larger expression (their value
// exists only after the commit); with `top` the whole expression may be exactly such a call.
Status gql_check_created_metadata_use(const GqlMutationPlan& plan, const GqlExpr& expr, bool top);
// The static rules of one prepared ORDER BY key; failures carry `order_span` unless stated otherwise.
Status gql_check_mutation_order_key(const GqlMutationPlan& plan, const GqlExpr& expr, const SourceSpan& order_span);
// id(x), createdAt(x), updatedAt(x), id(startNode(x)) or id(endNode(x)) of a created node or edge alias x.
bool gql_is_created_metadata_call(const GqlMutationAliasTable& aliases, const GqlExpr& expr);

// SKIP or LIMIT (`clause`): substituted, refused when it reads the row, evaluated once without a row; only a
// non-negative integer is accepted.
Result<std::uint64_t> gql_eval_mutation_skip_limit(const GqlExpr& expr, const GqlMutationPlan& plan,
                                                   const GqlMutationReturnAliasMap& returns, const GqlParamMap& params,
                                                   bool include_vectors, std::string_view clause);

// The whole static run over the plan's RETURN tail, in the executor's order: items, order-key substitution,
// item checks, key checks, SKIP (against max_skip), LIMIT. Without RETURN the spec is not present.
Result<GqlMutationReturnSpec> gql_mutation_return_spec(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                       const GqlExecutionOptions& options);

}  // namespace velvaroot
