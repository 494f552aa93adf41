#include "engine/read/source_list.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/interrupt.hpp"
#include "memtable/memtable.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Keys looked up per pass of a bulk lookup. The passes answer disjoint requests, so together they are the
// whole lookup; each pass's memtable probes, sorts and segment asks stay a few milliseconds long.
constexpr std::size_t kKeyLookupPass = 4096;

std::vector<IdRequest> work_list(std::span<const std::uint64_t> ids) {
  std::vector<IdRequest> work;
  for (std::size_t i = 0; i < ids.size(); ++i) work.push_back({i, ids[i]});
  return work;
}

void sort_by_id(std::vector<IdRequest>& work) {
  if (work.size() >= 2) {
    std::sort(work.begin(), work.end(), [](const IdRequest& a, const IdRequest& b) { return a.id < b.id; });
  }
}

// Drops the requests a segment's tombstones settle; `on_deleted` sees each one.
template <class OnDeleted>
void drop_deleted(std::vector<IdRequest>& work, const IdSet& deleted, OnDeleted&& on_deleted) {
  std::erase_if(work, [&](const IdRequest& req) {
    if (!deleted.contains(req.id)) return false;
    on_deleted(req);
    return true;
  });
}

auto triple_tuple(const EdgeTripleKey& k) { return std::tie(k.from, k.to, k.label_id); }

// The triple index's row count; a payload too short for it holds no triples.
std::uint64_t triple_row_count(PayloadBytes payload) {
  if (payload.size() < 8) return 0;
  auto count = read_u64_at(payload, 0);
  return count ? *count : 0;
}

