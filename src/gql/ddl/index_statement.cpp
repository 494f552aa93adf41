/*
 * Lowers, explains and runs the property-index statements CREATE, DROP and SHOW.
 * gql_lower_index_statement turns a CREATE or DROP target into a request: it checks the label, the
 * ON variables and the field rules, and rewrites InvalidOperation errors under one DDL prefix.
 * Explain and execution each lower again from the statement. Execution applies the admission
 * rules, optionally builds the plan, then makes one engine call: ensure, drop or list. Each path
 * fills rows in its own column order and fills a GqlIndexStats, with elapsed time recorded only
 * under the profile option.
 */
#include "gql/ddl/index_statement.hpp"

#include <algorithm>
#include <compare>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "client/indexes.hpp"
#include "common/label_names.hpp"

namespace velvaroot {
namespace {

// Each error this file raises through ddl_error carries this prefix and is a GqlSemantic
// InvalidParameter error.
constexpr std::string_view kDdlPrefix = "GQL index DDL error: ";
// Rule errors from validate_secondary_index_fields lose this prefix before they are re-prefixed
// with kDdlPrefix.
constexpr std::string_view kRulePrefix = "invalid secondary index: ";
constexpr std::string_view kExplainNote =
    "Index explain is side-effect-free and does not create labels, write manifests, enqueue builds, drop "
    "declarations, inspect sidecars, or scan graph records";

EngineError ddl_error(std::string_view message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidParameter, fmt::format("{}{}", kDdlPrefix, message), span);
}

// The GQL function name of a metadata field, as rows and plans show it.
std::string_view node_field_name(NodeMetadataField field) noexcept {
  switch (field) {
    case NodeMetadataField::Id:
      return "id";
    case NodeMetadataField::Key:
      return "elementKey";
    case NodeMetadataField::Weight:
      return "weight";
    case NodeMetadataField::CreatedAt:
      return "createdAt";
    case NodeMetadataField::UpdatedAt:
      return "updatedAt";
  }
  return "";
}

// startNode and endNode are the names of the From and To endpoints.
std::string_view edge_field_name(EdgeMetadataField field) noexcept {
  switch (field) {
    case EdgeMetadataField::Id:
      return "id";
    case EdgeMetadataField::From:
      return "startNode";
    case EdgeMetadataField::To:
      return "endNode";
    case EdgeMetadataField::Weight:
      return "weight";
    case EdgeMetadataField::CreatedAt:
      return "createdAt";
    case EdgeMetadataField::UpdatedAt:
      return "updatedAt";
    case EdgeMetadataField::ValidFrom:
      return "validFrom";
    case EdgeMetadataField::ValidTo:
      return "validTo";
  }
  return "";
}

// A field as (is metadata, key or metadata name): the sort key of SHOW and the content of rows and plans.
std::pair<bool, std::string_view> field_parts(const SecondaryIndexFieldManifest& field) {
  if (const auto* property = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field)) {
    return {false, property->key};
  }
  if (const auto* node = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    return {true, node_field_name(node->field)};
  }
  // Any field that is neither a property nor node metadata is taken to be edge metadata.
  return {true, edge_field_name(std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field).field)};
}

std::string_view target_kind_text(bool edge) noexcept {
  return edge ? "edge" : "node";
}
std::string_view kind_text(SecondaryIndexKind kind) noexcept {
  return kind == SecondaryIndexKind::Range ? "range" : "equality";
}
std::string_view state_text(SecondaryIndexState state) noexcept {
  switch (state) {
    case SecondaryIndexState::Building:
      return "building";
    case SecondaryIndexState::Ready:
      return "ready";
    case SecondaryIndexState::Failed:
      return "failed";
  }
  return "";
}

