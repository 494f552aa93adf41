#include "graph/adjacency_snapshot.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/source_list.hpp"
#include "graph/adjacency_postings.hpp"
#include "graph/path_expansion.hpp"
#include "memtable/memtable.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/node_index_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// ---- DenseNodePositions -------------------------------------------------------------------------------

namespace {

// A direct table is kept when the ids span at most this many slots per listed id (plus kTableSlack): the
// table then costs at most a few times the list itself.
constexpr std::uint64_t kTableSlotsPerId = 4;
constexpr std::uint64_t kTableSlack = 1024;

}  // namespace

DenseNodePositions::DenseNodePositions(std::span<const NodeId> sorted_ids) : ids_(sorted_ids) {
  if (ids_.empty() || ids_.size() >= kAbsent) return;
  const std::uint64_t span = ids_.back() - ids_.front();
  if (span >= ids_.size() * kTableSlotsPerId + kTableSlack) return;
  base_ = ids_.front();
  table_.assign(static_cast<std::size_t>(span + 1), kAbsent);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    table_[static_cast<std::size_t>(ids_[i] - base_)] = static_cast<std::uint32_t>(i);
  }
}

std::uint32_t DenseNodePositions::bisect(NodeId id) const noexcept {
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return kAbsent;
  const auto at = static_cast<std::uint64_t>(it - ids_.begin());
  return at < kAbsent ? static_cast<std::uint32_t>(at) : kAbsent;
}

// ---- Snapshot building --------------------------------------------------------------------------------

namespace {

// Rows decoded by one task of the pool: large enough that a task's fixed cost (one index search per
// segment and pass) stays small, small enough that a few heavy nodes do not keep one worker busy alone.
constexpr std::size_t kRowsPerChunk = 1024;

// One decoded edge of one source, before the merge of sources.
struct SourceHit {
  NodeId neighbor = 0;
  EdgeId edge = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  float weight = 0.0f;
  LabelId label = 0;
  // 0 the active memtable, then the frozen memtables, then the segments, in the view's order.
  std::uint32_t source = 0;
  // A newer source listed the same edge of the same node.
  bool shadowed = false;
};

// The read side of one segment's adjacency pass (outgoing or incoming) shared by every chunk.
struct SegmentPass {
  const SegmentReader* segment = nullptr;
  PayloadBytes index;
  PayloadBytes postings;
  std::uint64_t entries = 0;
  bool outgoing = true;
  // Under Both the outgoing pass of a node records its self-loops and the incoming pass skips them.
  bool records_loops = false;
  bool skips_loops = false;
  bool own_deletions = false;
  std::uint32_t source = 0;
};

struct ViewPlan {
  std::vector<const Memtable*> memtables;  // non-empty ones, with their source numbers
  std::vector<std::uint32_t> memtable_sources;
  std::vector<SegmentPass> passes;
  // Whether ids are deleted in any source: the full unions, shared by the pool's workers, when many rows
  // are decoded (null when no source deletes any); a per-id memo when one thread decodes a few rows,
  // which then costs a probe per distinct id met instead of a copy of every tombstone.
  const IdSet* deleted_nodes = nullptr;
  const IdSet* deleted_edges = nullptr;
  DeletionCache* probes = nullptr;
  bool probe_nodes = false;
  bool probe_edges = false;

