/*
 * Builds the explain record of a graph-row query without running it. graph_rows_explain_request
 * decodes the request's cursor, then under one admitted read derives the run context, compiles the
 * request and calls graph_row_explain. That function checks any cursor against the query's
 * fingerprints and sort key, resolves node aliases, records planner warnings, appends logical plan
 * nodes for fixed paths, optional groups and variable-length pieces, plans fixed segments and adds
 * the physical plan before assembling the result. The other helpers turn output needs and output
 * expressions into text lines naming the fields each alias loads or selects.
 */
#include "rows/plan/row_explain.hpp"

#include <fmt/core.h>

#include "common/clock.hpp"
#include "graph/admitted_read.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/physical_explain.hpp"
#include "rows/plan/cursor_checks.hpp"
#include "rows/expr/expr_walk.hpp"
#include "rows/plan/fingerprint.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

namespace {

std::string_view direction_name(Direction d) noexcept {
  switch (d) {
    case Direction::Outgoing:
      return "Outgoing";
    case Direction::Incoming:
      return "Incoming";
    case Direction::Both:
      return "Both";
  }
  // Reached only for a value outside the three enumerators, which is reported as Outgoing.
  return "Outgoing";
}

Status logical_steps(const CompiledGraphRowQuery& query, const ResolvedGraphPattern& pattern,
                     GraphRowExplainBuilder& b, std::size_t depth) {
  // The depth rises by one per nested optional group: top-level steps are at 0 and a group inside
  // a group is explained at 2. The first group beyond kGraphMaxNesting fails the whole explain.
  if (depth > kGraphMaxNesting) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row optional groups nest deeper than {} levels", kGraphMaxNesting)));
  }
  // A step that is none of these three kinds adds no plan node and binds no alias.
  for (const RuntimeStep& step : pattern.steps) {
    if (const auto* path = std::get_if<CompiledFixedPath>(&step.step)) {
      push_explain_node(b.plan, "FixedPathCompose",
                        fmt::format("path={}; nodes={}; edges={}; stores ID vectors only and hydrates path elements "
                                    "after final page selection",
                                    path->alias, path->node_slots.size(), path->edges.size()));
      b.bound_aliases.insert(path->alias);
    } else if (const auto* group = std::get_if<CompiledOptionalGroup>(&step.step)) {
      push_explain_node(
          b.plan, "OptionalApply",
          fmt::format("piece_index={}; pieces={}; introduced_slots={}; dependency_slots={}; left_slots={}; "
                      "left_outer=true; barrier=true; where_present={}; optional filters affect matching only; "
                      "misses null-extend introduced aliases without overwriting outer aliases",
                      group->piece_index, group->piece_count, graph_row_format_slot_list(query, group->introduced_slots),
                      graph_row_format_slot_list(query, group->dependency_slots),
                      graph_row_format_slot_list(query, group->left_slots), explain_bool(group->where_present)));
      // The nested group's steps are appended right after its own OptionalApply node, so the plan
      // lists a parent before its children. A failure at any depth is returned unchanged.
      if (Status s = logical_steps(query, *group->nested, b, depth + 1); !s) return s;
    } else if (const auto* vl = std::get_if<CompiledVariableLengthPiece>(&step.step)) {
      // The label prefers the path alias, then the edge alias. For example, piece 3 with neither
      // alias is labelled "variable_length_piece_3".
      const std::string label = vl->path_alias   ? *vl->path_alias
                                : vl->edge_alias ? *vl->edge_alias
                                                 : fmt::format("variable_length_piece_{}", vl->piece_index);
      push_explain_node(
          b.plan, "VariableLengthPath",
          fmt::format("piece_index={}; path={}; from={}; to={}; min_hops={}; max_hops={}; direction={}; "
                      "path_alias={}; edge_alias={}; relationship_simple=true; caps=max_frontier:{} "
                      "max_paths_per_start:{} max_intermediate_bindings:{}; source_verification="
                      "latest_visible_edges_properties_temporal_prune_tombstone_shadow_and_endpoint_visibility",
                      vl->piece_index, label, vl->from_alias, vl->to_alias, vl->min_hops, vl->max_hops,
                      direction_name(vl->direction), explain_bool(vl->path_alias.has_value()),
                      explain_bool(vl->edge_alias.has_value()), query.options.max_frontier,
                      query.options.max_paths_per_start, query.options.max_intermediate_bindings));
      if (vl->path_alias) b.bound_aliases.insert(*vl->path_alias);
      if (vl->edge_alias) b.bound_aliases.insert(*vl->edge_alias);
      // Both endpoint aliases are inserted even when an earlier step has already bound them.
      b.bound_aliases.insert(vl->from_alias);
      b.bound_aliases.insert(vl->to_alias);
    }
  }
  return {};
}

