// Semantic checks of a parsed read query: which name is bound where and with which kind, the internal
// names of anonymous nodes, `*` expansion, WITH replacing the scope, CALL imports and exports, RETURN at
// the end of every body, UNION column agreement, and the expression checks (aggregates, EXISTS, function
// shapes and argument counts, property access on paths, subqueries) under their context flags.
//
// The checks walk the caller's tree on the caller's thread and keep nothing between calls. The first failure
// ends a check; nothing partial is returned and the caller drops the scope. Walks over expressions and
// nested subqueries are bounded: the searches use work lists, and the checks themselves count their nesting
// and refuse a tree deeper than any the parser produces, so a hand-built tree cannot exhaust the C stack.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/params.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {

struct GraphPipelineStage;  // pipeline/pipeline_request.hpp

// What the scope knows of one bound name.
struct GqlAliasInfo {
  std::string name;
  SourceSpan span;      // the identifier that bound it; offset 0, length 0, line 1, column 1 for anonymous nodes
  bool visible = true;  // false only for the internal names of anonymous nodes
  GqlAliasKind kind = GqlAliasKind::Node;
  friend bool operator==(const GqlAliasInfo&, const GqlAliasInfo&) = default;
};

using GqlAliasMap = std::map<std::string, GqlAliasInfo, std::less<>>;
using GqlNameSet = std::set<std::string, std::less<>>;
using GqlParamSpans = std::map<std::string, SourceSpan, std::less<>>;

// The state carried through the stages of one query body.
struct GqlSemanticScope {
  explicit GqlSemanticScope(const GqlParamMap& statement_params) : params(&statement_params) {}

  std::vector<std::string> aliases;  // scope order; `*` and subquery imports follow it; no anonymous nodes
  GqlAliasMap alias_map;             // every bound name, anonymous nodes included
  const GqlParamMap* params;         // the statement's parameters, never null
  std::uint64_t anon_counter = 0;
  GqlNameSet referenced_params;
  GqlParamSpans param_spans;  // one reference's span per parameter
  // How deep in nested subqueries and expressions this scope's expressions stand; a fresh scope for a
  // subquery starts deeper than its origin.
  std::uint64_t nesting = 0;
};

// How deep the checks may nest: one step for each expression level, kGqlCheckSubqueryWeight for each
// subquery. Twice the parser's own ceiling, so every parsed tree fits; a deeper hand-built tree is refused
// with an InvalidOperation error instead of exhausting the stack.
inline constexpr std::uint64_t kGqlCheckNestingCap = 512;
inline constexpr std::uint64_t kGqlCheckSubqueryWeight = 4;
Result<void> gql_check_nesting(std::uint64_t nesting);

// A fresh scope for a subquery or a UNION branch: the names of its origin, the shared parameters, the
// counter at 0 and no parameter records.
GqlSemanticScope gql_fresh_scope(const std::vector<std::string>& aliases, const GqlAliasMap& alias_map,
                                 const GqlParamMap& params, std::uint64_t nesting);

struct GqlOutputColumn {
  std::string name;
  SourceSpan span;
  GqlAliasKind kind = GqlAliasKind::Scalar;
  friend bool operator==(const GqlOutputColumn&, const GqlOutputColumn&) = default;
};

// ---- Checked forms: the syntax tree with names resolved; expressions are deep copies ----

struct GqlCheckedNode {
  std::string binding;  // the alias, or the internal name of an anonymous node
  std::vector<GqlIdentifier> labels;
  std::optional<GqlIdentifier> alias;  // as written; absent for an anonymous node
  std::optional<GqlMapLiteral> properties;
  SourceSpan span;
};

struct GqlCheckedRelationship {
  std::optional<GqlHopRange> hops;
  std::vector<GqlIdentifier> types;
  std::optional<GqlIdentifier> alias;
  std::optional<GqlMapLiteral> properties;
  Direction direction = Direction::Outgoing;
  SourceSpan span;
  std::string start_binding;  // the binding of the node before the relationship in the pattern
  std::string end_binding;    // the binding of the node after it
};

struct GqlCheckedPattern {
  std::optional<GqlIdentifier> path_alias;
  std::vector<GqlCheckedNode> nodes;  // one more than the relationships
  std::vector<GqlCheckedRelationship> relationships;
  SourceSpan span;
};

struct GqlCheckedMatchClause {
  std::vector<GqlCheckedPattern> patterns;
  std::optional<GqlExpr> where_clause;
  SourceSpan span;
  bool optional = false;
};

struct GqlCheckedMatch {
  std::vector<GqlCheckedMatchClause> clauses;
};

struct GqlCheckedShortestPath {
  GqlIdentifier path_alias;
  std::string start;
  std::string end;
  std::vector<GqlIdentifier> types;
  Direction direction = Direction::Outgoing;
  std::uint8_t min_hops = 1;
  std::uint8_t max_hops = 1;
  bool optional = false;
  bool all = false;
  SourceSpan span;
};