// One parsed ON field as a declared field of a node or edge index.
Result<SecondaryIndexFieldManifest> convert_field(const GqlIndexField& field, bool edge,
                                                  const GqlIdentifier& variable) {
  if (const auto* property = std::get_if<GqlIndexPropertyField>(&field)) {
    return SecondaryIndexFieldManifest::property(property->key.name);
  }
  if (const auto* endpoint = std::get_if<GqlIndexEndpointField>(&field)) {
    // A startNode or endNode field on a node index is refused.
    if (!edge)
      return fail(ddl_error("endpoint metadata functions are valid only for edge property indexes", variable.span));
    return SecondaryIndexFieldManifest::edge_metadata(endpoint->endpoint == GqlEndpoint::Start ? EdgeMetadataField::From
                                                                                               : EdgeMetadataField::To);
  }
  const auto& metadata = std::get<GqlIndexMetadataField>(field);
  switch (metadata.function) {
    case GqlMetadataFunction::Id:
      return edge ? SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::Id)
                  : SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Id);
    case GqlMetadataFunction::ElementKey:
      if (edge) return fail(ddl_error("elementKey metadata is valid only for node property indexes", variable.span));
      return SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Key);
    case GqlMetadataFunction::Weight:
      return edge ? SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::Weight)
                  : SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Weight);
    case GqlMetadataFunction::CreatedAt:
      return edge ? SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::CreatedAt)
                  : SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::CreatedAt);
    case GqlMetadataFunction::UpdatedAt:
      return edge ? SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::UpdatedAt)
                  : SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::UpdatedAt);
    case GqlMetadataFunction::ValidFrom:
    case GqlMetadataFunction::ValidTo:
      if (!edge) return fail(ddl_error("validity metadata is valid only for edge property indexes", variable.span));
      return SecondaryIndexFieldManifest::edge_metadata(metadata.function == GqlMetadataFunction::ValidFrom
                                                            ? EdgeMetadataField::ValidFrom
                                                            : EdgeMetadataField::ValidTo);
    // A function missing from the cases above is treated as an internal fault and not as a user
    // error.
    default:
      break;
  }
  // The parser admits no other function here.
  return fail(EngineError::internal_fault("index field names an unknown metadata function"));
}

// Every field alternative has a variable member, which the visit relies on to compile.
const GqlIdentifier& field_variable(const GqlIndexField& field) {
  return std::visit([](const auto& f) -> const GqlIdentifier& { return f.variable; }, field);
}

// What CREATE and DROP share.
struct DdlStatement {
  const GqlIndexTarget& target;
  SecondaryIndexKind kind;
  const SourceSpan& span;
  bool create;
};

DdlStatement ddl_statement(const GqlIndexStatement& statement) {
  if (const auto* create = std::get_if<GqlIndexCreate>(&statement))
    return {create->target, create->kind, create->span, true};
  const auto& drop = std::get<GqlIndexDrop>(statement);
  return {drop.target, drop.kind, drop.span, false};
}

GqlValue text(std::string_view s) {
  return GqlValue(std::string(s));
}

// A metadata field fills field, and a property fills key. For example, [property age, metadata
// weight] gives two entries with compound true; CREATE maps to the ensure action and DROP to drop.
GqlIndexPlanTarget plan_target(const GqlIndexRequest& request, bool create) {
  GqlIndexPlanTarget target;
  const bool edge = request.target_kind == GqlIndexTargetKind::Edge;
  target.target_kind = std::string(target_kind_text(edge));
  target.label = request.label;
  for (const SecondaryIndexFieldManifest& field : request.fields) {
    const auto [metadata, name] = field_parts(field);
    GqlIndexPlanField entry;
    entry.source = metadata ? "metadata" : "property";
    (metadata ? entry.field : entry.key) = std::string(name);
    target.fields.push_back(std::move(entry));
  }
  target.kind = std::string(kind_text(request.kind));
  target.action = create ? "ensure" : "drop";
  target.compound = request.fields.size() > 1;
  return target;
}

std::string_view show_operation(GqlIndexShowScope scope) noexcept {
  switch (scope) {
    case GqlIndexShowScope::Node:
      return "show_node_property_indexes";
    case GqlIndexShowScope::Edge:
      return "show_edge_property_indexes";
    case GqlIndexShowScope::All:
      break;
  }
  return "show_property_indexes";
}

// One listed declaration of SHOW.
using ShowEntry = ListedPropertyIndex;

