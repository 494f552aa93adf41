#include "rows/exec/stream.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"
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

// The first window of candidates a key-ordered run lists, and how much each next window grows: a page
// that needs a few rows lists a few hundred ids, a whole run a handful of windows.
constexpr std::uint64_t kFirstCandidateWindow = 256;
constexpr std::uint64_t kCandidateWindowGrowth = 4;
constexpr std::uint64_t kLargestCandidateWindow = std::uint64_t{1} << 20;

// The next window of the seed's candidates: up to `limit` ids above `after`, ascending, and whether more
// follow. The ids are verified as collect_pattern_node_candidates verifies them.
Result<NodeQueryPage> candidate_window(GraphRunContext& run, NormalizedNodeQuery query, std::optional<NodeId> after,
                                       std::uint64_t limit) {
  query.limit = limit;
  query.after = after;
  auto plan = plan_node_query(run.ctx, query);
  if (!plan) return fail(std::move(plan.error()));
  auto executed = execute_node_plan(run.ctx, query, *plan, false, run.policies);
  if (!executed) return fail(std::move(executed.error()));
  run.notices.insert(run.notices.end(), executed->notices.begin(), executed->notices.end());
  return std::move(executed->page);
}

// The seed chunk after one that took `seeds` candidates and produced `produced` rows: sized so that its
// rows come near `target`, growing at most twofold so that a few dense candidates cannot make it jump.
std::size_t next_chunk(std::size_t seeds, std::uint64_t produced, std::size_t target) {
  const std::size_t grown = std::min(seeds * 2, target);
  if (produced == 0) return std::max<std::size_t>(grown, 1);
  const std::uint64_t fit = static_cast<std::uint64_t>(seeds) * target / produced;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, grown));
}