// The first row in [lo, n) whose triple is not below `key`.
Result<std::uint64_t> triple_lower_bound(PayloadBytes payload, std::uint64_t lo, std::uint64_t n,
                                         const EdgeTripleKey& key) {
  std::uint64_t hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto row = edge_triple_index_row(payload, mid);
    if (!row) return fail(std::move(row.error()));
    if (triple_tuple(*row) < triple_tuple(key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The first row in [lo, n) whose triple is above `key`.
Result<std::uint64_t> triple_upper_bound(PayloadBytes payload, std::uint64_t lo, std::uint64_t n,
                                         const EdgeTripleKey& key) {
  std::uint64_t hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto row = edge_triple_index_row(payload, mid);
    if (!row) return fail(std::move(row.error()));
    if (!(triple_tuple(key) < triple_tuple(*row))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The edge the batch form takes from a segment for `key`, starting the search at row `lo`: with several
// edges on the triple (rows of one triple are ordered by edge id) the newest, the last row. Newer edges take a triple over in
// a memtable and come from newer segments while they lie apart, so the answer must not change when a
// flush or a compaction brings them into one segment.
Result<std::optional<EdgeId>> triple_newest_edge(PayloadBytes payload, std::uint64_t lo, const EdgeTripleKey& key) {
  auto end = triple_upper_bound(payload, lo, triple_row_count(payload), key);
  if (!end) return fail(std::move(end.error()));
  if (*end == lo) return std::optional<EdgeId>();
  auto row = edge_triple_index_row(payload, *end - 1);
  if (!row) return fail(std::move(row.error()));
  if (!(*row == key)) return std::optional<EdgeId>();
  auto id = edge_triple_index_edge_id(payload, *end - 1);
  if (!id) return fail(std::move(id.error()));
  return std::optional<EdgeId>(*id);
}

struct KeyCandidate {
  std::size_t request_index = 0;
  LabelId label_id = 0;
  NodeId node_id = 0;
};

}  // namespace

SourceList SourceList::of_view(const ReadView& view, SeqNo read_seq) noexcept {
  const PublishedReadSources& sources = view.sources();
  return SourceList(*sources.active_memtable, sources.frozen, sources.segments, read_seq);
}

bool SourceList::node_deleted_in_memtables_before(NodeId id, std::size_t frozen_count) const {
  if (active_->is_node_deleted_at(id, read_seq_)) return true;
  for (std::size_t k = 0; k < frozen_count; ++k) {
    if (frozen_[k].memtable->is_node_deleted_at(id, read_seq_)) return true;
  }
  return false;
}

bool SourceList::edge_deleted_in_memtables_before(EdgeId id, std::size_t frozen_count) const {
  if (active_->is_edge_deleted_at(id, read_seq_)) return true;
  for (std::size_t k = 0; k < frozen_count; ++k) {
    if (frozen_[k].memtable->is_edge_deleted_at(id, read_seq_)) return true;
  }
  return false;
}

bool SourceList::edge_deleted_in_newer_sources(EdgeId id, std::size_t newer_segments) const {
  if (edge_deleted_in_memtables_before(id, frozen_.size())) return true;
  const std::size_t n = std::min(newer_segments, segments_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (segments_[i]->edge_deleted(id)) return true;
  }
  return false;
}

// ---- By id ------------------------------------------------------------------------------------------

Result<std::vector<NodeMetadataSlot>> SourceList::node_metadata_by_ids(std::span<const NodeId> ids) const {
  std::vector<NodeMetadataSlot> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<IdRequest> work = work_list(ids);
  work = active_->node_states_at(work, read_seq_, slots);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) {
    work = frozen_[k].memtable->node_states_at(work, read_seq_, slots);
  }
  sort_by_id(work);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_node_ids(),
                 [&](const IdRequest& req) { slots[req.index].state = NodeMetadataState::Deleted; });
    if (work.empty()) break;
    // Ids outside the segment's id span cannot be in it: with segments of disjoint spans most of a batch
    // skips a segment without a search.
    std::span<const IdRequest> within = work;
    if (const std::optional<IdRange> span = segment->node_id_range()) {
      const auto lo = std::lower_bound(work.begin(), work.end(), span->first,
                                       [](const IdRequest& r, std::uint64_t id) { return r.id < id; });
      const auto hi = std::upper_bound(lo, work.end(), span->last,
                                       [](std::uint64_t id, const IdRequest& r) { return id < r.id; });
      within = within.subspan(static_cast<std::size_t>(lo - work.begin()), static_cast<std::size_t>(hi - lo));
    }
    if (within.empty()) continue;
    if (auto filled = segment->node_metadata_rows_for_ids(within, slots); !filled) {
      return fail(std::move(filled.error()));
    }
    std::erase_if(work, [&](const IdRequest& req) { return slots[req.index].state != NodeMetadataState::Absent; });
  }
  return slots;
}

Result<std::vector<SourceNodeMetadata>> SourceList::node_metadata_by_ids(std::span<const NodeId> ids,
                                                                         SeqNo read_seq) const {
  auto slots = SourceList(*active_, frozen_, segments_, read_seq).node_metadata_by_ids(ids);
  if (!slots) return fail(std::move(slots.error()));
  std::vector<SourceNodeMetadata> out;
  out.reserve(slots->size());
  for (NodeMetadataSlot& slot : *slots) {
    out.push_back({static_cast<SourceNodeState>(slot.state), slot.updated_at, slot.labels, slot.weight});
  }
  return out;
}

Result<std::vector<std::optional<NodeRecord>>> SourceList::nodes_by_ids(std::span<const NodeId> ids) const {
  std::vector<std::optional<NodeRecord>> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<IdRequest> work = work_list(ids);
  const auto through = [&](const Memtable& memtable) {
    work = memtable.resolve_nodes_at(work, read_seq_, slots);
    // A memtable deletion known only from its deletion records (no visible version) settles the id too;
    // passing it on would let an older source resurrect the node.
    std::erase_if(work, [&](const IdRequest& req) { return memtable.is_node_deleted_at(req.id, read_seq_); });
  };
  through(*active_);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) through(*frozen_[k].memtable);
  sort_by_id(work);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_node_ids(), [](const IdRequest&) {});
    // The reader has no batch record read; the sorted work list still reads each distinct id once.
    for (std::size_t i = 0; i < work.size();) {
      auto node = segment->get_node(work[i].id);
      if (!node) return fail(std::move(node.error()));
      std::size_t j = i;
      for (; j < work.size() && work[j].id == work[i].id; ++j) {
        if (*node) slots[work[j].index] = **node;
      }
      i = j;
    }
    std::erase_if(work, [&](const IdRequest& req) { return slots[req.index].has_value(); });
  }
  return slots;
}

