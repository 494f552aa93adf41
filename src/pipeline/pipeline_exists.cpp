#include "pipeline/pipeline_exists.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "pipeline/pipeline_counters.hpp"
#include "pipeline/pipeline_exists_shape.hpp"
#include "pipeline/pipeline_match_stage.hpp"
#include "pipeline/pipeline_optional_filter.hpp"
#include "query/node_planner.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

namespace {

// The statistics of an answer found without running the body as a pipeline.
GraphPipelineStats answer_stats(std::uint64_t starting_rows, bool answer, std::int64_t at_epoch) {
  GraphPipelineStats stats;
  const std::uint64_t n = answer ? 1 : 0;
  stats.rows_entered_pipeline = starting_rows;
  stats.rows_returned = n;
  stats.rows_after_filter = n;
  stats.intermediate_rows = n;
  stats.pipeline_rows_materialized = n;
  stats.effective_at_epoch = at_epoch;
  return stats;
}

// One existence probe of the body's only Match: the runtime stops at its first output row, and the
// projections after the Match pass every row on, so a row exists exactly when the Match finds one.
Result<GraphExistsBranchResult> probe(const QueryReadContext& ctx, const CompiledGraphPipeline& body,
                                      const CompiledGraphMatchStage& match, std::int64_t at_epoch,
                                      std::vector<GraphBindingRow> start) {
  const CompiledGraphRowQuery& q = match.query;
  const std::uint64_t starting_rows = start.size();
  std::optional<std::vector<GraphBindingRow>> seeds;
  if (!body.initial_schema.slots().empty()) {
    seeds.emplace();
    seeds->reserve(start.size());
    for (const GraphBindingRow& row : start) {
      auto moved = graph_pipeline_check_slot_mapping(row, body.initial_schema, q.scope, match.input_mapping);
      if (!moved) return fail(std::move(moved.error()));
      seeds->push_back(std::move(*moved));
    }
    start.clear();
  }
  auto pattern = graph_row_resolve_node_aliases(ctx, q);
  if (!pattern) return fail(std::move(pattern.error()));
  auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, false);
  if (!plan) return fail(std::move(plan.error()));
  std::vector<QueryPlanWarningKind> warnings = pattern->warnings;

  GraphExistsBranchResult out;
  GraphRuntimeCounters counters;
  if (seeds) {
    counters.intermediate_bindings_peak = seeds->size();
    // A probe is never optional: seeds whose imported nodes the pattern refuses are dropped.
    auto split = graph_row_split_rows_by_bound_nodes(ctx, match.imported_slots, pattern->node_aliases,
                                                     std::move(*seeds), warnings);
    if (!split) return fail(std::move(split.error()));
    seeds = std::move(split->kept);
  }
  // The run context compiles the view's prune policies itself, at the wall clock now.
  GraphRunContext run(ctx, q, at_epoch, warnings, out.notices, counters, nullptr);
  auto rows = graph_row_run_physical_plan(run, *pattern, *plan, std::move(seeds), true);
  if (!rows) return fail(std::move(rows.error()));
  out.answer = !rows->empty();
  out.stats = answer_stats(starting_rows, out.answer, at_epoch);
  out.stats.intermediate_rows =
      std::max<std::uint64_t>(out.stats.intermediate_rows, counters.intermediate_bindings_peak);
  if (body.options.profile) out.stats.db_hits = out.answer ? 1 : 0;
  std::set<std::string> names;
  graph_row_warning_names(names, warnings);
  out.stats.warnings.assign(names.begin(), names.end());
  return out;
}

Result<GraphExistsBranchResult> run_union_branches(const QueryReadContext& ctx, const CompiledGraphUnion& u,
                                                   std::int64_t at_epoch, std::vector<GraphBindingRow> start,
                                                   GraphSubqueryBudget& budget) {
  GraphExistsBranchResult out;
  if (start.empty()) {
    out.stats = answer_stats(0, false, at_epoch);
    return out;
  }
  GraphPipelineStats& stats = out.stats;
  stats.rows_entered_pipeline = start.size();
  stats.intermediate_rows = start.size();
  stats.pipeline_rows_materialized = start.size();
  stats.effective_at_epoch = at_epoch;
  for (std::size_t b = 0; b < u.branches.size(); ++b) {
    // Each branch starts from its own copy of the rows; the last one takes them.
    std::vector<GraphBindingRow> rows = b + 1 == u.branches.size() ? std::move(start) : start;
    auto ran = graph_pipeline_run_branches(ctx, *u.branches[b].pipeline, at_epoch, std::move(rows), budget);
    if (!ran) return fail(std::move(ran.error()));
    out.notices.insert(out.notices.end(), ran->notices.begin(), ran->notices.end());
    graph_pipeline_merge_stats(stats, ran->stats);
    if (ran->answer) {
      out.answer = true;
      stats.rows_returned = 1;
      stats.rows_after_filter = 1;
      stats.pipeline_rows_materialized = std::max<std::uint64_t>(stats.pipeline_rows_materialized, 1);
      return out;
    }
  }
  return out;
}

