/*
 * Builds the explain text for graph pipeline stages: match, shortest-path, projection, CALL,
 * EXISTS and union. The `*_detail` functions format one semicolon-separated `key=value` line from
 * a compiled stage. The `*_explain` and `*_notes` functions return lists of sentence notes.
 * Runtime figures arrive as optionals or nullable counter pointers, and each missing one prints as
 * "n/a", so the same text can be made with or without an execution. Alias lists are derived from
 * binding schemas and the compiled pattern, and EXISTS predicates from match filters and
 * projections share one note formatter.
 */
#include "pipeline/pipeline_stage_explain.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/float_text.hpp"
#include "pipeline/pipeline_exists_shape.hpp"
#include "pipeline/pipeline_optional_filter.hpp"
#include "pipeline/pipeline_shortest_path.hpp"

namespace velvaroot {

namespace {

// Printed in place of any count whose runtime value was not supplied, so an explain made without a
// run still lists every field.
constexpr std::string_view kUnknown = "n/a";

// A present value prints as its decimal text (7 gives "7"); an absent one prints as kUnknown.
std::string count_text(std::optional<std::uint64_t> value) {
  return value ? fmt::format("{}", *value) : std::string(kUnknown);
}

std::string_view bool_text(bool value) noexcept { return value ? "true" : "false"; }

// fmt::join puts the separator only between items, so {"a","b"} with "," gives "a,b" and an empty
// span gives an empty string.
std::string join(std::span<const std::string> items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Prints "none" for an empty list, so an empty import or column list still shows a word instead of
// a blank.
std::string join_or_none(std::span<const std::string> items, std::string_view separator) {
  return items.empty() ? std::string("none") : join(items, separator);
}

// Looks up the schema entry by both index and slot kind; the result can be null, which slot_alias
// checks before reading the alias.
const GraphSlotDescriptor* descriptor(const GraphBindingScope& scope, const GraphSlotRef& ref) {
  return graph_binding_schema_entry(scope, ref.index, ref.kind);
}

// The alias a slot carries in `scope`, or null.
const std::string* slot_alias(const GraphBindingScope& scope, const GraphSlotRef& ref) {
  const GraphSlotDescriptor* d = descriptor(scope, ref);
  return d != nullptr && d->alias ? &*d->alias : nullptr;
}

// Fills a set, so an alias used by several pieces appears once; optional groups are walked by
// recursion with the same set.
void collect_piece_endpoints(std::span<const GraphPatternPiece> pieces, std::set<std::string, std::less<>>& out) {
  for (const GraphPatternPiece& piece : pieces) {
    if (const GraphEdgePattern* e = piece.edge()) {
      out.insert(e->from_alias);
      out.insert(e->to_alias);
    } else if (const GraphVariableLengthPattern* v = piece.variable_length()) {
      out.insert(v->from_alias);
      out.insert(v->to_alias);
    } else if (const GraphOptionalGroup* g = piece.optional()) {
      // Compiled groups nest no deeper than the compiler's nesting bound.
      collect_piece_endpoints(g->pieces, out);
    }
  }
}

// The aliases the stage's pattern reaches: the endpoints of every edge and variable-length piece, through
// optional groups, and every node pattern with a constraint of its own.
std::set<std::string, std::less<>> referenced_aliases(const CompiledGraphRowQuery& query) {
  // Both sources add to one set: piece endpoints first, then constrained node patterns.
  std::set<std::string, std::less<>> out;
  collect_piece_endpoints(query.pieces, out);
  for (const GraphNodePattern& node : query.nodes) {
    // A label filter that is present but lists no labels does not count as a constraint here.
    const bool labelled = node.label_filter && !node.label_filter->labels.empty();
    if (!node.ids.empty() || !node.keys.empty() || node.filter || labelled) out.insert(node.alias);
  }
  return out;
}

// Sorts, then erases adjacent repeats, so {"b","a","b"} becomes {"a","b"}; callers rely on the
// sorted order for binary_search.
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

void append_exists_notes(std::vector<std::string>& notes, std::span<const CompiledExistsPredicate> predicates,
                         bool optional_filter) {
  for (const CompiledExistsPredicate& p : predicates) graph_pipeline_exists_notes(notes, p, optional_filter);
}

// Renders each stage as "kind: detail" and separates stages with " | ", e.g. "match: x | project:
// y"; an empty span gives an empty string.
std::string stage_lines(std::span<const GraphPipelineStageExplain> stages) {
  std::string out;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i != 0) out += " | ";
    out += stages[i].kind;
    out += ": ";
    out += stages[i].detail;
  }
  return out;
}

}  // namespace