struct GqlCheckedSubquery;

struct GqlCheckedCall {
  std::unique_ptr<GqlCheckedSubquery> subquery;  // always set
  SourceSpan span;
};

struct GqlCheckedItem {
  std::string name;                    // the output name
  std::optional<GqlIdentifier> alias;  // as written
  GqlExpr expr;
  SourceSpan span;
};

// `*` alone: the names in scope order.
struct GqlCheckedNames {
  std::vector<std::string> names;
};
struct GqlCheckedItems {
  std::vector<GqlCheckedItem> items;
};
using GqlCheckedProjectionItems = std::variant<GqlCheckedNames, GqlCheckedItems>;

struct GqlCheckedProjection {
  std::optional<SourceSpan> distinct_span;
  std::vector<GqlOutputColumn> output_columns;
  GqlCheckedProjectionItems items;
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> where_clause;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
  bool is_return = false;
  bool distinct = false;
};

// Variant order follows GqlStage.
using GqlCheckedStage = std::variant<GqlCheckedMatch, GqlCheckedShortestPath, GqlCheckedCall, GqlCheckedProjection>;

struct GqlCheckedUnionBranch {
  std::vector<GqlCheckedStage> stages;
  SourceSpan span;
  SourceSpan union_span;
  bool all = false;
};

struct GqlCheckedQuery {
  std::vector<GqlCheckedStage> stages;  // the first body
  std::vector<GqlCheckedUnionBranch> unions;
};

// A checked CALL or EXISTS subquery.
struct GqlCheckedSubquery {
  GqlCheckedQuery query;
  std::vector<std::string> imports;             // outer aliases referenced, in outer scope order
  std::vector<GqlOutputColumn> output_columns;  // the first body's RETURN, kinds merged over the branches
  GqlNameSet referenced_params;
  GqlParamSpans param_spans;
};

// ---- Scopes and aliases ----

// Checks a query block against `scope`, changing it: afterwards it holds the state the first body left and
// the parameters of every branch. Every body must end in RETURN (InvalidOperation otherwise) and every UNION
// branch must return the first body's column names.
Result<GqlCheckedQuery> gql_check_read_query(GqlSemanticScope& scope, const GqlQueryBlock& query);

// Checks one query body in order against `scope`, changing it.
Result<std::vector<GqlCheckedStage>> gql_check_query_scope(GqlSemanticScope& scope,
                                                           const std::vector<GqlStage>& stages);

// The output columns of the last RETURN of `stages`, copied; InvalidOperation when there is none.
Result<std::vector<GqlOutputColumn>> gql_query_output_columns(const std::vector<GqlCheckedStage>& stages);

std::vector<std::string> gql_return_column_names(const GqlCheckedProjectionItems& items);
GqlCheckedProjectionItems gql_clone_return_items(const GqlCheckedProjectionItems& items);
std::vector<GqlCheckedMatchClause> gql_clone_checked_match_clauses(const std::vector<GqlCheckedMatchClause>& clauses);

// Binds one new name: reserved names and names already bound (any kind, visible or not) are refused.
Result<void> gql_declare_alias(GqlSemanticScope& scope, const GqlIdentifier& identifier, GqlAliasKind kind);
// A node alias already bound as a node names that node; an anonymous node gets the next free internal name.
Result<GqlCheckedNode> gql_bind_node_pattern_alias(GqlSemanticScope& scope, const GqlNodePattern& node);
Result<GqlCheckedPattern> gql_check_pattern_aliases(GqlSemanticScope& scope, const GqlPathPattern& pattern);
Result<GqlCheckedMatchClause> gql_check_match_clause(GqlSemanticScope& scope, const GqlMatchClause& clause);
// One endpoint of a shortest-path stage: it must be a node alias bound earlier, without labels or properties.
Result<std::string> gql_check_shortest_path_endpoints(const GqlAliasMap& alias_map, const GqlNodePattern& node);
// Declares one output name of a WITH into the scope that replaces the current one.
Result<void> gql_check_projection_aliases(std::vector<std::string>& new_aliases, GqlAliasMap& new_alias_map,
                                          GqlNameSet& output_names, std::vector<GqlOutputColumn>& output_columns,
                                          std::string_view name, GqlAliasKind kind, const SourceSpan& span);
// One item per visible alias in scope order, named after it, its expression the variable, spans = star_span.
std::vector<GqlCheckedItem> gql_expand_star_items(const GqlSemanticScope& scope, const SourceSpan& star_span);
// The values of a pattern property map: no aggregates, no EXISTS, no extra names.
Result<void> gql_check_property_map_values(GqlSemanticScope& scope, const std::vector<GqlMapEntry>& entries);
// Copies every entry of `source` into `target`; an entry already there takes the span from `source`.
void gql_merge_param_spans(GqlParamSpans& target, const GqlParamSpans& source);

