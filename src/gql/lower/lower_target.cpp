/*
 * Turns lowered node patterns and pieces into a graph-row request, and later completes that
 * request. gql_build_graph_row_target fills in paging, output mode and caps, and leaves WHERE and
 * the return items empty. gql_finalize_graph_row_target folds the residual predicates into one AND
 * tree and lowers each RETURN item, and it writes both into the request only after every lowering
 * has succeeded. gql_pattern_has_anchor decides whether a start narrower than a full scan exists.
 * To do so it runs filter_holds, an iterative AND/OR evaluator that takes a leaf test as a
 * parameter, over the node and edge filters.
 */
#include "gql/lower/lower_target.hpp"

#include <algorithm>

#include "gql/lower/lower_const.hpp"
#include "gql/lower/lower_expr.hpp"

namespace velvaroot {
namespace {

// Filter trees come from the lowering itself (one level of AND per merge) or from callers; a work list keeps
// a deep one off the stack. `matches_nothing` for nodes, `indexed` for edges.
template <class Filter, class Leaf>
bool filter_holds(const Filter& root, Leaf leaf) {
  // Evaluated bottom-up: each frame's answer is known once its children are.
  struct Frame {
    // The filter is a pointer into the tree, so the tree must outlive the walk.
    const Filter* filter;
    // next is the index of the child to push next, and children_true counts the finished children
    // whose answer was true.
    std::size_t next = 0;
    std::size_t children_true = 0;
  };
  std::vector<Frame> stack{{&root}};
  // These two hand a popped frame's answer to its parent, which reads the answer on its next turn
  // and then clears have_result.
  bool result = false;
  bool have_result = false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto* all = std::get_if<FilterAnd<Filter>>(&frame.filter->node);
    const auto* any = std::get_if<FilterOr<Filter>>(&frame.filter->node);
    // A node that is neither And nor Or is a leaf, and the callback answers it at once.
    if (all == nullptr && any == nullptr) {
      result = leaf(*frame.filter);
      have_result = true;
      stack.pop_back();
    } else {
      const auto& children = all != nullptr ? all->children : any->children;
      // A waiting answer belongs to the child that was just popped, so it is counted before the
      // next child is pushed.
      if (have_result) {
        frame.children_true += result ? 1 : 0;
        have_result = false;
      }
      if (frame.next < children.size()) {
        const Filter* child = &children[frame.next++];
        // The continue re-reads the top of the stack, because push_back may reallocate the stack
        // and leave `frame` dangling.
        stack.push_back({child});
        continue;
      }
      // And: one child suffices; Or: every child, and at least one.
      result = all != nullptr ? frame.children_true > 0 : !children.empty() && frame.children_true == children.size();
      have_result = true;
      stack.pop_back();
    }
  }
  return result;
}

bool node_matches_nothing(const NodeFilter& filter) {
  return filter_holds(filter, [](const NodeFilter& leaf) {
    const auto* range = std::get_if<FilterUpdatedAtBounds>(&leaf.node);
    // A range with lower 5 and upper 3 matches nothing, so the answer is true; a range missing
    // either bound gives false.
    return range != nullptr && range->lower_ms && range->upper_ms && *range->lower_ms > *range->upper_ms;
  });
}

bool edge_filter_indexed(const EdgeFilter& filter) {
  return filter_holds(filter, [](const EdgeFilter& leaf) {
    // These leaf kinds count as indexed; any other leaf, such as a property equality, does not.
    return std::holds_alternative<FilterIdRange>(leaf.node) ||
           std::holds_alternative<FilterEdgeWeightBounds>(leaf.node) ||
           std::holds_alternative<FilterCreatedAtRange>(leaf.node) ||
           std::holds_alternative<FilterUpdatedAtBounds>(leaf.node) ||
           std::holds_alternative<FilterValidAt>(leaf.node) ||
           std::holds_alternative<FilterValidFromBounds>(leaf.node) ||
           std::holds_alternative<FilterValidToBounds>(leaf.node);
  });
}

GqlAliasKinds kinds_of(const GqlAliasMap& aliases) {
  GqlAliasKinds out;
  for (const auto& [name, info] : aliases) out.emplace(name, info.kind);
  return out;
}

}  // namespace