// Any mode other than All prints "One".
std::string_view graph_shortest_path_mode_name(GraphShortestPathMode mode) noexcept {
  return mode == GraphShortestPathMode::All ? "All" : "One";
}

// Any kind other than With prints "Return".
std::string_view graph_project_kind_name(GraphProjectKind kind) noexcept {
  return kind == GraphProjectKind::With ? "With" : "Return";
}

// Each enumerator returns from the switch; the return after it only covers a value outside the
// three enumerators.
std::string_view graph_direction_name(Direction direction) noexcept {
  switch (direction) {
    case Direction::Outgoing:
      return "Outgoing";
    case Direction::Incoming:
      return "Incoming";
    case Direction::Both:
      return "Both";
  }
  return "Outgoing";
}

// Keeps schema slot order and skips slots without an alias and aliases that
// graph_pipeline_alias_is_reserved rejects.
std::vector<std::string> graph_pipeline_visible_aliases(const GraphBindingScope& output_schema) {
  std::vector<std::string> out;
  for (const GraphSlotDescriptor& slot : output_schema.slots()) {
    if (slot.alias && !graph_pipeline_alias_is_reserved(*slot.alias)) out.push_back(*slot.alias);
  }
  return out;
}

// Output-schema aliases are sorted so that each input alias can be tested with binary_search; the
// result keeps input-schema order. With input {a,b,c} and output {a,c}, it gives {b}.
std::vector<std::string> graph_project_dropped_aliases(const CompiledGraphProjection& projection) {
  std::vector<std::string> kept;
  for (const GraphSlotDescriptor& slot : projection.output_schema.slots()) {
    if (slot.alias) kept.push_back(*slot.alias);
  }
  // binary_search at the loop below is only valid on this sorted range.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  for (const GraphSlotDescriptor& slot : projection.input_schema.slots()) {
    if (slot.alias && !std::binary_search(kept.begin(), kept.end(), *slot.alias)) out.push_back(*slot.alias);
  }
  return out;
}

// Splits the imported slots into seeded and carried aliases. Seeded aliases are node slots whose
// alias the pattern references. Carried aliases are every other aliased import. With imports a
// (node, used by an edge), b (node, unconstrained and on no edge) and c (a value slot), seeded is
// "a" and carried is "b,c".
std::string graph_pipeline_match_detail(const CompiledGraphMatchStage& stage, std::optional<std::uint64_t> rows) {
  const GraphBindingScope& scope = stage.query.scope;
  const auto referenced = referenced_aliases(stage.query);
  std::vector<std::string> seeded;
  for (const GraphSlotRef& ref : stage.imported_slots) {
    const std::string* alias = slot_alias(scope, ref);
    if (alias != nullptr && ref.kind == GraphRowSlotKind::Node && referenced.contains(*alias)) seeded.push_back(*alias);
  }
  // Must run before the carried loop, whose binary_search over `seeded` needs it sorted; it also
  // removes an alias imported through more than one slot.
  seeded = sorted_unique(std::move(seeded));
  std::vector<std::string> carried;
  for (const GraphSlotRef& ref : stage.imported_slots) {
    const std::string* alias = slot_alias(scope, ref);
    if (alias != nullptr && !std::binary_search(seeded.begin(), seeded.end(), *alias)) carried.push_back(*alias);
  }
  carried = sorted_unique(std::move(carried));
  // Without an optional filter the exists-predicate count prints 0 and the filter flag false.
  const CompiledOptionalCandidateFilter* filter = stage.optional_filter ? &*stage.optional_filter : nullptr;
  return fmt::format(
      "graph-row-backed match stage; seeded_node_aliases={}; carried_aliases={}; rows={}; "
      "optional_candidate_filter={}; optional_candidate_exists_predicates={}",
      join(seeded, ","), join(carried, ","), count_text(rows), bool_text(filter != nullptr),
      filter != nullptr ? filter->exists.size() : 0);
}

