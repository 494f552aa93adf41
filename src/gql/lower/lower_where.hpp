// WHERE conjuncts of a graph-row read pushed down into the request: node filters, ids and keys, edge
// filters and labels, node ids through an edge endpoint, and explicit edge ids. A conjunct that fits none of
// these stays a residual predicate; a pushed one leaves a note naming what was pushed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/lower/lower_pattern.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

enum class GqlOperandKind : std::uint8_t {
  NodeProperty,
  EdgeProperty,
  NodeMetadata,
  EdgeMetadata,
  NodeId,
  EdgeId,
  EdgeEndpointId,
  EdgeType,
  Other
};

// One side of a comparison as push-down sees it.
struct GqlFilterOperand {
  GqlOperandKind kind = GqlOperandKind::Other;
  std::string alias;
  std::string key;                                            // NodeProperty, EdgeProperty
  GqlMetadataFunction function = GqlMetadataFunction::Other;  // NodeMetadata, EdgeMetadata; Other for labels()
  bool labels = false;                                        // NodeMetadata labels(x)
  GqlEndpoint endpoint = GqlEndpoint::Start;                  // EdgeEndpointId
};

GqlFilterOperand gql_classify_filter_operand(const GqlExpr& expr, const GqlAliasKinds& scope);

using GqlAliasIndex = std::map<std::string, std::size_t, std::less<>>;

// Offers one conjunct (an AND is split into its operands) to push-down; whatever does not fit is kept as a
// residual copy. Failures come from constant evaluation and id reading only.
Result<void> gql_lower_where_conjunct(GqlLoweringContext& context, const GqlExpr& conjunct,
                                      std::vector<GraphNodePattern>& nodes, const GqlAliasIndex& node_index,
                                      std::vector<GraphPatternPiece>& pieces, const GqlAliasIndex& edge_index);

}  // namespace velvaroot
