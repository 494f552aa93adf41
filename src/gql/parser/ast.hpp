// The GQL syntax tree: one parsed statement as plain owned data.
//
// Every node owns its children (recursive children in a GqlBox, lists as vectors); there are no parent
// links, no sharing and no interning. Names are kept exactly as written. Nearly every node carries the
// SourceSpan of its text so that any later error can point into the query. Nothing after the parser changes
// a parsed tree; code that needs a part as an independent value takes a deep copy (gql_clone).
//
// The tree is move-only: copying a subtree is always an explicit gql_clone. Deep copy, structural equality,
// the parameter walk and destruction never recurse with the depth of an expression or of nested
// subqueries, so a hand-built tree of any depth cannot exhaust the C stack.
//
// Variant orders are fixed: explain output and later stages refer to variants by position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"

namespace velvaroot {

enum class SecondaryIndexKind : std::uint8_t;  // common/index_declaration.hpp

// An owned, separately allocated child. Where a field is documented as optional, a null box means absent;
// every other box of a well-formed tree is set.
template <class T>
using GqlBox = std::unique_ptr<T>;

// The class of a statement; the names are what results and explain plans show.
enum class GqlStatementKind : std::uint8_t { Query = 0, Mutation = 1, Schema = 2, Index = 3 };
// "query", "mutation", "schema", "index".
std::string_view gql_statement_kind_name(GqlStatementKind kind) noexcept;

// A name the text gives to something (label, relationship type, alias, path variable, property key).
struct GqlIdentifier {
  std::string name;
  SourceSpan span;
};

struct GqlExpr;
struct GqlQueryBlock;
struct GqlMapEntry;
struct GqlCaseBranch;

// ---- Expressions ----

enum class GqlUnaryOp : std::uint8_t { Not = 0, Neg = 1 };

enum class GqlBinaryOp : std::uint8_t {
  Or,
  And,
  Add,
  Sub,
  Mul,
  Div,
  Eq,
  Neq,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  StartsWith,
  EndsWith,
  Contains,
};
// The operator as rendered: "OR", "AND", "+", "-", "*", "/", "=", "<>", "<", "<=", ">", ">=", "IN",
// "STARTS WITH", "ENDS WITH", "CONTAINS".
std::string_view gql_binary_op_text(GqlBinaryOp op) noexcept;

enum class GqlAggregateFunction : std::uint8_t { Count, Sum, Avg, Min, Max, Collect };
// "count", "sum", "avg", "min", "max", "collect".
std::string_view gql_aggregate_function_name(GqlAggregateFunction function) noexcept;

enum class GqlMetadataFunction : std::uint8_t {
  Id,
  ElementKey,
  Weight,
  CreatedAt,
  UpdatedAt,
  ValidFrom,
  ValidTo,
  Other
};
// The function an ASCII-lower-cased name selects: id, elementkey, weight, createdat, updatedat, validfrom,
// validto; Other for every other name. Callers lower-case first.
GqlMetadataFunction gql_metadata_function_from_name(std::string_view lower_name) noexcept;

// The text with A-Z lower-cased and every other byte kept: GQL function names and keywords compare so.
std::string gql_ascii_lower(std::string_view text);

// Null, Bool, Integer, Float, String (escapes already resolved by the lexer), in this order.
using GqlLiteral = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct GqlMapLiteral {
  std::vector<GqlMapEntry> entries;  // source order, duplicate keys kept
  SourceSpan span;                   // opening to closing brace
};

struct GqlLiteralExpr {
  GqlLiteral value;
};
struct GqlParameterExpr {
  std::string name;  // without the "$"
};
struct GqlVariableExpr {
  std::string name;
};
struct GqlPropertyAccessExpr {
  GqlBox<GqlExpr> object;
  GqlIdentifier key;
};
struct GqlUnaryExpr {
  GqlUnaryOp op = GqlUnaryOp::Not;
  GqlBox<GqlExpr> operand;
};
struct GqlBinaryExpr {
  GqlBinaryOp op = GqlBinaryOp::Or;
  GqlBox<GqlExpr> left;
  GqlBox<GqlExpr> right;
};
struct GqlIsNullExpr {
  GqlBox<GqlExpr> operand;
  bool negated = false;  // IS NOT NULL
};
struct GqlFunctionCallExpr {
  std::string name;  // as written
  SourceSpan name_span;
  std::vector<GqlExpr> args;
};
struct GqlAggregateExpr {
  GqlAggregateFunction function = GqlAggregateFunction::Count;
  bool distinct = false;
  GqlBox<GqlExpr> argument;  // optional: null for count(*)
  SourceSpan name_span;
};
struct GqlExistsExpr {
  GqlBox<GqlQueryBlock> query;
};
struct GqlCaseExpr {
  GqlBox<GqlExpr> operand;  // optional: set for the simple form CASE x WHEN ...
  std::vector<GqlCaseBranch> branches;
  GqlBox<GqlExpr> else_expr;  // optional
};
struct GqlListExpr {
  std::vector<GqlExpr> items;
};
struct GqlMapExpr {
  GqlMapLiteral map;
};

using GqlExprKind = std::variant<GqlLiteralExpr, GqlParameterExpr, GqlVariableExpr, GqlPropertyAccessExpr, GqlUnaryExpr,
                                 GqlBinaryExpr, GqlIsNullExpr, GqlFunctionCallExpr, GqlAggregateExpr, GqlExistsExpr,
                                 GqlCaseExpr, GqlListExpr, GqlMapExpr>;

struct GqlExpr {
  GqlExprKind kind;
  SourceSpan span;  // the whole expression