// The first note is always present; without an optional filter the vector holds only that note.
std::vector<std::string> graph_pipeline_match_explain(const CompiledGraphMatchStage& stage,
                                                      const OptionalFilterCounters* filter) {
  std::vector<std::string> notes;
  notes.emplace_back("match executed through the Phase 32 graph-row runtime");
  if (!stage.optional_filter) return notes;
  // Reads one counter through a pointer-to-member, so a single lambda serves every field; a null
  // `filter` turns every field into "n/a".
  auto c = [&](std::uint64_t OptionalFilterCounters::*field) {
    return filter != nullptr ? fmt::format("{}", filter->*field) : std::string(kUnknown);
  };
  notes.push_back(fmt::format(
      "optional candidate filter: input_rows={}; candidate_rows={}; passed_rows={}; preserved_miss_rows={}; "
      "synthesized_miss_rows={}; subquery_invocations={}; subquery_cache_hits={}; left_outer=true",
      c(&OptionalFilterCounters::input_rows), c(&OptionalFilterCounters::candidate_rows),
      c(&OptionalFilterCounters::passed_rows), c(&OptionalFilterCounters::preserved_miss_rows),
      c(&OptionalFilterCounters::synthesized_miss_rows), c(&OptionalFilterCounters::subquery_invocations),
      c(&OptionalFilterCounters::subquery_cache_hits)));
  // Passing true prefixes each EXISTS note with "optional ", marking these predicates as belonging
  // to the optional candidate filter.
  append_exists_notes(notes, stage.optional_filter->exists, true);
  return notes;
}

// Adds two notes per predicate: its settings line and its nested stage names.
void graph_pipeline_exists_notes(std::vector<std::string>& notes, const CompiledExistsPredicate& predicate,
                                 bool optional_filter) {
  const std::string_view prefix = optional_filter ? "optional " : "";
  // Dereferences the predicate body without a check, so every predicate reaching here needs a
  // body.
  const CompiledGraphPipeline& body = *predicate.body;
  // Any probe shape other than FullRun is reported as a physical exists probe.
  const bool probe = exists_subquery_probe_shape(body.stages) != ExistsProbeShape::FullRun;
  notes.push_back(fmt::format(
      "{}EXISTS subquery {}: mode={}, imports={}, internal_limit={}, physical_exists_probe={}, invocation_cap={}, "
      "cache=canonical-correlation-key",
      prefix, predicate.internal_alias, predicate.import_aliases.empty() ? "uncorrelated" : "correlated",
      join_or_none(predicate.import_aliases, ","), bool_text(predicate.internal_limit), bool_text(probe),
      body.options.max_subquery_invocations));
  notes.push_back(fmt::format("{}EXISTS subquery {} nested stages: {}", prefix, predicate.internal_alias,
                              graph_pipeline_compiled_stage_names(body.stages)));
}