  bool node_deleted(NodeId id) const {
    if (probes != nullptr) return probe_nodes && probes->node_deleted(id);
    return deleted_nodes != nullptr && deleted_nodes->contains(id);
  }
  bool edge_deleted(EdgeId id) const {
    if (probes != nullptr) return probe_edges && probes->edge_deleted(id);
    return deleted_edges != nullptr && deleted_edges->contains(id);
  }
};

// One adjacency posting: edge id delta, neighbour, weight, valid_from, valid_to code.
struct DecodedPosting {
  std::uint64_t delta = 0;
  NodeId neighbor = 0;
  float weight = 0.0f;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::uint64_t length = 0;
};

// A varint of at most kMaxVarintBytes at `p`, the caller having made sure they are readable; false for a
// tenth byte with its high bit set, which the checked reader reports.
inline bool varint_unchecked(const std::uint8_t*& p, std::uint64_t& value) noexcept {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < kMaxVarintBytes - 1; ++i) {
    const std::uint8_t byte = p[i];
    v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) {
      p += i + 1;
      value = v;
      return true;
    }
  }
  const std::uint8_t last = p[kMaxVarintBytes - 1];
  if (last & 0x80) return false;
  value = v | (static_cast<std::uint64_t>(last & 1) << 63);
  p += kMaxVarintBytes;
  return true;
}

// Needs kMaxAdjacencyPostingBytes readable bytes at `at`.
inline bool decode_posting_unchecked(const std::uint8_t* at, DecodedPosting& out) noexcept {
  const std::uint8_t* p = at;
  if (!varint_unchecked(p, out.delta) || !varint_unchecked(p, out.neighbor)) return false;
  out.weight = std::bit_cast<float>(load_le<std::uint32_t>(p));
  p += kAdjacencyWeightBytes;
  if (!varint_unchecked(p, out.valid_from) || !varint_unchecked(p, out.valid_to)) return false;
  out.length = static_cast<std::uint64_t>(p - at);
  return true;
}

Result<DecodedPosting> decode_posting_checked(PayloadBytes postings, std::uint64_t offset) {
  DecodedPosting out;
  const std::uint64_t start = offset;
  auto delta = adjacency_next_varint(postings, offset);
  if (!delta) return fail(std::move(delta.error()));
  auto neighbor = adjacency_next_varint(postings, offset);
  if (!neighbor) return fail(std::move(neighbor.error()));
  auto weight = read_f32_at(postings, offset);
  if (!weight) return fail(std::move(weight.error()));
  offset += kAdjacencyWeightBytes;
  auto valid_from = adjacency_next_varint(postings, offset);
  if (!valid_from) return fail(std::move(valid_from.error()));
  auto valid_to = adjacency_next_varint(postings, offset);
  if (!valid_to) return fail(std::move(valid_to.error()));
  out.delta = *delta;
  out.neighbor = *neighbor;
  out.weight = *weight;
  out.valid_from = *valid_from;
  out.valid_to = *valid_to;
  out.length = offset - start;
  return out;
}

// What one chunk of rows produces: its rows' edge counts and columns, or the first error met.
struct ChunkColumns {
  std::vector<std::uint64_t> counts;
  std::vector<NodeId> neighbors;
  std::vector<EdgeId> edge_ids;
  std::vector<float> weights;
  std::vector<LabelId> labels;
  std::optional<EngineError> error;
};

class ChunkDecoder {
 public:
  ChunkDecoder(const ViewPlan& plan, const AdjacencySnapshotRequest& request, SeqNo read_seq)
      : plan_(plan), request_(request), read_seq_(read_seq) {}

  Status decode(std::span<const NodeId> rows, ChunkColumns& out) {
    out.counts.assign(rows.size(), 0);
    // Per pass: whether this chunk walks the index forward, and where the walk stands.
    walk_.assign(plan_.passes.size(), false);
    cursor_.assign(plan_.passes.size(), 0);
    for (std::size_t p = 0; p < plan_.passes.size(); ++p) {
      const SegmentPass& pass = plan_.passes[p];
      if (pass.entries == 0 || rows.empty()) continue;
      auto walk = table_key_range_search(pass.index, kIndexCountBytes, pass.entries, kAdjacencyIndexEntryBytes,
                                         rows.size(), rows.front(), rows.back());
      if (!walk) return fail(std::move(walk.error()));
      walk_[p] = *walk;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const NodeId node = rows[r];
      hits_.clear();
      for (std::size_t m = 0; m < plan_.memtables.size(); ++m) {
        const std::vector<NeighborHit> listed =
            plan_.memtables[m]->neighbors_at(node, request_.direction, request_.labels, read_seq_);
        for (const NeighborHit& hit : listed) {
          hits_.push_back(SourceHit{hit.node_id, hit.edge_id, hit.valid_from, hit.valid_to, hit.weight, hit.label_id,
                                    plan_.memtable_sources[m], false});
        }
      }
      for (std::size_t p = 0; p < plan_.passes.size(); ++p) {
        if (plan_.passes[p].entries == 0) continue;
        if (Status ok = decode_pass(p, node); !ok) return ok;
      }
      const std::size_t before = out.neighbors.size();
      keep(node, out);
      out.counts[r] = out.neighbors.size() - before;
    }
    return {};
  }

