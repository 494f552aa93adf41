// Correlated subqueries see the outer row only through the aliases they import. This file compiles those
// imports (CALL and EXISTS), turns each EXISTS subquery of a filter into a nested pipeline plus a hidden Bool
// column of the outer row, compiles the candidate filter of an optional Match, and the endpoints of a
// shortest-path stage.
#include <fmt/core.h>

#include <set>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_compile_internal.hpp"
#include "pipeline/pipeline_expr_analysis.hpp"
#include "pipeline/pipeline_expr_rebuild.hpp"
#include "rows/expr/expr_walk.hpp"
#include "rows/plan/row_slots.hpp"

namespace velvaroot {

using pipeline_detail::collect_checked_needs;
using pipeline_detail::error_of;
using pipeline_detail::invalid;

// Each import alias must be unreserved, listed once, bound in `outer` and not a hidden occurrence.
// It is redeclared in a fresh inner scope with the outer kind and nullability. `key_columns` and
// `mapping` then get one entry per alias, in the order the aliases are given. An empty alias list
// yields an empty scope and empty mapping.
Result<CompiledGraphImports> graph_pipeline_compile_imports(const GraphBindingScope& outer,
                                                            std::span<const std::string> import_aliases) {
  CompiledGraphImports out;
  // The views point into the caller's strings behind `import_aliases`, which outlive this loop.
  std::set<std::string_view> seen;
  for (const std::string& name : import_aliases) {
    if (Status st = graph_pipeline_check_reserved_alias(name, "subquery import alias"); !st) return error_of(st);
    if (!seen.insert(name).second) {
      return fail(invalid(fmt::format("GraphSubqueryStage imports alias '{}' more than once", name)));
    }
    const auto slot = outer.lookup(name);
    if (!slot) {
      return fail(
          invalid(fmt::format("GraphSubqueryStage import alias '{}' is not available in pipeline scope", name)));
    }
    // A scope lookup can succeed while no descriptor exists for that index and kind; that case is
    // reported as a missing slot instead of being dereferenced.
    const GraphSlotDescriptor* entry = graph_binding_schema_entry(outer, slot->index, slot->kind);
    if (entry == nullptr) {
      return fail(invalid(fmt::format("GraphSubqueryStage import alias '{}' slot is missing", name)));
    }
    if (entry->kind == GraphRowSlotKind::HiddenOccurrence) {
      return fail(
          invalid(fmt::format("GraphSubqueryStage import alias '{}' cannot reference a hidden occurrence", name)));
    }
    // Keeping the outer kind lets each outer-to-inner pair in `mapping` pass the per-row kind
    // check when rows are moved into the body's schema.
    auto inner = graph_pipeline_declare_alias(out.scope, name, entry->kind, entry->nullable);
    if (!inner) return error_of(inner);
    out.key_columns.push_back(*slot);
    out.mapping.push_back({*slot, *inner});
  }
  return out;
}

namespace {

// Whether some Return of the body, or of a union branch in it, keeps exactly one row by a literal LIMIT 1.
bool has_internal_limit(const GraphPipelineQuery& query, std::size_t level) {
  // Past the nesting limit this answers false rather than failing, so a too-deep union branch
  // counts as having no internal limit.
  if (level > kGraphMaxNesting) return false;
  for (const GraphPipelineStage& stage : query.stages) {
    if (const GraphProjectStage* p = stage.project()) {
      // Only a Return with a literal UInt 1 counts. A parameter, a signed Int literal or `LIMIT 2`
      // leave the search going, and other projection kinds are ignored.
      if (p->kind == GraphProjectKind::Return && p->limit && p->limit->kind() == GraphExprKind::UInt &&
          p->limit->as<std::uint64_t>() == 1) {
        return true;
      }
    } else if (const GraphUnionStage* u = stage.union_()) {
      for (const GraphPipelineQuery& branch : u->branches) {
        if (has_internal_limit(branch, level + 1)) return true;
      }
    }
  }
  return false;
}

// The node itself is tested before the depth guard, so an EXISTS exactly at the limit is still
// found. Once `found` is true, the `||` skips the recursive calls for the remaining children.
bool has_exists(const GraphExpr& e, std::size_t level) {
  if (e.kind() == GraphExprKind::ExistsSubquery) return true;
  if (level > kGraphMaxNesting) return false;
  bool found = false;
  ignore_result(graph_expr_each_child(e,
                                      [&](const GraphExpr& child) -> Status {
                                        found = found || has_exists(child, level + 1);
                                        return {};
                                      }),
                "the visitor never fails");
  return found;
}

// Rewrites an expression tree so that each EXISTS node becomes a binding to a fresh Scalar alias
// added to `outer_`. The compiled body is appended to `predicates_`. Both referenced objects are
// mutated as the rewrite proceeds.
class ExistsCompiler {
 public:
  ExistsCompiler(GraphBindingScope& outer, const GraphPipelineQuery& request, std::uint64_t depth,
                 std::vector<CompiledExistsPredicate>& predicates)
      : outer_(outer), request_(request), depth_(depth), predicates_(predicates) {}

