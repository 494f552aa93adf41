// The flush's sidecar build: parallel jobs on the CPU pool, then the container writes on the calling
// thread. See flush_sidecars.hpp for the contract.
#include "segment/flush_sidecars.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

#include "common/cpu_pool.hpp"
#include "common/parallel_sort.hpp"
#include "memtable/memtable.hpp"
#include "segment/component_writer.hpp"
#include "segment/degree_sidecar.hpp"

namespace velvaroot {

namespace {

// Up-front room for lists whose final size follows from the data: enough to skip the first few
// reallocations, never more than this whatever a count says.
constexpr std::size_t kSidecarMaxInitialReserve = 1 << 16;

std::size_t bounded_reserve(std::size_t wanted) noexcept {
  return std::min(wanted, kSidecarMaxInitialReserve);
}

template <class Record>
const Record* find_by_id(const std::vector<const Record*>& records, std::uint64_t id) noexcept {
  auto it = std::lower_bound(records.begin(), records.end(), id,
                             [](const Record* r, std::uint64_t wanted) { return r->id < wanted; });
  return it != records.end() && (*it)->id == id ? *it : nullptr;
}

// std::sort, or the pool's side-by-side sort when a pool is given.
template <class Entry, class Less>
void sort_entries(std::vector<Entry>& entries, Less less, CpuThreadPool* pool) {
  if (pool != nullptr) {
    parallel_sort(*pool, entries.begin(), entries.end(), less);
  } else {
    std::sort(entries.begin(), entries.end(), less);
  }
}

template <class Record>
void sort_ptrs_by_id(std::vector<const Record*>& records) {
  std::sort(records.begin(), records.end(), [](const Record* a, const Record* b) { return a->id < b->id; });
}

// The result of one job: its value or its error, kept until every job has finished.
template <class T>
struct JobSlot {
  std::optional<Result<T>> outcome;
};

struct NodeSideOutput {
  SecondarySidecarResult secondary;
};

struct EdgeSideOutput {
  std::vector<SegmentComponentRecord> records;
  SidecarOutputs stats;
};

Result<NodeSideOutput> run_node_side(const FlushSidecarContext& context, const DeclarationPartition& partition,
                                     const FlushSidecarHooks* hooks) {
  NodeSideOutput out;
  if (hooks != nullptr && hooks->node_secondary) {
    auto secondary = hooks->node_secondary(context, partition.node_equality, partition.node_range);
    if (!secondary) return fail(std::move(secondary.error()));
    out.secondary = std::move(*secondary);
  }
  return out;
}

Result<EdgeSideOutput> run_edge_side(const FlushSidecarContext& context, const DeclarationPartition& partition,
                                     const FlushSidecarInput& input) {
  EdgeSideOutput out;
  if (input.degree_entries) {
    auto record = flush_write_degree_sidecar(*context.fs, context.segment_dir, context.segment_id,
                                             *input.degree_entries, *context.sources);
    if (!record) return fail(std::move(record.error()));
    out.records.push_back(std::move(*record));
  }
  if (input.hooks != nullptr && input.hooks->edge_secondary) {
    auto secondary = input.hooks->edge_secondary(context, partition.edge_equality, partition.edge_range);
    if (!secondary) return fail(std::move(secondary.error()));
    for (SegmentComponentRecord& r : secondary->records) out.records.push_back(std::move(r));
    out.stats = std::move(secondary->stats);
    sidecar_outputs_sort(out.stats);
  }
  return out;
}

using HnswGraph = std::unique_ptr<DenseHnswGraphPayload>;

Result<HnswGraph> run_dense_hnsw(const FlushSidecarInput& input) {
  // Nothing to build without a configuration or without a point: the job returns at once.
  if (!input.dense_config || input.dense_points.empty()) return HnswGraph{};
  if (input.hooks == nullptr || !input.hooks->dense_hnsw) return HnswGraph{};
  return input.hooks->dense_hnsw(input.dense_points, *input.dense_config);
}

}  // namespace

// ---- Snapshot ----------------------------------------------------------------------------------------

FlushSnapshot FlushSnapshot::of(const Memtable& memtable, CpuThreadPool* pool) {
  FlushSnapshot snapshot;
  snapshot.nodes = memtable.newest_node_record_ptrs();
  snapshot.edges = memtable.newest_edge_record_ptrs();
  snapshot.sort_by_id(pool);
  return snapshot;
}

void FlushSnapshot::sort_by_id(CpuThreadPool* pool) {
  // Ids are unique, so the order is the same however the sort splits its work.
  const auto by_id = [](const auto* a, const auto* b) { return a->id < b->id; };
  if (pool == nullptr) {
    sort_ptrs_by_id(nodes);
    sort_ptrs_by_id(edges);
    return;
  }
  pool->fork_join([&] { sort_entries(nodes, by_id, pool); }, [&] { sort_entries(edges, by_id, pool); });
}

const NodeRecord* FlushSnapshot::find_node(NodeId id) const noexcept { return find_by_id(nodes, id); }
const EdgeRecord* FlushSnapshot::find_edge(EdgeId id) const noexcept { return find_by_id(edges, id); }

// ---- Declarations and statistics ---------------------------------------------------------------------

DeclarationPartition partition_declarations(std::span<const SecondaryIndexManifestEntry> declarations) {
  DeclarationPartition p;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    const bool equality = d.kind == SecondaryIndexKind::Equality;
    if (d.target.is_node()) {
      (equality ? p.node_equality : p.node_range).push_back(&d);
    } else {
      (equality ? p.edge_equality : p.edge_range).push_back(&d);
    }
  }
  return p;
}

