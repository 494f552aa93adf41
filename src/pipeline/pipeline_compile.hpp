// Compiled graph pipelines: what a pipeline request becomes before any row is read. Every stage gets the
// schema of the rows it emits (a binding scope), the mappings that carry incoming columns into it, and its
// compiled expressions; the pipeline records its terminal columns, order keys, output needs and the
// fingerprints that tie a cursor to the request. Compilation reads the request only; the compiled form
// holds no reference to the database and is executed, explained and dropped within one call.
//
// Internal columns. The compiler adds columns of its own to stage schemas; their names are reserved, and a
// user alias that begins with "__gql_" or "__vr_" is refused:
//   __vr_pipeline_cursor_key   every Match and Project output: the row's pipeline-order key (no alias)
//   __vr_union_order           a union's output: the row's position across the branches (no alias)
//   __vr_exists_N              the Bool answer of the N-th EXISTS subquery of a filter
//   __gql_group_N, __gql_agg_N the group key and aggregate columns of an aggregating projection's groups
//   __gql_order_N              an ORDER BY expression that the projection's output aliases cannot express
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_cursor.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/row_cursor.hpp"
#include "rows/plan/row_needs.hpp"
#include "rows/plan/stage_kind_names.hpp"

namespace velvaroot {

// kGraphPipelineCursorKeyLabel, the cursor key column, is the cursor's (pipeline_cursor.hpp).
inline constexpr std::string_view kGraphUnionOrderLabel = "__vr_union_order";
inline constexpr std::string_view kGraphExistsAliasPrefix = "__vr_exists_";
inline constexpr std::string_view kGraphGroupColumnPrefix = "__gql_group_";
inline constexpr std::string_view kGraphAggregateColumnPrefix = "__gql_agg_";
inline constexpr std::string_view kGraphOrderColumnPrefix = "__gql_order_";
// Anonymous node aliases the query language makes up: the prefix and one or more ASCII digits.
inline constexpr std::string_view kGraphAnonNodeAliasPrefix = "__gql_anon_node_";

// One column carried from an input schema into an output schema.
struct GraphSlotMapEntry {
  GraphSlotRef input;
  GraphSlotRef output;
  friend bool operator==(const GraphSlotMapEntry&, const GraphSlotMapEntry&) = default;
};
using GraphSlotMapping = std::vector<GraphSlotMapEntry>;

struct CompiledGraphPipeline;

// ---- Subquery imports and EXISTS ----

// The outer aliases a CALL or EXISTS body sees: a new scope holding exactly them (kind and nullable kept),
// the outer slots whose values form a row's correlation key, and the move of an outer row into the scope.
struct CompiledGraphImports {
  GraphBindingScope scope;
  std::vector<GraphSlotRef> key_columns;  // outer slots, in import order
  GraphSlotMapping mapping;               // outer slot -> import scope slot, in import order
};

// One EXISTS subquery of a filter: the body and the hidden Bool column of the outer row that receives the
// answer. The filter reads that column where the subquery stood.
struct CompiledExistsPredicate {
  GraphSlotRef target;  // kind Scalar
  std::shared_ptr<const CompiledGraphPipeline> body;
  std::string internal_alias;  // "__vr_exists_N"
  std::vector<std::string> import_aliases;
  std::vector<GraphSlotRef> import_key_columns;
  GraphSlotMapping import_mapping;
  bool internal_limit = false;  // a Return of the body (or of a union branch in it) has LIMIT 1 as literal
};

// ---- Projections (WITH, RETURN) ----

struct CompiledProjectItem {
  std::string alias;
  std::optional<std::string> text;  // display text; absent for a pass-through of a plain projection
  GraphOutputProjection projection;
  GraphSlotRef target;                             // in the output schema
  std::optional<GraphSlotRef> source;              // plain projection: the input slot passed through
  std::optional<CompiledGraphExpr> expr;           // plain projection: computed over the input schema
  std::optional<CompiledGraphExpr> aggregate_expr;  // aggregating projection: over the intermediate schema
};

struct GraphGroupKeyColumn {
  std::string text;
  GraphSlotRef target;  // in the intermediate schema
  CompiledGraphExpr expr;  // over the input schema
};

struct GraphAggregateColumn {
  std::string text;  // "count(*)", "sum(DISTINCT Property { alias: \"n\", key: \"x\" })"
  GraphSlotRef target;  // in the intermediate schema
  std::optional<CompiledGraphExpr> arg;  // over the input schema; absent for count(*)
  bool distinct = false;
  GraphAggregateFunction function = GraphAggregateFunction::Count;
};

// An ORDER BY expression kept in a hidden output column because the output aliases cannot express it.
struct GraphOrderOutputColumn {
  CompiledGraphExpr expr;  // over the intermediate schema
  GraphSlotRef target;     // in the output schema
};

struct GraphAggregatePlan {
  GraphBindingScope intermediate_schema;  // the __gql_group_ columns, then the __gql_agg_ columns
  std::vector<GraphGroupKeyColumn> group_keys;
  std::vector<GraphAggregateColumn> aggregate_calls;
  std::vector<GraphOrderOutputColumn> order_outputs;
  std::optional<GraphSlotRef> cursor_key_slot;  // the output's cursor key column, when the input has one
};

struct CompiledGraphProjection {
  GraphProjectKind kind = GraphProjectKind::Return;
  bool distinct = false;
  GraphBindingScope input_schema;
  GraphBindingScope output_schema;
  std::vector<CompiledProjectItem> items;
  std::vector<std::string> output_names;
  GraphSlotMapping pass_through;  // the cursor key column when the input has one, else empty
  std::vector<GraphSlotRef> distinct_slots;  // the visible output columns
  std::vector<CompiledExistsPredicate> exists_predicates;
  std::optional<CompiledGraphExpr> where_;  // over the output schema
  std::vector<GraphCompiledOrderItem> order_by;  // over the output schema
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
  GraphOutputNeeds input_needs;  // residual
  GraphOutputNeeds where_needs;  // residual
  GraphOutputNeeds order_needs;  // order
  std::optional<GraphAggregatePlan> aggregate;
};

// ---- Stages ----

// The filter an optional Match applies to its candidate matches before deciding on null extension.
struct CompiledOptionalCandidateFilter {
  GraphBindingScope scope;  // the Match stage's scope plus one scalar column per EXISTS subquery
  std::vector<CompiledExistsPredicate> exists;
  CompiledGraphExpr predicate;  // over `scope`
  GraphOutputNeeds load_needs;  // residual
};

struct CompiledGraphMatchStage {
  // Its scope is the stage's binding schema. It is compiled in output mode Ids: the stage's rows flow on as
  // bindings, and the stages after it load the fields they read themselves.
  CompiledGraphRowQuery query;
  bool optional = false;
  GraphSlotMapping input_mapping;   // incoming schema -> query scope
  GraphSlotMapping output_mapping;  // query scope -> output schema
  GraphSlotRef cursor_key_slot;     // in the output schema
  // The query scope's slots of the incoming aliases, in incoming column order.
  std::vector<GraphSlotRef> imported_slots;
  // Nullable query scope slots the stage itself introduces, in scope order.
  std::vector<GraphSlotRef> optional_slots;
  std::optional<CompiledOptionalCandidateFilter> optional_filter;
  GraphBindingScope output_schema;  // the query scope plus the cursor key column
};

struct CompiledEndpointAlias {
  std::string alias;
  GraphSlotRef slot;  // kind Node
};

// Compiled endpoints: an alias of the incoming row, a node id (expression endpoints become one), or a
// (label, key) pair resolved once per run.
struct CompiledShortestPathEndpoint {
  using Variant = std::variant<CompiledEndpointAlias, GraphEndpointNodeId, GraphEndpointNodeKey>;
  Variant endpoint;