Result<std::vector<std::optional<EdgeRecord>>> SourceList::edges_by_ids(std::span<const EdgeId> ids) const {
  std::vector<std::optional<EdgeRecord>> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<IdRequest> work = work_list(ids);
  const auto through = [&](const Memtable& memtable) {
    work = memtable.resolve_edges_at(work, read_seq_, slots);
    std::erase_if(work, [&](const IdRequest& req) { return memtable.is_edge_deleted_at(req.id, read_seq_); });
  };
  through(*active_);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) through(*frozen_[k].memtable);
  sort_by_id(work);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_edge_ids(), [](const IdRequest&) {});
    if (work.empty()) break;
    if (auto filled = segment->edges_by_ids(work, slots); !filled) return fail(std::move(filled.error()));
    std::erase_if(work, [&](const IdRequest& req) { return slots[req.index].has_value(); });
  }
  return slots;
}

Result<std::optional<NodeRecord>> SourceList::node_by_id(NodeId id) const {
  const auto in_memtable = [&](const Memtable& memtable) -> std::optional<std::optional<NodeRecord>> {
    if (auto node = memtable.node_at(id, read_seq_)) return std::optional<NodeRecord>(std::move(*node));
    if (memtable.is_node_deleted_at(id, read_seq_)) return std::optional<NodeRecord>();
    return std::nullopt;
  };
  if (auto settled = in_memtable(*active_)) return std::move(*settled);
  for (const FlushEpoch& epoch : frozen_) {
    if (auto settled = in_memtable(*epoch.memtable)) return std::move(*settled);
  }
  for (const auto& segment : segments_) {
    if (segment->node_deleted(id)) return std::optional<NodeRecord>();
    auto node = segment->get_node(id);
    if (!node) return fail(std::move(node.error()));
    if (*node) return std::move(*node);
  }
  return std::optional<NodeRecord>();
}

Result<std::optional<EdgeRecord>> SourceList::edge_by_id(EdgeId id) const {
  const auto in_memtable = [&](const Memtable& memtable) -> std::optional<std::optional<EdgeRecord>> {
    if (auto edge = memtable.edge_at(id, read_seq_)) return std::optional<EdgeRecord>(std::move(*edge));
    if (memtable.is_edge_deleted_at(id, read_seq_)) return std::optional<EdgeRecord>();
    return std::nullopt;
  };
  if (auto settled = in_memtable(*active_)) return std::move(*settled);
  for (const FlushEpoch& epoch : frozen_) {
    if (auto settled = in_memtable(*epoch.memtable)) return std::move(*settled);
  }
  for (const auto& segment : segments_) {
    if (segment->edge_deleted(id)) return std::optional<EdgeRecord>();
    auto edge = segment->read_edge(id);
    if (!edge) return fail(std::move(edge.error()));
    if (*edge) return std::move(*edge);
  }
  return std::optional<EdgeRecord>();
}

IdSet SourceList::collect_deleted_node_ids() const {
  IdSet out = active_->deleted_node_ids_at(read_seq_);
  for (const FlushEpoch& epoch : frozen_) out.merge(epoch.memtable->deleted_node_ids_at(read_seq_));
  for (const auto& segment : segments_) out.insert(segment->deleted_node_ids().begin(), segment->deleted_node_ids().end());
  return out;
}

