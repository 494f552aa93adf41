/*
 * Applies the view's prune policies to nodes at read time. Each entry point first checks whether
 * the view has any policy; only then does it read the clock once and compile every policy against
 * that reading. It then tests nodes against the compiled list: metadata slots for a batch of ids,
 * a record already in hand, or full records whose hidden slots are emptied. The overloads without
 * a clock pass the system clock, and tests supply their own through the clock overloads.
 */
#include "engine/read/read_pruning.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/clock.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {
namespace {

// A lambda, not the function itself: a reference to a callable cannot hold a plain function.
constexpr auto kSystemClock = [] { return now_millis(); };

// Converts the unsigned clock reading to the signed time the cutoffs use. Any reading above the
// int64 maximum becomes that maximum.
std::int64_t clock_now_ms(PruneClock clock) {
  // A clock past year 292 million cannot occur; clamp rather than turn it negative.
  const std::uint64_t millis = clock();
  return static_cast<std::int64_t>(std::min<std::uint64_t>(millis, std::numeric_limits<std::int64_t>::max()));
}

// Callers test this before anything else, so a view without policies costs no clock reading and no
// compilation.
bool has_policies(const ReadView& view) noexcept { return !view.sources().prune_policies.empty(); }

}  // namespace

// Each flag is set to 1 only for a field the policy has. With no node_label_id, has_label stays 0
// and the policy applies whatever labels a node carries.
std::optional<CompiledPrunePolicy> compile_prune_policy(const ResolvedPrunePolicy& policy, std::int64_t now_ms) {
  if (!policy.max_age_ms && !policy.max_weight) return std::nullopt;
  CompiledPrunePolicy out;
  if (policy.max_age_ms) {
    out.has_cutoff = 1;
    // Wraps instead of overflowing: a stored max_age_ms is not trusted to be small.
    out.cutoff = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_ms) -
                                           static_cast<std::uint64_t>(*policy.max_age_ms));
  }
  if (policy.max_weight) {
    out.has_max_weight = 1;
    out.max_weight = *policy.max_weight;
  }
  if (policy.node_label_id) {
    out.has_label = 1;
    out.label = *policy.node_label_id;
  }
  return out;
}

// Follows the map's name order. A policy that does not compile is dropped, so the result can be
// shorter than the map.
std::vector<CompiledPrunePolicy> compile_prune_policies(const std::map<std::string, ResolvedPrunePolicy>& policies,
                                                        std::int64_t now_ms) {
  std::vector<CompiledPrunePolicy> compiled;
  compiled.reserve(policies.size());
  for (const auto& [name, policy] : policies) {
    if (auto out = compile_prune_policy(policy, now_ms)) compiled.push_back(*out);
  }
  return compiled;
}

std::vector<CompiledPrunePolicy> compile_prune_policy_list(std::span<const ResolvedPrunePolicy> policies,
                                                           std::int64_t now_ms) {
  // Lists grow from here; no policy count sizes an allocation up front.
  constexpr std::size_t kMaxInitialReserve = std::size_t{1} << 16;
  std::vector<CompiledPrunePolicy> compiled;
  // The reserve is capped: 100000 policies reserve 65536 slots, and push_back grows the vector
  // from there.
  compiled.reserve(std::min(policies.size(), kMaxInitialReserve));
  for (const ResolvedPrunePolicy& policy : policies) {
    if (auto out = compile_prune_policy(policy, now_ms)) compiled.push_back(*out);
  }
  return compiled;
}

bool prune_policies_match_node(std::span<const CompiledPrunePolicy> policies, const NodeLabelSet& labels,
                               std::int64_t updated_at, float weight) noexcept {
  for (const CompiledPrunePolicy& policy : policies) {
    // A policy that names a label skips every node lacking it.
    if (policy.has_label != 0 && !labels.contains(policy.label)) continue;
    // A node exactly max_age_ms old is kept.
    if (policy.has_cutoff != 0 && !(updated_at < policy.cutoff)) continue;
    // Written as "not greater" so that a NaN weight satisfies the bound.
    if (policy.has_max_weight != 0 && weight > policy.max_weight) continue;
    // Within one policy, every condition it sets must hold; across policies, the first one that
    // fully holds decides.
    return true;
  }
  return false;
}

Result<IdSet> prune_hidden_node_ids(const ReadView& view, SeqNo read_seq, std::span<const NodeId> ids) {
  return prune_hidden_node_ids(view, read_seq, ids, kSystemClock);
}

Result<IdSet> prune_hidden_node_ids(const ReadView& view, SeqNo read_seq, std::span<const NodeId> ids,
                                    PruneClock clock) {
  IdSet hidden;
  // Returns before compiling, so an empty batch reads neither the clock nor any source.
  if (ids.empty() || !has_policies(view)) return hidden;
  const std::vector<CompiledPrunePolicy> policies =
      compile_prune_policies(view.sources().prune_policies, clock_now_ms(clock));
  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(ids);
  if (!slots) return fail(std::move(slots.error()));
  // Pairs slots with ids by position, up to the shorter of the two lengths.
  const std::size_t count = std::min(slots->size(), ids.size());
  for (std::size_t i = 0; i < count; ++i) {
    const NodeMetadataSlot& slot = (*slots)[i];
    // Deleted and absent nodes carry no labels or times to test, so they are skipped and never
    // reported hidden.
    if (slot.state != NodeMetadataState::Found) continue;
    if (prune_policies_match_node(policies, slot.labels, slot.updated_at, slot.weight)) hidden.insert(ids[i]);
  }
  return hidden;
}

bool node_hidden_by_prune_policy(const ReadView& view, const NodeRecord& node) {
  return node_hidden_by_prune_policy(view, node, kSystemClock);
}

bool node_hidden_by_prune_policy(const ReadView& view, const NodeRecord& node, PruneClock clock) {
  if (!has_policies(view)) return false;
  const std::vector<CompiledPrunePolicy> policies =
      compile_prune_policies(view.sources().prune_policies, clock_now_ms(clock));
  return prune_policies_match_node(policies, node.labels, node.updated_at, node.weight);
}

Result<std::vector<std::optional<NodeRecord>>> get_visible_nodes(const ReadView& view, SeqNo read_seq,
                                                                 std::span<const NodeId> ids) {
  return get_visible_nodes(view, read_seq, ids, kSystemClock);
}

Result<std::vector<std::optional<NodeRecord>>> get_visible_nodes(const ReadView& view, SeqNo read_seq,
                                                                 std::span<const NodeId> ids, PruneClock clock) {
  // The lookup runs before any clock reading, so a failure is returned without compiling. Without
  // policies, the looked-up records are returned as they are.
  auto nodes = SourceList::of_view(view, read_seq).nodes_by_ids(ids);
  if (!nodes) return fail(std::move(nodes.error()));
  if (!has_policies(view)) return nodes;
  const std::vector<CompiledPrunePolicy> policies =
      compile_prune_policies(view.sources().prune_policies, clock_now_ms(clock));
  for (std::optional<NodeRecord>& slot : *nodes) {
    // Resetting the slot, rather than erasing it, keeps each slot at the position of its requested
    // id.
    if (slot && prune_policies_match_node(policies, slot->labels, slot->updated_at, slot->weight)) slot.reset();
  }
  return nodes;
}

}  // namespace velvaroot