void sidecar_outputs_sort(SidecarOutputs& outputs) {
  const auto by_id = [](const IndexPlannerStatsEntry& a, const IndexPlannerStatsEntry& b) {
    return a.index_id < b.index_id;
  };
  std::stable_sort(outputs.equality_index_stats.begin(), outputs.equality_index_stats.end(), by_id);
  std::stable_sort(outputs.range_index_stats.begin(), outputs.range_index_stats.end(), by_id);
  std::stable_sort(outputs.compound_index_stats.begin(), outputs.compound_index_stats.end(),
                   [](const IndexPlannerStatsEntry& a, const IndexPlannerStatsEntry& b) {
                     return std::tie(a.index_id, a.kind) < std::tie(b.index_id, b.kind);
                   });
}

void sidecar_outputs_append(SidecarOutputs& into, SidecarOutputs& from) {
  const auto move_all = [](std::vector<IndexPlannerStatsEntry>& to, std::vector<IndexPlannerStatsEntry>& src) {
    for (IndexPlannerStatsEntry& e : src) to.push_back(std::move(e));
    src.clear();
  };
  move_all(into.equality_index_stats, from.equality_index_stats);
  move_all(into.range_index_stats, from.range_index_stats);
  move_all(into.compound_index_stats, from.compound_index_stats);
  sidecar_outputs_sort(into);
}

// ---- Node and edge index lists -----------------------------------------------------------------------

