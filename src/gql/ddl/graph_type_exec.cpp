/*
 * Runs graph-type schema statements. The entry point checks admission, binds parameters, lowers
 * the statement to a command, optionally builds an explain plan, and then dispatches on the
 * command's kind to the alter, drop-current, check or show runner. Each runner calls one engine
 * schema operation, turns its result into result rows, and fills the schema stats that travel with
 * the result. The steps run in that order because each one consumes the previous step's output;
 * the first failure returns its error.
 */
#include "gql/ddl/graph_type_exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "client/schemas.hpp"
#include "common/label_names.hpp"
#include "gql/check/options.hpp"
#include "gql/ddl/graph_type_explain.hpp"
#include "gql/ddl/graph_type_lower.hpp"
#include "gql/ddl/schema_render.hpp"

namespace velvaroot {

namespace {

using Rows = std::vector<GqlResultRow>;

// What a runner hands back: the result rows and the schema stats. A runner's result has no column
// list; the caller takes the columns from the lowered command.
struct Outcome {
  Rows rows;
  GqlSchemaStats stats;
};

GqlValue text(std::string_view s) {
  return GqlValue(std::string(s));
}

// targets_checked counts report entries, one per validated node or edge target; the other totals
// are copied from the report.
void report_totals(GqlSchemaStats& stats, const GraphSchemaCheckReport& report) {
  stats.targets_checked = report.entries.size();
  stats.checked_records = report.checked_records;
  stats.violation_count = report.violation_count;
  stats.truncated = report.truncated;
  stats.scan_limit_hit = report.scan_limit_hit;
}

// Used after a publication (ALTER or DROP CURRENT); CHECK calls report_totals alone, because it
// has no publish or drop counts.
GqlSchemaStats publication_stats(std::string_view operation, const GraphSchemaResult& result) {
  GqlSchemaStats stats;
  stats.operation = std::string(operation);
  report_totals(stats, result.validation);
  stats.targets_published = result.targets_published;
  stats.targets_dropped = result.targets_dropped;
  return stats;
}

Result<GraphSchemaResult> publish_set(DatabaseEngine& engine, const GqlGraphTypeAlterCommand& command) {
  return set_graph_schema(engine, *command.graph_schema, command.options);
}

// ADD and DROP both travel as an alteration list.
Result<GraphSchemaResult> publish_alteration(DatabaseEngine& engine, const GqlGraphTypeAlterCommand& command) {
  return alter_graph_schema(engine, command.operations, command.options);
}

// Placeholder row when an empty SET leaves no targets, shaped like the row it stands in for. With
// an action it matches the eight ALTER cells: operation, "graph", null label,
// "published_empty_graph_type", 0, 0, false, false. Without one it matches the eight CHECK cells,
// ending in an empty violations list instead of the action.
Rows empty_graph_row(std::string_view operation, bool with_action) {
  GqlResultRow row{text(operation), text("graph"), GqlValue()};
  if (with_action) row.push_back(text("published_empty_graph_type"));
  row.push_back(GqlValue(std::uint64_t{0}));
  row.push_back(GqlValue(std::uint64_t{0}));
  row.push_back(GqlValue(false));
  row.push_back(GqlValue(false));
  if (!with_action) row.push_back(GqlValue(GqlValueList{}));
  Rows rows;
  rows.push_back(std::move(row));
  return rows;
}

Result<Outcome> run_alter(DatabaseEngine& engine, const GqlGraphTypeAlterCommand& command, std::string_view operation) {
  // DROP yields one four-cell row per dropped target: operation, target kind name, label, and the
  // target's action text.
  if (command.action == GqlGraphTypeAction::Drop) {
    auto result = publish_alteration(engine, command);
    if (!result) return fail(std::move(result.error()));
    Outcome out{{}, publication_stats(operation, *result)};
    out.rows.reserve(result->drop_targets.size());
    for (const GraphSchemaDropTargetResult& target : result->drop_targets) {
      out.rows.push_back({text(operation), text(schema_target_kind_name(target.target_kind)), text(target.label),
                          text(target.action())});
    }
    return out;
  }
  // Checked before publish_set dereferences graph_schema.
  if (command.action == GqlGraphTypeAction::Set && !command.graph_schema) {
    return fail(EngineError::internal_fault("SET plan always carries a schema"));
  }
  auto result =
      command.action == GqlGraphTypeAction::Set ? publish_set(engine, command) : publish_alteration(engine, command);
  if (!result) return fail(std::move(result.error()));
  Outcome out{{}, publication_stats(operation, *result)};
  // An empty SET still publishes and keeps its stats, but its rows become a single placeholder
  // row.
  const bool no_items = command.action == GqlGraphTypeAction::Set && command.graph_schema &&
                        command.graph_schema->node_schemas.empty() && command.graph_schema->edge_schemas.empty();
  if (no_items) {
    out.rows = empty_graph_row(operation, /*with_action=*/true);
    return out;
  }
  // The row operation follows the kind the engine reports, not command.action; any kind other than
  // Add or Set fails here with an internal fault.
  std::string_view row_operation;
  if (result->operation == GraphSchemaOperationKind::Add) {
    row_operation = "alter_graph_type_add";
  } else if (result->operation == GraphSchemaOperationKind::Set) {
    row_operation = "alter_graph_type_set";
  } else {
    return fail(EngineError::internal_fault(fmt::format("unexpected publish operation for ALTER ADD/SET rows: {}",
                                                        graph_schema_operation_name(result->operation))));
  }
  out.rows.reserve(result->validation.entries.size());
  for (const GraphSchemaValidationReportEntry& entry : result->validation.entries) {
    // Eight cells for each validated target, with the entry's own counts rather than the totals.
    out.rows.push_back({text(row_operation), text(schema_target_kind_name(entry.target_kind)), text(entry.label),
                        text("published"), GqlValue(entry.report.checked_records),
                        GqlValue(entry.report.violation_count), GqlValue(entry.report.truncated),
                        GqlValue(entry.report.scan_limit_hit)});
  }
  return out;
}

Result<Outcome> run_drop_current(DatabaseEngine& engine, std::string_view operation) {
  auto result = drop_graph_schema(engine);
  if (!result) return fail(std::move(result.error()));
  Outcome out{{}, publication_stats(operation, *result)};
  // One six-cell row that gives the node and edge schema drop counts.
  out.rows.push_back({text(operation), text("graph"), GqlValue(), text("dropped"),
                      GqlValue(result->node_schemas_dropped), GqlValue(result->edge_schemas_dropped)});
  return out;
}

Result<Outcome> run_check(DatabaseEngine& engine, const GqlGraphTypeCheckCommand& command, std::string_view operation) {
  // Only checks; nothing is published, so the stats hold validation totals only.
  auto report = command.is_set ? check_graph_schema_set(engine, command.graph_schema, command.options)
                               : check_graph_schema_add(engine, command.graph_schema, command.options);
  if (!report) return fail(std::move(report.error()));
  Outcome out;
  out.stats.operation = std::string(operation);
  report_totals(out.stats, *report);
  const GraphSchema& schema = command.graph_schema;
  // An empty SET check gets the placeholder row without an action, whose last cell is an empty
  // list of violations.
  if (command.is_set && schema.node_schemas.empty() && schema.edge_schemas.empty()) {
    out.rows = empty_graph_row(operation, /*with_action=*/false);
    return out;
  }
  std::string_view row_operation;
  if (report->operation == GraphSchemaOperationKind::CheckAdd) {
    row_operation = "check_graph_type_add";
  } else if (report->operation == GraphSchemaOperationKind::CheckSet) {
    row_operation = "check_graph_type_set";
  } else {
    return fail(EngineError::internal_fault(
        fmt::format("unexpected check operation for CHECK rows: {}", graph_schema_operation_name(report->operation))));
  }
  out.rows.reserve(report->entries.size());
  for (const GraphSchemaValidationReportEntry& entry : report->entries) {
    GqlValueList violations;
    violations.reserve(entry.report.violations.size());
    // Each violation becomes a map value, so the last cell is a list of maps.
    for (const SchemaViolation& v : entry.report.violations) violations.push_back(gql_schema_violation_to_map(v));
    out.rows.push_back({text(row_operation), text(schema_target_kind_name(entry.target_kind)), text(entry.label),
                        GqlValue(entry.report.checked_records), GqlValue(entry.report.violation_count),
                        GqlValue(entry.report.truncated), GqlValue(entry.report.scan_limit_hit),
                        GqlValue(std::move(violations))});
  }
  return out;
}

// SHOW reads the node and the edge schemas it needs from one read view, so they describe one catalogue.
Result<Rows> show_rows(DatabaseEngine& engine, const GqlGraphTypeShowCommand& command) {
  // Current selects both kinds; NodeList and Node select nodes only, and EdgeList and Edge select
  // edges only. Only the single-item kinds Node and Edge filter by label.
  const bool nodes = command.kind == GqlSchemaShowKind::Current || command.kind == GqlSchemaShowKind::NodeList ||
                     command.kind == GqlSchemaShowKind::Node;
  const bool edges = command.kind == GqlSchemaShowKind::Current || command.kind == GqlSchemaShowKind::EdgeList ||
                     command.kind == GqlSchemaShowKind::Edge;
  std::optional<std::string> only;
  if (command.kind == GqlSchemaShowKind::Node || command.kind == GqlSchemaShowKind::Edge) only = command.label;
  auto listing = list_schemas(engine, nodes, edges, only);
  if (!listing) return fail(std::move(listing.error()));
  Rows rows;
  // Node rows come first, then edge rows are appended after them.
  if (nodes) rows = gql_node_schema_rows(std::move(listing->nodes));
  if (edges) {
    for (GqlResultRow& row : gql_edge_schema_rows(std::move(listing->edges))) rows.push_back(std::move(row));
  }
  return rows;
}

Result<Outcome> run_show(DatabaseEngine& engine, const GqlGraphTypeShowCommand& command, std::string_view operation,
                         const GqlExecutionOptions& options) {
  auto rows = show_rows(engine, command);
  if (!rows) return fail(std::move(rows.error()));
  // SHOW pages are not resumable, so a catalogue larger than max_rows is refused rather than cut.
  if (rows->size() > options.max_rows) {
    return fail(EngineError::invalid_operation(
        fmt::format("GQL schema SHOW result has {} rows, exceeding max_rows={}; schema SHOW does not support cursors",
                    rows->size(), options.max_rows)));
  }
  // SHOW leaves every count at its default; only the operation name is set.
  Outcome out{std::move(*rows), {}};
  out.stats.operation = std::string(operation);
  return out;
}

}  // namespace

// A cursor is rejected before the mode is looked at, so a cursor in ReadOnly mode gets the cursor
// error. Only ALTER and DROP CURRENT count as publishing; CHECK and SHOW pass in ReadOnly mode.
Status gql_check_graph_type_admission(const GqlGraphTypeStatement& statement, const GqlExecutionOptions& options) {
  if (options.cursor) return fail(EngineError::invalid_cursor("GQL schema statements do not accept cursors"));
  const bool publishes = std::holds_alternative<GqlGraphTypeAlter>(statement) ||
                         std::holds_alternative<GqlGraphTypeDropCurrent>(statement);
  if (options.mode == GqlMode::ReadOnly && publishes) {
    return fail(EngineError::invalid_operation("GQL schema publication is not allowed in ReadOnly mode"));
  }
  return {};
}

Result<GqlExecutionResult> gql_execute_graph_type_statement(DatabaseEngine& engine, GqlGraphTypeStatement statement,
                                                            const GqlParamMap& params,
                                                            const GqlExecutionOptions& options,
                                                            std::chrono::steady_clock::time_point start) {
  // The statement is consumed: whatever path returns, it is released here.
  const GqlGraphTypeStatement owned = std::move(statement);
  // Admission runs before binding, so a rejected statement binds no parameters.
  if (Status admitted = gql_check_graph_type_admission(owned, options); !admitted) {
    return fail(std::move(admitted.error()));
  }
  auto bound = gql_bind_graph_type_params(owned, params, options);
  if (!bound) return fail(std::move(bound.error()));
  auto command = gql_lower_graph_type_items(owned, *bound);
  if (!command) return fail(std::move(command.error()));
  std::optional<GqlExplainPlan> plan;
  // The plan is built from the lowered command before anything runs, and it is dropped if the run
  // fails.
  if (options.include_plan) plan = gql_explain_graph_type_statement(*command, options);

  // The name from the command goes into the stats and into the DROP and placeholder rows; ALTER
  // and CHECK target rows take their name from the engine's result instead.
  const std::string_view operation = gql_graph_type_operation_name(*command);
  Result<Outcome> outcome = std::visit(
      [&](const auto& c) -> Result<Outcome> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, GqlGraphTypeAlterCommand>) {
          return run_alter(engine, c, operation);
        } else if constexpr (std::is_same_v<T, GqlGraphTypeDropCurrentCommand>) {
          return run_drop_current(engine, operation);
        } else if constexpr (std::is_same_v<T, GqlGraphTypeCheckCommand>) {
          return run_check(engine, c, operation);
        } else {
          // Every alternative not matched above reaches this branch, so it compiles only if that
          // alternative converts to the show command that run_show takes.
          return run_show(engine, c, operation, options);
        }
      },
      *command);
  if (!outcome) return fail(std::move(outcome.error()));

  GqlExecutionResult result;
  result.kind = GqlStatementKind::Schema;
  result.columns = gql_graph_type_columns(*command);
  // The schema stats and the statement stats each read the elapsed time separately, at two
  // different moments.
  if (options.profile) outcome->stats.elapsed_us = gql_elapsed_us(start);
  result.rows = std::move(outcome->rows);
  // Counted after the move, from the rows the result actually holds.
  result.stats.rows_returned = result.rows.size();
  if (options.profile) result.stats.elapsed_us = gql_elapsed_us(start);
  result.plan = std::move(plan);
  result.schema_stats = std::move(outcome->stats);
  return result;
}

}  // namespace velvaroot
