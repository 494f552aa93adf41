// The explain of a graph-type statement: built from the lowered command alone, it reads no data, touches no
// catalogue and never calls the engine, so explaining any graph-type statement is free of side effects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gql/ddl/graph_type_lower.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

// "alter_graph_type_add", "alter_graph_type_set", "alter_graph_type_drop", "drop_current_graph_type",
// "check_graph_type_add", "check_graph_type_set", "show_current_graph_type", "show_node_schemas",
// "show_edge_schemas", "show_node_schema", "show_edge_schema".
std::string_view gql_graph_type_operation_name(const GqlGraphTypeCommand& command) noexcept;

// The columns the command's result rows have when it runs.
std::vector<std::string> gql_graph_type_columns(const GqlGraphTypeCommand& command);

GqlSchemaPlanTarget gql_plan_target(std::string target_kind, std::optional<std::string> label,
                                    std::optional<std::string> action);
// One "publish" target per node schema in order, then one per edge schema.
std::vector<GqlSchemaPlanTarget> gql_plan_publish_targets(const GraphSchema& graph_schema);

// The plan of kind schema: its schema section, the result columns, the caps of `options` as given, no
// warnings and exactly two notes.
GqlExplainPlan gql_explain_graph_type_statement(const GqlGraphTypeCommand& command, const GqlExecutionOptions& options);

}  // namespace velvaroot
