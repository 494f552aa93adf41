// The expression side of the semantic checks: variables, parameters, property access, aggregates and EXISTS
// under their context flags, function shapes and argument counts, subqueries with their imports and
// columns, the aggregate search, and the one-row cap of a lowered EXISTS body.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "common/function_catalogue.hpp"
#include "gql/check/check.hpp"
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {
namespace {

// Checks the expressions of a read query against a semantic scope and supplies the tree searches
// that the stage checks use. check_expr_at recurses over one expression with a depth counter. The
// counter starts at the scope's nesting, rises by one per expression level and by
// kGqlCheckSubqueryWeight for each EXISTS body, and gql_check_nesting refuses it past the cap.
// Function calls go through gql_check_function_call_in with a ReadCallContext, which sends
// argument checks back into check_expr_at. A subquery is checked in a fresh scope built from
// copies of the outer names, and only its parameter records flow back into the enclosing scope.
// The outer-reference search, the aggregate search, the grouping check, the condition check and
// the EXISTS cap walk explicit work lists instead of recursing, so their stack use stays flat
// however deep the tree is.
const GqlNameSet kNoNames;

// Builds the error value only; each caller wraps it in fail() to turn it into a failed Result.
EngineError semantic(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(code, std::move(message), span);
}

// Declared ahead because ReadCallContext::check_argument calls it before its definition below.
Result<void> check_expr_at(GqlSemanticScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                           bool aggregates_allowed, bool inside_aggregate, bool exists_allowed, std::uint64_t depth);

// The read-query side of a function call: arguments are checked in the call's own context.
class ReadCallContext final : public GqlFunctionCallContext {
 public:
  // Keeps references to the scope and the extra names, so a context lives only for the single
  // function-call check that builds it on the stack.
  ReadCallContext(GqlSemanticScope& scope, const GqlNameSet& extra_names, bool aggregates_allowed,
                  bool inside_aggregate, bool exists_allowed, std::uint64_t depth)
      : scope_(scope),
        extra_names_(extra_names),
        aggregates_allowed_(aggregates_allowed),
        inside_aggregate_(inside_aggregate),
        exists_allowed_(exists_allowed),
        depth_(depth) {}

  // An element function's argument is checked against kNoNames, so a projection item alias cannot
  // stand in for a bound alias there. The argument sits one level deeper than the call, and the
  // caller's aggregate and EXISTS flags carry over unchanged.
  Result<void> check_argument(const GqlExpr& argument, bool element_argument) override {
    return check_expr_at(scope_, argument, element_argument ? kNoNames : extra_names_, aggregates_allowed_,
                         inside_aggregate_, exists_allowed_, depth_ + 1);
  }

  // Invisible internal names of anonymous nodes are found here too. gql_check_function_call_in
  // checks the argument first, though, and that check has already refused them as unknown
  // variables.
  std::optional<GqlAliasKind> alias_kind(std::string_view name) const override {
    const auto found = scope_.alias_map.find(name);
    if (found == scope_.alias_map.end()) return std::nullopt;
    return found->second.kind;
  }

 private:
  GqlSemanticScope& scope_;
  const GqlNameSet& extra_names_;
  bool aggregates_allowed_;
  bool inside_aggregate_;
  bool exists_allowed_;
  std::uint64_t depth_;
};

// The subquery starts kGqlCheckSubqueryWeight deeper than the expression holding it; an EXISTS at
// depth 10 checks its body at nesting 14.
Result<void> check_exists(GqlSemanticScope& scope, const GqlExistsExpr& exists, std::uint64_t depth) {
  // The extra names do not reach the subquery: it sees the scope's aliases only.
  auto subquery =
      gql_check_subquery(scope.aliases, scope.alias_map, *exists.query, *scope.params, depth + kGqlCheckSubqueryWeight);
  if (!subquery) return fail(std::move(subquery.error()));
  // Aliases the subquery binds stay in its own scope; only the parameters it referenced are added
  // to the enclosing scope.
  scope.referenced_params.insert(subquery->referenced_params.begin(), subquery->referenced_params.end());
  // Unlike a direct reference, this merge lets the subquery's span replace one the enclosing scope
  // already recorded for the same parameter.
  gql_merge_param_spans(scope.param_spans, subquery->param_spans);
  return {};
}

Result<void> check_expr_at(GqlSemanticScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                           bool aggregates_allowed, bool inside_aggregate, bool exists_allowed, std::uint64_t depth) {
  // The depth check runs before anything else, so a tree past kGqlCheckNestingCap fails at the
  // first level that crosses it and recursion stops there.
  if (auto deep = gql_check_nesting(depth); !deep) return deep;
  // Every ordinary child keeps the caller's extra names and all three flags and sits one level
  // deeper; only aggregate arguments change the flags.
  auto child = [&](const GqlExpr& e) {
    return check_expr_at(scope, e, extra_names, aggregates_allowed, inside_aggregate, exists_allowed, depth + 1);
  };
  return std::visit(
      [&](const auto& node) -> Result<void> {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlLiteralExpr>) {
          return {};
        } else if constexpr (std::is_same_v<N, GqlParameterExpr>) {
          // A parameter must be present in the statement's parameter map; only those that pass are
          // recorded as referenced.
          if (!scope.params->contains(node.name)) {
            return fail(EngineError::gql_parameter(node.name, "GqlParamValue",
                                                   fmt::format("missing parameter '${}'", node.name), expr.span));
          }
          scope.referenced_params.insert(node.name);
          // emplace leaves an existing entry untouched, so a parameter referenced twice keeps the
          // span of its first reference in walk order.
          scope.param_spans.emplace(node.name, expr.span);  // the first reference's span stays
          return {};
        } else if constexpr (std::is_same_v<N, GqlVariableExpr>) {
          // Anonymous nodes are bound under internal names that the text cannot refer to.
          const auto found = scope.alias_map.find(node.name);
          // A name passes when it is a visible alias or one of the extra names. The internal name
          // of an anonymous node is in the map but invisible, so writing it in the text fails as
          // unknown.
          if ((found != scope.alias_map.end() && found->second.visible) || extra_names.contains(node.name)) return {};
          return fail(
              semantic(GqlSemanticCode::UnknownVariable, fmt::format("unknown variable '{}'", node.name), expr.span));
        } else if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          // The object is checked first, so an unknown variable is reported ahead of the
          // path-property error.
          if (auto checked = child(*node.object); !checked) return checked;
          // Only a bare variable object is tested for the path kind. In `p.a.b` the inner access
          // `p.a` is the one caught, during the recursive check above.
          if (const auto* base = std::get_if<GqlVariableExpr>(&node.object->kind)) {
            const auto found = scope.alias_map.find(base->name);
            if (found != scope.alias_map.end() && found->second.kind == GqlAliasKind::Path) {
              return fail(semantic(GqlSemanticCode::InvalidPropertyAccess,
                                   fmt::format("paths do not have properties; use length(p), nodeIds(p), or "
                                               "edgeIds(p) instead of '.{}'",
                                               node.key.name),
                                   node.key.span));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          return child(*node.operand);
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          if (auto checked = child(*node.left); !checked) return checked;
          return child(*node.right);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          // The context takes this level's depth; check_argument adds one for each argument.
          ReadCallContext context(scope, extra_names, aggregates_allowed, inside_aggregate, exists_allowed, depth);
          return gql_check_function_call_in(context, node, true);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          // Aggregates are refused outright where the caller's context does not allow them, such
          // as in pattern property maps.
          if (!aggregates_allowed) {
            return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                                 "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY",
                                 node.name_span));
          }
          if (inside_aggregate) {
            return fail(semantic(GqlSemanticCode::InvalidReturnExpression, "nested aggregate calls are not supported",
                                 node.name_span));
          }
          // An aggregate written without an argument has nothing further to check.
          if (!node.argument) return {};
          // Inside the argument, inside_aggregate is true, so any aggregate there fails as nested;
          // EXISTS is refused inside an aggregate argument.
          return check_expr_at(scope, *node.argument, extra_names, true, true, false, depth + 1);
        } else if constexpr (std::is_same_v<N, GqlExistsExpr>) {
          if (!exists_allowed) {
            return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                                 "EXISTS subqueries are supported only in predicate positions", expr.span));
          }
          // Nesting is passed unchanged; check_exists adds the subquery weight itself.
          return check_exists(scope, node, depth);
        } else {
          // The remaining alternatives must be exactly these three; adding a new expression kind
          // to the variant stops compilation here until it is handled above.
          static_assert(std::is_same_v<N, GqlCaseExpr> || std::is_same_v<N, GqlListExpr> ||
                        std::is_same_v<N, GqlMapExpr>);
          return gql_check_children(node, child);
        }
      },
      expr.kind);
}