IdSet SourceList::collect_deleted_edge_ids() const {
  IdSet out = active_->deleted_edge_ids_at(read_seq_);
  for (const FlushEpoch& epoch : frozen_) out.merge(epoch.memtable->deleted_edge_ids_at(read_seq_));
  for (const auto& segment : segments_) out.insert(segment->deleted_edge_ids().begin(), segment->deleted_edge_ids().end());
  return out;
}

// ---- By key -----------------------------------------------------------------------------------------

Result<std::vector<std::optional<NodeId>>> SourceList::project_nodes_by_keys(
    std::span<const NodeKeyRequest> requests) const {
  std::vector<std::optional<NodeId>> ids(requests.size());
  Status visited = visit_nodes_by_keys(requests, [&](std::size_t i, const NodeRecord& node) { ids[i] = node.id; });
  if (!visited) return fail(std::move(visited.error()));
  return ids;
}

Result<std::vector<std::optional<NodeKeyHolding>>> SourceList::node_holdings_by_keys(
    std::span<const NodeKeyRequest> requests) const {
  std::vector<std::optional<NodeKeyHolding>> holdings(requests.size());
  Status visited = visit_nodes_by_keys(requests, [&](std::size_t i, const NodeRecord& node) {
    holdings[i] = NodeKeyHolding{node.id, node.created_at, node.labels};
  });
  if (!visited) return fail(std::move(visited.error()));
  return holdings;
}

Result<std::vector<std::optional<NodeRecord>>> SourceList::nodes_by_keys(
    std::span<const NodeKeyRequest> requests) const {
  std::vector<std::optional<NodeRecord>> slots(requests.size());
  Status visited = visit_nodes_by_keys(requests, [&](std::size_t i, const NodeRecord& node) { slots[i] = node; });
  if (!visited) return fail(std::move(visited.error()));
  return slots;
}

