/*
 * Finds the named parameters a pipeline references and checks their values against the query's
 * caps. Collection walks stages, pattern pieces, expressions, EXISTS subqueries, CALL bodies and
 * UNION branches, deepening at each nested query and child expression, and fails once depth passes
 * `kGraphMaxNesting`. Resolution looks each name up in the query's params and fails on the first
 * missing one. Every resolved value is then walked by `ParamChecker`, which shares one running
 * total of bytes and items across all of the query's parameters.
 */
#include "pipeline/pipeline_params.hpp"

#include <fmt/core.h>

#include <utility>
#include <vector>

#include "common/param_caps.hpp"
#include "rows/expr/expr_walk.hpp"

namespace velvaroot {

namespace {

EngineError invalid(std::string message) {
  return EngineError::invalid_operation(std::move(message));
}

// A depth equal to `kGraphMaxNesting` is still allowed; only greater depths fail.
Status too_deep(std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  return {};
}

Status collect_optional(const std::optional<GraphExpr>& e, GraphPipelineParamNames& names, std::size_t depth) {
  return e ? graph_expr_collect_params(*e, names, depth) : Status{};
}

// Optional groups count their own nesting (`level`); their WHERE expressions start at the request's level.
Status collect_pieces(std::span<const GraphPatternPiece> pieces, GraphPipelineParamNames& names, std::size_t depth,
                      std::size_t level) {
  // `level` counts only optional-group nesting, independently of the expression depth that its
  // WHERE clauses start from.
  if (Status s = too_deep(level); !s) return s;
  for (const GraphPatternPiece& piece : pieces) {
    const GraphOptionalGroup* group = piece.optional();
    // Non-optional pieces contribute no expressions here.
    if (group == nullptr) continue;
    if (Status s = collect_pieces(group->pieces, names, depth, level + 1); !s) return s;
    if (Status s = collect_optional(group->where_, names, depth); !s) return s;
  }
  return {};
}

// Only expression endpoints can reference parameters.
Status collect_endpoint(const GraphShortestPathEndpoint& endpoint, GraphPipelineParamNames& names,
                        std::size_t depth) {
  const GraphEndpointExpr* e = endpoint.expr();
  return e ? graph_expr_collect_params(e->expr, names, depth) : Status{};
}

}  // namespace

// Child expressions sit one level deeper than their parent. An EXISTS subquery's query also starts
// one level deeper, and a subquery without a body adds nothing.
Status graph_expr_collect_params(const GraphExpr& expr, GraphPipelineParamNames& names, std::size_t depth) {
  if (Status s = too_deep(depth); !s) return s;
  switch (expr.kind()) {
    case GraphExprKind::Param: {
      const std::string& name = expr.as<GraphExprParam>().name;
      names.insert(name);
      return {};
    }
    case GraphExprKind::ExistsSubquery: {
      const auto& body = expr.as<GraphExprExists>().subquery;
      return body ? graph_pipeline_collect_params(body->query, names, depth + 1) : Status{};
    }
    default:
      return graph_expr_each_child(
          expr, [&](const GraphExpr& child) { return graph_expr_collect_params(child, names, depth + 1); });
  }
}

Status graph_pattern_pieces_collect_params(std::span<const GraphPatternPiece> pieces, GraphPipelineParamNames& names,
                                           std::size_t depth) {
  return collect_pieces(pieces, names, depth, 0);
}

Status graph_pipeline_stage_collect_params(const GraphPipelineStage& stage, GraphPipelineParamNames& names,
                                           std::size_t depth) {
  if (Status s = too_deep(depth); !s) return s;
  switch (stage.tag()) {
    case GraphPipelineStageTag::Match: {
      // The pattern pieces, the stage WHERE and the optional candidate WHERE are all walked at the
      // stage's depth.
      const GraphPipelineMatchStage& m = *stage.match();
      if (Status s = graph_pattern_pieces_collect_params(m.pieces, names, depth); !s) return s;
      if (Status s = collect_optional(m.where_, names, depth); !s) return s;
      return collect_optional(m.optional_candidate_where, names, depth);
    }
    case GraphPipelineStageTag::Project: {
      const GraphProjectStage& p = *stage.project();
      // When `items()` gives no list, only the WHERE, ORDER BY, SKIP and LIMIT of the stage are
      // walked.
      if (const std::vector<GraphProjectItem>* items = p.items.items()) {
        for (const GraphProjectItem& item : *items) {
          if (Status s = graph_expr_collect_params(item.expr, names, depth); !s) return s;
        }
      }
      if (Status s = collect_optional(p.where_, names, depth); !s) return s;
      for (const GraphOrderItem& item : p.order_by) {
        if (Status s = graph_expr_collect_params(item.expr, names, depth); !s) return s;
      }
      if (Status s = collect_optional(p.skip, names, depth); !s) return s;
      return collect_optional(p.limit, names, depth);
    }
    case GraphPipelineStageTag::ShortestPath: {
      const GraphShortestPathStage& sp = *stage.shortest_path();
      if (Status s = collect_endpoint(sp.from, names, depth); !s) return s;
      return collect_endpoint(sp.to, names, depth);
    }
    case GraphPipelineStageTag::Call:
      // CALL bodies and UNION branches are whole queries, walked one level deeper than the stage.
      return graph_pipeline_collect_params(stage.call()->query, names, depth + 1);
    case GraphPipelineStageTag::Union:
      for (const GraphPipelineQuery& branch : stage.union_()->branches) {
        if (Status s = graph_pipeline_collect_params(branch, names, depth + 1); !s) return s;
      }
      return {};
  }
  return {};
}

Status graph_pipeline_collect_params(const GraphPipelineQuery& query, GraphPipelineParamNames& names,
                                     std::size_t depth) {
  if (Status s = too_deep(depth); !s) return s;
  for (const GraphPipelineStage& stage : query.stages) {
    if (Status s = graph_pipeline_stage_collect_params(stage, names, depth); !s) return s;
  }
  return {};
}

Result<GraphParamBindings> graph_pipeline_resolve_referenced_params(const GraphPipelineParamNames& names,
                                                                    const GraphPipelineQuery& query) {
  GraphParamBindings out;
  // Bindings come out in the order `names` iterates, and the first name missing from the query's
  // params fails the call.
  for (const std::string& name : names) {
    auto it = query.params.find(name);
    if (it == query.params.end()) {
      return fail(invalid(fmt::format("graph pipeline expression references missing param '{}'", name)));
    }
    out.emplace_back(name, it->second);
  }
  return out;
}

namespace {

// Adds `n` to a running total; false when it overflows or passes `limit`.
class ParamChecker {
 public:
  // The checker holds references to the options and to the caller's totals, so totals built up
  // across several checks add together.
  ParamChecker(std::string_view name, const GraphPipelineOptions& options, GraphPipelineParamTotals& totals)
      : name_(name), options_(options), totals_(totals) {}