// The existence answers of many starting rows of one probe-shaped body whose Match is a single edge between
// two imported nodes (the anti-join of NOT EXISTS { MATCH (a)-[]->(c) }): one run of the runtime over every
// row, so the edges of the shared endpoint are read once for the batch instead of once per row. None when
// the body has another shape, or when the batched run fails: the caller then asks row by row, which words
// any error (a cap, a stop) exactly as the single probes do.
constexpr std::size_t kProbeBatchRows = 4096;

std::optional<std::vector<bool>> probe_single_edge_batch(const QueryReadContext& ctx, const CompiledGraphPipeline& body,
                                                         const CompiledGraphMatchStage& match, std::int64_t at_epoch,
                                                         std::span<const GraphBindingRow> starts,
                                                         GraphExistsBranchResult& merged) {
  const CompiledGraphRowQuery& q = match.query;
  if (starts.size() < 2 || body.initial_schema.slots().empty() || match.imported_slots.empty()) return std::nullopt;
  if (!std::all_of(match.imported_slots.begin(), match.imported_slots.end(),
                   [](const GraphSlotRef& ref) { return ref.kind == GraphRowSlotKind::Node; })) {
    return std::nullopt;
  }
  auto pattern = graph_row_resolve_node_aliases(ctx, q);
  if (!pattern || pattern->fixed_edges.size() != 1 || pattern->steps.size() != 1 ||
      !std::holds_alternative<RuntimeStepSegment>(pattern->steps.front().step)) {
    return std::nullopt;
  }
  const CompiledFixedEdge& edge = pattern->fixed_edges.front();
  const auto imported = [&](const GraphSlotRef& ref) {
    return std::find(match.imported_slots.begin(), match.imported_slots.end(), ref) != match.imported_slots.end();
  };
  if (!imported(edge.from_slot) || !imported(edge.to_slot)) return std::nullopt;
  for (const ResolvedNodeAlias& alias : pattern->node_aliases) {
    if (!imported(alias.slot)) return std::nullopt;
  }
  auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, false);
  if (!plan) return std::nullopt;

  // A row's answer is keyed by the ids its imported slots hold, which the runtime carries to every output
  // row it makes from that row. A null or unbound import can match nothing.
  const std::size_t width = match.imported_slots.size();
  const auto key_of = [&](const GraphBindingRow& row, std::vector<NodeId>& into) {
    for (const GraphSlotRef& ref : match.imported_slots) {
      if (ref.index >= row.nodes.size() || row.nodes[ref.index].state != GraphSlotState::Bound) return false;
      into.push_back(row.nodes[ref.index].content.id);
    }
    return true;
  };
  std::vector<QueryPlanWarningKind> warnings = pattern->warnings;
  std::vector<NodeId> found;  // `width` ids per matched row
  std::vector<NodeId> wanted;  // `width` ids per starting row; unmatched keys stay out of `found`
  std::vector<bool> keyed(starts.size(), false);
  const std::size_t chunk = static_cast<std::size_t>(
      std::min<std::uint64_t>(kProbeBatchRows, std::max<std::uint64_t>(1, q.options.max_intermediate_bindings)));
  for (std::size_t at = 0; at < starts.size(); at += chunk) {
    const std::size_t n = std::min(chunk, starts.size() - at);
    std::vector<GraphBindingRow> seeds;
    seeds.reserve(n);
    for (std::size_t i = at; i < at + n; ++i) {
      auto moved = graph_pipeline_check_slot_mapping(starts[i], body.initial_schema, q.scope, match.input_mapping);
      if (!moved) return std::nullopt;
      const std::size_t before = wanted.size();
      keyed[i] = key_of(*moved, wanted);
      if (!keyed[i]) wanted.resize(before);
      seeds.push_back(std::move(*moved));
    }
    auto split = graph_row_split_rows_by_bound_nodes(ctx, match.imported_slots, pattern->node_aliases,
                                                     std::move(seeds), warnings);
    if (!split) return std::nullopt;
    GraphRuntimeCounters counters;
    GraphRunContext run(ctx, q, at_epoch, warnings, merged.notices, counters, nullptr);
    auto rows = graph_row_run_physical_plan(run, *pattern, *plan, std::move(split->kept), false);
    if (!rows) return std::nullopt;
    for (const GraphBindingRow& row : *rows) {
      const std::size_t before = found.size();
      if (!key_of(row, found)) found.resize(before);
    }
  }

  // Matched keys sorted once; each starting row's key is then looked up.
  const std::size_t matched = found.size() / width;
  std::vector<std::size_t> order(matched);
  for (std::size_t i = 0; i < matched; ++i) order[i] = i;
  const auto key_at = [&](const std::vector<NodeId>& ids, std::size_t i) {
    return std::span<const NodeId>(ids).subspan(i * width, width);
  };
  const auto less = [](std::span<const NodeId> a, std::span<const NodeId> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return less(key_at(found, a), key_at(found, b)); });
  std::vector<bool> answers(starts.size(), false);
  std::size_t next_wanted = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (!keyed[i]) continue;
    const std::span<const NodeId> key = key_at(wanted, next_wanted++);
    auto it = std::lower_bound(order.begin(), order.end(), key,
                               [&](std::size_t p, std::span<const NodeId> k) { return less(key_at(found, p), k); });
    answers[i] = it != order.end() && !less(key, key_at(found, *it));
  }

  // The statistics the single probes would have merged: one starting row each, at most one row found.
  const bool any = std::find(answers.begin(), answers.end(), true) != answers.end();
  GraphPipelineStats& stats = merged.stats;
  stats = answer_stats(1, any, at_epoch);
  stats.intermediate_rows = 1;
  if (body.options.profile) {
    stats.db_hits = static_cast<std::uint64_t>(std::count(answers.begin(), answers.end(), true));
  }
  std::set<std::string> names;
  graph_row_warning_names(names, warnings);
  stats.warnings.assign(names.begin(), names.end());
  return answers;
}