Status SourceList::visit_nodes_by_keys(std::span<const NodeKeyRequest> requests,
                                       FunctionRef<void(std::size_t, const NodeRecord&)> found) const {
  if (requests.empty()) return {};
  // One pass over `part`, the requests from index `offset` on.
  const auto pass = [&](std::span<const NodeKeyRequest> part, std::size_t offset) -> Status {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const NodeKeyRequest& req = part[i];
      // The key index may still name a node that lost the label or the key in this memtable; such a hit
      // stays pending, and whatever an older source names for it is verified below.
      const bool hit = active_->visit_node_by_key_at(req.label_id, req.key, read_seq_,
                                                     [&](const NodeRecord& node) { found(offset + i, node); });
      if (!hit) pending.push_back(i);
    }
    std::vector<KeyCandidate> candidates;
    for (std::size_t k = 0; k < frozen_.size() && !pending.empty(); ++k) {
      std::erase_if(pending, [&](std::size_t i) {
        const NodeKeyRequest& req = part[i];
        auto node = frozen_[k].memtable->node_by_key_at(req.label_id, req.key, read_seq_);
        if (!node) return false;
        if (!node_deleted_in_memtables_before(node->id, k)) candidates.push_back({i, req.label_id, node->id});
        return true;
      });
    }
    if (pending.size() >= 2) {
      std::sort(pending.begin(), pending.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(part[a].label_id, part[a].key) < std::tie(part[b].label_id, part[b].key);
      });
    }
    for (const auto& segment : segments_) {
      if (pending.empty()) break;
      std::vector<KeyRequest> asks;
      for (std::size_t i : pending) asks.push_back({i, part[i].label_id, part[i].key});
      auto hits = segment->node_by_key(asks);
      if (!hits) return fail(std::move(hits.error()));
      if (hits->empty()) continue;
      std::vector<bool> hit(part.size(), false);
      for (const KeyAnswer& answer : *hits) {
        candidates.push_back({static_cast<std::size_t>(answer.slot), part[answer.slot].label_id, answer.node_id});
        hit[answer.slot] = true;
      }
      std::erase_if(pending, [&](std::size_t i) { return hit[i]; });
    }
    if (candidates.empty()) return {};

    // Verification against the latest visible records: metadata first, full records only for ids whose
    // current labels still hold one of the labels asked for them.
    std::vector<std::uint64_t> ids;
    for (const KeyCandidate& c : candidates) ids.push_back(c.node_id);
    ids = ids_sort_dedup(std::move(ids));
    auto metadata = node_metadata_by_ids(ids);
    if (!metadata) return fail(std::move(metadata.error()));
    std::multimap<NodeId, LabelId> asked_labels;
    for (const KeyCandidate& c : candidates) asked_labels.emplace(c.node_id, c.label_id);
    std::vector<NodeId> remaining;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const NodeMetadataSlot& slot = (*metadata)[i];
      if (slot.state != NodeMetadataState::Found) continue;
      auto [first, last] = asked_labels.equal_range(ids[i]);
      if (std::any_of(first, last, [&](const auto& entry) { return slot.labels.contains(entry.second); })) {
        remaining.push_back(ids[i]);
      }
    }
    if (remaining.empty()) return {};
    auto records = nodes_by_ids(remaining);
    if (!records) return fail(std::move(records.error()));
    std::unordered_map<NodeId, const NodeRecord*, IdHash> by_id;
    for (const auto& record : *records) {
      if (record) by_id.emplace(record->id, &*record);
    }
    for (const KeyCandidate& c : candidates) {
      auto it = by_id.find(c.node_id);
      if (it == by_id.end()) continue;
      const NodeRecord& record = *it->second;
      if (record.labels.contains(c.label_id) && record.key == part[c.request_index].key) {
        found(offset + c.request_index, record);
      }
    }
    return {};
  };
  for (std::size_t at = 0; at < requests.size(); at += kKeyLookupPass) {
    // Between two passes, an interrupted call (a large commit's lookup of its keys, before anything is
    // logged) gives way.
    if (at > 0) {
      if (Status go_on = check_stop(); !go_on) return go_on;
    }
    const std::size_t n = std::min(kKeyLookupPass, requests.size() - at);
    if (Status done = pass(requests.subspan(at, n), at); !done) return done;
  }
  return {};
}

// ---- By triple --------------------------------------------------------------------------------------

Result<std::optional<EdgeRecord>> SourceList::edge_by_triple(NodeId from, NodeId to, LabelId label_id) const {
  if (auto edge = active_->edge_by_triple_at(from, to, label_id, read_seq_)) return edge;
  for (std::size_t k = 0; k < frozen_.size(); ++k) {
    auto edge = frozen_[k].memtable->edge_by_triple_at(from, to, label_id, read_seq_);
    if (!edge) continue;
    if (edge_deleted_in_memtables_before(edge->id, k)) return std::optional<EdgeRecord>();
    return edge;
  }
  // The newest live edge of the triple: within a segment its rows are walked from the highest edge id
  // down, segments from the newest. Every candidate is checked against the tombstones of its own and of
  // every newer source, so a deleted edge is never brought back; skipping it finds the edge that a
  // compaction, which drops deleted edges, would leave as the triple's answer.
  const EdgeTripleKey key{from, to, label_id};
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const SegmentReader& segment = *segments_[i];
    auto checked = segment.checked_payload(ComponentVariant::EdgeTripleIndex);
    if (!checked) return fail(std::move(checked.error()));
    const PayloadBytes payload = *checked;
    const std::uint64_t n = triple_row_count(payload);
    if (n == 0) continue;
    auto first = triple_lower_bound(payload, 0, n, key);
    if (!first) return fail(std::move(first.error()));
    auto end = triple_upper_bound(payload, *first, n, key);
    if (!end) return fail(std::move(end.error()));
    for (std::uint64_t row = *end; row > *first; --row) {
      auto id = edge_triple_index_edge_id(payload, row - 1);
      if (!id) return fail(std::move(id.error()));
      if (segment.edge_deleted(*id) || edge_deleted_in_newer_sources(*id, i)) continue;
      auto edge = segment.read_edge(*id);
      if (!edge) return fail(std::move(edge.error()));
      if (*edge) return edge;
    }
  }
  return std::optional<EdgeRecord>();
}