// ---- Expressions, calls and subqueries ----

// Runs `child` over the children of a CASE, list or map expression in text order; the first failure ends it.
template <class Child>
Result<void> gql_check_children(const GqlCaseExpr& node, Child&& child) {
  if (node.operand) {
    if (auto checked = child(*node.operand); !checked) return checked;
  }
  for (const auto& branch : node.branches) {
    if (auto checked = child(branch.when_expr); !checked) return checked;
    if (auto checked = child(branch.then_expr); !checked) return checked;
  }
  if (node.else_expr) return child(*node.else_expr);
  return {};
}
template <class Child>
Result<void> gql_check_children(const GqlListExpr& node, Child&& child) {
  for (const auto& item : node.items) {
    if (auto checked = child(item); !checked) return checked;
  }
  return {};
}
template <class Child>
Result<void> gql_check_children(const GqlMapExpr& node, Child&& child) {
  for (const auto& entry : node.map.entries) {
    if (auto checked = child(entry.value); !checked) return checked;
  }
  return {};
}

// Checks one expression against the scope and the extra names (projection item aliases), with the three
// context flags; records the parameters it references in the scope.
Result<void> gql_check_expr(GqlSemanticScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                            bool aggregates_allowed, bool inside_aggregate, bool exists_allowed);
Result<void> gql_check_function_call(GqlSemanticScope& scope, const GqlFunctionCallExpr& call,
                                     const GqlNameSet& extra_names, bool aggregates_allowed, bool inside_aggregate,
                                     bool exists_allowed);

// What a function-call check needs from the statement it stands in, so that read queries and mutation
// statements share the rules: how to check an argument, and the kind of a bound alias.
class GqlFunctionCallContext {
 public:
  virtual ~GqlFunctionCallContext() = default;
  // `element_argument`: the only argument of an element function, which sees no extra names.
  virtual Result<void> check_argument(const GqlExpr& argument, bool element_argument) = 0;
  // The kind of a bound alias; none when the name is not bound (never after a successful argument check).
  virtual std::optional<GqlAliasKind> alias_kind(std::string_view name) const = 0;
};
// The function-call rules over any context. `read_query` selects the message for an unknown function.
Result<void> gql_check_function_call_in(GqlFunctionCallContext& context, const GqlFunctionCallExpr& call,
                                        bool read_query);

Result<void> gql_check_scalar_function_arity(std::string_view lower_name, const GqlFunctionCallExpr& call,
                                             std::size_t count);
bool gql_is_element_function_name(std::string_view lower_name) noexcept;
// "id", "elementKey", "weight", "createdAt", "updatedAt", "validFrom", "validTo"; "" for Other.
std::string_view gql_metadata_function_name(GqlMetadataFunction function) noexcept;

// Checks a CALL or EXISTS subquery in a fresh scope made from copies of the enclosing scope's names;
// `nesting` is the depth of the enclosing scope.
Result<GqlCheckedSubquery> gql_check_subquery(std::vector<std::string> outer_aliases, GqlAliasMap outer_alias_map,
                                              const GqlQueryBlock& query, const GqlParamMap& params,
                                              std::uint64_t nesting = 0);

// Add to `names` every name used in the stage or expression that `outer_alias_map` holds.
void gql_collect_stage_outer_references(const GqlStage& stage, const GqlAliasMap& outer_alias_map, GqlNameSet& names);
void gql_collect_expr_outer_references(const GqlExpr& expr, const GqlAliasMap& outer_alias_map, GqlNameSet& names);
void gql_note_outer_reference(std::string_view name, const GqlAliasMap& outer_alias_map, GqlNameSet& names);

// Whether the syntax tree holds an aggregate call, nested EXISTS and CALL bodies included.
bool gql_expr_contains_aggregate(const GqlExpr& expr);
bool gql_stage_contains_aggregate(const GqlStage& stage);

// In a projection with aggregates, what an aggregating item reads outside its aggregate calls must be a
// grouping key: the text of a non-aggregating item, or a variable such an item names (or something read
// from it); anything else would be answered per group from an arbitrary row. ORDER BY keys of such a
// projection, and of a DISTINCT one, may read the items' aliases too, and nothing the rows no longer hold.
Result<void> gql_check_grouping(const std::vector<GqlProjectionItem>& items, const std::vector<GqlOrderItem>& order_by,
                                bool distinct);

// A condition (WHERE) may not be a node, edge or path alias itself, nor have one as an operand of AND, OR
// or NOT: such a value is neither true nor false.
Result<void> gql_check_condition_operands(const GqlSemanticScope& scope, const GqlExpr& condition);

// Gives the last RETURN of a lowered EXISTS body (and of each union branch in it) LIMIT 1 unless it has a
// limit already: one row decides the predicate.
void gql_cap_exists_pipeline(std::vector<GraphPipelineStage>& stages);

}  // namespace velvaroot
