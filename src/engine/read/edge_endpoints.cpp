/*
 * Decides which edges readers may see by judging the newest metadata of their endpoint nodes: a
 * deleted node, or a found node matched by a compiled prune policy, hides every edge touching it.
 * EdgeEndpointFilter compiles the policies once at construction against one clock reading and
 * notes whether anything can be hidden at all. It then judges edge lists in batches through
 * hidden_endpoints. The free functions serve verification runs that keep their own per-node cache
 * across batches and compile their own policies.
 */
#include "engine/read/edge_endpoints.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/clock.hpp"
#include "engine/read/source_list.hpp"
#include "engine/read/sorted_id_merge.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

// Endpoints judged per metadata lookup: bounds what one step holds whatever the size of the read.
constexpr std::size_t kEndpointBatch = 1024;

constexpr auto kSystemClock = [] { return now_millis(); };

std::vector<CompiledPrunePolicy> compile_for(const ReadView& view, PruneClock clock) {
  // With no policies the clock is never read.
  if (view.sources().prune_policies.empty()) return {};
  const std::uint64_t millis = clock();
  // Clamps the unsigned clock reading so the cast to signed milliseconds cannot wrap negative.
  const auto now_ms =
      static_cast<std::int64_t>(std::min<std::uint64_t>(millis, std::numeric_limits<std::int64_t>::max()));
  return compile_prune_policies(view.sources().prune_policies, now_ms);
}

// Any tombstone in any memtable or any segment deletion list counts, whatever its sequence, so a
// false answer proves no node can be deleted.
bool any_node_deletion(const PublishedReadSources& sources) {
  if (sources.active_memtable->has_node_tombstones()) return true;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable->has_node_tombstones()) return true;
  }
  for (const auto& segment : sources.segments) {
    if (!segment->deleted_node_ids().empty()) return true;
  }
  return false;
}

}  // namespace

bool node_state_hides_edges(const NodeMetadataSlot& slot, std::span<const CompiledPrunePolicy> policies) noexcept {
  // An Absent slot hides nothing, so edges to nodes no source knows stay visible.
  if (slot.state == NodeMetadataState::Deleted) return true;
  return slot.state == NodeMetadataState::Found &&
         prune_policies_match_node(policies, slot.labels, slot.updated_at, slot.weight);
}

Status check_edge_endpoints_visible(EndpointVisibilityCache& cache, const SourceList& sources,
                                    std::span<const std::optional<EdgeMetadata>> entries,
                                    std::span<const CompiledPrunePolicy> policies) {
  std::vector<NodeId> unknown;
  for (const std::optional<EdgeMetadata>& entry : entries) {
    if (!entry) continue;
    if (!cache.contains(entry->from)) unknown.push_back(entry->from);
    if (!cache.contains(entry->to)) unknown.push_back(entry->to);
  }
  // Every endpoint is already cached, so no lookup is needed.
  if (unknown.empty()) return {};
  // Sorting and removing repeats gives one lookup with each id once; slots come back by position,
  // so unknown[i] pairs with (*slots)[i].
  std::sort(unknown.begin(), unknown.end());
  unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
  auto slots = sources.node_metadata_by_ids(unknown);
  if (!slots) return fail(std::move(slots.error()));
  for (std::size_t i = 0; i < unknown.size() && i < slots->size(); ++i) {
    // True in the cache means the node's edges may be shown.
    cache.emplace(unknown[i], !node_state_hides_edges((*slots)[i], policies));
  }
  return {};
}

bool edge_endpoints_visible(const EndpointVisibilityCache& cache, const EdgeMetadata& edge) noexcept {
  const auto from = cache.find(edge.from);
  // An endpoint missing from the cache counts as not visible.
  if (from == cache.end() || !from->second) return false;
  const auto to = cache.find(edge.to);
  return to != cache.end() && to->second;
}

EdgeEndpointFilter::EdgeEndpointFilter(const ReadView& view, SeqNo read_seq)
    : EdgeEndpointFilter(view, read_seq, kSystemClock) {}

EdgeEndpointFilter::EdgeEndpointFilter(const ReadView& view, SeqNo read_seq, PruneClock clock)
    : view_(view),
      read_seq_(read_seq),
      policies_(compile_for(view, clock)),
      may_hide_(!policies_.empty() || any_node_deletion(view.sources())) {}

