// Graph pipeline requests: a read made of stages that run one after another over a stream of binding rows
// (pattern matches, shortest paths, correlated subqueries, projections with grouping and aggregation, and a
// final union of whole sub-pipelines), with the parameters, time point, page, output options and limits of
// the run. The Python request parser and the query language's lowering both build these records;
// compilation reads them and never changes them.
//
// Everything here is a plain owned value: a request owns its stages, a union or CALL stage owns its nested
// requests. Pattern pieces, expressions, projections, order items, page and output options are the
// graph-row request's own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "rows/expr/expr.hpp"
#include "rows/plan/request.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// Limits and switches of one pipeline run. Every field is always present: the request builders own the
// defaults (the values below are the Python request's), and compilation adds none of its own.
struct GraphPipelineOptions {
  bool allow_full_scan = false;
  std::uint64_t max_rows = 10000;                // upper bound of page.limit
  std::uint64_t max_pipeline_rows = 65536;       // rows a run may hold; > 0
  std::uint64_t max_groups = 65536;              // groups of an aggregating projection; > 0
  std::uint64_t max_collect_items = 65536;       // items gathered by collect aggregates
  std::uint64_t max_union_branches = 16;
  std::uint64_t max_subquery_invocations = 4096;  // executions of CALL and EXISTS bodies
  std::uint64_t max_subquery_depth = 2;           // nesting of CALL and EXISTS subqueries
  std::uint64_t max_shortest_path_pairs = 4096;   // endpoint pairs of a shortest-path stage; > 0
  std::uint64_t max_intermediate_bindings = 65536;  // bindings a Match stage may produce; > 0
  std::uint64_t max_frontier = 65536;
  std::uint8_t max_path_hops = 16;
  std::uint64_t max_paths_per_start = 4096;  // also the default path cap of shortest-path stages; > 0
  std::uint64_t max_order_materialization = 65536;
  std::uint64_t max_skip = 100000;  // upper bound of page.skip
  std::uint64_t max_cursor_bytes = 16384;
  std::uint64_t max_query_bytes = 1048576;
  std::uint64_t max_param_bytes = 1048576;  // byte budget of the referenced parameters
  std::uint64_t max_ast_depth = 256;        // list/map nesting of referenced parameter values
  std::uint64_t max_literal_items = 10000;  // item budget of the referenced parameters
  bool include_plan = false;
  bool profile = false;
};

// The page limit a request gets when it names none: the effective max_rows.
inline constexpr std::uint64_t kGraphPipelineDefaultMaxRows = GraphPipelineOptions{}.max_rows;

struct GraphPipelineStage;

struct GraphPipelineQuery {
  std::vector<GraphPipelineStage> stages;  // execution order; compilation refuses an empty list
  GraphParamMap params;                    // by name
  std::optional<std::int64_t> at_epoch;    // absent: the execution entry picks now
  GraphPageRequest page;
  GraphOutputOptions output;
  GraphPipelineOptions options;
};

// MATCH or OPTIONAL MATCH. Compilation reads only the aliases of nodes and pieces and the optional groups'
// pieces and WHERE; everything else goes to the graph-row compiler unchanged.
struct GraphPipelineMatchStage {
  bool optional = false;
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphExpr> where_;
  // Applied to an optional stage's candidate matches before deciding whether the row is null-extended;
  // only allowed with optional set.
  std::optional<GraphExpr> optional_candidate_where;
};

enum class GraphProjectKind : std::uint8_t { With = 0, Return = 1 };

// WITH * / RETURN *.
struct GraphProjectStar {};

class GraphProjectItems {
 public:
  using Variant = std::variant<GraphProjectStar, std::vector<GraphProjectItem>>;

  GraphProjectItems() = default;
  GraphProjectItems(GraphProjectStar star) : items_(star) {}
  GraphProjectItems(std::vector<GraphProjectItem> items) : items_(std::move(items)) {}

  bool is_star() const noexcept { return std::holds_alternative<GraphProjectStar>(items_); }
  // The listed items; null for Star.
  const std::vector<GraphProjectItem>* items() const noexcept {
    return std::get_if<std::vector<GraphProjectItem>>(&items_);
  }
  std::vector<GraphProjectItem>* items() noexcept { return std::get_if<std::vector<GraphProjectItem>>(&items_); }
  const Variant& variant() const noexcept { return items_; }