void node_lines(std::vector<std::string>& lines, std::string_view prefix, std::string_view label,
                const GraphNodeNeeds& n, bool include_vectors) {
  if (n.key) lines.push_back(fmt::format("{}: {}.key", prefix, label));
  if (n.created_at) lines.push_back(fmt::format("{}: {}.created_at", prefix, label));
  graph_row_explain_selected_props(lines, prefix, label, n.props);
  if (selects_dense(n.vectors)) lines.push_back(fmt::format("{}: {}.dense_vector", prefix, label));
  if (selects_sparse(n.vectors)) lines.push_back(fmt::format("{}: {}.sparse_vector", prefix, label));
  // This is added on top of the dense or sparse lines above, so a node with vectors and
  // include_vectors gets both kinds of line.
  if (include_vectors && n.vectors != GraphVectorSelection::None) {
    lines.push_back(fmt::format("{}: node element {} (vectors included)", prefix, label));
  }
}

void edge_lines(std::vector<std::string>& lines, std::string_view prefix, std::string_view label,
                const GraphEdgeNeeds& e) {
  if (e.created_at) lines.push_back(fmt::format("{}: {}.created_at", prefix, label));
  graph_row_explain_selected_props(lines, prefix, label, e.props);
}

void path_lines(std::vector<std::string>& lines, std::string_view prefix, std::string_view label,
                const GraphPathNeeds& p) {
  if (p.node_ids) lines.push_back(fmt::format("{}: {}.node_ids", prefix, label));
  if (p.edge_ids) lines.push_back(fmt::format("{}: {}.edge_ids", prefix, label));
}

}  // namespace

void graph_row_explain_selected_props(std::vector<std::string>& lines, std::string_view prefix,
                                      std::string_view alias, const PropertySelection& props) {
  // A selection that is neither all nor a key list writes nothing.
  if (props.is_all()) {
    lines.push_back(fmt::format("{}: {}.props[*]", prefix, alias));
  } else if (const std::vector<std::string>* keys = props.key_list()) {
    for (const std::string& key : *keys) lines.push_back(fmt::format("{}: {}.{}", prefix, alias, key));
  }
}

