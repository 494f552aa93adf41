// Graph-row requests as compilation receives them: node patterns joined by edge, variable-length and
// optional pieces, a filter, the values to return with their output projections, their order and one
// page. The Python request parser and the query language's lowering build these records; compilation only
// reads them and keeps copies of what it needs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "engine/read/label_lookups.hpp"
#include "query/query_filters.hpp"
#include "rows/expr/expr.hpp"
#include "rows/plan/output.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

struct GraphNodePattern {
  std::string alias;
  std::optional<NodeLabelFilter> label_filter;
  std::vector<NodeId> ids;
  std::vector<NodeKeyQuery> keys;
  std::optional<NodeFilter> filter;
};

// One fixed hop between two node aliases.
struct GraphEdgePattern {
  std::optional<std::string> alias;
  std::string from_alias;
  std::string to_alias;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> label_filter;  // edge label names; empty: any label
  std::optional<EdgeFilter> filter;
};

// min_hops to max_hops hops; the edge alias is only allowed on a 1..1 piece.
struct GraphVariableLengthPattern {
  std::optional<std::string> path_alias;
  std::optional<std::string> edge_alias;
  std::string from_alias;
  std::string to_alias;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> label_filter;
  std::optional<EdgeFilter> filter;
  std::uint8_t min_hops = 1;
  std::uint8_t max_hops = 1;
};

struct GraphPatternPiece;

// Pieces that bind or leave their aliases null together; groups nest.
struct GraphOptionalGroup {
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphExpr> where_;
};

enum class GraphPatternPieceKind : std::uint8_t { Optional = 0, Edge = 1, VariableLength = 2 };

struct GraphPatternPiece {
  using Variant = std::variant<GraphOptionalGroup, GraphEdgePattern, GraphVariableLengthPattern>;
  Variant piece;

  GraphPatternPieceKind kind() const noexcept { return static_cast<GraphPatternPieceKind>(piece.index()); }
  const GraphOptionalGroup* optional() const noexcept { return std::get_if<GraphOptionalGroup>(&piece); }
  const GraphEdgePattern* edge() const noexcept { return std::get_if<GraphEdgePattern>(&piece); }
  const GraphVariableLengthPattern* variable_length() const noexcept {
    return std::get_if<GraphVariableLengthPattern>(&piece);
  }
};

struct GraphProjectItem {
  GraphExpr expr;
  std::optional<std::string> alias;
  GraphOutputProjection projection = GraphOutputAuto{};
};

enum class GraphOrderDirection : std::uint8_t { Asc = 0, Desc = 1 };

struct GraphOrderItem {
  GraphExpr expr;
  GraphOrderDirection direction = GraphOrderDirection::Asc;
};

// The page size a request gets when it names none is the smaller of this and max_page_limit.
inline constexpr std::uint64_t kGraphDefaultPageLimit = 1000;

struct GraphPageRequest {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;  // absent: graph_page_effective_limit picks the default
  std::optional<std::string> cursor;   // the token text of a previous page

  // GraphPageRequest { skip: 0, limit: Some(10), cursor: None }
  std::string debug_repr() const;
};

struct GraphOutputOptions {
  GraphOutputMode mode = GraphOutputMode::Ids;
  bool compact_rows = false;
  bool include_vectors = false;

  // GraphOutputOptions { mode: Ids, compact_rows: false, include_vectors: false }
  std::string debug_repr() const;
};

std::string_view graph_output_mode_name(GraphOutputMode mode) noexcept;

// Caps and flags; every field the request leaves out keeps its default.
struct GraphRowOptions {
  bool allow_full_scan = false;
  std::uint64_t max_intermediate_bindings = 65536;
  std::uint64_t max_frontier = 65536;
  std::uint8_t max_path_hops = 16;
  std::uint64_t max_paths_per_start = 4096;
  std::uint64_t max_page_limit = 10000;
  std::uint64_t max_order_materialization = 65536;
  std::uint64_t max_cursor_bytes = 16384;
  std::uint64_t max_query_bytes = 1048576;  // carried unchanged; no graph-row step checks it
  bool include_plan = false;
  bool profile = false;
};

// The page's limit: the request's, else the smaller of max_page_limit and kGraphDefaultPageLimit.
std::uint64_t graph_page_effective_limit(const GraphPageRequest& page, const GraphRowOptions& options) noexcept;

struct GraphRowQuery {
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphExpr> where_;
  std::optional<std::vector<GraphProjectItem>> return_items;  // absent: RETURN *
  std::vector<GraphOrderItem> order_by;                        // most significant first
  GraphPageRequest page;
  std::optional<std::int64_t> at_epoch;  // absent: now, resolved at execution
  GraphOutputOptions output;
  GraphRowOptions options;
  GraphParamMap params;
};

// A named path composed of fixed edge pieces, passed along by the query language.
struct GraphFixedPathAlias {
  std::string alias;
  // Each index selects an Optional piece of the current piece list and descends into its group; empty
  // means the top-level pieces.
  std::vector<std::uint64_t> scope;
  std::vector<std::string> node_aliases;  // in source order, one more than the edges
  std::vector<std::uint64_t> edge_piece_indexes;
  std::uint64_t after_piece_index = 0;  // the path is composed after this piece of the scope's list
};

// Edge alias to the edge ids the query language already knows for it.
using GraphExplicitEdgeIds = std::map<std::string, std::vector<EdgeId>, std::less<>>;

// The parameters a request references, each once, ascending by name.
using GraphParamBindings = std::vector<std::pair<std::string, GraphParamValue>>;

// What one compilation learns about aliases while it validates: built and dropped inside the compile.
struct GraphAliasRegistry {
  using NameSet = std::set<std::string, std::less<>>;
  using NullableMap = std::map<std::string, bool, std::less<>>;

  // In order of introduction.
  std::vector<std::string> node_aliases;
  std::vector<std::string> required_edge_aliases;
  // Edge aliases introduced inside optional groups, nullable outer edge aliases, and node aliases first
  // referenced inside an optional group.
  std::vector<std::string> optional_aliases;
  std::vector<std::string> path_aliases;
  std::vector<std::string> scalar_aliases;

  NameSet node_set;
  NameSet edge_set;
  NameSet path_set;
  NameSet scalar_set;
  NameSet outer_node_aliases;

  NullableMap node_nullable;
  NullableMap edge_nullable;
  NullableMap path_nullable;
};

// The registry under the name the pipeline compiler's rules refer to it by.
using GraphRowAliasAnalysis = GraphAliasRegistry;

}  // namespace velvaroot