  Status run(const GraphParamValue& root) {
    // Depth-first with an explicit stack: values nest as deep as the caller built them.
    std::vector<std::pair<const GraphParamValue*, std::uint64_t>> stack;
    stack.emplace_back(&root, 0);
    while (!stack.empty()) {
      auto [value, depth] = stack.back();
      stack.pop_back();
      switch (value->kind()) {
        case GraphParamKind::String:
          // String and bytes lengths count against the bytes cap.
          if (Status s = text(value->as<std::string>().size(), "string"); !s) return s;
          break;
        case GraphParamKind::Bytes:
          if (Status s = text(value->as<GraphBytes>().size(), "bytes"); !s) return s;
          break;
        case GraphParamKind::List: {
          const GraphParamList& list = value->as<GraphParamList>();
          if (Status s = container(depth, list.size(), "list"); !s) return s;
          // Reversed, so that the first element is handled next.
          for (auto it = list.rbegin(); it != list.rend(); ++it) stack.emplace_back(&*it, child_depth(depth));
          break;
        }
        case GraphParamKind::Map: {
          const GraphParamMap& map = value->as<GraphParamMap>();
          if (Status s = container(depth, map.size(), "map"); !s) return s;
          for (const auto& [key, item] : map) {
            // Map keys count against the bytes cap as well as their values.
            if (Status s = text(key.size(), "map key"); !s) return s;
            stack.emplace_back(&item, child_depth(depth));
          }
          break;
        }
        default:
          break;
      }
    }
    return {};
  }

 private:
  // Saturates instead of wrapping at the largest value.
  static std::uint64_t child_depth(std::uint64_t depth) { return depth == UINT64_MAX ? depth : depth + 1; }

  Status text(std::uint64_t n, std::string_view what) {
    return cap_check(ParamCap::Bytes, n, what, totals_.bytes, options_.max_param_bytes);
  }

  // A container at depth d puts its children at d+1, and fails if that passes `max_ast_depth`,
  // even when the container is empty. With a cap of 2, a list at depth 1 passes, while a list at
  // depth 2 fails. The container's size then counts against the items cap.
  Status container(std::uint64_t depth, std::uint64_t n, std::string_view what) {
    if (child_depth(depth) > options_.max_ast_depth) {
      return fail(invalid(param_cap_message(ParamCapSurface::Pipeline, ParamCap::Depth, ParamCapOutcome::ValueOver,
                                            name_, {}, child_depth(depth), options_.max_ast_depth)));
    }
    return cap_check(ParamCap::Items, n, what, totals_.items, options_.max_literal_items);
  }

  // `param_cap_add` decides whether `n` still fits in the running total under `limit`. Any outcome
  // other than Within fails, and the message names the parameter, what was counted, `n` and the
  // limit.
  Status cap_check(ParamCap cap, std::uint64_t n, std::string_view what, std::uint64_t& total, std::uint64_t limit) {
    const ParamCapOutcome outcome = param_cap_add(n, limit, total);
    if (outcome == ParamCapOutcome::Within) return {};
    return fail(invalid(param_cap_message(ParamCapSurface::Pipeline, cap, outcome, name_, what, n, limit)));
  }

  std::string_view name_;
  const GraphPipelineOptions& options_;
  GraphPipelineParamTotals& totals_;
};

}  // namespace

// Each call builds a fresh checker, but the totals live with the caller.
Status graph_pipeline_check_param_value(std::string_view name, const GraphParamValue& value,
                                        const GraphPipelineOptions& options, GraphPipelineParamTotals& totals) {
  return ParamChecker(name, options, totals).run(value);
}

Result<GraphParamBindings> graph_pipeline_referenced_params(const GraphPipelineQuery& query) {
  GraphPipelineParamNames names;
  if (Status s = graph_pipeline_collect_params(query, names); !s) return fail(std::move(s.error()));
  Result<GraphParamBindings> params = graph_pipeline_resolve_referenced_params(names, query);
  if (!params) return params;
  // Totals start fresh for each query, so the caps bound the combined size of all of that query's
  // referenced parameters; the first value that passes them fails the call.
  GraphPipelineParamTotals totals;
  for (const auto& [name, value] : *params) {
    if (Status s = graph_pipeline_check_param_value(name, value, query.options, totals); !s) {
      return fail(std::move(s.error()));
    }
  }
  return params;
}

}  // namespace velvaroot