  Result<GraphExpr> rewrite(const GraphExpr& e, std::size_t level) {
    // Unlike `has_exists`, rewriting fails past the nesting limit instead of silently stopping.
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    if (e.kind() == GraphExprKind::ExistsSubquery) return subquery(e.as<GraphExprExists>());
    // Every other node is rebuilt child by child. `visit` is the static trampoline that the
    // rebuild helper calls with `this`.
    return pipeline_detail::graph_expr_rebuild_children(e, level, &ExistsCompiler::visit, this);
  }

 private:
  static Result<GraphExpr> visit(void* self, const GraphExpr& child, std::size_t level) {
    return static_cast<ExistsCompiler*>(self)->rewrite(child, level);
  }

  // The body sits one level deeper than the current depth, for example depth 2 with
  // `max_subquery_depth` 2 gives 3 > 2, which fails. Imports resolve against the outer scope as it
  // stands, including aliases added by earlier EXISTS rewrites.
  [[gnu::noinline]] Result<GraphExpr> subquery(const GraphExprExists& exists) {
    if (exists.subquery == nullptr) return fail(invalid("EXISTS subquery has no body"));
    const GraphSubqueryStage& sub = *exists.subquery;
    const GraphPipelineOptions& options = request_.options;
    const std::uint64_t sub_depth = pipeline_detail::saturating_add(depth_, 1);
    if (sub_depth > options.max_subquery_depth) {
      return fail(invalid(fmt::format("EXISTS subquery depth {} exceeds max_subquery_depth {}", sub_depth,
                                      options.max_subquery_depth)));
    }
    auto imports = graph_pipeline_compile_imports(outer_, sub.import_aliases);
    if (!imports) return error_of(imports);

    // One row answers the question; the body runs inside the outer request with its params and limits.
    auto body = std::make_unique<GraphPipelineQuery>(sub.query);
    body->params = request_.params;
    body->at_epoch = std::nullopt;
    body->page.cursor = std::nullopt;
    body->page.skip = 0;
    body->page.limit = 1;
    body->options = options;
    body->output = request_.output;
    // Compiled against the import scope alone, so the body can reach outer values only through its
    // imported aliases.
    auto compiled = pipeline_detail::compile_nested_pipeline(*body, imports->scope, sub_depth);
    if (!compiled) return error_of(compiled);
    return predicate(sub, std::move(*imports), std::move(*compiled));
  }

  // The alias number starts at the count of predicates already collected and steps past any name
  // already taken. For example, with 2 predicates and prefix+"2" bound, prefix+"3" is used. The
  // returned binding makes the filter read the precomputed non-nullable value instead of running
  // the body.
  [[gnu::noinline]] Result<GraphExpr> predicate(const GraphSubqueryStage& sub, CompiledGraphImports imports,
                                                std::shared_ptr<const CompiledGraphPipeline> compiled) {
    std::size_t n = predicates_.size();
    std::string alias = fmt::format("{}{}", kGraphExistsAliasPrefix, n);
    while (outer_.lookup(alias)) alias = fmt::format("{}{}", kGraphExistsAliasPrefix, ++n);
    auto target = graph_binding_alias_assign(outer_, alias, GraphRowSlotKind::Scalar, false);
    if (!target) return error_of(target);

    CompiledExistsPredicate& p = predicates_.emplace_back();
    p.target = *target;
    p.body = std::move(compiled);
    p.internal_alias = alias;
    p.import_aliases = sub.import_aliases;
    p.import_key_columns = std::move(imports.key_columns);
    p.import_mapping = std::move(imports.mapping);
    // Computed from the subquery as written, not from `body`, whose page limit of 1 is not a
    // Return LIMIT.
    p.internal_limit = has_internal_limit(sub.query, 0);
    return GraphExpr(GraphExprBinding{std::move(alias)});
  }