// Formats one shortest-path stage. The algorithm name depends only on whether a weight field is
// set. max_cost prints "none" unless set. max_paths prints only in mode All: the stage's own cap
// or `default_path_cap` (no cap in the stage and a default of 100 gives "100"); mode One prints
// "none".
std::string graph_pipeline_shortest_path_detail(const CompiledGraphShortestPathStage& stage,
                                                std::uint64_t default_path_cap, const ShortestPathCounters* counters) {
  std::string max_cost = "none";
  if (stage.max_cost) {
    max_cost.clear();
    append_float_debug(max_cost, *stage.max_cost);
  }
  const std::string max_paths = stage.mode == GraphShortestPathMode::All
                                    ? fmt::format("{}", stage.max_paths.value_or(default_path_cap))
                                    : std::string("none");
  // An empty label filter prints "*", and labels {"A","B"} print "A|B".
  const std::string labels = stage.edge_label_filter.empty() ? std::string("*") : join(stage.edge_label_filter, "|");
  // As in the match explain, a null `counters` prints every counter as "n/a".
  auto c = [&](std::uint64_t ShortestPathCounters::*field) {
    return counters != nullptr ? fmt::format("{}", counters->*field) : std::string(kUnknown);
  };
  // The stage's max_hops is printed under the name max_depth.
  return fmt::format(
      "algorithm={}; mode={}; endpoint_mode={}->{}; direction={}; labels={}; min_hops={}; max_depth={}; max_cost={}; "
      "max_paths={}; output_path_alias={}; distinct_pair_count={}; cache_hits={}; no_path_count={}; "
      "emitted_path_count={}",
      stage.weight_field ? "bidirectional_dijkstra" : "bidirectional_bfs", graph_shortest_path_mode_name(stage.mode),
      graph_pipeline_path_endpoint_label(stage.from), graph_pipeline_path_endpoint_label(stage.to),
      graph_direction_name(stage.direction), labels, stage.min_hops, stage.max_hops, max_cost, max_paths,
      stage.output_path_alias, c(&ShortestPathCounters::distinct_pair_count), c(&ShortestPathCounters::cache_hits),
      c(&ShortestPathCounters::no_path_count), c(&ShortestPathCounters::emitted_path_count));
}

namespace {

// The aliases of items that carry a binding forward, and of items that compute a value.
std::vector<std::string> preserved_aliases(const CompiledGraphProjection& p) {
  std::vector<std::string> out;
  for (const CompiledProjectItem& item : p.items) {
    // An item counts as preserved when it has a source binding.
    if (item.source) out.push_back(item.alias);
  }
  return out;
}

std::vector<std::string> created_aliases(const CompiledGraphProjection& p) {
  std::vector<std::string> out;
  for (const CompiledProjectItem& item : p.items) {
    // An item counts as created when it has either a scalar or an aggregate expression.
    if (item.expr || item.aggregate_expr) out.push_back(item.alias);
  }
  return out;
}

// The alias of an aggregate plan's column in its intermediate schema ("__gql_group_0", "__gql_agg_1").
std::string intermediate_alias(const GraphAggregatePlan& plan, const GraphSlotRef& target, std::string_view prefix,
                               std::size_t position) {
  // `position` is the index within its own list, so when no schema alias exists, group keys and
  // aggregate calls are each numbered from 0 after their own prefix.
  if (const std::string* alias = slot_alias(plan.intermediate_schema, target)) return *alias;
  return fmt::format("{}{}", prefix, position);
}

}  // namespace

// Overwrites `out` instead of appending to it. Without an aggregate plan, the three plan counts
// print 0. skip prints as stored, and a missing limit prints "none".
void graph_pipeline_project_detail(std::string& out, const CompiledGraphProjection& p,
                                   std::optional<std::uint64_t> input_rows, std::optional<std::uint64_t> output_rows,
                                   std::optional<std::uint64_t> aggregate_distinct_keys,
                                   const GraphSubqueryCounters* exists) {
  const GraphAggregatePlan* plan = p.aggregate ? &*p.aggregate : nullptr;
  const std::string limit = p.limit ? fmt::format("{}", *p.limit) : std::string("none");
  out = fmt::format(
      "columns={}; input_rows={}; output_rows={}; distinct={}; aggregate={}; group_keys={}; aggregate_calls={}; "
      "aggregate_order_outputs={}; aggregate_distinct_keys={}; filter={}; exists_predicates={}; "
      "subquery_invocations={}; subquery_cache_hits={}; order_items={}; skip={}; limit={}; preserved={}; "
      "created_scalars={}; dropped={}",
      join(p.output_names, ","), count_text(input_rows), count_text(output_rows), bool_text(p.distinct),
      bool_text(plan != nullptr), plan != nullptr ? plan->group_keys.size() : 0,
      plan != nullptr ? plan->aggregate_calls.size() : 0, plan != nullptr ? plan->order_outputs.size() : 0,
      count_text(aggregate_distinct_keys), bool_text(p.where_.has_value()), p.exists_predicates.size(),
      exists != nullptr ? fmt::format("{}", exists->invocations) : std::string(kUnknown),
      exists != nullptr ? fmt::format("{}", exists->cache_hits) : std::string(kUnknown), p.order_by.size(), p.skip,
      limit, join(preserved_aliases(p), ","), join(created_aliases(p), ","), join(graph_project_dropped_aliases(p), ","));
}