  GqlExpr() = default;
  GqlExpr(GqlExprKind k, SourceSpan s) noexcept : kind(std::move(k)), span(s) {}
  GqlExpr(GqlExpr&&) noexcept = default;
  // The previous subtree is released without recursion.
  GqlExpr& operator=(GqlExpr&& other) noexcept;
  GqlExpr(const GqlExpr&) = delete;
  GqlExpr& operator=(const GqlExpr&) = delete;
  // Releases the subtree with a work list instead of recursion.
  ~GqlExpr();
};

struct GqlCaseBranch {
  GqlExpr when_expr;
  GqlExpr then_expr;
};

struct GqlMapEntry {
  std::string key;
  SourceSpan key_span;
  GqlExpr value;
  SourceSpan span;
};

// ---- Patterns ----

struct GqlHopRange {
  SourceSpan span;  // the star to the end of the last bound written
  std::uint8_t min_hops = 1;
  std::uint8_t max_hops = 1;
};

struct GqlNodePattern {
  std::optional<GqlIdentifier> alias;
  std::vector<GqlIdentifier> labels;  // written order
  std::optional<GqlMapLiteral> properties;
  SourceSpan span;  // opening to closing parenthesis
};

struct GqlRelationshipPattern {
  std::optional<GqlIdentifier> alias;
  std::vector<GqlIdentifier> types;  // alternatives written with "|"
  std::optional<GqlHopRange> hops;
  std::optional<GqlMapLiteral> properties;
  Direction direction = Direction::Outgoing;
  SourceSpan span;  // first arrow token to the end of the closing arrow token
};

struct GqlPatternStep {
  GqlRelationshipPattern relationship;
  GqlNodePattern node;
  SourceSpan span;
};

struct GqlPathPattern {
  GqlNodePattern start;
  std::vector<GqlPatternStep> steps;  // empty for a single-node pattern
  std::optional<GqlIdentifier> variable;
  SourceSpan span;
};

// ---- Read queries ----

struct GqlMatchClause {
  std::vector<GqlPathPattern> patterns;  // at least one
  std::optional<GqlExpr> where_clause;
  SourceSpan span;
  bool optional = false;
};

struct GqlMatchStage {
  std::vector<GqlMatchClause> clauses;  // consecutive MATCH or OPTIONAL MATCH clauses
};

struct GqlShortestPathStage {
  GqlIdentifier path_alias;
  GqlPathPattern pattern;  // exactly one relationship step
  SourceSpan span;
  bool optional = false;
  bool all = false;  // allShortestPaths
};

struct GqlCallStage {
  GqlBox<GqlQueryBlock> query;
  SourceSpan span;
};

struct GqlProjectionItem {
  std::optional<GqlIdentifier> alias;
  GqlExpr expr;
  SourceSpan span;
};

struct GqlProjectAll {
  SourceSpan star_span;
};
struct GqlProjectAllWithItems {
  std::vector<GqlProjectionItem> items;
  SourceSpan star_span;
};
struct GqlProjectItems {
  std::vector<GqlProjectionItem> items;  // at least one
};
// `*`, `*, item, ...` (WITH only) or `item, ...`, in this order.
using GqlProjectionItems = std::variant<GqlProjectAll, GqlProjectAllWithItems, GqlProjectItems>;

struct GqlOrderItem {
  GqlExpr expr;
  SourceSpan span;
  bool descending = false;
};

// One WITH or RETURN.
struct GqlProjection {
  std::optional<SourceSpan> distinct_span;  // present exactly when `distinct`
  GqlProjectionItems items;
  std::optional<GqlExpr> where_clause;  // WITH only
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
  bool is_return = false;
  bool distinct = false;
};

using GqlStage = std::variant<GqlMatchStage, GqlShortestPathStage, GqlCallStage, GqlProjection>;

struct GqlUnionBranch {
  std::vector<GqlStage> stages;
  SourceSpan span;        // the branch body
  SourceSpan union_span;  // the UNION keyword
  bool all = false;
};

// The stage-list form of a query: the body of a read query, of CALL { } and EXISTS { }, and a mutation's
// read prefix. Every branch ends with a RETURN projection.
struct GqlQueryBlock {
  std::vector<GqlStage> stages;
  std::vector<GqlUnionBranch> unions;
  SourceSpan span;