struct KeyLess {
  bool operator()(const std::vector<GraphCanonicalKey>& a, const std::vector<GraphCanonicalKey>& b) const {
    return graph_canonical_keys_cmp(a, b) < 0;
  }
};

struct KeyEntry {
  std::size_t first = 0;  // the first row with the key
  bool answer = false;
};
using KeyTable = std::map<std::vector<GraphCanonicalKey>, KeyEntry, KeyLess>;

// Answers every key of one predicate with one batched probe when the body allows it; false leaves the
// keys unanswered and nothing merged.
bool answer_keys_in_one_batch(const QueryReadContext& ctx, const CompiledGraphPipeline& body,
                              const CompiledExistsPredicate& predicate, const GraphBindingScope& schema,
                              std::span<GraphBindingRow> rows, std::int64_t at_epoch, KeyTable& keys,
                              GraphExistsEvalResult& out) {
  if (keys.size() < 2 || exists_subquery_probe_shape(body.stages) != ExistsProbeShape::Probe) return false;
  if (body.stages.size() == 1 && body.stages.front().union_() != nullptr) return false;
  const auto match = std::find_if(body.stages.begin(), body.stages.end(), [](const CompiledGraphPipelineStage& s) {
    return s.tag() == CompiledGraphStageTag::Match;
  });
  if (match == body.stages.end()) return false;
  std::vector<GraphBindingRow> starts;
  starts.reserve(keys.size());
  for (const auto& [key, entry] : keys) {
    auto moved =
        graph_pipeline_check_slot_mapping(rows[entry.first], schema, body.initial_schema, predicate.import_mapping);
    if (!moved) return false;
    starts.push_back(std::move(*moved));
  }
  GraphExistsBranchResult merged;
  auto answers = probe_single_edge_batch(ctx, body, *match->match(), at_epoch, starts, merged);
  if (!answers) return false;
  std::size_t i = 0;
  for (auto& [key, entry] : keys) entry.answer = (*answers)[i++];
  out.notices.insert(out.notices.end(), merged.notices.begin(), merged.notices.end());
  graph_pipeline_merge_stats(out.stats, merged.stats);
  return true;
}

}  // namespace