Result<std::vector<std::optional<EdgeRecord>>> SourceList::edges_by_triples(
    std::span<const EdgeTripleKey> requests) const {
  std::vector<std::optional<EdgeRecord>> slots(requests.size());
  if (requests.empty()) return slots;
  std::vector<TripleRequest> work;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    work.push_back({i, requests[i].from, requests[i].to, requests[i].label_id});
  }
  work = active_->edges_by_triples_at(work, read_seq_, slots);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) {
    std::vector<TripleRequest> rest = frozen_[k].memtable->edges_by_triples_at(work, read_seq_, slots);
    // `rest` keeps the order of `work`, so the settled items are the ones it skips.
    std::size_t r = 0;
    for (const TripleRequest& item : work) {
      if (r < rest.size() && rest[r].index == item.index) {
        ++r;
        continue;
      }
      auto& slot = slots[item.index];
      if (slot && edge_deleted_in_memtables_before(slot->id, k)) slot.reset();
    }
    work = std::move(rest);
  }
  const auto triple_of = [](const TripleRequest& t) { return EdgeTripleKey{t.from, t.to, t.label_id}; };
  if (work.size() >= 2) {
    std::sort(work.begin(), work.end(), [&](const TripleRequest& a, const TripleRequest& b) {
      return std::tie(a.from, a.to, a.label_id) < std::tie(b.from, b.to, b.label_id);
    });
  }
  for (std::size_t i = 0; i < segments_.size() && !work.empty(); ++i) {
    const SegmentReader& segment = *segments_[i];
    auto checked = segment.checked_payload(ComponentVariant::EdgeTripleIndex);
    if (!checked) return fail(std::move(checked.error()));
    const PayloadBytes payload = *checked;
    const std::uint64_t n = triple_row_count(payload);
    if (n == 0) continue;
    // One lower bound per distinct triple, each starting where the previous one ended (the items are
    // sorted); repeated triples share the answer.
    std::vector<IdRequest> hits;
    std::vector<bool> settled(work.size(), false);
    std::uint64_t lo = 0;
    for (std::size_t w = 0; w < work.size();) {
      const EdgeTripleKey key = triple_of(work[w]);
      std::size_t end = w;
      while (end < work.size() && triple_of(work[end]) == key) ++end;
      auto at = triple_lower_bound(payload, lo, n, key);
      if (!at) return fail(std::move(at.error()));
      lo = *at;
      if (lo < n) {
        // The same edge as the single lookup answers: the triple's last row.
        auto id = triple_newest_edge(payload, lo, key);
        if (!id) return fail(std::move(id.error()));
        if (*id) {
          for (std::size_t j = w; j < end; ++j) {
            settled[j] = true;
            if (!segment.edge_deleted(**id)) hits.push_back({work[j].index, **id});
          }
        }
      }
      w = end;
    }
    sort_by_id(hits);
    if (!hits.empty()) {
      if (auto filled = segment.edges_by_ids(hits, slots); !filled) return fail(std::move(filled.error()));
    }
    for (const IdRequest& hit : hits) {
      auto& slot = slots[hit.index];
      if (slot && edge_deleted_in_newer_sources(hit.id, i)) slot.reset();
    }
    std::vector<TripleRequest> rest;
    for (std::size_t w = 0; w < work.size(); ++w) {
      if (!settled[w]) rest.push_back(work[w]);
    }
    work = std::move(rest);
  }
  return slots;
}

std::vector<std::uint64_t> ids_sort_dedup(std::vector<std::uint64_t> ids) {
  if (ids.size() < 2) return ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace velvaroot