namespace {

const NodeRecord& record_of(const NodeRecord& node) noexcept { return node; }
const NodeRecord& record_of(const NodeRecord* node) noexcept { return *node; }

template <class Nodes>
NodeIndexLists node_index_lists(const Nodes& nodes) {
  NodeIndexLists lists;
  lists.key_memberships.reserve(bounded_reserve(nodes.size()));
  lists.time_entries.reserve(bounded_reserve(nodes.size()));
  for (const auto& each : nodes) {
    const NodeRecord& node = record_of(each);
    for (LabelId label : node.labels) {
      lists.key_memberships.push_back(NodeKeyMembership{.label = label, .key = node.key, .node_id = node.id});
      lists.time_entries.push_back(NodeTimeEntry{.timestamp = node.updated_at, .label = label, .node_id = node.id});
    }
  }
  // Key bytes compare as unsigned bytes with a proper prefix first, which is std::string_view's order
  // (char_traits<char>::compare compares as unsigned char). Node id last so that a duplicate (label, key)
  // comes out in a fixed order and the writer names the same pair every time.
  std::sort(lists.key_memberships.begin(), lists.key_memberships.end(),
            [](const NodeKeyMembership& a, const NodeKeyMembership& b) {
              if (a.label != b.label) return a.label < b.label;
              if (const int c = std::string_view(a.key).compare(b.key); c != 0) return c < 0;
              return a.node_id < b.node_id;
            });
  std::sort(lists.time_entries.begin(), lists.time_entries.end(), [](const NodeTimeEntry& a, const NodeTimeEntry& b) {
    return std::tie(a.label, a.timestamp, a.node_id) < std::tie(b.label, b.timestamp, b.node_id);
  });
  // The time entries are already in (label, node) groups once the timestamps are ignored; the label groups
  // are built from the key list instead, which is ordered by label and holds every (label, node) pair.
  std::vector<std::pair<LabelId, NodeId>> pairs;
  pairs.reserve(lists.key_memberships.size());
  for (const NodeKeyMembership& m : lists.key_memberships) pairs.emplace_back(m.label, m.node_id);
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [label, node_id] : pairs) {
    if (lists.label_groups.empty() || lists.label_groups.back().label != label) {
      lists.label_groups.push_back(LabelGroup{.label = label, .ids = {}});
    }
    lists.label_groups.back().ids.push_back(node_id);
  }
  return lists;
}

EdgeIndexFields edge_index_fields(const EdgeRecord& e) noexcept {
  return EdgeIndexFields{.id = e.id,
                         .from = e.from,
                         .to = e.to,
                         .label_id = e.label_id,
                         .weight = e.weight,
                         .updated_at = e.updated_at,
                         .valid_from = e.valid_from,
                         .valid_to = e.valid_to};
}

}  // namespace

NodeIndexLists flush_node_index_lists(std::span<const NodeRecord> nodes) { return node_index_lists(nodes); }
NodeIndexLists flush_node_index_lists(std::span<const NodeRecord* const> nodes) { return node_index_lists(nodes); }

EdgeIndexInput flush_edge_index_structures(std::span<const EdgeRecord> edges) {
  return flush_edge_index_structures(edges.size(), [&](std::size_t i) { return edge_index_fields(edges[i]); });
}