  GqlQueryBlock() = default;
  GqlQueryBlock(GqlQueryBlock&&) noexcept = default;
  GqlQueryBlock& operator=(GqlQueryBlock&& other) noexcept;
  GqlQueryBlock(const GqlQueryBlock&) = delete;
  GqlQueryBlock& operator=(const GqlQueryBlock&) = delete;
  ~GqlQueryBlock();
};

// A read statement. The fields before `body` (and skip, limit) are deep copies of the first branch's final
// RETURN and of the MATCH clauses the statement parser consumed, so the lowering can recognise the simple
// shape without walking stages.
struct GqlQuery {
  std::optional<SourceSpan> return_distinct_span;
  GqlProjectionItems return_items;
  SourceSpan return_span;
  bool return_distinct = false;
  std::vector<GqlMatchClause> match_clauses;
  std::vector<GqlOrderItem> order_by;
  GqlQueryBlock body;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  SourceSpan span;
};

// ---- Mutations ----

struct GqlReturnTail {
  std::optional<SourceSpan> distinct_span;
  GqlProjectionItems items;
  SourceSpan span;
  bool distinct = false;
  std::vector<GqlOrderItem> order_by;
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
};

struct GqlSetProperty {
  GqlIdentifier target;
  GqlIdentifier key;
  GqlExpr value;
  SourceSpan span;
};
struct GqlSetMetadata {
  GqlIdentifier target;
  GqlIdentifier function;  // as written
  GqlExpr value;
  SourceSpan span;
};
struct GqlSetMapMerge {
  GqlIdentifier target;
  GqlExpr value;
  SourceSpan span;
};
struct GqlSetLabel {
  GqlIdentifier target;
  GqlIdentifier label;
  SourceSpan span;
};
using GqlSetItem = std::variant<GqlSetProperty, GqlSetMetadata, GqlSetMapMerge, GqlSetLabel>;

struct GqlRemoveProperty {
  GqlIdentifier target;
  GqlIdentifier key;
  SourceSpan span;
};
struct GqlRemoveLabel {
  GqlIdentifier target;
  GqlIdentifier label;
  SourceSpan span;
};
using GqlRemoveItem = std::variant<GqlRemoveProperty, GqlRemoveLabel>;

// ON CREATE SET or ON MATCH SET of a MERGE.
struct GqlMergeSet {
  std::vector<GqlSetItem> items;
  SourceSpan span;  // that SET clause
};

struct GqlCreateClause {
  std::vector<GqlPathPattern> patterns;
  SourceSpan span;
};
struct GqlMergeClause {
  GqlPathPattern pattern;
  std::optional<GqlMergeSet> on_create;
  std::optional<GqlMergeSet> on_match;
  SourceSpan span;
};
struct GqlSetClause {
  std::vector<GqlSetItem> items;  // at least one
  SourceSpan span;
};
struct GqlRemoveClause {
  std::vector<GqlRemoveItem> items;
  SourceSpan span;
};
struct GqlDeleteClause {
  std::vector<GqlExpr> targets;
  SourceSpan span;
  bool detach = false;
};
using GqlMutationClause = std::variant<GqlCreateClause, GqlMergeClause, GqlSetClause, GqlRemoveClause, GqlDeleteClause>;

// A statement of mutation clauses. A statement that starts with read stages has them all in `read_prefix`
// (never with unions) and, when every one is a Match stage, deep copies of their clauses in
// `match_clauses`; one that starts with a mutation clause has neither.
struct GqlMutationStatement {
  std::optional<GqlReturnTail> return_tail;
  std::vector<GqlMatchClause> match_clauses;
  std::vector<GqlMutationClause> clauses;  // at least one
  std::optional<GqlQueryBlock> read_prefix;
  SourceSpan span;
};

// ---- Graph-type statements ----

// A `$name` where a map literal may stand.
struct GqlMapParameter {
  std::string name;  // without the "$"
  SourceSpan span;
};
using GqlMapOrParameter = std::variant<GqlMapLiteral, GqlMapParameter>;

// The parser stores only the first three.
enum class GqlGraphTypeAction : std::uint8_t { Add = 0, Set = 1, Drop = 2, DropAll = 3, CheckAdd = 4, CheckSet = 5 };

struct GqlSchemaItem {
  bool edge = false;
  GqlIdentifier label;
  GqlMapOrParameter value;
  SourceSpan span;  // the label to the end of the value
};

struct GqlSchemaDropItem {
  bool edge = false;
  GqlIdentifier label;
  SourceSpan span;
};

struct GqlShowCurrentGraphType {};
struct GqlShowNodeSchemas {};
struct GqlShowEdgeSchemas {};
struct GqlShowNodeSchema {
  GqlIdentifier label;
};
struct GqlShowEdgeSchema {
  GqlIdentifier label;
};
using GqlSchemaShowTarget =
    std::variant<GqlShowCurrentGraphType, GqlShowNodeSchemas, GqlShowEdgeSchemas, GqlShowNodeSchema, GqlShowEdgeSchema>;

struct GqlGraphTypeAlter {
  GqlGraphTypeAction action = GqlGraphTypeAction::Add;
  std::vector<GqlSchemaItem> items;           // empty for Drop
  std::vector<GqlSchemaDropItem> drop_items;  // empty for Add and Set
  std::optional<GqlMapOrParameter> options;   // absent for Drop
  SourceSpan span;
};
struct GqlGraphTypeDropCurrent {
  SourceSpan span;
};
struct GqlGraphTypeCheck {
  bool set = false;  // SET rather than ADD
  std::vector<GqlSchemaItem> items;
  std::optional<GqlMapOrParameter> options;
  SourceSpan span;
};
struct GqlGraphTypeShow {
  GqlSchemaShowTarget target;
  SourceSpan span;
};
using GqlGraphTypeStatement =
    std::variant<GqlGraphTypeAlter, GqlGraphTypeDropCurrent, GqlGraphTypeCheck, GqlGraphTypeShow>;

// ---- Property-index statements (no expression, no parameter) ----

enum class GqlIndexTargetKind : std::uint8_t { Node, Edge };
enum class GqlIndexShowScope : std::uint8_t { All, Node, Edge };
// Which endpoint an id(startNode(r)) or id(endNode(r)) names.
enum class GqlEndpoint : std::uint8_t { Start, End };

struct GqlIndexPropertyField {
  GqlIdentifier variable;
  GqlIdentifier key;
};
struct GqlIndexMetadataField {
  GqlMetadataFunction function = GqlMetadataFunction::Id;  // never Other
  GqlIdentifier variable;
};
struct GqlIndexEndpointField {
  GqlEndpoint endpoint = GqlEndpoint::Start;
  GqlIdentifier variable;
};
using GqlIndexField = std::variant<GqlIndexPropertyField, GqlIndexMetadataField, GqlIndexEndpointField>;

struct GqlIndexTarget {
  GqlIndexTargetKind target_kind = GqlIndexTargetKind::Node;
  GqlIdentifier variable;
  GqlIdentifier label;
  std::vector<GqlIndexField> fields;  // one to eight, written order
  SourceSpan fields_span;             // the ON list, parenthesis to parenthesis
  SourceSpan span;                    // the parenthesis after FOR to the end of the ON list
};

struct GqlIndexCreate {
  GqlIndexTarget target;
  SecondaryIndexKind kind{};
  SourceSpan span;
};
struct GqlIndexDrop {
  GqlIndexTarget target;
  SecondaryIndexKind kind{};
  SourceSpan span;
};
struct GqlIndexShow {
  GqlIndexShowScope scope = GqlIndexShowScope::All;
  SourceSpan span;
};
using GqlIndexStatement = std::variant<GqlIndexCreate, GqlIndexDrop, GqlIndexShow>;

// ---- Statement ----

using GqlStatementBody = std::variant<GqlQuery, GqlMutationStatement, GqlGraphTypeStatement, GqlIndexStatement>;

struct GqlStatement {
  GqlStatementBody body;
  SourceSpan span;
  GqlStatementKind kind = GqlStatementKind::Query;  // always the class of `body`
};

// ---- Deep copy and structural equality ----
//
// gql_clone and gql_eq are defined for GqlIdentifier, GqlExpr, GqlCaseBranch, GqlMapEntry, GqlMapLiteral,
// GqlHopRange, GqlNodePattern, GqlRelationshipPattern, GqlPatternStep, GqlPathPattern, GqlMatchClause,
// GqlShortestPathStage, GqlCallStage, GqlProjectionItem, GqlProjectionItems, GqlOrderItem, GqlProjection,
// GqlStage, GqlUnionBranch, GqlQueryBlock, GqlQuery, GqlReturnTail, GqlSetItem, GqlRemoveItem,
// GqlMutationClause, GqlMutationStatement, GqlMapOrParameter, GqlSchemaItem, GqlSchemaDropItem,
// GqlSchemaShowTarget, GqlGraphTypeStatement, GqlIndexField, GqlIndexTarget, GqlIndexStatement,
// GqlStatement, and for vectors of GqlExpr, GqlIdentifier, GqlMapEntry, GqlPathPattern, GqlPatternStep,
// GqlMatchClause, GqlStage, GqlUnionBranch and GqlOrderItem.

// A copy that shares nothing with its source and compares equal to it.
template <class T>
T gql_clone(const T& node);

// True when both sides have the same variants and every field is equal, spans included (all four fields):
// strings byte by byte, lists by length then pairwise, optionals both absent or both present and equal,
// floats as 64-bit values (so a NaN literal is not equal to itself).
template <class T>
bool gql_eq(const T& a, const T& b);

inline GqlExpr gql_clone_expr(const GqlExpr& e) {
  return gql_clone(e);
}
inline std::vector<GqlMatchClause> gql_clone_match_clauses(const std::vector<GqlMatchClause>& v) {
  return gql_clone(v);
}
inline std::vector<GqlStage> gql_clone_query_stages(const std::vector<GqlStage>& v) {
  return gql_clone(v);
}
inline std::vector<GqlUnionBranch> gql_clone_union_branches(const std::vector<GqlUnionBranch>& v) {
  return gql_clone(v);
}
inline GqlProjection gql_clone_projection(const GqlProjection& p) {
  return gql_clone(p);
}
inline std::vector<GqlMapEntry> gql_clone_map_entries(const std::vector<GqlMapEntry>& v) {
  return gql_clone(v);
}
inline std::vector<GqlPathPattern> gql_clone_path_patterns(const std::vector<GqlPathPattern>& v) {
  return gql_clone(v);
}
inline GqlNodePattern gql_clone_node_pattern(const GqlNodePattern& n) {
  return gql_clone(n);
}
inline std::vector<GqlPatternStep> gql_clone_pattern_steps(const std::vector<GqlPatternStep>& v) {
  return gql_clone(v);
}
inline std::vector<GqlIdentifier> gql_clone_spanned_names(const std::vector<GqlIdentifier>& v) {
  return gql_clone(v);
}

inline bool gql_expr_eq(const GqlExpr& a, const GqlExpr& b) {
  return gql_eq(a, b);
}
inline bool gql_match_clauses_eq(const std::vector<GqlMatchClause>& a, const std::vector<GqlMatchClause>& b) {
  return gql_eq(a, b);
}
inline bool gql_stage_eq(const GqlStage& a, const GqlStage& b) {
  return gql_eq(a, b);
}
inline bool gql_projection_eq(const GqlProjection& a, const GqlProjection& b) {
  return gql_eq(a, b);
}

// ---- Parameters ----

// The names (without "$") of every parameter the statement references, sorted by bytes, each once: every
// Parameter expression and every `$name` map value. A read query is walked through its body (every branch),
// not through the copies beside it; a mutation through its read prefix when present, else its MATCH
// clauses, then its clauses and RETURN tail; a graph-type statement through its schema values and OPTIONS;
// a property-index statement holds none. Subqueries are walked to any depth without recursion.
std::vector<std::string> gql_collect_params(const GqlStatement& statement);

}  // namespace velvaroot