Result<GraphExistsBranchResult> graph_pipeline_run_branches(const QueryReadContext& ctx,
                                                            const CompiledGraphPipeline& body, std::int64_t at_epoch,
                                                            std::vector<GraphBindingRow> start,
                                                            GraphSubqueryBudget& budget) {
  if (body.stages.size() == 1 && body.stages.front().union_() != nullptr) {
    return run_union_branches(ctx, *body.stages.front().union_(), at_epoch, std::move(start), budget);
  }
  const ExistsProbeShape shape = exists_subquery_probe_shape(body.stages);
  if (shape == ExistsProbeShape::FullRun) {
    auto ran = graph_pipeline_run_nested(ctx, body, at_epoch, std::move(start), budget, false);
    if (!ran) return fail(std::move(ran.error()));
    GraphExistsBranchResult out;
    out.answer = !ran->rows.empty();
    out.stats = std::move(ran->stats);
    out.notices = std::move(ran->notices);
    return out;
  }
  const std::uint64_t starting_rows = start.size();
  GraphExistsBranchResult out;
  const auto match = std::find_if(body.stages.begin(), body.stages.end(), [](const CompiledGraphPipelineStage& s) {
    return s.tag() == CompiledGraphStageTag::Match;
  });
  if (start.empty() || shape == ExistsProbeShape::EmptyLimit) {
    out.stats = answer_stats(starting_rows, false, at_epoch);
  } else if (match == body.stages.end()) {
    // Projections alone keep every row.
    out.answer = true;
    out.stats = answer_stats(starting_rows, true, at_epoch);
  } else {
    return probe(ctx, body, *match->match(), at_epoch, std::move(start));
  }
  return out;
}

Result<GraphExistsEvalResult> graph_pipeline_exists_eval(const QueryReadContext& ctx, const GraphBindingScope& schema,
                                                         std::span<const CompiledExistsPredicate> predicates,
                                                         std::span<GraphBindingRow> rows, std::int64_t at_epoch,
                                                         GraphSubqueryBudget& budget) {
  GraphExistsEvalResult out;
  std::vector<KeyTable::iterator> row_keys;
  row_keys.reserve(rows.size());
  for (const CompiledExistsPredicate& predicate : predicates) {
    const CompiledGraphPipeline& body = *predicate.body;
    // Every row is keyed before the first run, so an exhausted budget fails before any work is spent.
    KeyTable keys;
    row_keys.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto key = graph_pipeline_correlation_key(rows[i], predicate.import_key_columns);
      if (!key) return fail(std::move(key.error()));
      auto found = keys.find(*key);
      if (found != keys.end()) {
        pipeline_counter_bump(out.subquery_cache_hits);
      } else {
        if (budget.used >= budget.limit) {
          return fail(EngineError::invalid_operation(
              fmt::format("graph pipeline {} exceeded max_subquery_invocations {}", "EXISTS", budget.limit)));
        }
        ++budget.used;
        found = keys.emplace(std::move(*key), KeyEntry{i, false}).first;
      }
      row_keys.push_back(found);
    }
    pipeline_counter_bump(out.subquery_invocations, keys.size());

    if (!answer_keys_in_one_batch(ctx, body, predicate, schema, rows, at_epoch, keys, out)) {
      for (auto& [key, entry] : keys) {
        auto moved = graph_pipeline_check_slot_mapping(rows[entry.first], schema, body.initial_schema,
                                                       predicate.import_mapping);
        if (!moved) return fail(std::move(moved.error()));
        std::vector<GraphBindingRow> start;
        start.push_back(std::move(*moved));
        auto ran = graph_pipeline_run_branches(ctx, body, at_epoch, std::move(start), budget);
        if (!ran) return fail(std::move(ran.error()));
        out.notices.insert(out.notices.end(), ran->notices.begin(), ran->notices.end());
        graph_pipeline_merge_stats(out.stats, ran->stats);
        entry.answer = ran->answer;
      }
    }

    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (Status st = graph_pipeline_bind_value(schema, rows[i], predicate.target.index, predicate.target.kind,
                                                GraphRowValue(row_keys[i]->second.answer));
          !st) {
        return fail(std::move(st.error()));
      }
    }
  }
  return out;
}

}  // namespace velvaroot