  GraphBindingScope& outer_;
  const GraphPipelineQuery& request_;
  std::uint64_t depth_;
  std::vector<CompiledExistsPredicate>& predicates_;
};

}  // namespace

namespace pipeline_detail {

// Expressions without EXISTS are left untouched and add nothing to `outer`. If rewriting fails
// partway, `expr` is unchanged, but `outer` and `predicates` keep the entries made before the
// failure.
Status compile_exists_unchecked(GraphExpr& expr, GraphBindingScope& outer, const GraphPipelineQuery& request,
                                std::uint64_t depth, std::vector<CompiledExistsPredicate>& predicates) {
  if (!has_exists(expr, 0)) return {};
  auto rewritten = ExistsCompiler(outer, request, depth, predicates).rewrite(expr, 0);
  if (!rewritten) return error_of(rewritten);
  expr = std::move(*rewritten);
  return {};
}

// Works on a copy of `match_scope`, so the hidden EXISTS aliases land only in the filter's own
// scope. Params are inlined first. The EXISTS rewrite must precede needs collection and
// compilation, because both look up the new aliases in `out.scope`.
Result<CompiledOptionalCandidateFilter> compile_optional_filter_unchecked(const GraphBindingScope& match_scope,
                                                                          const GraphExpr& predicate,
                                                                          const GraphPipelineQuery& request,
                                                                          std::uint64_t depth) {
  CompiledOptionalCandidateFilter out;
  out.scope = match_scope;
  auto inlined = graph_expr_inline_params(predicate, request.params);
  if (!inlined) return error_of(inlined);
  if (Status st = compile_exists_unchecked(*inlined, out.scope, request, depth, out.exists); !st) {
    return error_of(st);
  }
  if (Status st = collect_checked_needs(*inlined, out.scope, GraphNeedClass::Residual, out.load_needs); !st) {
    return error_of(st);
  }
  auto compiled = graph_expr_compile(*inlined, out.scope);
  if (!compiled) return error_of(compiled);
  out.predicate = std::move(*compiled);
  return out;
}

}  // namespace pipeline_detail

// The public entries check the nesting of what they are given: EXISTS bodies are whole requests.
Status graph_pipeline_compile_exists(GraphExpr& expr, GraphBindingScope& outer, const GraphPipelineQuery& request,
                                     std::uint64_t depth, std::vector<CompiledExistsPredicate>& predicates) {
  // Nesting is checked once here; the unchecked versions that follow still stop at the nesting
  // limit on their own.
  if (Status st = graph_pipeline_check_nesting(expr); !st) return st;
  return pipeline_detail::compile_exists_unchecked(expr, outer, request, depth, predicates);
}

Result<CompiledOptionalCandidateFilter> graph_pipeline_compile_optional_filter(const GraphBindingScope& match_scope,
                                                                                const GraphExpr& predicate,
                                                                                const GraphPipelineQuery& request,
                                                                                std::uint64_t depth) {
  if (Status st = graph_pipeline_check_nesting(predicate); !st) return error_of(st);
  return pipeline_detail::compile_optional_filter_unchecked(match_scope, predicate, request, depth);
}

// An alias endpoint must name an existing node slot. A node ID passes through unchanged, and a
// node key needs both label and key non-empty. Any other endpoint is an expression that, after
// param inlining, must be a constant UInt or a non-negative Int. For example, Int 7 becomes node
// ID 7, while Int -3 or a string fails.
Result<CompiledShortestPathEndpoint> graph_pipeline_compile_shortest_path(const GraphShortestPathEndpoint& endpoint,
                                                                          const GraphBindingScope& scope,
                                                                          const GraphParamMap& params) {
  if (const GraphEndpointAlias* a = endpoint.alias()) {
    if (Status st = graph_pipeline_check_reserved_alias(a->alias, "shortest-path endpoint alias"); !st) {
      return error_of(st);
    }
    const auto slot = scope.lookup(a->alias);
    if (!slot) {
      return fail(invalid(
          fmt::format("GraphShortestPathStage endpoint alias '{}' is not available in pipeline scope", a->alias)));
    }
    const GraphSlotDescriptor* entry = graph_binding_schema_entry(scope, slot->index, slot->kind);
    if (entry == nullptr) {
      return fail(invalid(fmt::format("GraphShortestPathStage endpoint alias '{}' slot is missing", a->alias)));
    }
    if (entry->kind != GraphRowSlotKind::Node) {
      return fail(invalid(fmt::format("GraphShortestPathStage endpoint alias '{}' must be a node alias", a->alias)));
    }
    return CompiledShortestPathEndpoint{CompiledEndpointAlias{a->alias, *slot}};
  }
  if (const GraphEndpointNodeId* id = endpoint.node_id()) return CompiledShortestPathEndpoint{*id};
  if (const GraphEndpointNodeKey* key = endpoint.node_key()) {
    if (key->label.empty() || key->key.empty()) {
      return fail(invalid("GraphShortestPathStage NodeKey endpoints require non-empty label and key"));
    }
    return CompiledShortestPathEndpoint{*key};
  }
  // Reached only when the endpoint is neither alias, node ID nor node key, so `expr()` is taken to
  // be present.
  auto value = graph_expr_inline_params(endpoint.expr()->expr, params);
  if (!value) return error_of(value);
  if (value->kind() == GraphExprKind::UInt) {
    return CompiledShortestPathEndpoint{GraphEndpointNodeId{value->as<std::uint64_t>()}};
  }
  if (value->kind() == GraphExprKind::Int && value->as<std::int64_t>() >= 0) {
    return CompiledShortestPathEndpoint{GraphEndpointNodeId{static_cast<NodeId>(value->as<std::int64_t>())}};
  }
  return fail(invalid("GraphShortestPathStage expression endpoints must resolve to constant node IDs"));
}

// Only alias endpoints show their value; ID and key endpoints show just their form.
std::string graph_pipeline_path_endpoint_label(const CompiledShortestPathEndpoint& endpoint) {
  if (const CompiledEndpointAlias* a = endpoint.alias()) return fmt::format("alias({})", a->alias);
  return endpoint.node_id() != nullptr ? "node_id" : "node_key";
}

}  // namespace velvaroot
