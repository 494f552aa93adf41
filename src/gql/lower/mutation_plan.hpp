// The mutation plan: what a GQL mutation statement turns into before anything is written. A parsed
// statement becomes a plan in two passes. The first (gql_lower_mutation) checks every clause, prepares the
// read part as a read query, builds the alias table and turns every mutation clause into one operation that
// still holds source expressions. The second (gql_lower_mutation_rows) moves every value expression into one
// numbered list, lowers it to a graph-row expression and rebuilds the read part so that it projects exactly
// what the operations need per input row.
//
// Nothing here touches the database: no label token is allocated, nothing is read or written. The first
// failure ends lowering and nothing partial survives it. A plan belongs to one execution or one explain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/lower/lower_target.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/check/render.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {

struct GqlLoweredRead;  // gql/lower/read.hpp

// Where an alias was bound. Created and merged aliases have no id, creation or update time before commit.
enum class GqlAliasOrigin : std::uint8_t { ReadPrefix, Created, Merged };

struct GqlMutationAlias {
  std::string name;
  SourceSpan span;        // the occurrence that binds it
  bool optional = false;  // first bound by an OPTIONAL MATCH: null in some input rows
  GqlAliasOrigin origin = GqlAliasOrigin::ReadPrefix;
  GqlAliasKind kind = GqlAliasKind::Node;
  friend bool operator==(const GqlMutationAlias&, const GqlMutationAlias&) = default;
};

// Alias name to entry, in byte order of the names.
using GqlMutationAliasTable = std::map<std::string, GqlMutationAlias, std::less<>>;

// The working state of the first pass, handed to every clause lowering routine.
struct GqlMutationScope {
  explicit GqlMutationScope(const GqlParamMap& supplied) : params(&supplied) {}

  std::vector<std::string> names;  // binding order: read-prefix aliases, then created and merged ones
  GqlMutationAliasTable aliases;
  GqlNameSet deleted;                                       // removed by an earlier DELETE of the statement
  std::map<std::string, GqlNameSet, std::less<>> incident;  // node alias -> relationship aliases on it
  std::uint64_t create_counter = 0;                         // names of anonymous created nodes
  const GqlParamMap* params;                                // the supplied values, never null
  GqlNameSet parameter_names;
  GqlParamSpans parameter_spans;  // first reference of each parameter
};

// A value inside an operation: the source expression during the first pass, the index of its entry in the
// plan's expression list afterwards.
using GqlMutationValue = std::variant<GqlExpr, std::uint64_t>;

// The property map of a created node or edge once its values are numbered: the four keys with a meaning of
// their own become fields, every other key stays a property (written order, and by key).
struct GqlCreateValues {
  std::optional<std::uint64_t> element_key;
  std::optional<std::uint64_t> weight;
  std::optional<std::uint64_t> valid_from;
  std::optional<std::uint64_t> valid_to;
  std::vector<std::string> property_keys;                        // written order; a key written twice appears twice
  std::map<std::string, std::uint64_t, std::less<>> properties;  // the later of two writes wins
};

struct GqlCreateNode {
  std::string alias;  // the written alias, or a generated "__gql_create_node_{n}"
  std::vector<GqlIdentifier> labels;
  std::optional<GqlMapLiteral> properties;  // the written entries with their spans
  GqlCreateValues values;                   // filled by the second pass
  SourceSpan span;
  bool create = true;  // false: an already bound node used only as an endpoint
};

struct GqlCreateEdge {
  std::string from;
  std::string to;
  GqlIdentifier label;
  std::optional<GqlMapLiteral> properties;
  GqlCreateValues values;
  std::optional<GqlIdentifier> alias;
  SourceSpan span;
};

// One path pattern of a CREATE: always one edge fewer than nodes.
struct GqlCreatePath {
  std::vector<GqlCreateNode> nodes;
  std::vector<GqlCreateEdge> edges;
};

// ---- SET and REMOVE items ----