  const CompiledEndpointAlias* alias() const noexcept { return std::get_if<CompiledEndpointAlias>(&endpoint); }
  const GraphEndpointNodeId* node_id() const noexcept { return std::get_if<GraphEndpointNodeId>(&endpoint); }
  const GraphEndpointNodeKey* node_key() const noexcept { return std::get_if<GraphEndpointNodeKey>(&endpoint); }
};

struct CompiledGraphShortestPathStage {
  std::string output_path_alias;
  GraphSlotRef path_slot;  // in the output schema
  CompiledShortestPathEndpoint from;
  CompiledShortestPathEndpoint to;
  std::vector<std::string> edge_label_filter;  // ascending by bytes, no duplicates
  Direction direction = Direction::Outgoing;
  std::optional<std::string> weight_field;
  std::optional<double> max_cost;
  std::optional<std::uint64_t> max_paths;
  GraphShortestPathMode mode = GraphShortestPathMode::One;
  std::uint8_t min_hops = 0;
  std::uint8_t max_hops = 0;
  bool optional = false;
  GraphSlotMapping mapping;  // incoming schema -> output schema
  GraphBindingScope output_schema;
};

struct CompiledGraphProjectStage {
  CompiledGraphProjection projection;  // its output_schema is the stage's
  // Incoming columns the stage keeps as they are: the cursor key column and pass-through items.
  GraphSlotMapping mapping;
};

struct CompiledGraphCallStage {
  std::shared_ptr<const CompiledGraphPipeline> body;
  CompiledGraphImports imports;
  std::vector<std::string> import_aliases;
  std::vector<std::string> output_names;  // the body's output columns
  GraphSlotMapping output_mapping;        // body terminal slot -> outer slot, per output column
  GraphSlotMapping mapping;               // incoming schema -> output schema
  GraphBindingScope output_schema;
};

struct GraphUnionBranch {
  std::shared_ptr<const CompiledGraphPipeline> pipeline;
  GraphSlotMapping mapping;  // branch terminal slot -> union output slot, per output column
};

struct CompiledGraphUnion {
  std::vector<GraphUnionBranch> branches;
  GraphBindingScope output_schema;  // __vr_union_order, then one column per output name
  std::vector<GraphSlotRef> element_scalar_slots;
  std::vector<GraphSlotRef> distinct_slots;
  std::vector<std::string> output_names;
  std::vector<GraphOutputProjection> projections;  // one per output column
  GraphSlotRef order_slot;
  bool all = false;
};

enum class CompiledGraphStageTag : std::uint8_t { Match = 0, ShortestPath = 1, Project = 2, Call = 3, Union = 4 };

struct CompiledGraphPipelineStage {
  using Variant = std::variant<CompiledGraphMatchStage, CompiledGraphShortestPathStage, CompiledGraphProjectStage,
                               CompiledGraphCallStage, CompiledGraphUnion>;
  Variant stage;