// node before edge; label; field list field by field (property before metadata, then key or name; a
// prefix first); kind; index id.
bool show_entry_less(const ShowEntry& a, const ShowEntry& b) {
  if (a.edge != b.edge) return !a.edge;
  if (a.info.label != b.info.label) return a.info.label < b.info.label;
  const auto& fa = a.info.fields;
  const auto& fb = b.info.fields;
  const auto cmp = std::lexicographical_compare_three_way(
      fa.begin(), fa.end(), fb.begin(), fb.end(),
      [](const SecondaryIndexFieldManifest& x, const SecondaryIndexFieldManifest& y) {
        return field_parts(x) <=> field_parts(y);
      });
  if (cmp != 0) return cmp < 0;
  // Kind compares by its enum order.
  if (a.info.kind != b.info.kind) return a.info.kind < b.info.kind;
  return a.info.index_id < b.info.index_id;
}

// The declaration CREATE leaves, whichever side it names.
Result<PropertyIndexInfo> ensure_declaration(DatabaseEngine& engine, bool edge, const std::string& label,
                                             const PropertyIndexSpec& spec) {
  if (edge) {
    auto info = ensure_edge_property_index(engine, label, spec);
    if (!info) return fail(std::move(info.error()));
    return PropertyIndexInfo(std::move(*info));
  }
  auto info = ensure_node_property_index(engine, label, spec);
  if (!info) return fail(std::move(info.error()));
  return PropertyIndexInfo(std::move(*info));
}

Result<std::vector<ShowEntry>> list_declarations(DatabaseEngine& engine, GqlIndexShowScope scope) {
  // Every declaration is named, whatever the scope: one whose label has no name fails the statement.
  auto entries = list_property_indexes(engine);
  if (!entries) return fail(std::move(entries.error()));
  // Filtering happens after listing everything, so the All scope keeps both sides.
  std::erase_if(*entries, [scope](const ShowEntry& entry) {
    return (scope == GqlIndexShowScope::Node && entry.edge) || (scope == GqlIndexShowScope::Edge && !entry.edge);
  });
  std::sort(entries->begin(), entries->end(), show_entry_less);
  return entries;
}

// A missing last_error becomes a null value and not an empty string.
GqlValue last_error_value(const std::optional<std::string>& last_error) {
  return last_error ? GqlValue(*last_error) : GqlValue();
}

}  // namespace

// A CREATE row has 11 columns, a DROP row has 8 and a SHOW row has 9; each row built below follows
// its list in order.
std::vector<std::string> gql_index_create_columns() {
  return {"operation", "target_kind", "label",      "fields",   "kind",       "action",
          "state",     "index_id",    "last_error", "compound", "field_count"};
}

std::vector<std::string> gql_index_drop_columns() {
  return {"operation", "target_kind", "label", "fields", "kind", "action", "compound", "field_count"};
}

std::vector<std::string> gql_index_show_columns() {
  return {"index_id", "target_kind", "label", "fields", "kind", "state", "last_error", "compound", "field_count"};
}

// The edge flag is ignored. For example, property age becomes {key: "age", source: "property"},
// and node metadata Weight becomes {field: "weight", source: "metadata"}.
GqlValue gql_index_field_values(const std::vector<SecondaryIndexFieldManifest>& fields, bool /*edge*/) {
  GqlValueList list;
  list.reserve(fields.size());
  for (const SecondaryIndexFieldManifest& field : fields) {
    const auto [metadata, name] = field_parts(field);
    GqlValueMap map;
    map.emplace(metadata ? "field" : "key", text(name));
    map.emplace("source", text(metadata ? "metadata" : "property"));
    list.emplace_back(std::move(map));
  }
  return GqlValue(std::move(list));
}