// Each note appears only when its feature is used, so a plain projection with no items of either
// kind can give an empty vector; the notes follow a fixed order from aliases through aggregation
// to row ops.
std::vector<std::string> graph_pipeline_project_explain(const CompiledGraphProjection& p) {
  std::vector<std::string> notes;
  if (const auto preserved = preserved_aliases(p); !preserved.empty()) {
    notes.push_back(fmt::format("preserved aliases: {}", join(preserved, ", ")));
  }
  if (const auto created = created_aliases(p); !created.empty()) {
    notes.push_back(fmt::format("created scalar aliases: {}", join(created, ", ")));
  }
  std::vector<std::string> expressions;
  for (const CompiledProjectItem& item : p.items) {
    // Only items that carry source text get a "name := text" entry.
    if (item.text) expressions.push_back(fmt::format("{} := {}", item.alias, *item.text));
  }
  if (!expressions.empty()) notes.push_back(fmt::format("scalar expressions: {}", join(expressions, ", ")));
  if (p.distinct) {
    notes.push_back(fmt::format(
        "DISTINCT uses {} visible output slot(s) and preserves first occurrence order before projection-local row ops",
        p.distinct_slots.size()));
  }
  if (p.aggregate) {
    const GraphAggregatePlan& plan = *p.aggregate;
    if (plan.group_keys.empty()) {
      notes.emplace_back("aggregate grouping: global group");
    } else {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < plan.group_keys.size(); ++i) {
        keys.push_back(intermediate_alias(plan, plan.group_keys[i].target, kGraphGroupColumnPrefix, i));
      }
      notes.push_back(fmt::format("aggregate group keys: {}", join(keys, ", ")));
    }
    std::vector<std::string> calls;
    bool any_distinct = false;
    // Call names are collected in plan order, and the flag becomes true if any single call is
    // DISTINCT; it yields one shared note, not one per call.
    for (std::size_t i = 0; i < plan.aggregate_calls.size(); ++i) {
      calls.push_back(intermediate_alias(plan, plan.aggregate_calls[i].target, kGraphAggregateColumnPrefix, i));
      any_distinct = any_distinct || plan.aggregate_calls[i].distinct;
    }
    notes.push_back(fmt::format("aggregate calls: {}", join(calls, ", ")));
    if (any_distinct) notes.emplace_back("aggregate DISTINCT uses per-group canonical key sets capped by max_groups");
    if (!plan.order_outputs.empty()) {
      notes.push_back(
          fmt::format("aggregate ORDER BY materializes {} hidden output slot(s)", plan.order_outputs.size()));
    }
  }
  if (const auto dropped = graph_project_dropped_aliases(p); !dropped.empty()) {
    notes.push_back(fmt::format("dropped aliases: {}", join(dropped, ", ")));
  }
  if (p.where_) notes.emplace_back("projection filter evaluated after output aliases are bound");
  append_exists_notes(notes, p.exists_predicates, false);
  // The row-ops note appears when any of ORDER BY, a non-zero skip or a limit is present.
  if (!p.order_by.empty() || p.skip != 0 || p.limit) {
    notes.push_back(fmt::format("row ops: order_items={}, skip={}, limit={}", p.order_by.size(), p.skip,
                                p.limit ? fmt::format("{}", *p.limit) : std::string("none")));
  }
  if (!p.pass_through.empty()) notes.emplace_back("internal cursor key preserved for deterministic paging");
  return notes;
}