// ---- Work-list walks over the syntax tree (no recursion with the depth of the tree) ----

using WalkItem = std::variant<const GqlExpr*, const GqlStage*>;

// Queues every stage of the first body and of each UNION branch. Each search using this collects
// into a set or returns a yes or no, so the order of processing has no effect on the result.
void push_block(const GqlQueryBlock& block, std::vector<WalkItem>& work) {
  for (const auto& stage : block.stages) work.emplace_back(&stage);
  for (const auto& branch : block.unions) {
    for (const auto& stage : branch.stages) work.emplace_back(&stage);
  }
}

// An absent property map adds nothing; otherwise each entry's value expression is queued.
void push_map(const std::optional<GqlMapLiteral>& map, std::vector<WalkItem>& work) {
  if (!map) return;
  for (const auto& entry : map->entries) work.emplace_back(&entry.value);
}

// Items exist only for the explicit-item and `*`-plus-items forms; a bare `*` queues no item
// expressions, but its WHERE, ORDER BY, SKIP and LIMIT are still queued.
void push_projection(const GqlProjection& projection, std::vector<WalkItem>& work) {
  const std::vector<GqlProjectionItem>* items = nullptr;
  if (const auto* mixed = std::get_if<GqlProjectAllWithItems>(&projection.items)) items = &mixed->items;
  if (const auto* plain = std::get_if<GqlProjectItems>(&projection.items)) items = &plain->items;
  if (items != nullptr) {
    for (const auto& item : *items) work.emplace_back(&item.expr);
  }
  if (projection.where_clause) work.emplace_back(&*projection.where_clause);
  for (const auto& key : projection.order_by) work.emplace_back(&key.expr);
  if (projection.skip) work.emplace_back(&*projection.skip);
  if (projection.limit) work.emplace_back(&*projection.limit);
}