Result<GqlIndexRequest> gql_lower_index_statement(const GqlIndexTarget& target, SecondaryIndexKind kind,
                                                  const SourceSpan& statement_span) {
  // Only InvalidOperation label errors are rewritten as DDL errors at the label's span; errors of
  // any other kind pass through unchanged.
  if (Status label = validate_label_token_name(target.label.name); !label) {
    if (label.error().kind() != ErrorKind::InvalidOperation) return fail(std::move(label.error()));
    return fail(ddl_error(label.error().message(), target.label.span));
  }
  const bool edge = target.target_kind == GqlIndexTargetKind::Edge;
  GqlIndexRequest request;
  request.label = target.label.name;
  request.span = statement_span;
  request.target_kind = target.target_kind;
  request.kind = kind;
  request.fields.reserve(target.fields.size());
  for (const GqlIndexField& field : target.fields) {
    const GqlIdentifier& variable = field_variable(field);
    // Each ON field must use the target's variable. For example, a target (n:Person) with ON
    // (m.age) fails at m.
    if (variable.name != target.variable.name) {
      return fail(ddl_error(fmt::format("index ON variable '{}' does not match target variable '{}'", variable.name,
                                        target.variable.name),
                            variable.span));
    }
    auto converted = convert_field(field, edge, variable);
    if (!converted) return fail(std::move(converted.error()));
    request.fields.push_back(std::move(*converted));
  }
  // The field rules run only after every field has converted, and their errors point at the whole
  // statement. For example, "invalid secondary index: X" is reported as "GQL index DDL error: X".
  if (Status rules = validate_secondary_index_fields(request.fields, edge); !rules) {
    if (rules.error().kind() != ErrorKind::InvalidOperation) return fail(std::move(rules.error()));
    std::string_view message = rules.error().message();
    if (message.size() >= kRulePrefix.size() && message.starts_with(kRulePrefix))
      message.remove_prefix(kRulePrefix.size());
    return fail(ddl_error(message, statement_span));
  }
  return request;
}

// SHOW is planned from its scope alone and cannot fail. CREATE and DROP lower their target first,
// so an invalid target makes explain fail as well.
Result<GqlExplainPlan> gql_explain_index_statement(const GqlIndexStatement& statement,
                                                   const GqlExecutionOptions& options) {
  GqlExplainPlan plan;
  plan.kind = GqlStatementKind::Index;
  plan.caps = gql_explain_caps(options);
  plan.notes.emplace_back(kExplainNote);
  GqlIndexPlan index;
  if (const auto* show = std::get_if<GqlIndexShow>(&statement)) {
    plan.columns = gql_index_show_columns();
    index.operation = std::string(show_operation(show->scope));
    GqlIndexPlanTarget target;
    target.target_kind = show->scope == GqlIndexShowScope::All    ? "property_index_catalog"
                         : show->scope == GqlIndexShowScope::Node ? "node"
                                                                  : "edge";
    target.action = "show";
    index.targets.push_back(std::move(target));
    index.side_effect_free = true;
  } else {
    const DdlStatement ddl = ddl_statement(statement);
    const bool create = ddl.create;
    auto request = gql_lower_index_statement(ddl.target, ddl.kind, ddl.span);
    if (!request) return fail(std::move(request.error()));
    plan.columns = create ? gql_index_create_columns() : gql_index_drop_columns();
    index.operation = create ? "create_property_index" : "drop_property_index";
    index.targets.push_back(plan_target(*request, create));
    // CREATE and DROP are both planned through the write queue with manifest publication. Only
    // CREATE creates labels and schedules a build, and only DROP drops index data asynchronously.
    index.uses_core_write_queue = true;
    index.publishes_manifest = true;
    index.creates_labels = create;
    index.schedules_background_build = create;
    index.drops_index_data_async = !create;
  }
  plan.index = std::move(index);
  return plan;
}

// The cursor is refused first, in any mode. In ReadOnly mode only SHOW is then allowed.
Status gql_check_index_admission(const GqlIndexStatement& statement, const GqlExecutionOptions& options) {
  if (options.cursor) return fail(EngineError::invalid_cursor("GQL index statements do not accept cursors"));
  if (options.mode == GqlMode::ReadOnly && !std::holds_alternative<GqlIndexShow>(statement)) {
    return fail(EngineError::invalid_operation("GQL index management is not allowed in ReadOnly mode"));
  }
  return {};
}