struct GqlMutationSetProperty {
  GqlIdentifier target;
  GqlAliasKind target_kind = GqlAliasKind::Node;
  GqlIdentifier key;
  GqlMutationValue value;
  SourceSpan span;
};
struct GqlMutationSetMetadata {
  GqlIdentifier target;
  GqlAliasKind target_kind = GqlAliasKind::Node;
  GqlMetadataFunction function = GqlMetadataFunction::Weight;  // Weight, ValidFrom or ValidTo
  SourceSpan function_span;
  GqlMutationValue value;
  SourceSpan span;
};
struct GqlMutationSetMapMerge {
  GqlIdentifier target;
  GqlAliasKind target_kind = GqlAliasKind::Node;
  GqlMutationValue value;
  SourceSpan span;
};
struct GqlMutationSetLabel {
  GqlIdentifier target;  // a node alias
  GqlIdentifier label;
  SourceSpan span;
};
// Explain names them "SET PROPERTY", "SET METADATA", "SET MAP MERGE", "SET NODE LABEL".
using GqlMutationSetItem =
    std::variant<GqlMutationSetProperty, GqlMutationSetMetadata, GqlMutationSetMapMerge, GqlMutationSetLabel>;

struct GqlMutationRemoveProperty {
  GqlIdentifier target;
  GqlAliasKind target_kind = GqlAliasKind::Node;
  GqlIdentifier key;
  SourceSpan span;
};
struct GqlMutationRemoveLabel {
  GqlIdentifier target;  // a node alias
  GqlIdentifier label;
  SourceSpan span;
};
using GqlMutationRemoveItem = std::variant<GqlMutationRemoveProperty, GqlMutationRemoveLabel>;

struct GqlDeleteTarget {
  std::string alias;
  SourceSpan span;  // the target expression
  GqlAliasKind kind = GqlAliasKind::Node;
};

// ---- Operations, one per mutation clause ----

struct GqlMutationCreate {
  std::vector<GqlCreatePath> paths;
  SourceSpan span;
};

struct GqlMergeNodeTarget {
  GqlIdentifier alias;
  GqlIdentifier label;
  GqlMutationValue key;  // the elementKey expression
};
// `from` and `to` follow the relationship's own direction: for (a)<-[r:T]-(b) from is b.
struct GqlMergeRelationshipTarget {
  GqlIdentifier alias;
  GqlIdentifier label;
  std::string from;
  std::string to;
};

struct GqlMutationMerge {
  std::variant<GqlMergeNodeTarget, GqlMergeRelationshipTarget> target;
  std::vector<GqlMutationSetItem> on_create;
  std::vector<GqlMutationSetItem> on_match;
  SourceSpan span;
};

struct GqlMutationSet {
  std::vector<GqlMutationSetItem> items;
  SourceSpan span;
};

struct GqlMutationRemove {
  std::vector<GqlMutationRemoveItem> items;
  SourceSpan span;
};

struct GqlMutationDelete {
  std::vector<GqlDeleteTarget> targets;
  bool detach = false;
  SourceSpan span;
};

using GqlMutationOp =
    std::variant<GqlMutationCreate, GqlMutationMerge, GqlMutationSet, GqlMutationRemove, GqlMutationDelete>;

// ---- RETURN ----

struct GqlMutationReturnItem {
  std::string column;                  // the alias, or the expression's default column name
  std::optional<GqlIdentifier> alias;  // as written
  GqlExpr expr;
  SourceSpan span;
};

struct GqlMutationReturnItems {
  std::vector<GqlMutationReturnItem> items;
};
struct GqlMutationReturnNone {};
// RETURN * alone: every alias in binding order.
struct GqlMutationReturnStar {
  std::vector<std::string> names;
};
using GqlMutationReturn = std::variant<GqlMutationReturnItems, GqlMutationReturnNone, GqlMutationReturnStar>;

// ---- The read part ----

// The read part as a checked read query ending in RETURN *: the query, its checked form and the aliases
// visible at that RETURN (scope order, with kinds and binding spans).
struct GqlMutationPrefix {
  GqlQuery query;
  GqlCheckedQuery checked;
  std::vector<GqlOutputColumn> scope;
  GqlNameSet referenced_params;
  GqlParamSpans param_spans;
};

// ---- Second pass ----

struct GqlMutationExpr {
  GqlExpr source;
  GraphExpr lowered;
  std::uint64_t index = 0;
  // Reads an alias the statement creates or merges: only a MERGE action value can, and it exists only after
  // its MERGE has been applied, so no read-prefix column can carry it.
  bool reads_created_alias = false;
};