// Pushes the children of an expression, the stages of a nested EXISTS body included.
void push_expr_children(const GqlExpr& expr, std::vector<WalkItem>& work) {
  // Literals, parameters and variables have no children and queue nothing.
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          work.emplace_back(node.object.get());
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          work.emplace_back(node.operand.get());
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          work.emplace_back(node.left.get());
          work.emplace_back(node.right.get());
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          for (const auto& arg : node.args) work.emplace_back(&arg);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          if (node.argument) work.emplace_back(node.argument.get());
        } else if constexpr (std::is_same_v<N, GqlExistsExpr>) {
          // An EXISTS queues the stages of its body, so a search that uses this helper descends
          // into nested subqueries as well.
          if (node.query) push_block(*node.query, work);
        } else if constexpr (std::is_same_v<N, GqlCaseExpr>) {
          if (node.operand) work.emplace_back(node.operand.get());
          for (const auto& branch : node.branches) {
            work.emplace_back(&branch.when_expr);
            work.emplace_back(&branch.then_expr);
          }
          if (node.else_expr) work.emplace_back(node.else_expr.get());
        } else if constexpr (std::is_same_v<N, GqlListExpr>) {
          for (const auto& item : node.items) work.emplace_back(&item);
        } else if constexpr (std::is_same_v<N, GqlMapExpr>) {
          for (const auto& entry : node.map.entries) work.emplace_back(&entry.value);
        }
      },
      expr.kind);
}