namespace {

// Every list below has one entry per edge, and the edges are already in memory: each is sized once to its
// final length, because growing by doubling would hold the old and the new buffer at once and leave up to
// half of the final one unused, on the largest lists a flush or a compaction builds.
using EdgeAt = FunctionRef<EdgeIndexFields(std::size_t)>;

// The sort key of one edge in one direction's adjacency: its group (node, label), its place in the group
// (edge id) and where to read it again. 24 bytes where a posting with its key takes 56: the sort moves less,
// and the keys and the finished groups are held at once, not a keyed copy of every posting beside them.
struct AdjacencySortKey {
  NodeId node_id;
  EdgeId edge_id;
  LabelId label_id;
  std::uint32_t index;
};
static_assert(sizeof(AdjacencySortKey) == 24);

std::vector<AdjacencyGroup> edge_adjacency(std::size_t count, EdgeAt edge_at, bool out, CpuThreadPool* pool = nullptr) {
  // The edges are in memory, at a few hundred bytes each: a list of 2^32 cannot be held, so a 32-bit
  // position is enough.
  if (count > std::numeric_limits<std::uint32_t>::max()) internal_fault("adjacency of more than 2^32 edges");
  std::vector<AdjacencySortKey> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EdgeIndexFields e = edge_at(i);
    keys.push_back(AdjacencySortKey{out ? e.from : e.to, e.id, e.label_id, static_cast<std::uint32_t>(i)});
  }
  sort_entries(
      keys,
      [](const AdjacencySortKey& a, const AdjacencySortKey& b) {
        return std::tie(a.node_id, a.label_id, a.edge_id) < std::tie(b.node_id, b.label_id, b.edge_id);
      },
      pool);
  const auto run_end = [&](std::size_t at) {
    std::size_t end = at;
    while (end < keys.size() && keys[end].node_id == keys[at].node_id && keys[end].label_id == keys[at].label_id) {
      ++end;
    }
    return end;
  };
  std::size_t group_count = 0;
  for (std::size_t at = 0; at < keys.size(); at = run_end(at)) ++group_count;
  // Where each group's run of keys starts, and the end of the last one.
  std::vector<std::uint32_t> starts;
  starts.reserve(group_count + 1);
  for (std::size_t at = 0; at < keys.size(); at = run_end(at)) starts.push_back(static_cast<std::uint32_t>(at));
  starts.push_back(static_cast<std::uint32_t>(keys.size()));
  // Filling a group reads its edges again, in key order (a random walk over the records), and sizes its list
  // to its run once: a hub's list grown by doubling would hold up to twice its postings, and the lists of all
  // groups stay alive until the writers are done. The groups are independent, so they are filled side by
  // side.
  std::vector<AdjacencyGroup> groups(group_count);
  const auto fill = [&](std::size_t first, std::size_t last) {
    for (std::size_t g = first; g < last; ++g) {
      AdjacencyGroup& group = groups[g];
      const std::size_t begin = starts[g];
      const std::size_t end = starts[g + 1];
      group.node_id = keys[begin].node_id;
      group.label_id = keys[begin].label_id;
      group.postings.reserve(end - begin);
      for (std::size_t at = begin; at < end; ++at) {
        const EdgeIndexFields e = edge_at(keys[at].index);
        group.postings.push_back(AdjacencyPosting{.edge_id = e.id,
                                                  .neighbor_id = out ? e.to : e.from,
                                                  .valid_from = e.valid_from,
                                                  .weight_bits = std::bit_cast<std::uint32_t>(e.weight),
                                                  .valid_to = e.valid_to});
      }
    }
  };
  if (pool != nullptr) {
    pool->parallel_for(group_count, fill);
  } else {
    fill(0, group_count);
  }
  assign_adjacency_postings_offsets(groups, pool);
  return groups;
}

std::vector<LabelGroup> edge_label_groups(std::size_t count, EdgeAt edge_at, CpuThreadPool* pool = nullptr) {
  std::vector<std::pair<LabelId, EdgeId>> labelled;
  labelled.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EdgeIndexFields e = edge_at(i);
    labelled.emplace_back(e.label_id, e.id);
  }
  sort_entries(labelled, std::less<>{}, pool);
  std::vector<LabelGroup> groups;
  for (std::size_t at = 0; at < labelled.size();) {
    const LabelId label = labelled[at].first;
    std::size_t run = at;
    while (run < labelled.size() && labelled[run].first == label) ++run;
    LabelGroup group{.label = label, .ids = {}};
    group.ids.reserve(run - at);
    for (; at < run; ++at) group.ids.push_back(labelled[at].second);
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<EdgeTripleRow> edge_triple_rows(std::size_t count, EdgeAt edge_at, CpuThreadPool* pool = nullptr) {
  std::vector<EdgeTripleRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EdgeIndexFields e = edge_at(i);
    rows.push_back(EdgeTripleRow{.from = e.from, .to = e.to, .label_id = e.label_id, .edge_id = e.id});
  }
  sort_entries(
      rows,
      [](const EdgeTripleRow& a, const EdgeTripleRow& b) {
        return std::tie(a.from, a.to, a.label_id, a.edge_id) < std::tie(b.from, b.to, b.label_id, b.edge_id);
      },
      pool);
  return rows;
}

EdgeSidecarEntries edge_sidecar_entries(std::size_t count, EdgeAt edge_at, CpuThreadPool* pool = nullptr) {
  EdgeSidecarEntries entries = EdgeSidecarEntries::for_edges_in_memory(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EdgeIndexFields e = edge_at(i);
    entries.push_edge(e.label_id, e.updated_at, e.valid_from, e.valid_to, e.id, e.weight);
  }
  entries.sort(pool);
  return entries;
}

