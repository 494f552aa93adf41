#include "rows/exec/stream.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "query/pattern_candidates.hpp"
#include "rows/plan/compiled_query.hpp"

namespace velvaroot {
namespace {

using Rows = std::vector<GraphBindingRow>;

// The node anchor a fresh run starts from, as graph_row_run_physical_plan picks it; none when the run
// starts otherwise (an edge anchor, a fixed path or optional group first, or no alias at all). A
// variable-length piece first starts from its planned anchor when that is one of its ends: a row with that
// end bound finds the same paths, in the same order when the piece has no hops (a lone node) and
// otherwise possibly in another, so `order_sensitive` callers take only the former.
std::optional<NodeAnchor> seed_anchor(const ResolvedGraphPattern& pattern, const FixedSegmentPlan& plan,
                                      bool order_sensitive) {
  if (pattern.steps.empty()) {
    if (const auto* node = std::get_if<NodeAnchor>(&plan.initial_driver)) return *node;
    if (std::holds_alternative<FallbackAnchor>(plan.initial_driver) && !pattern.node_aliases.empty()) {
      return NodeAnchor{0, pattern.node_aliases[0].alias};
    }
    return std::nullopt;
  }
  if (const auto* piece = std::get_if<CompiledVariableLengthPiece>(&pattern.steps.front().step)) {
    if (!piece->explicit_ids.empty()) return std::nullopt;
    // A lone node (a piece of no hops from an alias to itself) is seeded by its own candidates, ascending,
    // whatever alias the plan names first.
    if (piece->max_hops == 0 && piece->from_alias == piece->to_alias) {
      const auto it = pattern.alias_index.find(piece->from_alias);
      if (it == pattern.alias_index.end()) return std::nullopt;
      return NodeAnchor{it->second, piece->from_alias};
    }
    const auto* node = std::get_if<NodeAnchor>(&plan.initial_driver);
    if (node == nullptr || order_sensitive) return std::nullopt;
    if (node->alias != piece->from_alias && node->alias != piece->to_alias) return std::nullopt;
    return *node;
  }
  const auto* segment = std::get_if<RuntimeStepSegment>(&pattern.steps.front().step);
  if (segment == nullptr) return std::nullopt;
  for (const AnchorChoice& choice : plan.segment_choices) {
    if (choice.segment != segment->segment) continue;
    if (const auto* node = std::get_if<NodeAnchor>(&choice.anchor)) return *node;
    return std::nullopt;
  }
  return std::nullopt;
}

// The seed chunk after one that took `seeds` candidates and produced `produced` rows: sized so that its
// rows come near `target`, growing at most twofold so that a few dense candidates cannot make it jump.
std::size_t next_chunk(std::size_t seeds, std::uint64_t produced, std::size_t target) {
  const std::size_t grown = std::min(seeds * 2, target);
  if (produced == 0) return std::max<std::size_t>(grown, 1);
  const std::uint64_t fit = static_cast<std::uint64_t>(seeds) * target / produced;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, grown));
}

}  // namespace

std::optional<GraphSlotRef> graph_row_stream_seed_slot(const GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                       const FixedSegmentPlan& plan, bool order_sensitive) {
  if (run.explain != nullptr) return std::nullopt;
  const std::optional<NodeAnchor> anchor = seed_anchor(pattern, plan, order_sensitive);
  if (!anchor || anchor->position >= pattern.node_aliases.size()) return std::nullopt;
  return pattern.node_aliases[anchor->position].slot;
}