// The outer names a stage or expression uses: pattern aliases are names too, expressions give their
// variables.
void collect_outer_references(std::vector<WalkItem> work, const GqlAliasMap& outer_alias_map, GqlNameSet& names) {
  // A pattern alias counts as a reference whenever the outer map holds that name.
  auto note = [&](const std::optional<GqlIdentifier>& alias) {
    if (alias) gql_note_outer_reference(alias->name, outer_alias_map, names);
  };
  while (!work.empty()) {
    const WalkItem item = work.back();
    work.pop_back();
    // An expression yields at most one name itself, when it is a variable, and then its children
    // are queued.
    if (const auto* const* expr = std::get_if<const GqlExpr*>(&item)) {
      if (const auto* variable = std::get_if<GqlVariableExpr>(&(*expr)->kind)) {
        gql_note_outer_reference(variable->name, outer_alias_map, names);
      }
      push_expr_children(**expr, work);
      continue;
    }
    const GqlStage& stage = *std::get<const GqlStage*>(item);
    // In a MATCH, the path variable and the node and relationship aliases are noted, and every
    // property map and WHERE is queued for its expressions.
    if (const auto* match = std::get_if<GqlMatchStage>(&stage)) {
      for (const auto& clause : match->clauses) {
        for (const auto& pattern : clause.patterns) {
          note(pattern.variable);
          note(pattern.start.alias);
          push_map(pattern.start.properties, work);
          for (const auto& step : pattern.steps) {
            note(step.relationship.alias);
            push_map(step.relationship.properties, work);
            note(step.node.alias);
            push_map(step.node.properties, work);
          }
        }
        if (clause.where_clause) work.emplace_back(&*clause.where_clause);
      }
    } else if (const auto* shortest = std::get_if<GqlShortestPathStage>(&stage)) {
      // The stage's own path alias is a new name, not a reference.
      note(shortest->pattern.variable);
      note(shortest->pattern.start.alias);
      push_map(shortest->pattern.start.properties, work);
      // For each step of a shortest-path pattern, the node alias is noted and both property maps
      // are queued.
      for (const auto& step : shortest->pattern.steps) {
        note(step.node.alias);
        push_map(step.relationship.properties, work);
        push_map(step.node.properties, work);
      }
    } else if (const auto* call = std::get_if<GqlCallStage>(&stage)) {
      // A CALL body is searched with its stages like any other, so names that only its nested
      // stages use still count.
      if (call->query) push_block(*call->query, work);
    } else {
      // Any stage not handled above is read as a projection.
      push_projection(std::get<GqlProjection>(stage), work);
    }
  }
}

// Stops at the first aggregate found, nested EXISTS and CALL bodies included. A shortest-path
// stage adds nothing to this search.
bool contains_aggregate(std::vector<WalkItem> work) {
  while (!work.empty()) {
    const WalkItem item = work.back();
    work.pop_back();
    if (const auto* const* expr = std::get_if<const GqlExpr*>(&item)) {
      if (std::holds_alternative<GqlAggregateExpr>((*expr)->kind)) return true;
      push_expr_children(**expr, work);
      continue;
    }
    const GqlStage& stage = *std::get<const GqlStage*>(item);
    if (const auto* match = std::get_if<GqlMatchStage>(&stage)) {
      for (const auto& clause : match->clauses) {
        if (clause.where_clause) work.emplace_back(&*clause.where_clause);
        for (const auto& pattern : clause.patterns) {
          push_map(pattern.start.properties, work);
          for (const auto& step : pattern.steps) {
            push_map(step.relationship.properties, work);
            push_map(step.node.properties, work);
          }
        }
      }
    } else if (const auto* call = std::get_if<GqlCallStage>(&stage)) {
      if (call->query) push_block(*call->query, work);
    } else if (const auto* projection = std::get_if<GqlProjection>(&stage)) {
      push_projection(*projection, work);
    }
  }
  return false;
}

// Which alias kinds a metadata function accepts: `node` and `edge` say whether a node or an edge
// alias is a valid argument.
struct MetadataRule {
  GqlMetadataFunction function;
  std::string_view name;
  bool node;
  bool edge;
};

// One row per metadata function. For example, validFrom and validTo accept edges only, and
// elementKey accepts nodes only.
constexpr std::array<MetadataRule, 7> kMetadataRules = {{
    {GqlMetadataFunction::Id, "id", true, true},
    {GqlMetadataFunction::ElementKey, "elementKey", true, false},
    {GqlMetadataFunction::Weight, "weight", true, true},
    {GqlMetadataFunction::CreatedAt, "createdAt", true, true},
    {GqlMetadataFunction::UpdatedAt, "updatedAt", true, true},
    {GqlMetadataFunction::ValidFrom, "validFrom", false, true},
    {GqlMetadataFunction::ValidTo, "validTo", false, true},
}};

// The kind wording used in refusals; for example the elementKey row gives "a node alias", and the
// id row gives "a node or edge alias".
std::string_view requirement_text(const MetadataRule& rule) {
  if (rule.node && rule.edge) return "a node or edge alias";
  return rule.node ? "a node alias" : "an edge alias";
}

}  // namespace

// The public entry point starts the depth at the scope's nesting, so an expression inside a
// subquery already counts its outer levels.
Result<void> gql_check_expr(GqlSemanticScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                            bool aggregates_allowed, bool inside_aggregate, bool exists_allowed) {
  return check_expr_at(scope, expr, extra_names, aggregates_allowed, inside_aggregate, exists_allowed, scope.nesting);
}