// One list of EdgeSidecarEntries at a time, in the order EdgeSidecarEntries::sort gives it.
std::vector<EdgeWeightEntry> edge_weight_entries(std::size_t count, EdgeAt edge_at, CpuThreadPool* pool) {
  std::vector<EdgeWeightEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EdgeIndexFields e = edge_at(i);
    if (!std::isnan(e.weight)) entries.push_back({e.label_id, edge_weight_key(e.weight), e.id});
  }
  sort_entries(
      entries,
      [](const EdgeWeightEntry& a, const EdgeWeightEntry& b) {
        return std::tie(a.label_id, a.weight_key, a.edge_id) < std::tie(b.label_id, b.weight_key, b.edge_id);
      },
      pool);
  return entries;
}

std::vector<EdgeTimeEntry> edge_time_entries(std::size_t count, EdgeAt edge_at, EdgeTimeColumn column,
                                             CpuThreadPool* pool) {
  std::vector<EdgeTimeEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EdgeIndexFields e = edge_at(i);
    const std::int64_t time = column == EdgeTimeColumn::UpdatedAt   ? e.updated_at
                              : column == EdgeTimeColumn::ValidFrom ? e.valid_from
                                                                    : e.valid_to;
    entries.push_back({time, e.label_id, e.id});
  }
  sort_entries(
      entries,
      [](const EdgeTimeEntry& a, const EdgeTimeEntry& b) {
        return std::tie(a.label_id, a.time, a.edge_id) < std::tie(b.label_id, b.time, b.edge_id);
      },
      pool);
  return entries;
}

}  // namespace

EdgeIndexInput flush_edge_index_structures(std::size_t count, FunctionRef<EdgeIndexFields(std::size_t)> edge_at) {
  EdgeIndexInput out;
  out.adjacency_out = edge_adjacency(count, edge_at, true);
  out.adjacency_in = edge_adjacency(count, edge_at, false);
  out.label_groups = edge_label_groups(count, edge_at);
  out.triple_rows = edge_triple_rows(count, edge_at);
  out.sidecar_entries = edge_sidecar_entries(count, edge_at);
  return out;
}

Result<std::vector<EncodedIndexComponent>> encode_flush_edge_index_components(std::span<const EdgeRecord* const> edges,
                                                                              CpuThreadPool* pool, EdgeIndexSet set) {
  const auto edge_at = [&](std::size_t i) { return edge_index_fields(*edges[i]); };
  // Each builder reads the edges only, so the jobs may call them at once.
  const auto label_groups = [&] { return edge_label_groups(edges.size(), edge_at, pool); };
  const auto triple_rows = [&] { return edge_triple_rows(edges.size(), edge_at, pool); };
  const auto adjacency = [&](bool out) { return edge_adjacency(edges.size(), edge_at, out, pool); };
  const auto weight_entries = [&] { return edge_weight_entries(edges.size(), edge_at, pool); };
  const auto time_entries = [&](EdgeTimeColumn column) {
    return edge_time_entries(edges.size(), edge_at, column, pool);
  };
  return encode_edge_index_components(
      EdgeIndexBuilders{label_groups, triple_rows, adjacency, weight_entries, time_entries}, pool, set);
}

Status write_flush_edge_index_components(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                         std::span<const EdgeRecord* const> edges, CpuThreadPool* pool) {
  auto encoded = encode_flush_edge_index_components(edges, pool);
  if (!encoded) return fail(std::move(encoded.error()));
  return install_index_components(container, sources, *encoded);
}

