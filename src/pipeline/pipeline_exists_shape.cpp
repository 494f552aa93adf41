/*
 * Classifies a compiled EXISTS body by walking its stages once, in order. Two or more Match
 * stages, any shortest-path, CALL or union stage, a Match that is optional or carries a WHERE,
 * ORDER BY or optional pattern piece, or a projection that filters, sorts, skips, aggregates,
 * deduplicates or comes before the only Match all force a full run. Projection items pass only
 * when their expressions survive the depth-bounded safety walk. A projection with LIMIT 0 ends the
 * walk with the empty-limit answer.
 */
#include "pipeline/pipeline_exists_shape.hpp"

#include <algorithm>

#include "pipeline/pipeline_compile.hpp"
#include "rows/expr/compiled_expr.hpp"

namespace velvaroot {

namespace {

// Compiled expressions are depth-bounded at compile time (kGraphMaxNesting); the walk is bounded again so a
// hand-built tree cannot run the stack out.
constexpr std::size_t kProbeSafeDepth = 2 * kGraphMaxNesting;

// Accepts leaf kinds outright and accepts lists, maps, id() calls and IS [NOT] NULL only when
// every child is accepted. An empty list or map is accepted because all_of over nothing is true.
// Depth starts at 0 and grows by one per level, so a tree nested deeper than kProbeSafeDepth is
// refused rather than walked further.
bool probe_safe(const CompiledGraphExpr& e, std::size_t depth) noexcept {
  if (depth > kProbeSafeDepth) return false;
  switch (e.kind()) {
    case CompiledGraphExprKind::Null:
    case CompiledGraphExprKind::Bool:
    case CompiledGraphExprKind::Int:
    case CompiledGraphExprKind::UInt:
    case CompiledGraphExprKind::Float:
    case CompiledGraphExprKind::String:
    case CompiledGraphExprKind::Bytes:
    case CompiledGraphExprKind::Binding:
    case CompiledGraphExprKind::Property:
    case CompiledGraphExprKind::NodeField:
    case CompiledGraphExprKind::EdgeField:
    case CompiledGraphExprKind::PathField:
      return true;
    case CompiledGraphExprKind::List: {
      const auto& items = e.as<CompiledGraphExprList>();
      return std::all_of(items.begin(), items.end(),
                         [&](const CompiledGraphExpr& item) { return probe_safe(item, depth + 1); });
    }
    case CompiledGraphExprKind::Map: {
      const auto& entries = e.as<CompiledGraphExprMap>();
      return std::all_of(entries.begin(), entries.end(),
                         [&](const auto& entry) { return probe_safe(entry.second, depth + 1); });
    }
    // Any function other than id() is refused even when its arguments are safe.
    case CompiledGraphExprKind::Function: {
      const auto& call = e.as<CompiledFunction>();
      if (call.name != GraphScalarFunction::Id) return false;
      return std::all_of(call.args.begin(), call.args.end(),
                         [&](const CompiledGraphExpr& arg) { return probe_safe(arg, depth + 1); });
    }
    case CompiledGraphExprKind::IsNull:
      return probe_safe(*e.as<CompiledIsNull>().expr, depth + 1);
    case CompiledGraphExprKind::IsNotNull:
      return probe_safe(*e.as<CompiledIsNotNull>().expr, depth + 1);
    // Operators and CASE are refused whatever their operands are.
    case CompiledGraphExprKind::Unary:
    case CompiledGraphExprKind::Binary:
    case CompiledGraphExprKind::Case:
      return false;
  }
  // Reached only for a kind value that no case label names.
  return false;
}

// Both the compiled and the source forms of WHERE and ORDER BY are checked, so either one on its
// own refuses the probe.
bool match_probes(const CompiledGraphMatchStage& m) noexcept {
  if (m.optional || m.query.compiled_where || m.query.where_ || !m.query.compiled_order_by.empty() ||
      !m.query.order_by.empty()) {
    return false;
  }
  return std::none_of(m.query.pieces.begin(), m.query.pieces.end(), [](const GraphPatternPiece& piece) {
    return piece.kind() == GraphPatternPieceKind::Optional;
  });
}

// LIMIT is not checked here; the caller turns LIMIT 0 into the empty-limit shape. An item with no
// expression passes, while an item with an aggregate expression is refused.
bool projection_passes_rows(const CompiledGraphProjection& p) noexcept {
  if (p.distinct || p.aggregate || p.where_ || !p.exists_predicates.empty() || !p.order_by.empty() || p.skip != 0) {
    return false;
  }
  return std::all_of(p.items.begin(), p.items.end(), [](const CompiledProjectItem& item) {
    return !item.aggregate_expr && (!item.expr || probe_safe(*item.expr, 0));
  });
}

}  // namespace

bool graph_expr_probe_safe(const CompiledGraphExpr& expr) noexcept {
  return probe_safe(expr, 0);
}

// Match stages are counted before the walk so that a projection knows whether a Match is still to
// come. For [Project, Match] the count is 1 and no Match has been seen at the projection, so the
// answer is FullRun. A lone [Project] passes because the count is 0. An empty stage list is Probe.
ExistsProbeShape exists_subquery_probe_shape(std::span<const CompiledGraphPipelineStage> stages) noexcept {
  const auto matches = std::count_if(stages.begin(), stages.end(), [](const CompiledGraphPipelineStage& s) {
    return s.tag() == CompiledGraphStageTag::Match;
  });
  if (matches >= 2) return ExistsProbeShape::FullRun;
  bool match_seen = false;
  for (const CompiledGraphPipelineStage& stage : stages) {
    switch (stage.tag()) {
      case CompiledGraphStageTag::Match:
        if (!match_probes(*stage.match())) return ExistsProbeShape::FullRun;
        match_seen = true;
        break;
      case CompiledGraphStageTag::Project: {
        const CompiledGraphProjection& p = stage.project()->projection;
        // A projection before the Match would have to be evaluated to seed it.
        if (matches == 1 && !match_seen) return ExistsProbeShape::FullRun;
        if (!projection_passes_rows(p)) return ExistsProbeShape::FullRun;
        // Returns before later stages are examined, so [Match, Project LIMIT 0, Call] yields
        // EmptyLimit.
        if (p.limit && *p.limit == 0) return ExistsProbeShape::EmptyLimit;
        break;
      }
      case CompiledGraphStageTag::ShortestPath:
      case CompiledGraphStageTag::Call:
      case CompiledGraphStageTag::Union:
        return ExistsProbeShape::FullRun;
    }
  }
  return ExistsProbeShape::Probe;
}

}  // namespace velvaroot