Result<void> gql_check_function_call(GqlSemanticScope& scope, const GqlFunctionCallExpr& call,
                                     const GqlNameSet& extra_names, bool aggregates_allowed, bool inside_aggregate,
                                     bool exists_allowed) {
  // Same context as a call met during an expression walk, rooted at the scope's nesting.
  ReadCallContext context(scope, extra_names, aggregates_allowed, inside_aggregate, exists_allowed, scope.nesting);
  return gql_check_function_call_in(context, call, true);
}

// A scalar function needs only an accepted argument count and valid arguments. Any other name must
// be an element function with exactly one argument, and that argument must be a bound alias of the
// kind the function accepts.
Result<void> gql_check_function_call_in(GqlFunctionCallContext& context, const GqlFunctionCallExpr& call,
                                        bool read_query) {
  // Names are matched in folded form; messages still quote the name as written.
  const std::string lower = gql_ascii_lower(call.name);
  if (gql_is_scalar_function_name(lower)) {
    if (auto arity = gql_check_scalar_function_arity(lower, call, call.args.size()); !arity) return arity;
    for (const auto& arg : call.args) {
      if (auto checked = context.check_argument(arg, false); !checked) return checked;
    }
    return {};
  }
  // read_query only selects the wording of the refusal; both forms return the same error kind.
  const std::string unsupported = read_query ? fmt::format("function '{}' is not supported in Phase 31", call.name)
                                             : fmt::format("function '{}' is not supported", call.name);
  if (!gql_is_element_function_name(lower)) {
    return fail(EngineError::gql_unsupported("function", unsupported, call.name_span));
  }
  if (call.args.size() != 1) {
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         fmt::format("function '{}' expects exactly one argument", call.name), call.name_span));
  }
  // The endpoint shape, startNode() or endNode() wrapped in id(), is tried before the bare-alias
  // rule; the inner call's argument must then be an edge alias.
  if (auto endpoint = gql_match_endpoint_id_call(call.name, call.args)) {
    // Reads the single argument of the inner call, the shape gql_match_endpoint_id_call matched
    // above.
    const GqlExpr& inner = std::get<GqlFunctionCallExpr>(call.args.front().kind).args.front();
    if (auto checked = context.check_argument(inner, true); !checked) return checked;
    if (context.alias_kind(endpoint->variable) == GqlAliasKind::Edge) return {};
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         "startNode()/endNode() inside id() expects an edge alias", inner.span));
  }
  const GqlExpr& arg = call.args.front();
  if (auto checked = context.check_argument(arg, true); !checked) return checked;
  // The argument is checked before its form is tested, so an unknown name inside a compound
  // argument is reported as unknown rather than as "expects a bound alias".
  const auto* variable = std::get_if<GqlVariableExpr>(&arg.kind);
  if (variable == nullptr) {
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         fmt::format("function '{}' expects a bound alias argument", call.name), arg.span));
  }
  const std::optional<GqlAliasKind> kind = context.alias_kind(variable->name);
  // Defensive: a context's argument check normally guarantees the name is bound.
  if (!kind) {
    return fail(
        semantic(GqlSemanticCode::UnknownVariable, fmt::format("unknown variable '{}'", variable->name), arg.span));
  }
  auto refuse = [&](std::string message) {
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), arg.span));
  };
  // A metadata function is settled entirely by its table row. For example, validTo(n) with n a
  // node fails with "validTo() expects an edge alias".
  const GqlMetadataFunction metadata = gql_metadata_function_from_name(lower);
  if (metadata != GqlMetadataFunction::Other) {
    for (const auto& rule : kMetadataRules) {
      if (rule.function != metadata) continue;
      if ((*kind == GqlAliasKind::Node && rule.node) || (*kind == GqlAliasKind::Edge && rule.edge)) return {};
      return refuse(fmt::format("{}() expects {}", rule.name, requirement_text(rule)));
    }
  }
  // Called directly, startNode() and endNode() accept only a path. An edge argument is refused
  // with a pointer to the id() form, and the catalogue supplies the canonical spelling used in the
  // message.
  if (lower == "startnode" || lower == "endnode") {
    const std::string_view canonical = function_by_gql_name(lower)->gql_name;
    if (*kind == GqlAliasKind::Path) return {};
    if (*kind == GqlAliasKind::Edge) {
      return refuse(
          fmt::format("{}() on an edge is only supported inside id(); use id({}({})) or the bound pattern "
                      "alias",
                      canonical, canonical, variable->name));
    }
    return refuse(fmt::format("{}() expects a path alias", canonical));
  }
  if (lower == "type") {
    if (*kind == GqlAliasKind::Edge) return {};
    return refuse("type() expects an edge alias");
  }
  if (lower == "labels") {
    if (*kind == GqlAliasKind::Node) return {};
    return refuse("labels() expects a node alias");
  }
  // These functions need a path alias; the refusal quotes the name as written.
  if (lower == "nodes" || lower == "length" || lower == "nodeids" || lower == "edgeids" || lower == "relationships") {
    if (*kind == GqlAliasKind::Path) return {};
    return refuse(fmt::format("{}() expects a path alias", call.name));
  }
  // Reached by an element function name that none of the branches above accepts.
  return fail(EngineError::gql_unsupported("function", fmt::format("function '{}' is not supported", call.name),
                                           call.name_span));
}

