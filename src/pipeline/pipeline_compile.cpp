/*
 * Compiles a GraphPipelineQuery into a CompiledGraphPipeline. PipelineCompiler checks the request,
 * gathers referenced parameters, and then walks the stages in order. Each stage is compiled
 * against the running binding scope, its output schema becomes the next running scope, and the set
 * of element scalar slots is mapped through the stage's slot mapping. A final Return projection or
 * Union records the terminal columns, and finish() fills in fingerprints and request settings.
 * Nested CALL bodies go through compile_nested_pipeline one depth lower, and the helpers above the
 * driver handle slot mappings, reserved aliases and the internal cursor key slot.
 */
#include "pipeline/pipeline_compile.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "pipeline/pipeline_compile_internal.hpp"
#include "pipeline/pipeline_expr_analysis.hpp"
#include "pipeline/pipeline_fingerprint.hpp"
#include "pipeline/pipeline_params.hpp"
#include "rows/plan/row_slots.hpp"

namespace velvaroot {

using pipeline_detail::error_of;
using pipeline_detail::invalid;

// ---- Compiled stages ----

const GraphBindingScope& CompiledGraphPipelineStage::output_schema() const noexcept {
  // Union falls out of the switch to the final return, so every tag path returns a schema.
  switch (tag()) {
    case CompiledGraphStageTag::Match:
      return match()->output_schema;
    case CompiledGraphStageTag::ShortestPath:
      return shortest_path()->output_schema;
    case CompiledGraphStageTag::Project:
      return project()->projection.output_schema;
    case CompiledGraphStageTag::Call:
      return call()->output_schema;
    case CompiledGraphStageTag::Union:
      break;
  }
  return union_()->output_schema;
}

GraphPipelineStageKind CompiledGraphPipelineStage::kind() const noexcept {
  switch (tag()) {
    case CompiledGraphStageTag::Match:
      return GraphPipelineStageKind::Match;
    case CompiledGraphStageTag::ShortestPath:
      return GraphPipelineStageKind::ShortestPath;
    case CompiledGraphStageTag::Project:
      // A projection stage reports ProjectWith or ProjectReturn according to its projection kind,
      // and a Union reports UnionAll or Union from its `all` flag.
      return project()->projection.kind == GraphProjectKind::With ? GraphPipelineStageKind::ProjectWith
                                                                   : GraphPipelineStageKind::ProjectReturn;
    case CompiledGraphStageTag::Call:
      return GraphPipelineStageKind::Call;
    case CompiledGraphStageTag::Union:
      break;
  }
  return union_()->all ? GraphPipelineStageKind::UnionAll : GraphPipelineStageKind::Union;
}

// Gathers each stage's kind in stage order and formats the whole list in one call.
std::string graph_pipeline_compiled_stage_names(std::span<const CompiledGraphPipelineStage> stages) {
  std::vector<GraphPipelineStageKind> kinds;
  kinds.reserve(stages.size());
  for (const CompiledGraphPipelineStage& s : stages) kinds.push_back(s.kind());
  return graph_pipeline_stage_kind_name(kinds);
}

// ---- Schema operations ----

std::optional<GraphSlotRef> graph_pipeline_find_cursor_key_slot(const GraphBindingScope& schema) {
  // The cursor key is the first scalar slot that has no alias and carries the reserved cursor key
  // label.
  for (const GraphSlotDescriptor& slot : schema.slots()) {
    if (slot.kind == GraphRowSlotKind::Scalar && !slot.alias && slot.label == kGraphPipelineCursorKeyLabel) {
      return GraphSlotRef{slot.index, GraphRowSlotKind::Scalar};
    }
  }
  return std::nullopt;
}

Result<GraphSlotRef> graph_pipeline_internal_cursor_key_slot(GraphBindingScope& schema) {
  // Reuses an existing cursor key slot, so calling this twice on one schema never adds a second
  // key slot.
  if (auto found = graph_pipeline_find_cursor_key_slot(schema)) return *found;
  return graph_internal_slot_assign(schema, kGraphPipelineCursorKeyLabel, false);
}

// Builds the input-to-output mapping in input slot order. Each aliased slot maps to the output
// slot with the same alias, and the cursor key maps to the output's cursor key. A dropped alias or
// a dropped cursor key fails the stage.
Result<GraphSlotMapping> graph_pipeline_stage_slot_mapping(const GraphBindingScope& input,
                                                           const GraphBindingScope& output) {
  GraphSlotMapping mapping;
  for (const GraphSlotDescriptor& slot : input.slots()) {
    if (slot.alias) {
      const auto in = input.lookup(*slot.alias);
      if (!in) return fail(invalid(fmt::format("graph pipeline input schema is missing alias '{}'", *slot.alias)));
      const auto out = output.lookup(*slot.alias);
      if (!out) {
        return fail(invalid(fmt::format("graph pipeline stage schema dropped incoming alias '{}'", *slot.alias)));
      }
      mapping.push_back({*in, *out});
    } else if (slot.kind == GraphRowSlotKind::Scalar && slot.label == kGraphPipelineCursorKeyLabel) {
      const auto out = graph_pipeline_find_cursor_key_slot(output);
      if (!out) return fail(invalid("graph pipeline stage schema dropped internal cursor key"));
      mapping.push_back({GraphSlotRef{slot.index, GraphRowSlotKind::Scalar}, *out});
    }
    // Hidden occurrences and internal projection columns may be dropped.
  }
  return mapping;
}

// Keeps, in mapping order and without duplicates, the output of each entry whose input is in
// `slots`; slots with no entry vanish. Example: slots {a}, mapping a→x, b→y gives {x}.
std::vector<GraphSlotRef> graph_pipeline_map_slot_set(std::span<const GraphSlotRef> slots,
                                                      const GraphSlotMapping& mapping) {
  std::vector<GraphSlotRef> out;
  for (const GraphSlotMapEntry& entry : mapping) {
    if (std::find(slots.begin(), slots.end(), entry.input) == slots.end()) continue;
    if (std::find(out.begin(), out.end(), entry.output) == out.end()) out.push_back(entry.output);
  }
  return out;
}

const GraphSlotDescriptor* graph_binding_schema_entry(const GraphBindingScope& schema, std::uint64_t index,
                                                      GraphRowSlotKind kind) {
  // kind_list holds positions into slots() for one kind. Both the per-kind index and that position
  // are bounds-checked, and either being out of range gives nullptr.
  const auto list = schema.kind_list(kind);
  if (index >= list.size()) return nullptr;
  const std::size_t position = list[index];
  if (position >= schema.slots().size()) return nullptr;
  return &schema.slots()[position];
}

Result<GraphSlotRef> graph_pipeline_declare_alias(GraphBindingScope& schema, std::string_view alias,
                                                  GraphRowSlotKind kind, bool nullable) {
  // Hidden occurrence slots can never get a user alias through a projection.
  if (kind == GraphRowSlotKind::HiddenOccurrence) {
    return fail(invalid("graph pipeline projection cannot expose hidden occurrence slots"));
  }
  return graph_binding_alias_assign(schema, alias, kind, nullable);
}

std::vector<GraphSlotRef> graph_pipeline_visible_slots(const GraphBindingScope& schema) {
  std::vector<GraphSlotRef> out;
  for (const GraphSlotDescriptor& slot : schema.slots()) {
    // Visible slots are the aliased slots without a reserved prefix, in schema order.
    if (slot.alias && !graph_pipeline_alias_is_reserved(*slot.alias)) out.push_back({slot.index, slot.kind});
  }
  return out;
}

// ---- Aliases ----

bool graph_pipeline_alias_is_reserved(std::string_view alias) noexcept {
  return alias.starts_with("__gql_") || alias.starts_with("__vr_");
}

Status graph_pipeline_check_reserved_alias(std::string_view alias, std::string_view role) {
  if (!graph_pipeline_alias_is_reserved(alias)) return {};
  return fail(invalid(fmt::format("graph pipeline {} '{}' uses a reserved internal alias prefix", role, alias)));
}

namespace {

// True only for the anonymous prefix followed by one or more digits and nothing else. The bare
// prefix, or the prefix followed by a letter, does not count.
bool is_anonymous_node_alias(std::string_view alias) {
  if (!alias.starts_with(kGraphAnonNodeAliasPrefix)) return false;
  const std::string_view digits = alias.substr(kGraphAnonNodeAliasPrefix.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status check_piece_aliases(std::span<const GraphPatternPiece> pieces, std::size_t level) {
  // Recursion into optional groups is bounded by kGraphMaxNesting. Edge aliases and
  // variable-length path and edge aliases are checked at every level.
  if (level > kGraphMaxNesting) return fail(graph_nesting_error());
  for (const GraphPatternPiece& piece : pieces) {
    if (const GraphOptionalGroup* group = piece.optional()) {
      if (Status st = check_piece_aliases(group->pieces, level + 1); !st) return st;
    } else if (const GraphEdgePattern* edge = piece.edge()) {
      if (edge->alias) {
        if (Status st = graph_pipeline_check_reserved_alias(*edge->alias, "edge alias"); !st) return st;
      }
    } else if (const GraphVariableLengthPattern* vl = piece.variable_length()) {
      if (vl->path_alias) {
        if (Status st = graph_pipeline_check_reserved_alias(*vl->path_alias, "path alias"); !st) return st;
      }
      if (vl->edge_alias) {
        if (Status st = graph_pipeline_check_reserved_alias(*vl->edge_alias, "edge alias"); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace

Status graph_pipeline_check_node_aliases(std::span<const GraphNodePattern> nodes) {
  for (const GraphNodePattern& node : nodes) {
    // Anonymous node aliases are exempt from the reserved-prefix check. Every other node alias
    // must avoid the reserved prefixes.
    if (is_anonymous_node_alias(node.alias)) continue;
    if (Status st = graph_pipeline_check_reserved_alias(node.alias, "node alias"); !st) return st;
  }
  return {};
}

Status graph_pipeline_check_piece_aliases(std::span<const GraphPatternPiece> pieces) {
  return check_piece_aliases(pieces, 0);
}

// Adds a bare node pattern for each incoming node alias that the stage does not already name, so
// the row query treats it as a bound node.
void graph_pipeline_add_incoming_node_patterns(const GraphBindingScope& schema, std::vector<GraphNodePattern>& nodes) {
  for (const GraphSlotDescriptor& slot : schema.slots()) {
    if (slot.kind != GraphRowSlotKind::Node || !slot.alias) continue;
    const bool named = std::any_of(nodes.begin(), nodes.end(),
                                   [&](const GraphNodePattern& n) { return n.alias == *slot.alias; });
    if (named) continue;
    GraphNodePattern bare;
    bare.alias = *slot.alias;
    nodes.push_back(std::move(bare));
  }
}

std::uint64_t graph_pipeline_page_limit(const GraphPipelineQuery& query) noexcept {
  // With no explicit page limit, a page may return up to max_rows rows.
  return query.page.limit.value_or(query.options.max_rows);
}

// ---- The compile driver ----

namespace {

// The same scope with `aliases` nullable (and the hidden occurrences, when asked): the new bindings of a
// node-only or opening optional stage, which only the stage's left outer join can leave null. Every slot
// keeps its kind and index.
Result<GraphBindingScope> scope_with_nullable(const GraphBindingScope& scope,
                                              std::span<const std::string_view> aliases, bool hidden_nullable) {
  GraphBindingScope out;
  for (const GraphBindingSlot& slot : scope.slots()) {
    // Starts from an empty slot reference so that ref holds a value before the branch assigns it.
    Result<GraphSlotRef> ref = GraphSlotRef{};
    if (slot.alias) {
      const bool nullable = slot.nullable || std::find(aliases.begin(), aliases.end(), *slot.alias) != aliases.end();
      ref = out.assign_alias(*slot.alias, slot.kind, nullable);
    } else if (slot.kind == GraphRowSlotKind::HiddenOccurrence) {
      ref = out.assign_hidden(slot.label, slot.nullable || hidden_nullable);
    } else {
      ref = out.assign_internal(slot.label, slot.nullable);
    }
    if (!ref) return fail(std::move(ref.error()));
    // The rebuilt scope must give every slot the same index and kind as the source, because
    // mappings and compiled expressions refer to slots by those references.
    if (*ref != GraphSlotRef{slot.index, slot.kind}) {
      return fail(EngineError::invalid_operation(fmt::format("graph pipeline cannot relay slot '{}'", slot.label)));
    }
  }
  return out;
}

}  // namespace

namespace pipeline_detail {

Status collect_checked_needs(const GraphExpr& expr, const GraphBindingScope& scope, GraphNeedClass cls,
                             GraphOutputNeeds& acc) {
  // Needs are collected into a fresh set and validated before anything is merged, so acc receives
  // nothing from an expression that fails collection or validation.
  GraphOutputNeeds found;
  if (Status st = graph_expr_collect_needs(expr, scope, found, cls); !st) return st;
  auto checked = graph_output_needs_validate(std::move(found), cls);
  if (!checked) return error_of(checked);
  return graph_output_needs_merge(acc, *checked, cls);
}

}  // namespace pipeline_detail

namespace {

void append_unique(std::vector<GraphSlotRef>& list, GraphSlotRef slot) {
  // Appends only when absent, keeping first-insertion order.
  if (std::find(list.begin(), list.end(), slot) == list.end()) list.push_back(slot);
}

bool contains(std::span<const GraphSlotRef> list, GraphSlotRef slot) {
  return std::find(list.begin(), list.end(), slot) != list.end();
}

// Holds a reference to the query, so the query must outlive the compiler. running_ is the scope
// the next stage compiles against, and element_slots_ is the element scalar slot set carried
// forward.
class PipelineCompiler {
 public:
  PipelineCompiler(const GraphPipelineQuery& query, std::uint64_t depth) : q_(query), depth_(depth) {}

  CompiledGraphPipeline& result() noexcept { return out_; }

  // Compilers of nested pipelines recurse through here: the compiler lives on the heap, and each stage is
  // handled in a frame of its own, so one nesting level costs little stack.
  Status run(const GraphBindingScope& initial_schema) {
    // Request limits are checked before parameters are gathered, and both run before any stage
    // compiles.
    if (Status st = request_checks(); !st) return st;
    if (Status st = referenced_params(); !st) return st;

    // The first stage compiles against the initial schema, which is the import scope for a CALL
    // body and empty at the top level.
    running_ = initial_schema;
    for (std::size_t i = 0; i < q_.stages.size(); ++i) {
      const bool last = i + 1 == q_.stages.size();
      const GraphPipelineStage& stage = q_.stages[i];
      Status st;
      if (const GraphUnionStage* u = stage.union_()) {
        st = union_stage(*u, last);
      } else if (const GraphProjectStage* p = stage.project()) {
        auto compiled = project_stage(*p, last);
        st = compiled ? finish_project(*p, std::move(*compiled)) : Status(error_of(compiled));
      } else if (const GraphPipelineMatchStage* m = stage.match()) {
        // In two steps, so that the graph-row query's frame is gone before a candidate filter's EXISTS bodies
        // compile.
        auto compiled = match_stage(*m);
        st = compiled ? finish_match(*m, std::move(*compiled)) : Status(error_of(compiled));
      } else if (const GraphShortestPathStage* sp = stage.shortest_path()) {
        st = shortest_path_stage(*sp);
      } else {
        // A stage that is none of the other kinds is taken to be a CALL stage.
        st = call_stage(*stage.call());
      }
      if (!st) return st;
    }
    return finish(initial_schema);
  }

 private:
  [[gnu::noinline]] Status finish(const GraphBindingScope& initial_schema) {
    // Only record_terminal sets this flag, so a pipeline must end in a Return projection or a
    // Union.
    if (!terminal_recorded_) return fail(invalid("graph pipeline requires a terminal Project(Return) stage"));
    // The order fingerprint depends on the number of terminal order items, and the params
    // fingerprint depends on the referenced parameters gathered before the stages ran.
    const GraphPipelineFingerprints prints = graph_pipeline_fingerprints(q_, out_.output_columns,
                                                                         out_.referenced_params,
                                                                         out_.terminal_order.size());
    out_.query_fingerprint = prints.query;
    out_.order_fingerprint = prints.order;
    out_.output_fingerprint = prints.output;
    out_.params_fingerprint = prints.params;
    // Only top-level stages are inspected. CALL stages inside a body belong to that body's own
    // compiled pipeline.
    out_.has_call_stage = std::any_of(out_.stages.begin(), out_.stages.end(), [](const auto& s) {
      return s.tag() == CompiledGraphStageTag::Call;
    });
    out_.element_scalar_slots = std::move(element_slots_);
    out_.output = q_.output;
    out_.options = q_.options;
    out_.page = q_.page;
    out_.initial_schema = initial_schema;
    return {};
  }

  [[gnu::noinline]] Status referenced_params() {
    auto params = graph_pipeline_referenced_params(q_);
    if (!params) return error_of(params);
    out_.referenced_params = std::move(*params);
    return {};
  }

  [[gnu::noinline]] Status request_checks() const {
    const GraphPipelineOptions& o = q_.options;
    if (q_.stages.empty()) return fail(invalid("graph pipeline requires at least one stage"));
    // Example: with no page limit and max_rows 100, the limit is 100 and passes. An explicit limit
    // of 0 or 101 fails.
    const std::uint64_t limit = graph_pipeline_page_limit(q_);
    if (limit == 0) return fail(invalid("graph pipeline page limit must be greater than zero"));
    if (limit > o.max_rows) {
      return fail(invalid(fmt::format("graph pipeline page limit {} exceeds max_rows {}", limit, o.max_rows)));
    }
    if (q_.page.skip > o.max_skip) {
      return fail(invalid(fmt::format("graph pipeline page skip {} exceeds max_skip {}", q_.page.skip, o.max_skip)));
    }
    // These caps must be nonzero, which later code relies on, such as the
    // max_intermediate_bindings - 1 in match_stage.
    if (o.max_pipeline_rows == 0 || o.max_groups == 0 || o.max_shortest_path_pairs == 0 ||
        o.max_paths_per_start == 0 || o.max_intermediate_bindings == 0) {
      return fail(invalid("graph pipeline row, group, and path caps must be greater than zero"));
    }
    if (depth_ > o.max_subquery_depth) {
      return fail(invalid(fmt::format("graph pipeline subquery depth {} exceeds max_subquery_depth {}", depth_,
                                      o.max_subquery_depth)));
    }
    return {};
  }

  // The terminal columns: a Binding of each column with its projection, their needs and compiled form.
  [[gnu::noinline]] Status record_terminal(const GraphBindingScope& schema, std::vector<std::string> columns,
                         std::span<const GraphOutputProjection> projections,
                         std::vector<GraphCompiledOrderItem> order) {
    // Only the first min(columns, projections) pairs become items. Each column becomes a Binding
    // of its own name, so the terminal items read the columns straight from the stage's schema.
    const std::size_t n = std::min(columns.size(), projections.size());
    std::vector<GraphProjectItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      items.push_back(GraphProjectItem{GraphExpr(GraphExprBinding{columns[i]}), columns[i], projections[i]});
    }
    // Only the output needs of the terminal items are kept, and they honour the request's output
    // mode and vector flag.
    auto needs = graph_row_collect_output_needs(schema, {}, {}, nullptr, {}, items, q_.output.mode,
                                                q_.output.include_vectors);
    if (!needs) return error_of(needs);
    auto compiled = graph_row_compile_return_items(schema, items);
    if (!compiled) return error_of(compiled);
    out_.terminal_schema = schema;
    out_.output_columns = std::move(columns);
    out_.terminal_items = std::move(items);
    out_.terminal_return_items = std::move(*compiled);
    out_.terminal_output_needs = std::move(needs->output);
    out_.terminal_order = std::move(order);
    terminal_recorded_ = true;
    return {};
  }

  [[gnu::noinline]] Status union_stage(const GraphUnionStage& stage, bool last) {
    // A Union must be the last stage. Its terminal has no order items, and its own element scalar
    // slot set replaces the running one.
    if (!last) return fail(invalid("GraphUnionStage must be the final graph pipeline stage"));
    auto boxed = pipeline_detail::compile_union_boxed(stage, running_, q_, depth_);
    if (!boxed) return error_of(boxed);
    CompiledGraphUnion& compiled = **boxed;
    if (Status st = record_terminal(compiled.output_schema, compiled.output_names, compiled.projections, {}); !st) {
      return st;
    }
    element_slots_ = compiled.element_scalar_slots;
    running_ = compiled.output_schema;
    out_.stages.push_back(CompiledGraphPipelineStage{std::move(compiled)});
    return {};
  }

  [[gnu::noinline]] Result<std::unique_ptr<CompiledGraphProjection>> project_stage(const GraphProjectStage& stage,
                                                                                   bool last) {
    // Return must be last, while With projections may appear anywhere before it.
    if (stage.kind == GraphProjectKind::Return && !last) {
      return fail(invalid("terminal Project(Return) must be the final graph pipeline stage"));
    }
    return pipeline_detail::compile_project_boxed(stage, running_, q_, depth_);
  }

  [[gnu::noinline]] Status finish_project(const GraphProjectStage& stage,
                                          std::unique_ptr<CompiledGraphProjection> compiled) {
    CompiledGraphProjection& proj = *compiled;

    // What the stage keeps as it was: the cursor key and every item that passes an input binding through
    // (in an aggregating projection, an item that is a binding of an input column keeps that column's value
    // through its group key).
    GraphSlotMapping mapping = proj.pass_through;
    for (std::size_t i = 0; i < proj.items.size(); ++i) {
      const CompiledProjectItem& item = proj.items[i];
      if (item.source) {
        mapping.push_back({*item.source, item.target});
      } else if (proj.aggregate) {
        // The written item is looked up at the same index as the compiled item.
        const GraphExpr& written = (*stage.items.items())[i].expr;
        if (written.kind() != GraphExprKind::Binding) continue;
        if (auto in = running_.lookup(written.as<GraphExprBinding>().alias)) mapping.push_back({*in, item.target});
      }
    }

    // Only a Return projection records the terminal, and it uses the projection's ORDER BY as the
    // terminal order.
    if (stage.kind == GraphProjectKind::Return) {
      std::vector<GraphOutputProjection> projections;
      projections.reserve(proj.items.size());
      for (const CompiledProjectItem& item : proj.items) projections.push_back(item.projection);
      if (Status st = record_terminal(proj.output_schema, proj.output_names, projections, proj.order_by); !st) {
        return st;
      }
    }

    // An output slot becomes an element scalar slot when its mapped input was one, and slots the
    // projection drops leave the set.
    const std::vector<GraphSlotRef> before = element_slots_;
    std::vector<GraphSlotRef> after = graph_pipeline_map_slot_set(before, mapping);
    for (const GraphSlotMapEntry& entry : mapping) {
      if (contains(before, entry.input)) append_unique(after, entry.output);
    }
    element_slots_ = std::move(after);
    running_ = proj.output_schema;
    out_.stages.push_back(CompiledGraphPipelineStage{CompiledGraphProjectStage{std::move(proj), std::move(mapping)}});
    return {};
  }

  [[gnu::noinline]] Result<std::unique_ptr<CompiledGraphMatchStage>> match_stage(const GraphPipelineMatchStage& stage) {
    // A candidate filter is only accepted on an optional Match stage.
    if (stage.optional_candidate_where && !stage.optional) {
      return fail(invalid("GraphPipelineMatchStage optional_candidate_where requires optional=true"));
    }
    auto row = std::make_unique<GraphRowQuery>();
    GraphRowQuery& query = *row;
    query.nodes = stage.nodes;
    if (stage.pieces.empty()) {
      // A node-only stage cannot join two new nodes: nothing would connect them.
      std::size_t unbound = 0;
      for (const GraphNodePattern& n : stage.nodes) {
        if (!running_.lookup(n.alias)) ++unbound;
      }
      if (unbound >= 2) {
        return fail(invalid("graph pipeline node-only Match stages may introduce at most one unconnected node alias"));
      }
    }
    std::optional<GraphExpr> where;
    if (stage.where_) {
      // Parameters are inlined into WHERE before the pattern is built, so the filter compiles
      // without parameter references.
      auto inlined = graph_expr_inline_params(*stage.where_, q_.params);
      if (!inlined) return error_of(inlined);
      where = std::move(*inlined);
    }
    // A node-only optional stage has no piece to make optional: it matches like MATCH of the same pattern
    // (same anchor rules), and the stage joins its matches to the incoming rows left-outer (finish_match).
    // So does an optional stage that opens the pipeline: it matches its whole pattern against the one empty
    // starting row, so its matches come out, or one row of nulls when there are none. As an optional group
    // its first node would be a row source of its own.
    if (stage.optional && !stage.pieces.empty() && !opens_pipeline()) {
      query.pieces.push_back(GraphPatternPiece{GraphOptionalGroup{stage.pieces, std::move(where)}});
    } else {
      query.pieces = stage.pieces;
      query.where_ = std::move(where);
    }
    // Incoming nodes are added before the alias checks, so the checks cover the incoming aliases
    // too.
    graph_pipeline_add_incoming_node_patterns(running_, query.nodes);
    if (Status st = graph_pipeline_check_node_aliases(query.nodes); !st) return error_of(st);
    if (Status st = graph_pipeline_check_piece_aliases(query.pieces); !st) return error_of(st);

    const GraphPipelineOptions& o = q_.options;
    query.page.skip = 0;
    // request_checks has already refused a zero max_intermediate_bindings, so the subtraction
    // cannot wrap. Example: 1000 gives a limit of 999, and 1 gives 1.
    query.page.limit = std::max<std::uint64_t>(o.max_intermediate_bindings - 1, 1);
    query.at_epoch = q_.at_epoch;
    // The stage returns no columns of its own: its rows flow on as bindings, so nothing is loaded for output.
    query.output = q_.output;
    query.output.mode = GraphOutputMode::Ids;
    query.output.include_vectors = false;
    query.params = q_.params;
    query.options.allow_full_scan = o.allow_full_scan;
    // Each Match is held to the tighter of the pipeline row cap and the intermediate binding cap.
    query.options.max_intermediate_bindings = std::min(o.max_pipeline_rows, o.max_intermediate_bindings);
    query.options.max_frontier = o.max_frontier;
    query.options.max_path_hops = o.max_path_hops;
    query.options.max_paths_per_start = o.max_paths_per_start;
    // max_page_limit is at least max_intermediate_bindings, so it always admits the page limit set
    // above.
    query.options.max_page_limit = std::max({o.max_rows, o.max_intermediate_bindings, std::uint64_t{1}});
    query.options.max_order_materialization = o.max_order_materialization;
    query.options.max_cursor_bytes = o.max_cursor_bytes;
    query.options.max_query_bytes = o.max_query_bytes;
    query.options.include_plan = o.include_plan;
    query.options.profile = o.profile;

    // Compiling with running_ as the incoming scope lets the row query bind to the slots of
    // earlier stages.
    auto compiled = graph_row_compile_query(query, GraphExplicitEdgeIds{}, std::nullopt, {}, &running_);
    if (!compiled) return error_of(compiled);
    auto m = std::make_unique<CompiledGraphMatchStage>();
    m->query = std::move(*compiled);
    // For a node-only or opening optional stage, every alias the query introduces, and every
    // hidden occurrence, becomes nullable, since the left outer join can leave them null.
    if (stage.optional && (stage.pieces.empty() || opens_pipeline())) {
      std::vector<std::string_view> introduced;
      for (const GraphBindingSlot& slot : m->query.scope.slots()) {
        if (slot.alias && !running_.lookup(*slot.alias)) introduced.push_back(*slot.alias);
      }
      auto scope = scope_with_nullable(m->query.scope, introduced, true);
      if (!scope) return error_of(scope);
      m->query.scope = std::move(*scope);
    }
    return m;
  }

  // No stage before this one has bound anything: a Match here starts from the one empty row.
  bool opens_pipeline() const { return running_.slots().empty(); }

  [[gnu::noinline]] Status finish_match(const GraphPipelineMatchStage& stage,
                                        std::unique_ptr<CompiledGraphMatchStage> compiled) {
    CompiledGraphMatchStage& m = *compiled;
    const GraphBindingScope& scope = m.query.scope;
    m.optional = stage.optional;
    m.output_schema = scope;
    // The output schema is the query scope plus the cursor key slot, which is reused if the scope
    // already has one.
    auto key = graph_pipeline_internal_cursor_key_slot(m.output_schema);
    if (!key) return error_of(key);
    m.cursor_key_slot = *key;
    // The input mapping goes from the running scope to the query scope, and the output mapping
    // goes from the query scope to the output schema.
    auto in_map = graph_pipeline_stage_slot_mapping(running_, scope);
    if (!in_map) return error_of(in_map);
    auto out_map = graph_pipeline_stage_slot_mapping(scope, m.output_schema);
    if (!out_map) return error_of(out_map);
    m.input_mapping = std::move(*in_map);
    m.output_mapping = std::move(*out_map);

    // Imported slots are the query scope's slots for the aliases bound by earlier stages.
    for (const GraphSlotDescriptor& slot : running_.slots()) {
      if (!slot.alias) continue;
      if (auto inner = scope.lookup(*slot.alias)) m.imported_slots.push_back(*inner);
    }
    std::vector<GraphSlotRef> carried;
    carried.reserve(m.input_mapping.size());
    for (const GraphSlotMapEntry& entry : m.input_mapping) carried.push_back(entry.output);
    // Optional slots are the nullable query slots that no incoming binding fills, so they are the
    // ones the optional match may leave null.
    for (const GraphSlotDescriptor& slot : scope.slots()) {
      const GraphSlotRef ref{slot.index, slot.kind};
      if (slot.nullable && !contains(carried, ref)) m.optional_slots.push_back(ref);
    }

    if (stage.optional_candidate_where) {
      auto filter =
          pipeline_detail::compile_optional_filter_unchecked(scope, *stage.optional_candidate_where, q_, depth_);
      if (!filter) return error_of(filter);
      m.optional_filter = std::move(*filter);
    } else if (stage.optional && (stage.pieces.empty() || opens_pipeline())) {
      // The left outer join of a node-only or opening optional stage: every match counts, and an incoming
      // row without one (the empty starting row included) comes back once with the new bindings null.
      m.optional_filter = CompiledOptionalCandidateFilter{scope, {}, CompiledGraphExpr(true), {}};
    }

    // Element scalar slots go through both mappings in turn, from the running scope to the query
    // scope and then to the output schema.
    element_slots_ = graph_pipeline_map_slot_set(graph_pipeline_map_slot_set(element_slots_, m.input_mapping),
                                                 m.output_mapping);
    running_ = m.output_schema;
    out_.stages.push_back(CompiledGraphPipelineStage{std::move(m)});
    return {};
  }

  [[gnu::noinline]] Status shortest_path_stage(const GraphShortestPathStage& stage) {
    if (Status st = graph_pipeline_check_reserved_alias(stage.output_path_alias, "shortest-path alias"); !st) return st;
    if (stage.min_hops > stage.max_hops) {
      return fail(invalid(fmt::format("GraphShortestPathStage min_hops {} exceeds max_hops {}", stage.min_hops,
                                      stage.max_hops)));
    }
    if (stage.max_hops > q_.options.max_path_hops) {
      return fail(invalid(fmt::format("GraphShortestPathStage max_hops {} exceeds max_path_hops {}", stage.max_hops,
                                      q_.options.max_path_hops)));
    }
    // In All mode a missing max_paths falls back to max_paths_per_start, and the result must not
    // be zero.
    if (stage.mode == GraphShortestPathMode::All && stage.max_paths.value_or(q_.options.max_paths_per_start) == 0) {
      return fail(invalid("GraphShortestPathStage max_paths must be greater than zero"));
    }
    CompiledGraphShortestPathStage sp;
    // The output schema is the running scope plus the path slot, which is nullable only for an
    // optional stage.
    sp.output_schema = running_;
    auto path = graph_binding_alias_assign(sp.output_schema, stage.output_path_alias, GraphRowSlotKind::Path,
                                           stage.optional);
    if (!path) return error_of(path);
    sp.path_slot = *path;
    auto mapping = graph_pipeline_stage_slot_mapping(running_, sp.output_schema);
    if (!mapping) return error_of(mapping);
    sp.mapping = std::move(*mapping);
    auto from = graph_pipeline_compile_shortest_path(stage.from, running_, q_.params);
    if (!from) return error_of(from);
    auto to = graph_pipeline_compile_shortest_path(stage.to, running_, q_.params);
    if (!to) return error_of(to);
    sp.from = std::move(*from);
    sp.to = std::move(*to);
    sp.output_path_alias = stage.output_path_alias;
    sp.edge_label_filter = stage.edge_label_filter;
    // The label filter is sorted and deduplicated, so {b, a, b} becomes {a, b} and equal filters
    // compile the same.
    std::sort(sp.edge_label_filter.begin(), sp.edge_label_filter.end());
    sp.edge_label_filter.erase(std::unique(sp.edge_label_filter.begin(), sp.edge_label_filter.end()),
                               sp.edge_label_filter.end());
    sp.direction = stage.direction;
    sp.weight_field = stage.weight_field;
    sp.max_cost = stage.max_cost;
    sp.max_paths = stage.max_paths;
    sp.mode = stage.mode;
    sp.min_hops = stage.min_hops;
    sp.max_hops = stage.max_hops;
    sp.optional = stage.optional;
    element_slots_ = graph_pipeline_map_slot_set(element_slots_, sp.mapping);
    running_ = sp.output_schema;
    out_.stages.push_back(CompiledGraphPipelineStage{std::move(sp)});
    return {};
  }

  [[gnu::noinline]] Status call_stage(const GraphSubqueryStage& stage) {
    const GraphPipelineOptions& o = q_.options;
    // saturating_add keeps a depth at the top of the range from wrapping to a small value and
    // slipping past the depth check.
    const std::uint64_t body_depth = pipeline_detail::saturating_add(depth_, 1);
    if (body_depth > o.max_subquery_depth) {
      return fail(invalid(fmt::format("GraphSubqueryStage depth {} exceeds max_subquery_depth {}", body_depth,
                                      o.max_subquery_depth)));
    }
    auto imports = graph_pipeline_compile_imports(running_, stage.import_aliases);
    if (!imports) return error_of(imports);

    // The body runs inside this request: its own params, time point, page, options and output are replaced.
    auto body = std::make_unique<GraphPipelineQuery>(stage.query);
    const std::uint64_t body_rows = std::max<std::uint64_t>(o.max_pipeline_rows, 1);
    body->params = q_.params;
    body->at_epoch = std::nullopt;
    body->page.cursor = std::nullopt;
    body->page.skip = 0;
    body->page.limit = body_rows;
    body->options = o;
    body->options.max_rows = body_rows;
    body->output = q_.output;
    // The body compiles with the import scope as its initial schema, one level deeper than this
    // pipeline.
    auto compiled_body = pipeline_detail::compile_nested_pipeline(*body, imports->scope, body_depth);
    if (!compiled_body) return error_of(compiled_body);
    return finish_call(stage, std::move(*imports), std::move(*compiled_body));
  }

  [[gnu::noinline]] Status finish_call(const GraphSubqueryStage& stage, CompiledGraphImports imports,
                                       std::shared_ptr<const CompiledGraphPipeline> body) {
    // The call's output schema starts as the running scope, and each body output column is
    // appended as a new alias with the body slot's kind and nullability.
    CompiledGraphCallStage call;
    call.output_schema = running_;
    auto mapping = graph_pipeline_stage_slot_mapping(running_, call.output_schema);
    if (!mapping) return error_of(mapping);
    call.mapping = std::move(*mapping);
    // An output name already bound outside the call fails, so a subquery can never shadow an
    // incoming alias.
    for (const std::string& name : body->output_columns) {
      if (call.output_schema.lookup(name)) {
        return fail(invalid(fmt::format("GraphSubqueryStage output '{}' collides with an incoming alias", name)));
      }
      const auto inner = body->terminal_schema.lookup(name);
      if (!inner) {
        return fail(invalid(fmt::format("GraphSubqueryStage terminal schema is missing output column '{}'", name)));
      }
      const GraphSlotDescriptor* entry = graph_binding_schema_entry(body->terminal_schema, inner->index, inner->kind);
      if (entry == nullptr) {
        return fail(invalid(fmt::format("GraphSubqueryStage output column '{}' has no slot metadata", name)));
      }
      if (entry->kind == GraphRowSlotKind::HiddenOccurrence) {
        return fail(invalid(
            fmt::format("GraphSubqueryStage output column '{}' cannot expose a hidden occurrence slot", name)));
      }
      auto outer = graph_binding_alias_assign(call.output_schema, name, entry->kind, entry->nullable);
      if (!outer) return error_of(outer);
      call.output_mapping.push_back({*inner, *outer});
    }

    // Incoming element slots carry over through the mapping, and body outputs that are element
    // scalar slots inside the body become element scalar slots here.
    std::vector<GraphSlotRef> after = graph_pipeline_map_slot_set(element_slots_, call.mapping);
    for (const GraphSlotMapEntry& entry : call.output_mapping) {
      if (contains(body->element_scalar_slots, entry.input)) append_unique(after, entry.output);
    }
    element_slots_ = std::move(after);
    call.output_names = body->output_columns;
    call.body = std::move(body);
    call.imports = std::move(imports);
    call.import_aliases = stage.import_aliases;
    running_ = call.output_schema;
    out_.stages.push_back(CompiledGraphPipelineStage{std::move(call)});
    return {};
  }

  const GraphPipelineQuery& q_;
  std::uint64_t depth_;
  GraphBindingScope running_;
  std::vector<GraphSlotRef> element_slots_;
  CompiledGraphPipeline out_;
  bool terminal_recorded_ = false;
};

}  // namespace

namespace pipeline_detail {

// Nested bodies skip the nesting check that the top-level compile runs, and they are shared as
// const so stages can hold them by shared_ptr.
Result<std::shared_ptr<const CompiledGraphPipeline>> compile_nested_pipeline(const GraphPipelineQuery& query,
                                                                              const GraphBindingScope& initial_schema,
                                                                              std::uint64_t depth) {
  auto compiler = std::make_unique<PipelineCompiler>(query, depth);
  if (Status st = compiler->run(initial_schema); !st) return error_of(st);
  return std::make_shared<const CompiledGraphPipeline>(std::move(compiler->result()));
}

}  // namespace pipeline_detail

Result<CompiledGraphPipeline> graph_pipeline_compile(const GraphPipelineQuery& query,
                                                     const GraphBindingScope& initial_schema, std::uint64_t depth) {
  // The nesting check runs before any compilation, and the compiler lives on the heap like nested
  // compilers.
  if (Status st = graph_pipeline_check_nesting(query); !st) return error_of(st);
  auto compiler = std::make_unique<PipelineCompiler>(query, depth);
  if (Status st = compiler->run(initial_schema); !st) return error_of(st);
  return std::move(compiler->result());
}

Result<CompiledGraphPipeline> graph_pipeline_compile(const GraphPipelineQuery& query) {
  // With an empty initial scope at depth 0, the first Match stage opens the pipeline.
  return graph_pipeline_compile(query, GraphBindingScope{}, 0);
}

}  // namespace velvaroot