Result<std::vector<EncodedIndexComponent>> encode_flush_index_components(const FlushSnapshot& snapshot,
                                                                         CpuThreadPool* pool, EdgeIndexSet edge_set) {
  if (edge_set == EdgeIndexSet::Metadata) return encode_flush_edge_index_components(snapshot.edges, pool, edge_set);
  std::optional<Result<std::vector<EncodedIndexComponent>>> node_side;
  std::optional<Result<std::vector<EncodedIndexComponent>>> edge_side;
  // The node lists are freed as soon as their components are encoded.
  const auto node_job = [&] { node_side = encode_node_index_components(flush_node_index_lists(snapshot.nodes)); };
  const auto edge_job = [&] { edge_side = encode_flush_edge_index_components(snapshot.edges, pool, edge_set); };
  if (pool != nullptr) {
    pool->fork_join(node_job, edge_job);
  } else {
    node_job();
    edge_job();
  }
  if (!*node_side) return fail(std::move(node_side->error()));
  if (!*edge_side) return fail(std::move(edge_side->error()));
  std::vector<EncodedIndexComponent> all = std::move(**node_side);
  for (EncodedIndexComponent& c : **edge_side) all.push_back(std::move(c));
  return all;
}

// ---- Files written by the jobs -----------------------------------------------------------------------

Result<SegmentComponentRecord> flush_write_degree_sidecar(FileSystem& fs, const std::string& segment_dir,
                                                          std::uint64_t segment_id,
                                                          std::span<const DegreeEntry> entries,
                                                          const SegmentSourceDigests& sources) {
  const ComponentKind kind = ComponentVariant::DegreeDelta;
  auto writer = ComponentFileWriter::create_in_dir(
      fs, segment_dir, std::string(kDegreeSidecarFileName),
      ComponentFileSpec::for_kind(segment_id, kind, *component_kind_fingerprint(kind)));
  if (!writer) return fail(std::move(writer.error()));
  // The whole payload is assembled in memory (36 + 16B + 64N bytes) and written in one call.
  auto payload = degree_sidecar_encode(entries);
  if (!payload) return fail(std::move(payload.error()));
  if (auto written = writer->write(*payload); !written) return fail(std::move(written.error()));
  constexpr std::uint8_t kDegreeSourceGroup = 5;
  return std::move(*writer).finish({ComponentDependency::source_group(kDegreeSourceGroup, sources.group(5))});
}

Result<std::vector<SegmentComponentRecord>> write_dense_hnsw_files(FileSystem& fs, const std::string& segment_dir,
                                                                   std::uint64_t segment_id,
                                                                   const DenseVectorConfigFields& config,
                                                                   const DenseHnswGraphPayload& graph,
                                                                   const SegmentSourceDigests& sources) {
  const std::vector<ComponentDependency> dependencies{
      ComponentDependency::source_group(6, sources.group(6)),
      ComponentDependency{ComponentDependency::DenseVectorConfigFingerprint{dense_vector_config_fingerprint(config)}}};
  const ComponentKind meta_kind = ComponentVariant::DenseHnswMetadata;
  const ComponentKind graph_kind = ComponentVariant::DenseHnswGraph;
  auto meta = ComponentFileWriter::create_in_dir(
      fs, segment_dir, std::string(component_fixed_file_name(meta_kind)),
      ComponentFileSpec::for_kind(segment_id, meta_kind, *component_kind_fingerprint(meta_kind)));
  if (!meta) return fail(std::move(meta.error()));
  auto graph_file = ComponentFileWriter::create_in_dir(
      fs, segment_dir, std::string(component_fixed_file_name(graph_kind)),
      ComponentFileSpec::for_kind(segment_id, graph_kind, *component_kind_fingerprint(graph_kind)));
  if (!graph_file) return fail(std::move(graph_file.error()));
  if (auto written = graph.write(*meta, *graph_file); !written) return fail(std::move(written.error()));
  std::vector<SegmentComponentRecord> records;
  auto meta_record = std::move(*meta).finish(dependencies);
  if (!meta_record) return fail(std::move(meta_record.error()));
  records.push_back(std::move(*meta_record));
  auto graph_record = std::move(*graph_file).finish(dependencies);
  if (!graph_record) return fail(std::move(graph_record.error()));
  records.push_back(std::move(*graph_record));
  return records;
}