namespace {

// These tables are indexed by casting the field enum to size_t, so their order must match the
// declaration order of the node, edge and path field enums.
constexpr std::string_view kNodeFieldNames[] = {"id", "labels", "key", "weight", "created_at", "updated_at"};
constexpr std::string_view kEdgeFieldNames[] = {"id",         "from",       "to",       "label",   "weight",
                                                "created_at", "updated_at", "valid_from", "valid_to"};
constexpr std::string_view kPathFieldNames[] = {"node_ids", "edge_ids", "length"};

// The element field a function reads of its first argument, indexed by GraphScalarFunction.
std::string_view function_field(GraphScalarFunction f) noexcept {
  switch (f) {
    case GraphScalarFunction::Id: return "id";
    case GraphScalarFunction::Labels: return "labels";
    case GraphScalarFunction::Type: return "label";
    case GraphScalarFunction::Length: return "length";
    case GraphScalarFunction::StartNode: return "start_node";
    case GraphScalarFunction::EndNode: return "end_node";
    case GraphScalarFunction::Nodes: return "nodes";
    case GraphScalarFunction::Relationships: return "relationships";
    // An empty view tells output_fields that the function reads no element field.
    default: return {};
  }
}

// Bounded like every walk over a caller's expression: the engine entry refuses deeper trees first.
void output_fields(std::vector<std::string>& lines, const GraphExpr& e, std::size_t depth) {
  // Deeper subtrees are skipped silently rather than reported, since the depth was already
  // enforced before the explain.
  if (depth > kGraphMaxNesting) return;
  const auto line = [&](std::string_view alias, std::string_view field) {
    lines.push_back(fmt::format("output selected field: {}.{}", alias, field));
  };
  switch (e.kind()) {
    case GraphExprKind::NodeField: {
      const auto& f = e.as<GraphExprNodeField>();
      line(f.alias, kNodeFieldNames[static_cast<std::size_t>(f.field)]);
      return;
    }
    case GraphExprKind::EdgeField: {
      const auto& f = e.as<GraphExprEdgeField>();
      line(f.alias, kEdgeFieldNames[static_cast<std::size_t>(f.field)]);
      return;
    }
    case GraphExprKind::PathField: {
      const auto& f = e.as<GraphExprPathField>();
      line(f.alias, kPathFieldNames[static_cast<std::size_t>(f.field)]);
      return;
    }
    case GraphExprKind::Function: {
      const auto& f = e.as<GraphExprFunction>();
      const std::string_view field = function_field(f.name);
      // Only a first argument that is a plain binding yields a line; for example, id(n) gives
      // "n.id". The arguments are not walked, so fields nested inside them produce nothing.
      if (!field.empty() && !f.args.empty() && f.args.front().kind() == GraphExprKind::Binding) {
        line(f.args.front().as<GraphExprBinding>().alias, field);
      }
      return;
    }
    default:
      // Every other kind recurses into each child one level deeper. The visitor always returns
      // success, so ignoring the result loses no error.
      ignore_result(graph_expr_each_child(e, [&](const GraphExpr& child) -> Status {
                      output_fields(lines, child, depth + 1);
                      return {};
                    }),
                    "the visitor never fails");
      return;
  }
}

}  // namespace

void graph_row_explain_output_fields(std::vector<std::string>& lines, const GraphExpr& expr) {
  // The walk starts at depth 0, the same numbering as logical_steps.
  output_fields(lines, expr, 0);
}

void graph_row_explain_selected_props(std::vector<std::string>& lines, std::string_view alias,
                                      const PropertySelection& props) {
  graph_row_explain_selected_props(lines, "output selected field", alias, props);
}

void graph_row_explain_output_needs(std::vector<std::string>& lines, std::string_view prefix,
                                    const GraphOutputNeeds& needs, bool include_vectors) {
  // Lines are grouped by kind: nodes, edges and paths, then hidden edges and hidden paths, each
  // hidden entry labelled by its ordinal, such as "hidden_edge[2]".
  for (const auto& [alias, n] : needs.nodes) node_lines(lines, prefix, alias, n, include_vectors);
  for (const auto& [alias, e] : needs.edges) edge_lines(lines, prefix, alias, e);
  for (const auto& [alias, p] : needs.paths) path_lines(lines, prefix, alias, p);
  for (const auto& [ordinal, e] : needs.hidden_edges) {
    edge_lines(lines, prefix, fmt::format("hidden_edge[{}]", ordinal), e);
  }
  for (const auto& [ordinal, p] : needs.hidden_paths) {
    path_lines(lines, prefix, fmt::format("hidden_path[{}]", ordinal), p);
  }
}