// A name without a catalogue entry is held to exactly one argument. The refusal's wording comes
// from the arity, for example "function 'x' expects" followed by the arity text.
Result<void> gql_check_scalar_function_arity(std::string_view lower_name, const GqlFunctionCallExpr& call,
                                             std::size_t count) {
  const FunctionEntry* entry = function_by_gql_name(lower_name);
  const FunctionArity arity = entry != nullptr ? entry->arity : FunctionArity::ExactlyOne;
  if (function_arity_accepts(arity, count)) return {};
  const std::string_view requirement = function_arity_text(arity);
  return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                       fmt::format("function '{}' expects {}", call.name, requirement), call.name_span));
}

// Metadata functions are recognised first, on the name as given.
bool gql_is_element_function_name(std::string_view lower_name) noexcept {
  if (gql_metadata_function_from_name(lower_name) != GqlMetadataFunction::Other) return true;
  // The caller folds the name first; one it did not fold names no function here.
  if (std::any_of(lower_name.begin(), lower_name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  // Otherwise the name must be a catalogue entry of element kind, or one of the path id functions.
  const FunctionEntry* entry = function_by_gql_name(lower_name);
  return (entry != nullptr && entry->kind == FunctionKind::Element) || is_gql_path_id_function(lower_name);
}

std::string_view gql_metadata_function_name(GqlMetadataFunction function) noexcept {
  for (const auto& rule : kMetadataRules) {
    if (rule.function == function) return rule.name;
  }
  return "";
}

// The subquery is checked in a fresh scope made from the outer aliases and map, which the caller
// passes by value. Its imports list every outer name it references, the aliases in outer scope
// order first, then any name the map alone holds.
Result<GqlCheckedSubquery> gql_check_subquery(std::vector<std::string> outer_aliases, GqlAliasMap outer_alias_map,
                                              const GqlQueryBlock& query, const GqlParamMap& params,
                                              std::uint64_t nesting) {
  // The nesting check comes first, so an over-deep subquery fails before any walk over its body.
  if (auto deep = gql_check_nesting(nesting); !deep) return fail(std::move(deep.error()));
  GqlNameSet referenced;
  std::vector<WalkItem> work;
  push_block(query, work);
  collect_outer_references(std::move(work), outer_alias_map, referenced);

  GqlCheckedSubquery out;
  for (const auto& name : outer_aliases) {
    // erase() both tests and removes the name, so what stays in `referenced` afterwards are names
    // found only in the map. Example: outer aliases [b, a] and references {a, b, x}, where x is
    // held only by the map, give imports [b, a, x].
    if (referenced.erase(name) > 0) out.imports.push_back(name);
  }
  out.imports.insert(out.imports.end(), referenced.begin(), referenced.end());

  // The body sees the outer names as already bound, with the nesting the caller computed.
  GqlSemanticScope scope(params);
  scope.aliases = std::move(outer_aliases);
  scope.alias_map = std::move(outer_alias_map);
  scope.nesting = nesting;
  auto checked = gql_check_read_query(scope, query);
  if (!checked) return fail(std::move(checked.error()));
  auto columns = gql_query_output_columns(checked->stages);
  if (!columns) return fail(std::move(columns.error()));
  // The first body supplies the reference columns. Each UNION branch must return the same number
  // of columns with the same names in the same order.
  for (const auto& branch : checked->unions) {
    auto branch_columns = gql_query_output_columns(branch.stages);
    if (!branch_columns) return fail(std::move(branch_columns.error()));
    if (branch_columns->size() != columns->size()) {
      return fail(EngineError::invalid_operation("GQL UNION branch output metadata length mismatch"));
    }
    for (std::size_t i = 0; i < columns->size(); ++i) {
      if ((*branch_columns)[i].name != (*columns)[i].name) {
        return fail(EngineError::invalid_operation("GQL UNION branch output metadata name mismatch"));
      }
      // A column that is a node in one branch and an edge in another can only be used as a value.
      if ((*branch_columns)[i].kind != (*columns)[i].kind) (*columns)[i].kind = GqlAliasKind::Scalar;
    }
  }
  out.query = std::move(*checked);
  out.output_columns = std::move(*columns);
  // The parameter records are handed back so the caller can merge them into the enclosing scope.
  out.referenced_params = std::move(scope.referenced_params);
  out.param_spans = std::move(scope.param_spans);
  return out;
}

// Single-root wrappers over the shared work-list search.
void gql_collect_stage_outer_references(const GqlStage& stage, const GqlAliasMap& outer_alias_map, GqlNameSet& names) {
  collect_outer_references({&stage}, outer_alias_map, names);
}

void gql_collect_expr_outer_references(const GqlExpr& expr, const GqlAliasMap& outer_alias_map, GqlNameSet& names) {
  collect_outer_references({&expr}, outer_alias_map, names);
}

// A name is added only when the outer map holds it; any other name is ignored.
void gql_note_outer_reference(std::string_view name, const GqlAliasMap& outer_alias_map, GqlNameSet& names) {
  if (outer_alias_map.contains(name)) names.emplace(name);
}

bool gql_expr_contains_aggregate(const GqlExpr& expr) {
  return contains_aggregate({&expr});
}

bool gql_stage_contains_aggregate(const GqlStage& stage) {
  return contains_aggregate({&stage});
}

namespace {

// The first read of `expr` outside aggregate calls that is neither one of `keys` (by text) nor read from a
// variable named in `keys`; null when there is none.
const GqlExpr* first_read_outside(const GqlExpr& expr, const std::set<std::string, std::less<>>& keys) {
  std::vector<WalkItem> work{&expr};
  while (!work.empty()) {
    const WalkItem next = work.back();
    work.pop_back();
    const auto* const* at = std::get_if<const GqlExpr*>(&next);
    // Only expressions are queued here, since EXISTS is skipped before its stages could be pushed.
    if (at == nullptr) continue;
    const GqlExpr& e = **at;
    // Aggregates read every row of the group; EXISTS bodies are checked on their own.
    if (std::holds_alternative<GqlAggregateExpr>(e.kind) || std::holds_alternative<GqlExistsExpr>(e.kind)) continue;
    const bool read =
        std::holds_alternative<GqlVariableExpr>(e.kind) || std::holds_alternative<GqlPropertyAccessExpr>(e.kind);
    if (!read) {
      push_expr_children(e, work);
      continue;
    }
    // The comparison uses the rendered text, so a read matches a key only when it renders
    // identically.
    if (keys.contains(gql_render_expr(e))) continue;
    // Follows the chain of property accesses down to its base, so `n.a.b` is judged by `n`.
    const GqlExpr* root = &e;
    while (const auto* access = std::get_if<GqlPropertyAccessExpr>(&root->kind)) root = access->object.get();
    const auto* variable = std::get_if<GqlVariableExpr>(&root->kind);
    // A base that is not a variable, such as a function result, is not a read itself; its children
    // are searched for reads instead.
    if (variable == nullptr) {
      push_expr_children(*root, work);
      continue;
    }
    if (!keys.contains(variable->name)) return &e;
  }
  return nullptr;
}

}  // namespace

// Runs only for an aggregating or DISTINCT projection. Aggregating items may read only grouping
// keys outside their aggregates, and ORDER BY keys may also use item aliases.
Result<void> gql_check_grouping(const std::vector<GqlProjectionItem>& items, const std::vector<GqlOrderItem>& order_by,
                                bool distinct) {
  bool aggregating = false;
  for (const auto& item : items) aggregating = aggregating || gql_expr_contains_aggregate(item.expr);
  for (const auto& key : order_by) aggregating = aggregating || gql_expr_contains_aggregate(key.expr);
  if (!aggregating && !distinct) return {};
  // What the rows of the projection still know: the grouping items' texts (every item's under DISTINCT
  // alone), and every item's alias.
  std::set<std::string, std::less<>> keys;
  for (const auto& item : items) {
    // In an aggregating projection, only the non-aggregating items are keys. Under DISTINCT alone,
    // every item is a key.
    if (!aggregating || !gql_expr_contains_aggregate(item.expr)) keys.insert(gql_render_expr(item.expr));
  }
  // Example: RETURN n.city AS c, count(m) ORDER BY c gives keys {"n.city"} and with_aliases
  // {"n.city", "c"}, so ORDER BY c passes.
  std::set<std::string, std::less<>> with_aliases = keys;
  for (const auto& item : items) {
    if (item.alias) with_aliases.insert(item.alias->name);
  }
  if (aggregating) {
    for (const auto& item : items) {
      if (!gql_expr_contains_aggregate(item.expr)) continue;
      // Non-aggregating items are keys themselves and need no check; each aggregating item is
      // searched for a loose read and the first one fails the projection.
      if (const GqlExpr* loose = first_read_outside(item.expr, keys)) {
        return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                             fmt::format("'{}' in '{}' is neither inside an aggregate nor a grouping key; return it "
                                         "as an item of its own or aggregate it",
                                         gql_render_expr(*loose), gql_render_expr(item.expr)),
                             loose->span));
      }
    }
  }
  // Without aggregation this runs only under DISTINCT, where ORDER BY must read only what the
  // projection returns.
  for (const auto& key : order_by) {
    const GqlExpr* loose = first_read_outside(key.expr, with_aliases);
    if (loose == nullptr) continue;
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         aggregating ? fmt::format("ORDER BY reads '{}', which is neither inside an aggregate nor a "
                                                   "grouping key of the projection",
                                                   gql_render_expr(*loose))
                                     : fmt::format("ORDER BY after DISTINCT reads '{}', which the projection does "
                                                   "not return",
                                                   gql_render_expr(*loose)),
                         loose->span));
  }
  return {};
}

