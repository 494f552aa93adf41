/*
 * Binds a graph-type statement's parameters and lowers the statement into a GqlGraphTypeCommand.
 * Parameter spans are gathered by walking the schema item maps and OPTIONS, and any name found
 * only by the statement-wide gql_collect_params gets a placeholder span. Binding checks exactly
 * those names against the caller's map and copies their values into a new map. That new map is the
 * context that lower_alter and lower_check read. Items are resolved before OPTIONS, and each
 * lowering step returns its first error unchanged.
 */
#include "gql/ddl/graph_type_lower.hpp"

#include <set>
#include <utility>

#include "gql/check/options.hpp"
#include "gql/ddl/schema_items.hpp"
#include "gql/ddl/schema_value.hpp"

namespace velvaroot {

namespace {

using SpanMap = std::map<std::string, SourceSpan, std::less<>>;

// emplace never overwrites, so whichever reference of a name is noted first keeps its span.
void note(SpanMap& out, const std::string& name, const SourceSpan& span) {
  out.emplace(name, span);  // the first reference keeps its span
}

// The expressions of a schema value, walked with a work list, for the span of each parameter's first
// reference. Only an EXISTS subquery is not entered: its parameters are still named by the statement-wide
// collection and only lack a span (the lowering refuses the subquery anyway).
void collect_map(SpanMap& out, const GqlMapOrParameter& value) {
  // A whole map given as one parameter is a single reference; there is nothing inside it to walk.
  if (const auto* parameter = std::get_if<GqlMapParameter>(&value)) {
    note(out, parameter->name, parameter->span);
    return;
  }
  // The work list is an explicit stack, so deep nesting grows a vector and not the call stack.
  std::vector<const GqlExpr*> pending;
  for (const GqlMapEntry& entry : std::get<GqlMapLiteral>(value).entries) pending.push_back(&entry.value);
  while (!pending.empty()) {
    const GqlExpr* expr = pending.back();
    pending.pop_back();
    // Parameters are the only leaves recorded. Literals, variables and any kind not listed here
    // add nothing and are not entered.
    if (const auto* p = std::get_if<GqlParameterExpr>(&expr->kind)) {
      note(out, p->name, expr->span);
    } else if (const auto* list = std::get_if<GqlListExpr>(&expr->kind)) {
      for (const GqlExpr& item : list->items) pending.push_back(&item);
    } else if (const auto* map = std::get_if<GqlMapExpr>(&expr->kind)) {
      for (const GqlMapEntry& entry : map->map.entries) pending.push_back(&entry.value);
    } else if (const auto* unary = std::get_if<GqlUnaryExpr>(&expr->kind)) {
      // Each optional child pointer is checked for null before it is pushed.
      if (unary->operand) pending.push_back(unary->operand.get());
    } else if (const auto* binary = std::get_if<GqlBinaryExpr>(&expr->kind)) {
      if (binary->left) pending.push_back(binary->left.get());
      if (binary->right) pending.push_back(binary->right.get());
    } else if (const auto* is_null = std::get_if<GqlIsNullExpr>(&expr->kind)) {
      if (is_null->operand) pending.push_back(is_null->operand.get());
    } else if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&expr->kind)) {
      if (access->object) pending.push_back(access->object.get());
    } else if (const auto* call = std::get_if<GqlFunctionCallExpr>(&expr->kind)) {
      for (const GqlExpr& arg : call->args) pending.push_back(&arg);
    } else if (const auto* aggregate = std::get_if<GqlAggregateExpr>(&expr->kind)) {
      if (aggregate->argument) pending.push_back(aggregate->argument.get());
    } else if (const auto* case_expr = std::get_if<GqlCaseExpr>(&expr->kind)) {
      if (case_expr->operand) pending.push_back(case_expr->operand.get());
      for (const GqlCaseBranch& branch : case_expr->branches) {
        pending.push_back(&branch.when_expr);
        pending.push_back(&branch.then_expr);
      }
      if (case_expr->else_expr) pending.push_back(case_expr->else_expr.get());
    }
  }
}

// Items are walked before OPTIONS, so a name in both keeps the span from the items.
void collect_items(SpanMap& out, const std::vector<GqlSchemaItem>& items,
                   const std::optional<GqlMapOrParameter>& options) {
  for (const GqlSchemaItem& item : items) collect_map(out, item.value);
  if (options) collect_map(out, *options);
}

EngineError invalid(std::string message, const SourceSpan& span) {
  return gql_schema_value_error(std::move(message), span);
}