 private:
  // Appends the node's postings of one pass to hits_, leaving out what the segment itself deleted.
  Status decode_pass(std::size_t p, NodeId node) {
    const SegmentPass& pass = plan_.passes[p];
    std::uint64_t row = cursor_[p];
    if (walk_[p]) {
      for (; row < pass.entries; ++row) {
        auto at = read_u64_at(pass.index, offset_at(kIndexCountBytes, row, kAdjacencyIndexEntryBytes));
        if (!at) return fail(std::move(at.error()));
        if (*at >= node) break;
      }
    } else {
      auto first = adjacency_index_entry(pass.index, node);
      if (!first) return fail(std::move(first.error()));
      if (!first->found) return {};
      row = first->position;
    }
    if (pass.records_loops) loops_.clear();
    for (; row < pass.entries; ++row) {
      const std::uint64_t at = offset_at(kIndexCountBytes, row, kAdjacencyIndexEntryBytes);
      auto entry_node = read_u64_at(pass.index, at);
      if (!entry_node) return fail(std::move(entry_node.error()));
      if (*entry_node != node) break;
      auto label = read_u32_at(pass.index, offset_add(at, kAdjacencyEntryLabelField));
      if (!label) return fail(std::move(label.error()));
      if (!edge_label_accepted(request_.labels, *label)) continue;
      auto offset_field = read_u64_at(pass.index, offset_add(at, kAdjacencyEntryOffsetField));
      if (!offset_field) return fail(std::move(offset_field.error()));
      auto count = read_u32_at(pass.index, offset_add(at, kAdjacencyEntryCountField));
      if (!count) return fail(std::move(count.error()));
      std::uint64_t offset = *offset_field;
      EdgeId edge = 0;
      for (std::uint32_t k = 0; k < *count; ++k) {
        DecodedPosting posting;
        // A posting that lies wholly inside the payload is decoded without per-byte bounds checks; one
        // near the end, or one the fast decoder cannot read, goes through the checked readers, which word
        // the error.
        if (offset > pass.postings.size() || pass.postings.size() - offset < kMaxAdjacencyPostingBytes ||
            !decode_posting_unchecked(pass.postings.data() + offset, posting)) {
          auto checked = decode_posting_checked(pass.postings, offset);
          if (!checked) return fail(std::move(checked.error()));
          posting = *checked;
        }
        offset += posting.length;
        if (__builtin_add_overflow(edge, posting.delta, &edge)) return fail(err_adjacency_edge_id_delta_overflow());
        const NodeId neighbor = posting.neighbor;
        if (pass.own_deletions && (pass.segment->edge_deleted(edge) || pass.segment->node_deleted(neighbor))) {
          continue;
        }
        if (neighbor == node) {
          if (pass.records_loops) {
            loops_.push_back(edge);
          } else if (pass.skips_loops && std::find(loops_.begin(), loops_.end(), edge) != loops_.end()) {
            continue;
          }
        }
        hits_.push_back(SourceHit{neighbor, edge, static_cast<std::int64_t>(posting.valid_from),
                                  adjacency_valid_to_from_code(posting.valid_to), posting.weight, *label, pass.source,
                                  false});
      }
    }
    cursor_[p] = row;
    return {};
  }