Result<GqlExecutionResult> gql_execute_index_statement(DatabaseEngine& engine, const GqlIndexStatement& statement,
                                                       const GqlExecutionOptions& options,
                                                       std::chrono::steady_clock::time_point start) {
  if (Status admitted = gql_check_index_admission(statement, options); !admitted) {
    return fail(std::move(admitted.error()));
  }
  const auto* show = std::get_if<GqlIndexShow>(&statement);
  std::optional<GqlExplainPlan> plan;
  // With include_plan, a CREATE or DROP target is lowered here, so a lowering error fails the call
  // before any engine call.
  if (options.include_plan) {
    auto built = gql_explain_index_statement(statement, options);
    if (!built) return fail(std::move(built.error()));
    plan = std::move(*built);
  }

  GqlExecutionResult result;
  result.kind = GqlStatementKind::Index;
  GqlIndexStats stats;
  if (show != nullptr) {
    auto entries = list_declarations(engine, show->scope);
    if (!entries) return fail(std::move(entries.error()));
    // SHOW refuses instead of truncating. With max_rows 10 and 11 matching declarations, the whole
    // statement fails and returns no rows.
    if (entries->size() > options.max_rows) {
      return fail(EngineError::invalid_operation(
          fmt::format("GQL index SHOW result has {} rows, exceeding max_rows={}; index SHOW does not support cursors",
                      entries->size(), options.max_rows)));
    }
    result.columns = gql_index_show_columns();
    for (ShowEntry& entry : *entries) {
      const std::uint64_t field_count = entry.info.fields.size();
      result.rows.push_back({GqlValue(entry.info.index_id), text(target_kind_text(entry.edge)), text(entry.info.label),
                             gql_index_field_values(entry.info.fields, entry.edge), text(kind_text(entry.info.kind)),
                             text(state_text(entry.info.state)), last_error_value(entry.info.last_error),
                             GqlValue(field_count > 1), GqlValue(field_count)});
    }
    stats.operation = std::string(show_operation(show->scope));
    stats.indexes_returned = result.rows.size();
  } else {
    const DdlStatement ddl = ddl_statement(statement);
    const bool create = ddl.create;
    auto request = gql_lower_index_statement(ddl.target, ddl.kind, ddl.span);
    if (!request) return fail(std::move(request.error()));
    const bool edge = request->target_kind == GqlIndexTargetKind::Edge;
    const std::uint64_t field_count = request->fields.size();
    const PropertyIndexSpec spec{request->fields, request->kind};
    if (create) {
      // The row is built from the info the engine returns and not from the request, and its action
      // is always "ensured".
      auto info = ensure_declaration(engine, edge, request->label, spec);
      if (!info) return fail(std::move(info.error()));
      result.columns = gql_index_create_columns();
      result.rows.push_back({text("create_property_index"), text(target_kind_text(edge)), text(info->label),
                             gql_index_field_values(info->fields, edge), text(kind_text(info->kind)), text("ensured"),
                             text(state_text(info->state)), GqlValue(info->index_id),
                             last_error_value(info->last_error), GqlValue(info->compound),
                             GqlValue(std::uint64_t{info->fields.size()})});
      stats.operation = "create_property_index";
      stats.indexes_ensured = 1;
    } else {
      // The drop call reports whether a declaration existed. A missing declaration produces a
      // not_found row and zero indexes_dropped, not an error.
      auto dropped = edge ? drop_edge_property_index(engine, request->label, spec)
                          : drop_node_property_index(engine, request->label, spec);
      if (!dropped) return fail(std::move(dropped.error()));
      result.columns = gql_index_drop_columns();
      // The drop row repeats the lowered request, since the drop call returns only a flag.
      result.rows.push_back({text("drop_property_index"), text(target_kind_text(edge)), text(request->label),
                             gql_index_field_values(request->fields, edge), text(kind_text(request->kind)),
                             text(*dropped ? "dropped" : "not_found"), GqlValue(field_count > 1),
                             GqlValue(field_count)});
      stats.operation = "drop_property_index";
      stats.indexes_dropped = *dropped ? 1 : 0;
    }
  }
  // Without the profile option, elapsed_us keeps its default in both the index stats and the
  // general stats.
  if (options.profile) stats.elapsed_us = gql_elapsed_us(start);
  result.stats.rows_returned = result.rows.size();
  result.stats.elapsed_us = stats.elapsed_us;
  result.index_stats = std::move(stats);
  result.plan = std::move(plan);
  return result;
}

}  // namespace velvaroot