GqlReadTarget gql_build_graph_row_target(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces,
                                         const GqlParamMap& params, const GqlExecutionOptions& options) {
  GqlGraphRowTarget target;
  GraphRowQuery& q = target.query;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  q.page.cursor = options.cursor;
  q.page.skip = 0;
  // Clamped so that a max_rows of 0 still yields a one-row page.
  q.page.limit = std::max<std::uint64_t>(options.max_rows, 1);
  q.params = gql_params_to_graph_values(params);
  q.output.mode = GraphOutputMode::Ids;
  q.output.compact_rows = options.compact_rows;
  q.output.include_vectors = options.include_vectors;
  q.options.allow_full_scan = options.allow_full_scan;
  q.options.include_plan = options.include_plan;
  q.options.profile = options.profile;
  q.options.max_path_hops = options.max_path_hops;
  q.options.max_intermediate_bindings = std::max<std::uint64_t>(options.max_intermediate_bindings, 1);
  // The page-limit cap follows the binding cap, so both are at least 1.
  q.options.max_page_limit = q.options.max_intermediate_bindings;
  q.options.max_frontier = options.max_frontier;
  q.options.max_paths_per_start = options.max_paths_per_start;
  q.options.max_order_materialization = options.max_order_materialization;
  q.options.max_cursor_bytes = options.max_cursor_bytes;
  q.options.max_query_bytes = options.max_query_bytes;
  return target;
}

std::vector<GraphEdgePattern> gql_collect_edge_patterns(const std::vector<GraphPatternPiece>& pieces) {
  std::vector<GraphEdgePattern> out;
  for (const auto& piece : pieces) {
    // Only pieces whose edge() is non-null are copied; other piece kinds are skipped.
    if (const auto* edge = piece.edge()) out.push_back(*edge);
  }
  return out;
}

bool gql_pattern_has_anchor(const std::vector<GraphNodePattern>& nodes, const std::vector<GraphEdgePattern>& edges) {
  for (const auto& node : nodes) {
    // The first node or edge that anchors returns true at once.
    if (node.label_filter || !node.ids.empty() || !node.keys.empty()) return true;
    if (node.filter && node_matches_nothing(*node.filter)) return true;
  }
  for (const auto& edge : edges) {
    if (!edge.label_filter.empty()) return true;
    if (edge.filter && edge_filter_indexed(*edge.filter)) return true;
  }
  return false;
}

Result<std::optional<GraphExpr>> gql_lower_residual_where(const GqlLoweringContext& context) {
  std::optional<GraphExpr> where;
  for (const GqlExpr& predicate : context.residual) {
    auto lowered = gql_lower_expr(predicate, context.scope);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    // The first predicate becomes the root, and each later one wraps it: p1, p2, p3 give ((p1 AND
    // p2) AND p3). The first lowering error stops the fold and is returned.
    if (!where) {
      where = std::move(*lowered);
    } else {
      where = GraphExpr(
          GraphExprBinary{GraphBinaryOp::And, Box<GraphExpr>(std::move(*where)), Box<GraphExpr>(std::move(*lowered))});
    }
  }
  return where;
}

Result<GraphProjectItem> gql_lower_return_item(const GqlExpr& expr, const std::string& name,
                                               const GqlAliasMap& aliases) {
  auto lowered = gql_lower_expr(expr, kinds_of(aliases));
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  GraphProjectItem item;
  item.expr = std::move(*lowered);
  item.alias = name;
  // Only a bare variable that names a bound alias is returned in Full form; an expression such as
  // n.name keeps the default projection.
  const auto* var = std::get_if<GqlVariableExpr>(&expr.kind);
  if (var != nullptr && aliases.contains(var->name)) item.projection = GraphElementDetail::Full;
  return item;
}

Result<void> gql_finalize_graph_row_target(const GqlLoweringContext& context, const GqlReturnSource& source,
                                           bool include_plan, GqlReadTarget& target) {
  auto* row = std::get_if<GqlGraphRowTarget>(&target);
  if (row == nullptr) {
    return std::unexpected(
        EngineError::invalid_operation("GQL graph-row finalization received a non-graph-row target"));
  }
  auto where = gql_lower_residual_where(context);
  if (!where) return std::unexpected(std::move(where.error()));
  std::vector<GraphProjectItem> items;
  // If either pointer is null, no return items are produced, but the WHERE is still set.
  if (source.items != nullptr && source.aliases != nullptr) {
    if (const auto* explicit_items = std::get_if<GqlCheckedItems>(source.items)) {
      for (const auto& item : explicit_items->items) {
        auto lowered = gql_lower_return_item(item.expr, item.name, *source.aliases);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        items.push_back(std::move(*lowered));
      }
    } else {
      // The names form gives each name its own variable expression. The span comes from the alias
      // map, or is a default span when the alias is absent.
      for (const auto& name : std::get<GqlCheckedNames>(*source.items).names) {
        auto info = source.aliases->find(name);
        SourceSpan span = info != source.aliases->end() ? info->second.span : SourceSpan{};
        GqlExpr variable(GqlVariableExpr{name}, span);
        auto lowered = gql_lower_return_item(variable, name, *source.aliases);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        items.push_back(std::move(*lowered));
      }
    }
  }
  // Every step succeeded: only now does the target change.
  row->query.where_ = std::move(*where);
  row->query.return_items = std::move(items);
  // This argument overrides the include_plan set from the options at build time.
  row->query.options.include_plan = include_plan;
  return {};
}

}  // namespace velvaroot