// One internal column (two for a path) of the rebuilt read part.
struct GqlMutationTargetIdColumn {
  std::string alias;  // "_gql_mut_id_{alias}" = id(alias)
  GqlAliasKind kind = GqlAliasKind::Node;
};
struct GqlMutationPathColumn {
  std::string alias;  // "_gql_mut_path_nodes_{alias}" and "_gql_mut_path_edges_{alias}"
};
struct GqlMutationScalarColumn {
  std::string alias;  // "_gql_mut_scalar_{alias}"
  GraphExpr expr;     // the binding of the alias
};
struct GqlMutationExprColumn {
  GraphExpr expr;  // "_gql_mut_expr_{index}"
  std::uint64_t index = 0;
};
using GqlMutationColumn =
    std::variant<GqlMutationTargetIdColumn, GqlMutationPathColumn, GqlMutationScalarColumn, GqlMutationExprColumn>;

// The name under which each column's values arrive, in projection order (two for a path column).
std::vector<std::string> gql_mutation_column_names(const GqlMutationColumn& column);

// The read part rebuilt to project the internal columns.
struct GqlMutationReadPrefix {
  GqlQuery query;                       // the rebuilt read query, RETURN listing the internal columns
  std::optional<GqlReadTarget> target;  // the lowered read; absent when no prefix lowering was supplied
  // The whole lowered read (target included), which runs the prefix and maps its errors; absent with target.
  std::shared_ptr<const GqlLoweredRead> lowered;
  std::vector<GqlMutationColumn> columns;
};

// The read lowering of a rebuilt read part: prepare the query as a read, bind the parameters it references
// and lower it into a read target with its notes. The options passed in carry no cursor and max_rows =
// max_mutation_rows + 1.
struct GqlLoweredMutationPrefix {
  GqlReadTarget target;
  std::vector<std::string> notes;
  std::shared_ptr<const GqlLoweredRead> lowered;
};
using GqlMutationPrefixLowering = std::function<Result<GqlLoweredMutationPrefix>(
    GqlQuery query, const GqlParamMap& params, const GqlExecutionOptions& options)>;

// The RETURN output of a finished plan.
struct GqlMutationReturnOutput {
  std::vector<std::string> columns;
  bool distinct = false;
  std::uint64_t order_by_count = 0;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
};

struct GqlMutationPlan {
  GqlMutationStatement statement;
  std::optional<GqlMutationPrefix> prefix;   // absent without a read part
  std::vector<GqlMutationOp> ops;            // one per mutation clause, in clause order
  std::vector<std::string> parameter_names;  // sorted
  GqlMutationReturn return_plan = GqlMutationReturnNone{};
  GqlMutationAliasTable aliases;
  GqlParamSpans parameter_spans;
  // Filled by the second pass.
  std::optional<GqlMutationReadPrefix> read_prefix;
  std::vector<GqlMutationExpr> expressions;
  std::vector<std::string> notes;                        // sorted, distinct
  std::optional<GqlMutationReturnOutput> return_output;  // absent without a RETURN tail
};

// The first pass: checks the statement, prepares its read part and lowers every clause and the RETURN tail.
// Consumes the statement. Errors are GqlUnsupported, GqlSemantic or GqlParameter, each with a span.
Result<GqlMutationPlan> gql_lower_mutation(GqlMutationStatement statement, const GqlParamMap& params);

// The second pass, after the statement's parameters were bound: numbers and lowers the value expressions,
// puts the operations in final form, chooses the internal columns and rebuilds the read part. The rebuilt
// read part is checked as a read query and its parameters bound; `lower_prefix`, when given, lowers it into
// the plan's read target (without it the target stays absent).
Result<GqlMutationPlan> gql_lower_mutation_rows(GqlMutationPlan plan, const GqlParamMap& params,
                                                const GqlExecutionOptions& options,
                                                const GqlMutationPrefixLowering& lower_prefix = {});

// Whether the expression reads a variable the table records as created or merged by the statement.
// Subqueries are not looked into.
bool gql_expr_reads_created_alias(const GqlExpr& expr, const GqlMutationAliasTable& aliases);

}  // namespace velvaroot