 private:
  Variant items_;
};

// WITH and RETURN; Return is the terminal projection that names the output columns.
struct GraphProjectStage {
  GraphProjectKind kind = GraphProjectKind::Return;
  GraphProjectItems items;
  bool distinct = false;
  std::optional<GraphExpr> where_;  // after projection
  std::vector<GraphOrderItem> order_by;
  std::optional<GraphExpr> skip;   // a literal or a parameter
  std::optional<GraphExpr> limit;  // a literal or a parameter
};

enum class GraphShortestPathMode : std::uint8_t { One = 0, All = 1 };

struct GraphEndpointAlias {
  std::string alias;  // a node alias bound by an earlier stage
};
struct GraphEndpointNodeId {
  NodeId id = 0;
};
struct GraphEndpointNodeKey {
  std::string label;
  std::string key;
};
struct GraphEndpointExpr {
  GraphExpr expr;  // must resolve to a constant node id
};

enum class GraphShortestPathEndpointKind : std::uint8_t { Alias = 0, NodeId = 1, NodeKey = 2, Expr = 3 };

struct GraphShortestPathEndpoint {
  using Variant = std::variant<GraphEndpointAlias, GraphEndpointNodeId, GraphEndpointNodeKey, GraphEndpointExpr>;
  Variant endpoint;

  GraphShortestPathEndpointKind kind() const noexcept {
    return static_cast<GraphShortestPathEndpointKind>(endpoint.index());
  }
  const GraphEndpointAlias* alias() const noexcept { return std::get_if<GraphEndpointAlias>(&endpoint); }
  const GraphEndpointNodeId* node_id() const noexcept { return std::get_if<GraphEndpointNodeId>(&endpoint); }
  const GraphEndpointNodeKey* node_key() const noexcept { return std::get_if<GraphEndpointNodeKey>(&endpoint); }
  const GraphEndpointExpr* expr() const noexcept { return std::get_if<GraphEndpointExpr>(&endpoint); }
};

struct GraphShortestPathStage {
  bool optional = false;  // the new path binding may be null
  std::string output_path_alias;
  GraphShortestPathMode mode = GraphShortestPathMode::One;
  GraphShortestPathEndpoint from;
  GraphShortestPathEndpoint to;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;  // edge label names; empty: any label
  std::uint8_t min_hops = 1;
  std::uint8_t max_hops = 1;
  std::optional<std::string> weight_field;  // edge property used as weight
  std::optional<double> max_cost;           // cost bound of weighted searches
  std::optional<std::uint64_t> max_paths;   // mode All; absent: options.max_paths_per_start
};

// A CALL subquery, and the body of an EXISTS expression. The body is a whole request; compilation keeps
// only its stages and runs them with the outer request's params, time point and limits.
struct GraphSubqueryStage {
  GraphPipelineQuery query;
  std::vector<std::string> import_aliases;  // the outer aliases the body may see
};

struct GraphUnionStage {
  std::vector<GraphPipelineQuery> branches;
  bool all = false;  // UNION ALL keeps duplicates
};

enum class GraphPipelineStageTag : std::uint8_t { Match = 0, Project = 1, ShortestPath = 2, Call = 3, Union = 4 };

struct GraphPipelineStage {
  using Variant = std::variant<GraphPipelineMatchStage, GraphProjectStage, GraphShortestPathStage, GraphSubqueryStage,
                               GraphUnionStage>;
  Variant stage;

  GraphPipelineStageTag tag() const noexcept { return static_cast<GraphPipelineStageTag>(stage.index()); }
  const GraphPipelineMatchStage* match() const noexcept { return std::get_if<GraphPipelineMatchStage>(&stage); }
  const GraphProjectStage* project() const noexcept { return std::get_if<GraphProjectStage>(&stage); }
  const GraphShortestPathStage* shortest_path() const noexcept { return std::get_if<GraphShortestPathStage>(&stage); }
  const GraphSubqueryStage* call() const noexcept { return std::get_if<GraphSubqueryStage>(&stage); }
  const GraphUnionStage* union_() const noexcept { return std::get_if<GraphUnionStage>(&stage); }
};

// "Match", "Project", "ShortestPath", "Call", "Union": the variant names of the text form.
std::string_view graph_pipeline_stage_tag_name(GraphPipelineStageTag tag) noexcept;

}  // namespace velvaroot