// The id a leading key slot holds, when it holds a node or an edge: the prefix of rows that a hop-by-hop
// expansion orders by. Other states and kinds end the prefix.
std::optional<std::uint64_t> key_slot_id(const GraphBindingRow& row, const GraphBindingSlot& slot) {
  switch (slot.kind) {
    case GraphRowSlotKind::Node:
      if (slot.index < row.nodes.size() && row.nodes[slot.index].state == GraphSlotState::Bound) {
        return std::uint64_t{row.nodes[slot.index].content.id};
      }
      return std::nullopt;
    case GraphRowSlotKind::Edge:
      if (slot.index < row.edges.size() && row.edges[slot.index].state == GraphSlotState::Bound) {
        return std::uint64_t{row.edges[slot.index].content.id};
      }
      return std::nullopt;
    case GraphRowSlotKind::HiddenOccurrence:
      if (slot.index < row.hidden.size() && row.hidden[slot.index].state == GraphSlotState::Bound) {
        if (const auto* e = std::get_if<GraphEdgeOccurrence>(&row.hidden[slot.index].content)) {
          return std::uint64_t{e->edge_id};
        }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

GraphSortAtomKind key_slot_atom_kind(const GraphBindingSlot& slot) {
  return slot.kind == GraphRowSlotKind::Node ? GraphSortAtomKind::NodeId : GraphSortAtomKind::EdgeId;
}

// A fresh run of one required segment, expanded hop by hop in chunks of ascending key prefix (see
// graph_row_stream_physical_plan). The frontier of each hop is held per level, so the run holds one
// partly consumed frontier a hop; levels are a stack, not a recursion, however many hops the pattern has.
class KeyOrderedExpansion {
 public:
  KeyOrderedExpansion(GraphRunContext& run, const ResolvedGraphPattern& pattern, const FixedSegmentPlan& plan,
                      const AnchorChoice& choice, const GraphRowKeySeek& seek, const GraphRowBatchSink& sink,
                      std::size_t target)
      : run_(run), pattern_(pattern), plan_(plan), choice_(choice), seek_(seek), sink_(sink), target_(target),
        chunks_(choice.edge_order.size(), 1), past_after_(seek.after.empty()) {}

  // Expands `seeds` through every hop into the sink; false when the sink ended the run.
  Result<bool> run(Rows seeds) {
    if (Status s = graph_row_expand_segment_edge(run_, pattern_, plan_, choice_, 0, seeds); !s) {
      return fail(std::move(s.error()));
    }
    if (Status s = push_level(std::move(seeds)); !s) return fail(std::move(s.error()));
    while (!levels_.empty()) {
      if (Status s = check_stop(); !s) return fail(std::move(s.error()));
      const std::size_t hop = levels_.size();  // the level at depth d holds rows expanded through hop d - 1
      Level& top = levels_.back();
      if (top.at >= top.rows.size()) {
        levels_.pop_back();
        continue;
      }
      const std::size_t begin = top.at;
      std::size_t end = std::min(top.rows.size(), begin + chunks_[hop]);
      while (end < top.rows.size() && same_prefix(top, end - 1, end)) ++end;
      top.at = end;
      Rows part(std::make_move_iterator(top.rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                std::make_move_iterator(top.rows.begin() + static_cast<std::ptrdiff_t>(end)));
      if (Status s = graph_row_expand_segment_edge(run_, pattern_, plan_, choice_, hop, part); !s) {
        return fail(std::move(s.error()));
      }
      chunks_[hop] = next_chunk(end - begin, part.size(), target_);
      if (hop + 1 < choice_.edge_order.size()) {
        if (Status s = push_level(std::move(part)); !s) return fail(std::move(s.error()));
        continue;
      }
      produced_ += part.size();
      if (part.empty()) continue;
      auto more = sink_(part);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return false;
    }
    return true;
  }

  // Rows handed to the sink so far.
  std::uint64_t produced() const noexcept { return produced_; }

 private:
  struct Level {
    Rows rows;
    std::vector<std::uint64_t> keys;  // `width` ids a row, row after row
    std::size_t width = 0;
    std::size_t at = 0;  // the first row not yet expanded
  };

  bool same_prefix(const Level& level, std::size_t a, std::size_t b) const {
    return std::equal(level.keys.begin() + static_cast<std::ptrdiff_t>(a * level.width),
                      level.keys.begin() + static_cast<std::ptrdiff_t>((a + 1) * level.width),
                      level.keys.begin() + static_cast<std::ptrdiff_t>(b * level.width));
  }

  // The row's prefix against the resumed key's first atoms.
  std::strong_ordering against_after(const Level& level, std::size_t row) const {
    const std::size_t n = std::min(level.width, seek_.after.size());
    for (std::size_t i = 0; i < n; ++i) {
      GraphSortAtom atom;
      atom.kind = key_slot_atom_kind(seek_.key_slots[i]);
      atom.payload = level.keys[row * level.width + i];
      if (const std::strong_ordering c = graph_sort_atom_compare(atom, seek_.after[i]); c != 0) return c;
    }
    return std::strong_ordering::equal;
  }

  // Keys a new frontier by its common bound prefix, sorts it by that prefix (stably: rows of one prefix
  // keep the runtime's order) unless it comes sorted, and drops the rows that sort before the resumed key.
  Status push_level(Rows rows) {
    if (rows.empty()) return {};
    Level level;
    level.width = seek_.key_slots.size();
    for (const GraphBindingRow& row : rows) {
      std::size_t bound = 0;
      while (bound < level.width && key_slot_id(row, seek_.key_slots[bound])) ++bound;
      level.width = bound;
    }
    level.keys.reserve(rows.size() * level.width);
    for (const GraphBindingRow& row : rows) {
      for (std::size_t i = 0; i < level.width; ++i) level.keys.push_back(*key_slot_id(row, seek_.key_slots[i]));
    }
    const auto key_less = [&](std::size_t a, std::size_t b) {
      return std::lexicographical_compare(level.keys.begin() + static_cast<std::ptrdiff_t>(a * level.width),
                                          level.keys.begin() + static_cast<std::ptrdiff_t>((a + 1) * level.width),
                                          level.keys.begin() + static_cast<std::ptrdiff_t>(b * level.width),
                                          level.keys.begin() + static_cast<std::ptrdiff_t>((b + 1) * level.width));
    };
    bool sorted = true;
    for (std::size_t i = 1; i < rows.size() && sorted; ++i) sorted = !key_less(i, i - 1);
    if (!sorted) {
      std::vector<std::size_t> order(rows.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), key_less);
      Rows moved;
      moved.reserve(rows.size());
      std::vector<std::uint64_t> keys;
      keys.reserve(level.keys.size());
      for (std::size_t i : order) {
        moved.push_back(std::move(rows[i]));
        keys.insert(keys.end(), level.keys.begin() + static_cast<std::ptrdiff_t>(i * level.width),
                    level.keys.begin() + static_cast<std::ptrdiff_t>((i + 1) * level.width));
      }
      rows = std::move(moved);
      level.keys = std::move(keys);
    }
    level.rows = std::move(rows);
    if (!past_after_ && level.width > 0) {
      // Rows before the resumed key's prefix lead only to rows the consumer would drop. Once a frontier
      // starts after that prefix, so does every later one.
      while (level.at < level.rows.size() && against_after(level, level.at) < 0) ++level.at;
      if (level.at < level.rows.size() && against_after(level, level.at) > 0) past_after_ = true;
    }
    levels_.push_back(std::move(level));
    return {};
  }

  GraphRunContext& run_;
  const ResolvedGraphPattern& pattern_;
  const FixedSegmentPlan& plan_;
  const AnchorChoice& choice_;
  const GraphRowKeySeek& seek_;
  const GraphRowBatchSink& sink_;
  const std::size_t target_;
  std::vector<std::size_t> chunks_;  // the next chunk of each hop, sized as the seeds' chunk is
  std::vector<Level> levels_;
  std::uint64_t produced_ = 0;
  bool past_after_ = false;
};

// The segment choice a key-ordered run expands: the pattern is one required segment of two hops or more
// started from the seed slot. With one hop the seeds' own chunks already come in key order.
const AnchorChoice* key_ordered_segment(const ResolvedGraphPattern& pattern, const FixedSegmentPlan& plan,
                                        const GraphSlotRef& seed_slot) {
  if (pattern.steps.size() != 1) return nullptr;
  const auto* segment = std::get_if<RuntimeStepSegment>(&pattern.steps.front().step);
  if (segment == nullptr) return nullptr;
  auto choice = graph_row_segment_choice(plan, segment->segment);
  if (!choice || (*choice)->edge_order.size() < 2) return nullptr;
  const auto* anchor = std::get_if<NodeAnchor>(&(*choice)->anchor);
  if (anchor == nullptr || anchor->position >= pattern.node_aliases.size() ||
      !(pattern.node_aliases[anchor->position].slot == seed_slot)) {
    return nullptr;
  }
  return *choice;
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
                                                              bool order_sensitive, const GraphRowKeySeek* seek,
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
  // The key order holds only when the run starts fresh from the key's first slot.
  if (seek != nullptr && (!fresh || seek->key_slots.empty() ||
                          !(GraphSlotRef{seek->key_slots.front().index, seek->key_slots.front().kind} == *seed_slot))) {
    seek = nullptr;
  }
  std::optional<NodeId> seek_seed;
  if (seek != nullptr && !seek->after.empty() && seek->after.front().kind == GraphSortAtomKind::NodeId) {
    if (const auto* id = std::get_if<std::uint64_t>(&seek->after.front().payload)) seek_seed = NodeId{*id};
  }
  Rows left = fresh ? Rows{GraphBindingRow::for_scope(run.query.scope)} : std::move(*input);
  for (const GraphBindingRow& row : left) {
    if (seed_slot->index >= row.nodes.size()) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph row node slot {} is out of bounds", seed_slot->index)));
    }
  }
  const auto state_of = [&](const GraphBindingRow& row) { return row.nodes[seed_slot->index].state; };

  // The seed's candidates, when some row leaves the seed unbound. They are ids, not rows: listing ids
  // instead of seeded rows is what lets the rows stream.
  std::vector<NodeId> ids;
  // A key-ordered run may end after a few seeds, so it lists the candidates a window at a time from the
  // resumed seed on; any other run lists them all at once.
  std::optional<NormalizedNodeQuery> windowed;
  std::uint64_t window = kFirstCandidateWindow;
  bool more_windows = false;
  if (std::any_of(left.begin(), left.end(), [&](const GraphBindingRow& row) {
        return state_of(row) == GraphSlotState::Unbound;
      })) {
    const ResolvedNodeAlias& alias = *std::find_if(pattern.node_aliases.begin(), pattern.node_aliases.end(),
                                                    [&](const ResolvedNodeAlias& a) { return a.slot == *seed_slot; });
    const NormalizedNodeQuery query = graph_alias_node_query(alias, std::nullopt);
    if (seek != nullptr) {
      windowed = query;
      const std::optional<NodeId> after =
          seek_seed && *seek_seed > 0 ? std::optional<NodeId>(*seek_seed - 1) : std::nullopt;
      auto listed = candidate_window(run, *windowed, after, window);
      if (!listed) return fail(std::move(listed.error()));
      ids = std::move(listed->ids);
      more_windows = listed->has_more && !ids.empty();
    } else {
      auto listed = collect_pattern_node_candidates(run.ctx, std::numeric_limits<std::uint64_t>::max() - 1, query,
                                                    false, run.policies, run.notices);
      if (!listed) return fail(std::move(listed.error()));
      ids = std::move(*listed);
    }
    counters.seeds = ids.size();
  }

  // Seeds are (row, candidate) pairs in row-major order, which is the order the unchunked run extends
  // rows in; a row that binds the seed already is one seed by itself, and a row that holds it null none.
  const std::size_t target = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::min<std::uint64_t>(kGraphRowStreamBatchRows, run.query.options.max_intermediate_bindings), 1));
  const AnchorChoice* by_hop = seek != nullptr ? key_ordered_segment(pattern, plan, *seed_slot) : nullptr;
  std::optional<KeyOrderedExpansion> expansion;
  if (by_hop != nullptr) expansion.emplace(run, pattern, plan, *by_hop, *seek, sink, target);
  std::size_t row_at = 0;
  std::size_t id_at = 0;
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
      if (id_at >= ids.size() && more_windows) {
        window = std::min(window * kCandidateWindowGrowth, kLargestCandidateWindow);
        auto listed = candidate_window(run, *windowed, ids.back(), window);
        if (!listed) return fail(std::move(listed.error()));
        ids = std::move(listed->ids);
        more_windows = listed->has_more && !ids.empty();
        id_at = 0;
        counters.seeds += ids.size();
        continue;
      }
      if (id_at >= ids.size()) {
        ++row_at;
        id_at = 0;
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
    if (expansion) {
      const std::uint64_t before = expansion->produced();
      auto more = expansion->run(std::move(seeds));
      if (!more) return fail(std::move(more.error()));
      ++counters.batches;
      counters.rows_produced += expansion->produced() - before;
      chunk = next_chunk(taken, expansion->produced() - before, target);
      if (!*more) break;
      continue;
    }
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