// The correlation mode depends only on whether the CALL imports any alias.
std::string graph_pipeline_call_explain(const CompiledGraphCallStage& call, std::optional<std::uint64_t> input_rows,
                                        std::optional<std::uint64_t> output_rows,
                                        const GraphSubqueryCounters* counters) {
  // Dereferences the CALL body without a check, so a call stage must carry one.
  const CompiledGraphPipeline& body = *call.body;
  return fmt::format(
      "mode=inner_apply; correlation={}; imports={}; columns={}; input_rows={}; output_rows={}; invocations={}; "
      "cache_hits={}; invocation_cap={}; nested_stages={}",
      call.import_aliases.empty() ? "uncorrelated" : "correlated", join_or_none(call.import_aliases, ","),
      join(call.output_names, ","), count_text(input_rows), count_text(output_rows),
      counters != nullptr ? fmt::format("{}", counters->invocations) : std::string(kUnknown),
      counters != nullptr ? fmt::format("{}", counters->cache_hits) : std::string(kUnknown),
      body.options.max_subquery_invocations, graph_pipeline_compiled_stage_names(body.stages));
}

// A null `nested` omits only the nested-stages note; the four other notes are always present.
std::vector<std::string> graph_pipeline_call_notes(const CompiledGraphCallStage& call,
                                                   const GraphPipelineExplain* nested) {
  std::vector<std::string> notes;
  notes.emplace_back("CALL uses native inner-apply subquery execution");
  notes.emplace_back("correlation cache key uses shared canonical graph key semantics");
  notes.push_back(fmt::format("import aliases: {}", join_or_none(call.import_aliases, ",")));
  notes.push_back(fmt::format("output columns: {}", join_or_none(call.output_names, ",")));
  if (nested != nullptr) notes.push_back(fmt::format("nested explain stages: {}", stage_lines(nested->stages)));
  return notes;
}

std::string graph_pipeline_union_detail(const CompiledGraphUnion& u, std::optional<std::uint64_t> output_rows,
                                        std::optional<std::uint64_t> distinct_keys) {
  // Compilation refuses a union of fewer than two branches.
  const std::uint64_t cap = u.branches.empty() ? 0 : u.branches.front().pipeline->options.max_groups;
  return fmt::format("branches={}; all={}; columns={}; output_rows={}; dedupe_keys={}; dedupe_cap={}",
                     u.branches.size(), bool_text(u.all), join(u.output_names, ","), count_text(output_rows),
                     count_text(distinct_keys), cap);
}

// Branches print 1-based (index 0 becomes "branch 1"). For each branch, its stage line appears
// only when it has stages, followed by one note per row op and then one per warning.
std::vector<std::string> graph_pipeline_union_explain(const CompiledGraphUnion& u,
                                                      std::span<const GraphPipelineBranchExplain> branches) {
  std::vector<std::string> notes;
  notes.push_back(fmt::format("branch columns: {}", join(u.output_names, ", ")));
  if (u.all) {
    // The ALL form reports append order. Otherwise the note reports dedupe over the visible slots,
    // with the first occurrence kept.
    notes.emplace_back("UNION ALL appends branch rows in source branch order");
  } else {
    notes.push_back(fmt::format(
        "UNION dedupes {} visible output slot(s) with canonical row keys and preserves first occurrence order",
        u.distinct_slots.size()));
  }
  notes.emplace_back("internal ordinal key preserves union order for final cursor paging");
  for (const GraphPipelineBranchExplain& branch : branches) {
    // Makes the branch number 1-based for display.
    const std::uint64_t n = branch.index + 1;
    if (!branch.stages.empty()) notes.push_back(fmt::format("branch {} stages: {}", n, stage_lines(branch.stages)));
    for (const GraphExplainRowOp& op : branch.row_ops) {
      notes.push_back(fmt::format("branch {} row op: {}: {}", n, op.kind, op.detail));
    }
    for (const std::string& warning : branch.warnings) notes.push_back(fmt::format("branch {} warning: {}", n, warning));
  }
  return notes;
}

}  // namespace velvaroot