// Unsigned values pass as they are, and signed values pass only at zero or above. For example, 7
// gives 7, while -1 or a non-integer gives nullopt.
std::optional<std::uint64_t> non_negative(const GqlSchemaValue& value) {
  if (const auto* u = std::get_if<std::uint64_t>(&value.v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&value.v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Starts from the defaults: the caller's max_violations (1 for ALTER, 100 for CHECK), chunk size
// 4096 and no scan limit. Missing OPTIONS returns exactly these defaults.
Result<SchemaScanOptions> read_options(const GqlSchemaValueContext& context,
                                       const std::optional<GqlMapOrParameter>& source,
                                       std::uint64_t default_max_violations) {
  SchemaScanOptions out{default_max_violations, kGqlSchemaChunkSize, std::nullopt};
  if (!source) return out;
  // OPTIONS may be a literal map or a bound parameter; both resolve to one schema value.
  auto value = gql_schema_value_resolve(context, *source, "schema OPTIONS map");
  if (!value) return fail(std::move(value.error()));
  static constexpr std::string_view kKeys[] = {"max_violations", "chunk_size", "scan_limit"};
  // Only these three keys are passed to gql_schema_map_fields; a key that is not present keeps its
  // default.
  auto fields = gql_schema_map_fields(*value, "schema OPTIONS", kKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (const auto it = fields->find("max_violations"); it != fields->end()) {
    const GqlSchemaValue& v = it->second->value;
    const auto n = non_negative(v);
    if (!n) return fail(invalid("max_violations must be a non-negative integer", v.span));
    out.max_violations = *n;
  }
  if (const auto it = fields->find("chunk_size"); it != fields->end()) {
    const GqlSchemaValue& v = it->second->value;
    const auto n = non_negative(v);
    if (!n) return fail(invalid("chunk_size must be a non-negative integer", v.span));
    // Zero passes non_negative but gets its own error. {chunk_size: 0} fails, while {chunk_size:
    // 1} sets 1.
    if (*n == 0) return fail(invalid("OPTIONS chunk_size must be positive", v.span));
    out.chunk_size = *n;
  }
  // A null scan_limit skips this branch, so {scan_limit: null} is the same as leaving the key out:
  // no limit.
  if (const auto it = fields->find("scan_limit"); it != fields->end() && !it->second->value.is_null()) {
    const GqlSchemaValue& v = it->second->value;
    const auto n = non_negative(v);
    if (!n) return fail(invalid("scan_limit must be null or a non-negative integer", v.span));
    out.scan_limit = *n;
  }
  return out;
}

// DROP builds drop operations from bare labels. ADD and SET build a GraphSchema, plus operations
// derived from it. All three forms then read OPTIONS with the ALTER default of one violation.
Result<GqlGraphTypeCommand> lower_alter(const GqlGraphTypeAlter& alter, const GqlSchemaValueContext& context) {
  GqlGraphTypeAlterCommand command;
  command.action = alter.action;
  if (alter.action == GqlGraphTypeAction::Drop) {
    if (alter.drop_items.empty()) {
      return fail(invalid("ALTER CURRENT GRAPH TYPE DROP requires at least one schema item", alter.span));
    }
    // Node drops and edge drops are checked for duplicates against separate label sets.
    std::set<std::string, std::less<>> node_labels;
    std::set<std::string, std::less<>> edge_labels;
    for (const GqlSchemaDropItem& item : alter.drop_items) {
      const std::string& label = item.label.name;
      // The label is checked before the duplicate check, so an invalid label is reported even when
      // it repeats.
      if (Status s = gql_check_schema_label(label, item.span); !s) return fail(std::move(s.error()));
      if (Status s = gql_check_duplicate_schema_target(item.edge ? edge_labels : node_labels, label,
                                                       item.edge ? "edge drop" : "node drop", item.span);
          !s) {
        return fail(std::move(s.error()));
      }
      if (item.edge) {
        command.operations.push_back(GraphSchemaAlteration{GraphSchemaAlteration::EdgeDrop{label}});
      } else {
        command.operations.push_back(GraphSchemaAlteration{GraphSchemaAlteration::NodeDrop{label}});
      }
    }
  } else {
    // SET with no items is allowed and publishes an empty graph type; ADD with no items is
    // refused.
    if (alter.action == GqlGraphTypeAction::Add && alter.items.empty()) {
      return fail(invalid("ALTER CURRENT GRAPH TYPE ADD requires at least one schema item", alter.span));
    }
    auto schema = gql_schema_from_map(alter.items, context);
    if (!schema) return fail(std::move(schema.error()));
    // The operations and the schema are both kept: explain reads graph_schema, and the operation
    // list is derived from the same schema.
    command.operations = gql_graph_schema_to_operations(*schema);
    command.graph_schema = std::move(*schema);
  }
  // OPTIONS are read only after the items succeed, so an item error is reported before an OPTIONS
  // error.
  auto options = read_options(context, alter.options, kGqlAlterMaxViolations);
  if (!options) return fail(std::move(options.error()));
  command.options = *options;
  return GqlGraphTypeCommand{std::move(command)};
}

// CHECK follows the same rule as ALTER, with an empty ADD refused and an empty SET allowed, but it
// produces no operation list and uses the check default of 100 violations.
Result<GqlGraphTypeCommand> lower_check(const GqlGraphTypeCheck& check, const GqlSchemaValueContext& context) {
  if (!check.set && check.items.empty()) {
    return fail(invalid("CHECK CURRENT GRAPH TYPE ADD requires at least one schema item", check.span));
  }
  auto schema = gql_schema_from_map(check.items, context);
  if (!schema) return fail(std::move(schema.error()));
  auto options = read_options(context, check.options, kGqlCheckMaxViolations);
  if (!options) return fail(std::move(options.error()));
  return GqlGraphTypeCommand{GqlGraphTypeCheckCommand{check.set, *options, std::move(*schema)}};
}

// SHOW needs no parameters. The list forms carry an empty label, and the single-schema forms check
// their label first.
Result<GqlGraphTypeCommand> lower_show(const GqlGraphTypeShow& show) {
  return std::visit(
      [](const auto& target) -> Result<GqlGraphTypeCommand> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, GqlShowCurrentGraphType>) {
          return GqlGraphTypeCommand{GqlGraphTypeShowCommand{GqlSchemaShowKind::Current, {}}};
        } else if constexpr (std::is_same_v<T, GqlShowNodeSchemas>) {
          return GqlGraphTypeCommand{GqlGraphTypeShowCommand{GqlSchemaShowKind::NodeList, {}}};
        } else if constexpr (std::is_same_v<T, GqlShowEdgeSchemas>) {
          return GqlGraphTypeCommand{GqlGraphTypeShowCommand{GqlSchemaShowKind::EdgeList, {}}};
        } else {
          if (Status s = gql_check_schema_label(target.label.name, target.label.span); !s) {
            return fail(std::move(s.error()));
          }
          const auto kind = std::is_same_v<T, GqlShowNodeSchema> ? GqlSchemaShowKind::Node : GqlSchemaShowKind::Edge;
          return GqlGraphTypeCommand{GqlGraphTypeShowCommand{kind, target.label.name}};
        }
      },
      show.target);
}

}  // namespace

// Names that the span walk reaches keep their real spans.
std::map<std::string, SourceSpan, std::less<>> gql_collect_graph_type_params(const GqlGraphTypeStatement& statement) {
  SpanMap out;
  if (const auto* alter = std::get_if<GqlGraphTypeAlter>(&statement)) collect_items(out, alter->items, alter->options);
  if (const auto* check = std::get_if<GqlGraphTypeCheck>(&statement)) collect_items(out, check->items, check->options);
  // Names the literal walk did not reach (a parameter inside an expression a schema map refuses) are still
  // referenced by the statement and must be bound.
  GqlStatement wrapped{gql_clone(statement), SourceSpan{}, GqlStatementKind::Schema};
  // The statement is cloned into a Schema-kind GqlStatement so the general collector can be
  // reused. emplace keeps any span the walk already found, so only unreached names get the
  // placeholder span.
  for (std::string& name : gql_collect_params(wrapped)) out.emplace(std::move(name), SourceSpan{0, 0, 1, 1});
  return out;
}

Result<GqlParamMap> gql_bind_graph_type_params(const GqlGraphTypeStatement& statement, const GqlParamMap& params,
                                               const GqlExecutionOptions& options) {
  const SpanMap spans = gql_collect_graph_type_params(statement);
  std::vector<std::string> names;
  names.reserve(spans.size());
  // Names follow the map's key order, which is byte order under std::less<>.
  for (const auto& [name, span] : spans) names.push_back(name);
  if (Status s = gql_bind_parameters(names, spans, params, options); !s) return fail(std::move(s.error()));
  GqlParamMap bound;
  // The lookup dereferences without a check, so it depends on gql_bind_parameters having returned
  // an error for any name absent from params. Caller parameters the statement never references are
  // not copied.
  for (const std::string& name : names) bound.emplace(name, params.find(name)->second);
  return bound;
}

// DROP CURRENT keeps only its span. SHOW ignores the bound map. ALTER and CHECK resolve their
// values through the context built from it.
Result<GqlGraphTypeCommand> gql_lower_graph_type_items(const GqlGraphTypeStatement& statement,
                                                       const GqlParamMap& bound) {
  const GqlSchemaValueContext context{bound};
  return std::visit(
      [&](const auto& s) -> Result<GqlGraphTypeCommand> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, GqlGraphTypeAlter>) {
          return lower_alter(s, context);
        } else if constexpr (std::is_same_v<T, GqlGraphTypeDropCurrent>) {
          return GqlGraphTypeCommand{GqlGraphTypeDropCurrentCommand{s.span}};
        } else if constexpr (std::is_same_v<T, GqlGraphTypeCheck>) {
          return lower_check(s, context);
        } else {
          return lower_show(s);
        }
      },
      statement);
}

}  // namespace velvaroot