  // Moves the node's surviving hits into the chunk's columns: each (node, edge) pair from its newest
  // source only, which alone decides validity; the tombstone unions apply to every source but the active
  // memtable.
  void keep(NodeId node, ChunkColumns& out) {
    if (hits_.empty()) return;
    const bool one_source = hits_.front().source == hits_.back().source;
    if (!one_source) {
      // Recorded before any test: a newer version that is dropped still hides the older ones.
      newer_.clear();
      std::uint32_t current = hits_.front().source;
      std::size_t source_start = 0;
      for (std::size_t i = 0; i < hits_.size(); ++i) {
        SourceHit& hit = hits_[i];
        if (hit.source != current) {
          // The previous source's edges join the set that hides older versions.
          for (std::size_t j = source_start; j < i; ++j) newer_.push_back(hits_[j].edge);
          std::sort(newer_.begin(), newer_.end());
          current = hit.source;
          source_start = i;
        }
        hit.shadowed = std::binary_search(newer_.begin(), newer_.end(), hit.edge);
      }
    }
    std::optional<bool> row_deleted;
    for (const SourceHit& hit : hits_) {
      if (hit.shadowed || !(hit.valid_from <= request_.at && request_.at < hit.valid_to)) continue;
      if (hit.source != 0) {
        if (!row_deleted) row_deleted = plan_.node_deleted(node);
        if (*row_deleted || plan_.edge_deleted(hit.edge) || plan_.node_deleted(hit.neighbor)) continue;
      }
      out.neighbors.push_back(hit.neighbor);
      if (request_.columns.edge_ids) out.edge_ids.push_back(hit.edge);
      if (request_.columns.weights) out.weights.push_back(hit.weight);
      if (request_.columns.labels) out.labels.push_back(hit.label);
    }
  }

  const ViewPlan& plan_;
  const AdjacencySnapshotRequest& request_;
  SeqNo read_seq_;
  std::vector<SourceHit> hits_;
  std::vector<EdgeId> newer_;
  std::vector<EdgeId> loops_;
  std::vector<bool> walk_;
  std::vector<std::uint64_t> cursor_;
};

bool direction_reads(Direction direction, bool outgoing) noexcept {
  if (direction == Direction::Both) return true;
  return outgoing == (direction == Direction::Outgoing);
}

template <class T>
void append_column(std::vector<T>& into, std::uint64_t at, const std::vector<T>& from) {
  if (!from.empty()) std::memcpy(into.data() + at, from.data(), from.size() * sizeof(T));
}

}  // namespace