// Descends through NOT, AND and OR only. Any other operator ends the descent, so `n = m` with node
// aliases passes here.
Result<void> gql_check_condition_operands(const GqlSemanticScope& scope, const GqlExpr& condition) {
  std::vector<const GqlExpr*> work{&condition};
  while (!work.empty()) {
    const GqlExpr& expr = *work.back();
    work.pop_back();
    if (const auto* unary = std::get_if<GqlUnaryExpr>(&expr.kind)) {
      if (unary->op == GqlUnaryOp::Not) work.push_back(unary->operand.get());
      continue;
    }
    if (const auto* binary = std::get_if<GqlBinaryExpr>(&expr.kind)) {
      if (binary->op == GqlBinaryOp::And || binary->op == GqlBinaryOp::Or) {
        work.push_back(binary->left.get());
        work.push_back(binary->right.get());
      }
      continue;
    }
    const auto* variable = std::get_if<GqlVariableExpr>(&expr.kind);
    if (variable == nullptr) continue;
    const auto found = scope.alias_map.find(variable->name);
    // Names not in the alias map, such as item aliases, and scalar aliases pass; a node, edge or
    // path alias is refused.
    if (found == scope.alias_map.end() || found->second.kind == GqlAliasKind::Scalar) continue;
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         fmt::format("alias '{}' ({}) cannot be used as an implicit scalar value", variable->name,
                                     gql_alias_kind_name(found->second.kind)),
                         expr.span));
  }
  return {};
}

// Caps the last RETURN of each stage list, the top one and every UNION branch list found, nested
// branches included.
void gql_cap_exists_pipeline(std::vector<GraphPipelineStage>& stages) {
  std::vector<std::vector<GraphPipelineStage>*> work{&stages};
  while (!work.empty()) {
    std::vector<GraphPipelineStage>& list = *work.back();
    work.pop_back();
    // Branch lists are queued before this list is capped; each list is processed once.
    for (auto& stage : list) {
      if (auto* union_stage = std::get_if<GraphUnionStage>(&stage.stage)) {
        for (auto& branch : union_stage->branches) work.push_back(&branch.stages);
      }
    }
    // Searches from the end so only the last RETURN projection is touched; WITH projections are
    // skipped.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      auto* project = std::get_if<GraphProjectStage>(&it->stage);
      if (project == nullptr || project->kind != GraphProjectKind::Return) continue;
      // An existing limit is kept as written; only a RETURN without one gets LIMIT 1.
      if (!project->limit) project->limit = GraphExpr(GraphExpr::Storage(std::uint64_t{1}));
      break;
    }
  }
}

}  // namespace velvaroot