Result<GraphRowStreamCounters> graph_row_stream_physical_plan(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                              const FixedSegmentPlan& plan, const GraphRowBatchSink& sink,
                                                              bool order_sensitive, std::optional<NodeId> seek_seed,
                                                              std::optional<std::vector<GraphBindingRow>> input) {
  GraphRowStreamCounters counters;
  // A recorded plan lists each runtime step once, as the unstreamed run takes it.
  const std::optional<GraphSlotRef> seed_slot = graph_row_stream_seed_slot(run, pattern, plan, order_sensitive);
  if (!seed_slot) {
    auto rows = graph_row_run_physical_plan(run, pattern, plan, std::move(input), false);
    if (!rows) return fail(std::move(rows.error()));
    counters.batches = 1;
    counters.rows_produced = rows->size();
    auto more = sink(*rows);
    if (!more) return fail(std::move(more.error()));
    return counters;
  }
  const bool fresh = !input.has_value();
  Rows left = fresh ? Rows{GraphBindingRow::for_scope(run.query.scope)} : std::move(*input);
  for (const GraphBindingRow& row : left) {
    if (seed_slot->index >= row.nodes.size()) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph row node slot {} is out of bounds", seed_slot->index)));
    }
  }
  const auto state_of = [&](const GraphBindingRow& row) { return row.nodes[seed_slot->index].state; };

  // The seed's candidates, when some row leaves the seed unbound. They are ids, not rows: listing them
  // whole is what lets the rows stream.
  std::vector<NodeId> ids;
  std::size_t first_id = 0;
  if (std::any_of(left.begin(), left.end(), [&](const GraphBindingRow& row) {
        return state_of(row) == GraphSlotState::Unbound;
      })) {
    const ResolvedNodeAlias& alias = *std::find_if(pattern.node_aliases.begin(), pattern.node_aliases.end(),
                                                    [&](const ResolvedNodeAlias& a) { return a.slot == *seed_slot; });
    const NormalizedNodeQuery query = graph_alias_node_query(alias, std::nullopt);
    auto listed = collect_pattern_node_candidates(run.ctx, std::numeric_limits<std::uint64_t>::max() - 1, query,
                                                  false, run.policies, run.notices);
    if (!listed) return fail(std::move(listed.error()));
    ids = std::move(*listed);
    if (fresh && seek_seed) {
      first_id = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), *seek_seed) - ids.begin());
    }
    counters.seeds = ids.size() - first_id;
  }

  // Seeds are (row, candidate) pairs in row-major order, which is the order the unchunked run extends
  // rows in; a row that binds the seed already is one seed by itself, and a row that holds it null none.
  const std::size_t target = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::min<std::uint64_t>(kGraphRowStreamBatchRows, run.query.options.max_intermediate_bindings), 1));
  std::size_t row_at = 0;
  std::size_t id_at = first_id;
  std::size_t chunk = 1;
  while (row_at < left.size()) {
    if (Status s = check_stop(); !s) return fail(std::move(s.error()));
    Rows seeds;
    while (seeds.size() < chunk && row_at < left.size()) {
      GraphBindingRow& row = left[row_at];
      const GraphSlotState state = state_of(row);
      if (state != GraphSlotState::Unbound) {
        if (state == GraphSlotState::Bound) seeds.push_back(std::move(row));
        ++row_at;
        continue;
      }
      if (id_at >= ids.size()) {
        ++row_at;
        id_at = first_id;
        continue;
      }
      GraphBindingRow next = row;
      if (Status s = graph_row_bind_node_slot(next, seed_slot->index, seed_slot->kind,
                                              GraphNodeBinding::unloaded(ids[id_at]));
          !s) {
        return fail(std::move(s.error()));
      }
      seeds.push_back(std::move(next));
      ++id_at;
    }
    if (seeds.empty()) break;
    const std::size_t taken = seeds.size();
    auto rows = graph_row_run_physical_plan(run, pattern, plan, std::move(seeds), false);
    if (!rows) return fail(std::move(rows.error()));
    ++counters.batches;
    counters.rows_produced += rows->size();
    chunk = next_chunk(taken, rows->size(), target);
    if (rows->empty()) continue;
    auto more = sink(*rows);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
  }
  return counters;
}

}  // namespace velvaroot
