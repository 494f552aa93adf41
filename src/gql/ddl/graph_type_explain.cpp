/*
 * Builds the explain plan of an already lowered graph-type command, and names the command's
 * operation and result columns. schema_plan switches on the command's alternative: ALTER and DROP
 * CURRENT are marked as publishing a manifest through the core write queue, while CHECK and SHOW
 * are marked side-effect-free. Its targets come from the drop operations, from
 * gql_plan_publish_targets over the schema, or from the SHOW kind.
 * gql_explain_graph_type_statement joins that schema section with gql_graph_type_columns, the caps
 * of the options and two notes. No function here takes an engine; each one works from the command
 * alone.
 */
#include "gql/ddl/graph_type_explain.hpp"

#include <utility>

#include "gql/check/options.hpp"

namespace velvaroot {

namespace {

// This note is always added first. The second note is one of the two that follow, picked by
// uses_core_write_queue.
constexpr std::string_view kSideEffectFreeNote =
    "Schema explain is side-effect-free and does not publish schemas, create labels, write manifests, drop "
    "schemas, or scan graph data";
constexpr std::string_view kWriteQueueNote =
    "Schema execution routes catalog publication/drop through the core serialized write queue";
constexpr std::string_view kReadOnlyApisNote =
    "Schema execution uses side-effect-free CHECK or catalog SHOW APIs without the core write queue";

// The return after the switch is reached only for a value outside the five enumerators, and it
// falls back to the current-graph-type name.
std::string_view schema_show_operation(GqlSchemaShowKind kind) noexcept {
  switch (kind) {
    case GqlSchemaShowKind::Current:
      return "show_current_graph_type";
    case GqlSchemaShowKind::NodeList:
      return "show_node_schemas";
    case GqlSchemaShowKind::EdgeList:
      return "show_edge_schemas";
    case GqlSchemaShowKind::Node:
      return "show_node_schema";
    case GqlSchemaShowKind::Edge:
      return "show_edge_schema";
  }
  return "show_current_graph_type";
}

// This decides validates_existing_data. A plan over a schema with no node or edge entries reports
// no validation of existing data.
bool has_schemas(const GraphSchema& schema) noexcept {
  return !schema.node_schemas.empty() || !schema.edge_schemas.empty();
}

// Copies the three scan options in field order: max_violations, chunk_size, scan_limit. An absent
// scan_limit stays absent.
GqlSchemaPlanOptions lowered_options(const SchemaScanOptions& options) {
  return GqlSchemaPlanOptions{options.max_violations, options.chunk_size, options.scan_limit};
}

GqlSchemaPlan schema_plan(const GqlGraphTypeCommand& command) {
  GqlSchemaPlan plan;
  plan.operation = std::string(gql_graph_type_operation_name(command));
  if (const auto* alter = std::get_if<GqlGraphTypeAlterCommand>(&command)) {
    plan.publishes_manifest = true;
    plan.uses_core_write_queue = true;
    // A drop plan returns early. It has one drop target per operation, in statement order, and it
    // leaves replaces_entire_catalog, validates_existing_data and options at their defaults.
    if (alter->action == GqlGraphTypeAction::Drop) {
      for (const GraphSchemaAlteration& op : alter->operations) {
        if (const auto* node = std::get_if<GraphSchemaAlteration::NodeDrop>(&op.op)) {
          plan.targets.push_back(gql_plan_target("node", node->label, "drop"));
        } else if (const auto* edge = std::get_if<GraphSchemaAlteration::EdgeDrop>(&op.op)) {
          plan.targets.push_back(gql_plan_target("edge", edge->label, "drop"));
        }
        // The lowering gives a drop command drop operations only; a set operation has no drop target to show.
      }
      return plan;
    }
    // An absent graph_schema is read as an empty schema instead of being dereferenced.
    const GraphSchema empty;
    const GraphSchema& schema = alter->graph_schema ? *alter->graph_schema : empty;
    plan.targets = gql_plan_publish_targets(schema);
    // Only SET replaces the entire catalog; ADD leaves this false.
    plan.replaces_entire_catalog = alter->action == GqlGraphTypeAction::Set;
    // An empty SET still needs a visible target. For example, a SET with zero schemas gives zero
    // publish targets, so one graph-level publish_empty_graph_type target is added. An empty ADD
    // gets no such target.
    if (plan.targets.empty() && plan.replaces_entire_catalog) {
      plan.targets.push_back(gql_plan_target("graph", std::nullopt, "publish_empty_graph_type"));
    }
    plan.validates_existing_data = has_schemas(schema);
    plan.options = lowered_options(alter->options);
    return plan;
  }
  // DROP CURRENT has one graph-level drop target and no scan options, and it validates no existing
  // data.
  if (std::holds_alternative<GqlGraphTypeDropCurrentCommand>(command)) {
    plan.targets.push_back(gql_plan_target("graph", std::nullopt, "drop"));
    plan.replaces_entire_catalog = true;
    plan.publishes_manifest = true;
    plan.uses_core_write_queue = true;
    return plan;
  }
  // CHECK has the same targets as ALTER ADD or SET, but it is side-effect-free and takes neither
  // the write queue nor a manifest.
  if (const auto* check = std::get_if<GqlGraphTypeCheckCommand>(&command)) {
    plan.targets = gql_plan_publish_targets(check->graph_schema);
    plan.replaces_entire_catalog = check->is_set;
    if (plan.targets.empty() && check->is_set) {
      plan.targets.push_back(gql_plan_target("graph", std::nullopt, "check_empty_graph_type"));
    }
    plan.validates_existing_data = has_schemas(check->graph_schema);
    plan.side_effect_free = true;
    plan.options = lowered_options(check->options);
    return plan;
  }
  // Each other alternative has returned above, so only SHOW can reach this std::get.
  const auto& show = std::get<GqlGraphTypeShowCommand>(command);
  plan.side_effect_free = true;
  // The list kinds show a whole side with no label; Node and Edge carry the label checked at
  // lowering.
  switch (show.kind) {
    case GqlSchemaShowKind::Current:
      plan.targets.push_back(gql_plan_target("graph", std::nullopt, "show"));
      break;
    case GqlSchemaShowKind::NodeList:
      plan.targets.push_back(gql_plan_target("node", std::nullopt, "show"));
      break;
    case GqlSchemaShowKind::EdgeList:
      plan.targets.push_back(gql_plan_target("edge", std::nullopt, "show"));
      break;
    case GqlSchemaShowKind::Node:
      plan.targets.push_back(gql_plan_target("node", show.label, "show"));
      break;
    case GqlSchemaShowKind::Edge:
      plan.targets.push_back(gql_plan_target("edge", show.label, "show"));
      break;
  }
  return plan;
}

}  // namespace

// Any action other than Set or Drop is reported as add.
std::string_view gql_graph_type_operation_name(const GqlGraphTypeCommand& command) noexcept {
  if (const auto* alter = std::get_if<GqlGraphTypeAlterCommand>(&command)) {
    switch (alter->action) {
      case GqlGraphTypeAction::Set:
        return "alter_graph_type_set";
      case GqlGraphTypeAction::Drop:
        return "alter_graph_type_drop";
      default:
        return "alter_graph_type_add";
    }
  }
  if (std::holds_alternative<GqlGraphTypeDropCurrentCommand>(command)) return "drop_current_graph_type";
  if (const auto* check = std::get_if<GqlGraphTypeCheckCommand>(&command)) {
    return check->is_set ? "check_graph_type_set" : "check_graph_type_add";
  }
  return schema_show_operation(std::get<GqlGraphTypeShowCommand>(command).kind);
}

// ALTER DROP rows have the four target columns only. ADD and SET add the four scan-result columns.
std::vector<std::string> gql_graph_type_columns(const GqlGraphTypeCommand& command) {
  if (const auto* alter = std::get_if<GqlGraphTypeAlterCommand>(&command)) {
    if (alter->action == GqlGraphTypeAction::Drop) return {"operation", "target_kind", "label", "action"};
    return {"operation",       "target_kind",     "label",     "action",
            "checked_records", "violation_count", "truncated", "scan_limit_hit"};
  }
  if (std::holds_alternative<GqlGraphTypeDropCurrentCommand>(command)) {
    return {"operation", "target_kind", "label", "action", "node_schemas_dropped", "edge_schemas_dropped"};
  }
  // CHECK has no action column but adds a violations column after the scan counts.
  if (std::holds_alternative<GqlGraphTypeCheckCommand>(command)) {
    return {"operation",       "target_kind", "label",          "checked_records",
            "violation_count", "truncated",   "scan_limit_hit", "violations"};
  }
  // All five SHOW kinds share these three columns.
  return {"target_kind", "label", "schema"};
}

GqlSchemaPlanTarget gql_plan_target(std::string target_kind, std::optional<std::string> label,
                                    std::optional<std::string> action) {
  return GqlSchemaPlanTarget{std::move(target_kind), std::move(label), std::move(action)};
}

// All node targets come before all edge targets, each side in its map's iteration order, with the
// map key as the label.
std::vector<GqlSchemaPlanTarget> gql_plan_publish_targets(const GraphSchema& graph_schema) {
  std::vector<GqlSchemaPlanTarget> out;
  out.reserve(graph_schema.node_schemas.size() + graph_schema.edge_schemas.size());
  for (const auto& entry : graph_schema.node_schemas) out.push_back(gql_plan_target("node", entry.first, "publish"));
  for (const auto& entry : graph_schema.edge_schemas) out.push_back(gql_plan_target("edge", entry.first, "publish"));
  return out;
}

GqlExplainPlan gql_explain_graph_type_statement(const GqlGraphTypeCommand& command,
                                                const GqlExecutionOptions& options) {
  GqlExplainPlan plan;
  plan.kind = GqlStatementKind::Schema;
  plan.columns = gql_graph_type_columns(command);
  plan.schema = schema_plan(command);
  plan.caps = gql_explain_caps(options);
  plan.notes.emplace_back(kSideEffectFreeNote);
  plan.notes.emplace_back(plan.schema->uses_core_write_queue ? kWriteQueueNote : kReadOnlyApisNote);
  return plan;
}

}  // namespace velvaroot