  CompiledGraphStageTag tag() const noexcept { return static_cast<CompiledGraphStageTag>(stage.index()); }
  const CompiledGraphMatchStage* match() const noexcept { return std::get_if<CompiledGraphMatchStage>(&stage); }
  const CompiledGraphShortestPathStage* shortest_path() const noexcept {
    return std::get_if<CompiledGraphShortestPathStage>(&stage);
  }
  const CompiledGraphProjectStage* project() const noexcept { return std::get_if<CompiledGraphProjectStage>(&stage); }
  const CompiledGraphCallStage* call() const noexcept { return std::get_if<CompiledGraphCallStage>(&stage); }
  const CompiledGraphUnion* union_() const noexcept { return std::get_if<CompiledGraphUnion>(&stage); }

  // The schema of the rows the stage emits.
  const GraphBindingScope& output_schema() const noexcept;
  // Match, ShortestPath, Project(With), Project(Return), Call, Union or UnionAll.
  GraphPipelineStageKind kind() const noexcept;
};

struct CompiledGraphPipeline {
  std::vector<CompiledGraphPipelineStage> stages;
  GraphBindingScope terminal_schema;
  std::vector<std::string> output_columns;
  // Binding(column) per output column with the column's projection, and its compiled form.
  std::vector<GraphProjectItem> terminal_items;
  std::vector<GraphCompiledProjectItem> terminal_return_items;
  GraphOutputNeeds terminal_output_needs;
  std::vector<GraphCompiledOrderItem> terminal_order;  // empty after a union
  GraphFingerprint query_fingerprint = 0;
  GraphFingerprint order_fingerprint = 0;
  GraphFingerprint output_fingerprint = 0;
  GraphFingerprint params_fingerprint = 0;
  // The parameters the pipeline references, each once, ascending by name.
  GraphParamBindings referenced_params;
  // Scalar columns of the terminal schema that may hold nodes, edges or paths.
  std::vector<GraphSlotRef> element_scalar_slots;
  GraphOutputOptions output;
  bool has_call_stage = false;
  GraphPipelineOptions options;
  GraphPageRequest page;
  GraphBindingScope initial_schema;
};

// The stage kinds joined by ">" (graph_pipeline_stage_kind_name).
std::string graph_pipeline_compiled_stage_names(std::span<const CompiledGraphPipelineStage> stages);

// ---- Compilation ----

// Compiles a request whose rows enter with `initial_schema` (empty at the top level, the import scope for
// a CALL body) at subquery depth `depth` (0 at the top level). The first failure is returned unchanged.
Result<CompiledGraphPipeline> graph_pipeline_compile(const GraphPipelineQuery& query,
                                                     const GraphBindingScope& initial_schema, std::uint64_t depth);
// The top-level form: empty schema, depth 0.
Result<CompiledGraphPipeline> graph_pipeline_compile(const GraphPipelineQuery& query);

// The request's page limit: the one it names, else max_rows.
std::uint64_t graph_pipeline_page_limit(const GraphPipelineQuery& query) noexcept;

// ---- Schema operations shared by the stage compilers ----

// The cursor key column of a schema, if it has one.
std::optional<GraphSlotRef> graph_pipeline_find_cursor_key_slot(const GraphBindingScope& schema);
// The cursor key column, added as a new internal scalar column when the schema lacks it.
Result<GraphSlotRef> graph_pipeline_internal_cursor_key_slot(GraphBindingScope& schema);

// Every alias of `input` and its cursor key column must reappear in `output`; other unaliased columns may
// be dropped. Entries in input column order.
Result<GraphSlotMapping> graph_pipeline_stage_slot_mapping(const GraphBindingScope& input,
                                                           const GraphBindingScope& output);

// The targets of `mapping` whose source is in `slots`, in mapping order, without duplicates.
std::vector<GraphSlotRef> graph_pipeline_map_slot_set(std::span<const GraphSlotRef> slots,
                                                      const GraphSlotMapping& mapping);

// The slot descriptor of (index, kind), or null when the schema has no such slot.
const GraphSlotDescriptor* graph_binding_schema_entry(const GraphBindingScope& schema, std::uint64_t index,
                                                      GraphRowSlotKind kind);
// Declares a user alias; a hidden occurrence kind is refused.
Result<GraphSlotRef> graph_pipeline_declare_alias(GraphBindingScope& schema, std::string_view alias,
                                                  GraphRowSlotKind kind, bool nullable);

// The columns with an alias that is not reserved, in column order.
std::vector<GraphSlotRef> graph_pipeline_visible_slots(const GraphBindingScope& schema);

// ---- Aliases ----

bool graph_pipeline_alias_is_reserved(std::string_view alias) noexcept;
// "graph pipeline {role} '{alias}' uses a reserved internal alias prefix".
Status graph_pipeline_check_reserved_alias(std::string_view alias, std::string_view role);
// Node pattern aliases ("node alias"), anonymous aliases of the query language excepted.
Status graph_pipeline_check_node_aliases(std::span<const GraphNodePattern> nodes);
// Edge ("edge alias") and path ("path alias") aliases of the pieces, through optional groups.
Status graph_pipeline_check_piece_aliases(std::span<const GraphPatternPiece> pieces);
// A bare node pattern for every node column of the schema that no pattern names yet, in column order.
void graph_pipeline_add_incoming_node_patterns(const GraphBindingScope& schema, std::vector<GraphNodePattern>& nodes);

// ---- Projections ----

Result<CompiledGraphProjection> graph_pipeline_compile_project(const GraphProjectStage& stage,
                                                               const GraphBindingScope& input_schema,
                                                               const GraphPipelineQuery& request, std::uint64_t depth);
// The item's alias, or the one its binding, property or field access gives ("n.name"); reserved refused.
Result<std::string> graph_pipeline_check_project_alias(const GraphProjectItem& item);
// SKIP or LIMIT ("SKIP" / "LIMIT" as `word`): a non-negative integer literal after inlining.
Result<std::uint64_t> graph_pipeline_compile_limit_value(const GraphExpr& expr, const GraphParamMap& params,
                                                         std::string_view word);

// ---- Subqueries ----

Result<CompiledGraphImports> graph_pipeline_compile_imports(const GraphBindingScope& outer,
                                                            std::span<const std::string> import_aliases);
// Replaces every EXISTS subquery of `expr` by a read of a new hidden Bool column of `outer`, appending its
// compiled predicate. `depth` is that of the pipeline being compiled.
Status graph_pipeline_compile_exists(GraphExpr& expr, GraphBindingScope& outer, const GraphPipelineQuery& request,
                                     std::uint64_t depth, std::vector<CompiledExistsPredicate>& predicates);

Result<CompiledOptionalCandidateFilter> graph_pipeline_compile_optional_filter(const GraphBindingScope& match_scope,
                                                                                const GraphExpr& predicate,
                                                                                const GraphPipelineQuery& request,
                                                                                std::uint64_t depth);

Result<CompiledShortestPathEndpoint> graph_pipeline_compile_shortest_path(const GraphShortestPathEndpoint& endpoint,
                                                                          const GraphBindingScope& scope,
                                                                          const GraphParamMap& params);
// "alias(a)", "node_id" or "node_key".
std::string graph_pipeline_path_endpoint_label(const CompiledShortestPathEndpoint& endpoint);

Result<CompiledGraphUnion> graph_pipeline_compile_union(const GraphUnionStage& stage,
                                                        const GraphBindingScope& input_schema,
                                                        const GraphPipelineQuery& parent, std::uint64_t depth);

}  // namespace velvaroot