Result<IdSet> EdgeEndpointFilter::hidden_endpoints(std::span<const NodeId> ids) const {
  IdSet hidden;
  if (ids.empty() || !may_hide_) return hidden;
  std::vector<NodeId> distinct(ids.begin(), ids.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Without a policy only a deletion hides, and a node is deleted only where some source marks it so: the
  // other ids need no metadata read at all.
  if (policies_.empty()) {
    // marked_deleted is a superset, so the metadata read below still decides; e.g. ids {3, 7, 7,
    // 9} with only 7 marked read a single slot.
    std::erase_if(distinct, [&](NodeId id) { return !marked_deleted(id); });
    if (distinct.empty()) return hidden;
  }
  auto slots = SourceList::of_view(view_, read_seq_).node_metadata_by_ids(distinct);
  if (!slots) return fail(std::move(slots.error()));
  // Pairs slots with distinct by position, stopping at the shorter list.
  const std::size_t n = std::min(slots->size(), distinct.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (node_state_hides_edges((*slots)[i], policies_)) hidden.insert(distinct[i]);
  }
  return hidden;
}

bool EdgeEndpointFilter::marked_deleted(NodeId id) const {
  const PublishedReadSources& sources = view_.sources();
  for (const auto& segment : sources.segments) {
    // Segment deletions are checked without the read sequence; memtable tombstones are checked at
    // read_seq_.
    if (segment->node_deleted(id)) return true;
  }
  if (sources.active_memtable->is_node_deleted_at(id, read_seq_)) return true;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable->is_node_deleted_at(id, read_seq_)) return true;
  }
  return false;
}

template <class Slots, class Edge>
Status EdgeEndpointFilter::apply_batched(Slots& slots, Edge edge_of) const {
  if (!may_hide_) return {};
  std::vector<NodeId> endpoints;
  std::vector<std::size_t> positions;
  // Each edge adds two endpoints, so a flush comes after kEndpointBatch / 2 edges; the reserves
  // are capped so a long list preallocates no more than one batch.
  endpoints.reserve(std::min(slots.size(), kEndpointBatch / 2) * 2);
  positions.reserve(std::min(slots.size(), kEndpointBatch / 2));
  std::vector<bool> drop(slots.size(), false);
  bool any_dropped = false;
  const auto flush = [&]() -> Status {
    auto hidden = hidden_endpoints(endpoints);
    if (!hidden) return fail(std::move(hidden.error()));
    if (!hidden->empty()) {
      for (std::size_t p : positions) {
        const EdgeRecord* e = edge_of(slots[p]);
        // Endpoints repeat across edges; hidden_endpoints removes repeats before its lookup.
        if (hidden->contains(e->from) || hidden->contains(e->to)) drop[p] = any_dropped = true;
      }
    }
    endpoints.clear();
    positions.clear();
    return {};
  };
  for (std::size_t p = 0; p < slots.size(); ++p) {
    const EdgeRecord* e = edge_of(slots[p]);
    // Empty optional slots contribute no endpoints.
    if (e == nullptr) continue;
    endpoints.push_back(e->from);
    endpoints.push_back(e->to);
    positions.push_back(p);
    if (endpoints.size() >= kEndpointBatch) {
      if (Status ok = flush(); !ok) return ok;
    }
  }
  if (!positions.empty()) {
    if (Status ok = flush(); !ok) return ok;
  }
  // When nothing is hidden the slots are left untouched.
  if (!any_dropped) return {};
  if constexpr (std::is_same_v<Slots, std::vector<EdgeRecord>>) {
    // In-place compaction: kept edges shift forward in order, then the tail is erased.
    std::size_t kept = 0;
    for (std::size_t p = 0; p < slots.size(); ++p) {
      if (drop[p]) continue;
      if (kept != p) slots[kept] = std::move(slots[p]);
      ++kept;
    }
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(kept), slots.end());
  } else {
    for (std::size_t p = 0; p < slots.size(); ++p) {
      // Optional slots are emptied in place, so no position shifts.
      if (drop[p]) slots[p].reset();
    }
  }
  return {};
}

Status EdgeEndpointFilter::apply(std::vector<std::optional<EdgeRecord>>& slots) const {
  return apply_batched(slots, [](const std::optional<EdgeRecord>& slot) { return slot ? &*slot : nullptr; });
}

Status EdgeEndpointFilter::apply(std::vector<EdgeRecord>& records) const {
  return apply_batched(records, [](const EdgeRecord& record) { return &record; });
}

}  // namespace velvaroot