Status build_adjacency_snapshot_into(const ReadView& view, SeqNo read_seq, std::span<const NodeId> rows,
                                     const AdjacencySnapshotRequest& request, AdjacencySnapshot& out,
                                     DeletionCache* deletions) {
  // One snapshot is one step of a traversal, a PageRank discovery or a component walk.
  if (Status ok = check_stop(); !ok) return ok;
  out.rows.assign(rows.begin(), rows.end());
  out.offsets.assign(rows.size() + 1, 0);
  out.neighbors.clear();
  out.edge_ids.clear();
  out.weights.clear();
  out.labels.clear();
  if (rows.empty()) return {};
  // A given empty label list admits nothing.
  if (request.labels.given() && request.labels.labels().empty()) return {};

  const PublishedReadSources& sources = view.sources();
  ViewPlan plan;
  std::uint32_t source = 0;
  // A memtable without any record can hold no adjacency: skipping it saves a lock and a probe per row.
  bool node_tombstones = sources.active_memtable->has_node_tombstones();
  bool edge_tombstones = sources.active_memtable->has_edge_tombstones();
  if (!sources.active_memtable->is_empty()) {
    plan.memtables.push_back(sources.active_memtable.get());
    plan.memtable_sources.push_back(source);
  }
  ++source;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (!epoch.memtable->is_empty()) {
      plan.memtables.push_back(epoch.memtable.get());
      plan.memtable_sources.push_back(source);
    }
    node_tombstones = node_tombstones || epoch.memtable->has_node_tombstones();
    edge_tombstones = edge_tombstones || epoch.memtable->has_edge_tombstones();
    ++source;
  }
  for (const auto& segment : sources.segments) {
    const AdjacencyPayloads payloads = segment->adjacency_payloads();
    const bool own = !segment->deleted_edge_ids().empty() || !segment->deleted_node_ids().empty();
    node_tombstones = node_tombstones || !segment->deleted_node_ids().empty();
    edge_tombstones = edge_tombstones || !segment->deleted_edge_ids().empty();
    for (const bool outgoing : {true, false}) {
      if (!direction_reads(request.direction, outgoing)) continue;
      SegmentPass pass;
      pass.segment = segment.get();
      pass.index = outgoing ? payloads.out_index : payloads.in_index;
      pass.postings = outgoing ? payloads.out_postings : payloads.in_postings;
      pass.entries = index_payload_count(pass.index);
      pass.outgoing = outgoing;
      pass.records_loops = request.direction == Direction::Both && outgoing;
      pass.skips_loops = request.direction == Direction::Both && !outgoing;
      pass.own_deletions = own;
      pass.source = source;
      plan.passes.push_back(pass);
    }
    ++source;
  }
  // Tombstones matter only to sources older than the active memtable, and only when some source holds any.
  const std::size_t chunk_count = (rows.size() + kRowsPerChunk - 1) / kRowsPerChunk;
  std::optional<DeletionCache> own_probes;
  IdSet deleted_nodes;
  IdSet deleted_edges;
  const bool older_sources = !sources.frozen.empty() || !sources.segments.empty();
  if (!older_sources || (!node_tombstones && !edge_tombstones)) {
    // No test can ever fail.
  } else if (chunk_count == 1) {
    if (deletions == nullptr) deletions = &own_probes.emplace(view, read_seq);
    plan.probes = deletions;
    plan.probe_nodes = node_tombstones;
    plan.probe_edges = edge_tombstones;
  } else {
    const SourceList list = SourceList::of_view(view, read_seq);
    if (node_tombstones) deleted_nodes = list.collect_deleted_node_ids();
    if (edge_tombstones) deleted_edges = list.collect_deleted_edge_ids();
    if (!deleted_nodes.empty()) plan.deleted_nodes = &deleted_nodes;
    if (!deleted_edges.empty()) plan.deleted_edges = &deleted_edges;
  }

  if (chunk_count == 1) {
    // One chunk decodes straight into the snapshot's columns, reusing their room.
    ChunkColumns columns;
    columns.neighbors.swap(out.neighbors);
    columns.edge_ids.swap(out.edge_ids);
    columns.weights.swap(out.weights);
    columns.labels.swap(out.labels);
    ChunkDecoder decoder(plan, request, read_seq);
    Status ok = decoder.decode(rows, columns);
    columns.neighbors.swap(out.neighbors);
    columns.edge_ids.swap(out.edge_ids);
    columns.weights.swap(out.weights);
    columns.labels.swap(out.labels);
    if (!ok) return ok;
    std::uint64_t at = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out.offsets[r] = at;
      at += columns.counts[r];
    }
    out.offsets[rows.size()] = at;
    return {};
  }

  std::vector<ChunkColumns> chunks(chunk_count);
  cpu_thread_pool().parallel_for(chunk_count, [&](std::size_t begin, std::size_t end) {
    ChunkDecoder decoder(plan, request, read_seq);
    for (std::size_t c = begin; c < end; ++c) {
      const std::size_t first = c * kRowsPerChunk;
      const std::size_t count = std::min(kRowsPerChunk, rows.size() - first);
      Status ok = decoder.decode(rows.subspan(first, count), chunks[c]);
      if (!ok) chunks[c].error = std::move(ok.error());
    }
  });
  for (ChunkColumns& chunk : chunks) {
    if (chunk.error) return fail(std::move(*chunk.error));
  }

  std::vector<std::uint64_t> chunk_start(chunk_count + 1, 0);
  for (std::size_t c = 0; c < chunk_count; ++c) {
    std::uint64_t at = chunk_start[c];
    const std::size_t first = c * kRowsPerChunk;
    for (std::size_t r = 0; r < chunks[c].counts.size(); ++r) {
      out.offsets[first + r] = at;
      at += chunks[c].counts[r];
    }
    chunk_start[c + 1] = at;
  }
  const std::uint64_t total = chunk_start[chunk_count];
  out.offsets[rows.size()] = total;
  out.neighbors.resize(static_cast<std::size_t>(total));
  if (request.columns.edge_ids) out.edge_ids.resize(static_cast<std::size_t>(total));
  if (request.columns.weights) out.weights.resize(static_cast<std::size_t>(total));
  if (request.columns.labels) out.labels.resize(static_cast<std::size_t>(total));
  cpu_thread_pool().parallel_for(chunk_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      append_column(out.neighbors, chunk_start[c], chunks[c].neighbors);
      append_column(out.edge_ids, chunk_start[c], chunks[c].edge_ids);
      append_column(out.weights, chunk_start[c], chunks[c].weights);
      append_column(out.labels, chunk_start[c], chunks[c].labels);
      chunks[c] = ChunkColumns{};
    }
  });
  return {};
}