// ---- The build ---------------------------------------------------------------------------------------

Result<FlushSidecarResult> flush_build_sidecars(const FlushSidecarInput& input) {
  FlushPhaseClock clock(input.phase_times);
  const DeclarationPartition partition = partition_declarations(input.declarations);

  // The compound keys are copied out of the memtable once and shared by both secondary-index jobs.
  std::vector<std::uint64_t> compound_ids;
  for (const auto* list : {&partition.node_equality, &partition.node_range, &partition.edge_equality,
                           &partition.edge_range}) {
    for (const SecondaryIndexManifestEntry* d : *list) {
      if (d->target.is_field_index()) compound_ids.push_back(d->index_id);
    }
  }
  std::sort(compound_ids.begin(), compound_ids.end());
  compound_ids.erase(std::unique(compound_ids.begin(), compound_ids.end()), compound_ids.end());
  CompoundKeySnapshot compound_keys;
  for (std::uint64_t id : compound_ids) {
    auto entries = input.memtable->compound_index_entries(id);
    if (!entries.empty()) compound_keys.emplace(id, std::move(entries));
  }

  FlushSidecarContext context{.fs = input.fs,
                              .segment_dir = input.segment_dir,
                              .segment_id = input.segment_id,
                              .memtable = input.memtable,
                              .snapshot = input.snapshot,
                              .sources = input.sources,
                              .compound_keys = &compound_keys,
                              .declarations = input.declarations};

  JobSlot<NodeSideOutput> node_side;
  JobSlot<EdgeSideOutput> edge_side;
  JobSlot<std::vector<SegmentComponentRecord>> sparse;
  JobSlot<HnswGraph> hnsw;
  CpuThreadPool& pool = input.pool != nullptr ? *input.pool : cpu_thread_pool();
  // ((node side, edge side), sparse) beside the HNSW build; every job runs to completion whatever the
  // others return, so the error reported does not depend on scheduling.
  pool.fork_join(
      [&] {
        pool.fork_join(
            [&] {
              pool.fork_join([&] { node_side.outcome = run_node_side(context, partition, input.hooks); },
                             [&] { edge_side.outcome = run_edge_side(context, partition, input); });
            },
            [&] {
              if (input.hooks != nullptr && input.hooks->sparse_postings) {
                sparse.outcome = input.hooks->sparse_postings(context);
              } else {
                sparse.outcome = std::vector<SegmentComponentRecord>{};
              }
            });
      },
      [&] { hnsw.outcome = run_dense_hnsw(input); });

  if (!*node_side.outcome) return fail(std::move(node_side.outcome->error()));
  if (!*edge_side.outcome) return fail(std::move(edge_side.outcome->error()));
  if (!*sparse.outcome) return fail(std::move(sparse.outcome->error()));
  if (!*hnsw.outcome) return fail(std::move(hnsw.outcome->error()));
  NodeSideOutput& node_out = **node_side.outcome;
  EdgeSideOutput& edge_out = **edge_side.outcome;

  FlushSidecarResult result;
  for (SegmentComponentRecord& r : node_out.secondary.records) result.records.push_back(std::move(r));
  for (SegmentComponentRecord& r : edge_out.records) result.records.push_back(std::move(r));
  if (const HnswGraph& graph = **hnsw.outcome; graph != nullptr && input.dense_config) {
    auto files = write_dense_hnsw_files(*input.fs, input.segment_dir, input.segment_id, *input.dense_config, *graph,
                                        *input.sources);
    if (!files) return fail(std::move(files.error()));
    for (SegmentComponentRecord& r : *files) result.records.push_back(std::move(r));
  }
  for (SegmentComponentRecord& r : **sparse.outcome) result.records.push_back(std::move(r));
  clock.lap(&FlushPhaseTimes::sidecar_jobs);

  result.stats = std::move(node_out.secondary.stats);
  sidecar_outputs_append(result.stats, edge_out.stats);
  return result;
}

}  // namespace velvaroot