GraphRowRunContext graph_row_run_context(const std::optional<GraphRowCursor>& cursor, const GraphRowQuery& request,
                                         std::int64_t now_ms) {
  GraphRowRunContext run;
  // A cursor run keeps the first page's time point and skip, so every later page reads at the same
  // epoch regardless of the current request's values.
  if (cursor) {
    run.effective_at_epoch = cursor->effective_at_epoch;
    run.original_skip = cursor->original_skip;
    run.cursor_supplied = true;
    run.page_sequence = cursor->page_sequence;
    run.rows_emitted_after_skip = cursor->rows_emitted_after_skip;
    // Both counters start from the cursor's count of rows already emitted.
    run.rows_emitted_before_page = cursor->rows_emitted_after_skip;
    run.cursor_order_atoms = cursor->order_key;
    return run;
  }
  // Without a cursor, page_sequence and the counters keep their default values. The epoch falls
  // back to the clock only when the request names none.
  run.effective_at_epoch = request.at_epoch.value_or(now_ms);
  run.original_skip = request.page.skip;
  return run;
}

Status graph_row_logical_steps(const CompiledGraphRowQuery& query, const ResolvedGraphPattern& pattern,
                               GraphRowExplainBuilder& builder) {
  return logical_steps(query, pattern, builder, 0);
}

Result<GraphRowExplain> graph_row_explain(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                          const GraphRowRunContext& run, const std::optional<GraphRowCursor>& cursor) {
  // For a cursor run the epoch and skip come from the cursor, so the fingerprints compare the
  // cursor against the current query under the cursor's own starting point.
  const GraphRowFingerprints fingerprints =
      graph_row_request_fingerprint(query, run.effective_at_epoch, run.original_skip);
  if (cursor) {
    // Both cursor checks run before alias resolution, so a cursor from a different query fails
    // before any read work is done.
    if (Status s = graph_row_cursor_check_fingerprints(*cursor, fingerprints); !s) return fail(std::move(s.error()));
    if (Status s = graph_row_cursor_check_sort_key(*cursor, query); !s) return fail(std::move(s.error()));
  }
  auto pattern = graph_row_resolve_node_aliases(ctx, query);
  if (!pattern) return fail(std::move(pattern.error()));
  GraphRowExplainBuilder builder;
  // Planner warnings are recorded before any plan node, in the order the resolver reported them.
  for (QueryPlanWarningKind w : pattern->warnings) explain_push_warning(builder, std::string(graph_row_warning_name(w)));
  if (Status s = graph_row_logical_steps(query, *pattern, builder); !s) return fail(std::move(s.error()));
  auto plan = graph_row_plan_fixed_segments(ctx, query, *pattern, true);
  if (!plan) return fail(std::move(plan.error()));
  if (Status s = graph_row_physical_plan_explain(ctx, query, run, *pattern, *plan, builder); !s) {
    return fail(std::move(s.error()));
  }
  return graph_row_logical_plan_explain(query, run.effective_at_epoch, run, &builder, nullptr);
}

Result<GraphRowExplain> graph_rows_explain_request(Database& db, const GraphRowQuery& request) {
  // The cursor is decoded before a read is admitted, so a malformed token fails without taking a
  // read view.
  auto cursor = graph_row_cursor_decode(request.page, request.options);
  if (!cursor) return fail(std::move(cursor.error()));
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<GraphRowExplain> {
    // The clock is read inside the admitted read and is used only when neither the cursor nor the
    // request supplies an epoch.
    const GraphRowRunContext run = graph_row_run_context(*cursor, request, now_millis_i64());
    auto compiled = graph_row_compile_standalone(request);
    if (!compiled) return fail(std::move(compiled.error()));
    const QueryReadContext ctx(view, read_seq);
    // Compilation and the explain both see the same view and sequence number for the whole
    // request.
    return graph_row_explain(ctx, *compiled, run, *cursor);
  });
}

}  // namespace velvaroot