Result<AdjacencySnapshot> build_adjacency_snapshot(const ReadView& view, SeqNo read_seq, std::span<const NodeId> rows,
                                                   const AdjacencySnapshotRequest& request, DeletionCache* deletions) {
  AdjacencySnapshot out;
  if (Status ok = build_adjacency_snapshot_into(view, read_seq, rows, request, out, deletions); !ok) {
    return fail(std::move(ok.error()));
  }
  return out;
}

Status hide_endpoints(const ReadView& view, SeqNo read_seq, AdjacencySnapshot& snapshot) {
  const EdgeEndpointFilter endpoints(view, read_seq);
  if (!endpoints.may_hide() || snapshot.neighbors.empty()) return {};
  std::vector<NodeId> ends(snapshot.rows.begin(), snapshot.rows.end());
  ends.insert(ends.end(), snapshot.neighbors.begin(), snapshot.neighbors.end());
  auto hidden = endpoints.hidden_endpoints(ends);
  if (!hidden) return fail(std::move(hidden.error()));
  if (hidden->empty()) return {};
  std::uint64_t kept = 0;
  const bool edges = !snapshot.edge_ids.empty();
  const bool weights = !snapshot.weights.empty();
  const bool labels = !snapshot.labels.empty();
  for (std::size_t r = 0; r < snapshot.rows.size(); ++r) {
    const std::uint64_t begin = snapshot.offsets[r];
    const std::uint64_t end = snapshot.offsets[r + 1];
    snapshot.offsets[r] = kept;
    if (hidden->contains(snapshot.rows[r])) continue;
    for (std::uint64_t k = begin; k < end; ++k) {
      if (hidden->contains(snapshot.neighbors[k])) continue;
      snapshot.neighbors[kept] = snapshot.neighbors[k];
      if (edges) snapshot.edge_ids[kept] = snapshot.edge_ids[k];
      if (weights) snapshot.weights[kept] = snapshot.weights[k];
      if (labels) snapshot.labels[kept] = snapshot.labels[k];
      ++kept;
    }
  }
  snapshot.offsets[snapshot.rows.size()] = kept;
  snapshot.neighbors.resize(static_cast<std::size_t>(kept));
  if (edges) snapshot.edge_ids.resize(static_cast<std::size_t>(kept));
  if (weights) snapshot.weights.resize(static_cast<std::size_t>(kept));
  if (labels) snapshot.labels.resize(static_cast<std::size_t>(kept));
  return {};
}

}  // namespace velvaroot
