// The full-merge writer and the second half shared with the fast merge.
//
// Order inside "segment.core": NodeRecords, EdgeRecords (written by the caller), NodeMetadata,
// EdgeMetadata, Tombstones (empty: the output of a compaction carries no tombstones), the vector components
// when some output node has a vector, then the node and edge index components. Record bytes are copied from
// the inputs' maps as they are; only the id index in front of them is new.
//
// The output's edges are never held as one list (unless an edge declaration needs its sidecars looked up by
// id): they are walked from the winners or the inputs each time a component needs them, and the edge index
// components come out of bounded sorts (compaction_edge_indexes.hpp), or, for a fast merge whose inputs all
// carry theirs, out of a merge of the inputs' own, so what a merge holds for its edges does not grow with
// their number. The nodes are walked the same way (a full merge's winners are a list already); a fast
// merge also merges the inputs' node index components, so that it holds no list of every node either,
// unless a node declaration or a vector component needs one.
#include "engine/compaction/compaction_writer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "common/byte_coding.hpp"
#include "common/cpu_pool.hpp"
#include "common/mapped_pages.hpp"
#include "common/msgpack_reader.hpp"
#include "engine/compaction/compaction_edge_indexes.hpp"
#include "engine/compaction/compaction_sidecars.hpp"
#include "segment/component_writer.hpp"
#include "segment/core_record_writer.hpp"
#include "segment/degree_cache.hpp"
#include "segment/degree_sidecar.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/node_index_components.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_manifest.hpp"
#include "segment/segment_reader.hpp"
#include "segment/tombstone_component.hpp"
#include "vector/dense_hnsw_search.hpp"

namespace velvaroot {

namespace {

constexpr std::size_t kWriterMaxInitialReserve = std::size_t{1} << 16;
// Index entries are gathered into chunks of this size before they reach the container.
constexpr std::size_t kIndexChunkBytes = 16 * 1024;
// Vector bytes copied per call at most; a node's vector is one range of its source blob.
constexpr std::size_t kBlobChunkBytes = 64 * 1024;

class PackedSink final : public PayloadSink {
 public:
  explicit PackedSink(PackedComponentWriter& writer) noexcept : writer_(writer) {}
  Status write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

 private:
  PackedComponentWriter& writer_;
};

template <class WritePayload>
Result<SegmentComponentRecord> write_packed(PackedCoreContainer& container, ComponentKind kind,
                                            std::vector<ComponentDependency> dependencies,
                                            WritePayload&& write_payload) {
  auto writer = container.begin_component(kind, component_kind_fingerprint(kind).value_or(0));
  if (!writer) return fail(std::move(writer.error()));
  PackedSink sink(*writer);
  if (auto written = write_payload(sink); !written) return fail(std::move(written.error()));
  return container.finish_component(std::move(*writer), std::move(dependencies));
}

// A record component's payload: the count, the index of (id, new offset) in id order, then the bytes.
// `span_of(i)` gives entry i's (id, source payload, source offset, length); `on_entry(i, new_offset)`
// learns where each record lands.
template <class SpanOf, class OnEntry>
Result<SegmentComponentRecord> write_copied_records(PackedCoreContainer& container, ComponentKind kind,
                                                    const char* word, std::size_t count, SpanOf&& span_of,
                                                    OnEntry&& on_entry, CompactionWriteProgress& progress) {
  return write_packed(container, kind, {}, [&](PayloadSink& sink) -> Status {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kIndexChunkBytes + 16);
    append_u64(chunk, count);
    std::uint64_t offset = 8 + 16 * static_cast<std::uint64_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto [id, payload, start, length] = span_of(i);
      append_u64(chunk, id);
      append_u64(chunk, offset);
      on_entry(i, offset);
      offset += length;
      if (chunk.size() >= kIndexChunkBytes) {
        if (auto s = sink.write(chunk); !s) return s;
        chunk.clear();
      }
    }
    if (!chunk.empty()) {
      if (auto s = sink.write(chunk); !s) return s;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto [id, payload, start, length] = span_of(i);
      std::uint64_t end = 0;
      if (__builtin_add_overflow(start, std::uint64_t{length}, &end)) {
        return fail(EngineError::corrupt_record(
            fmt::format("{} {} data span offset overflow: start={}, len={}", word, id, start, length)));
      }
      if (end > payload.size()) {
        return fail(EngineError::corrupt_record(
            fmt::format("{} {} data span [{}, {}) exceeds mmap length {}", word, id, start, end, payload.size())));
      }
      if (auto s = progress.record(); !s) return s;
      if (length == 0) continue;
      if (auto s = sink.write(payload.subspan(start, length)); !s) return s;
    }
    return {};
  });
}

// ---- Node index entries (key, label and time indexes) from the winning records' headers ------------------

Result<NodeIndexLists> node_index_lists(CompactionSegments segments, const CompactionNodeStream& nodes) {
  NodeIndexLists lists;
  lists.key_memberships.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(nodes.count, kWriterMaxInitialReserve)));
  lists.time_entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nodes.count, kWriterMaxInitialReserve)));
  auto walked = nodes.for_each([&](const CompactionNodeEntry& entry) -> Status {
    const NodeWinner& w = entry.winner;
    const NodeId id = w.node_id;
    const PayloadBytes payload = segments[w.source_position]->node_records_payload();
    std::uint64_t end = 0;
    if (__builtin_add_overflow(w.record_offset, std::uint64_t{w.record_length}, &end)) {
      return fail(EngineError::corrupt_record(fmt::format("node {} source record span overflow", id)));
    }
    if (end > payload.size()) {
      return fail(
          EngineError::corrupt_record(fmt::format("node {} source record span [{}, {}) exceeds source mmap length {}",
                                                  id, w.record_offset, end, payload.size())));
    }
    if (w.record_length == 0)
      return fail(EngineError::corrupt_record(fmt::format("node {} source record is empty", id)));
    const std::uint8_t stored_labels = payload[w.record_offset];
    if (stored_labels != w.labels.count()) {
      return fail(EngineError::corrupt_record(fmt::format(
          "node {} raw label count {} does not match metadata label count {}", id, stored_labels, w.labels.count())));
    }
    // The span lies inside the payload, so these sums cannot overflow; the checks keep the reads inside it.
    const std::uint64_t key_length_at = w.record_offset + 1 + 4 * std::uint64_t{stored_labels};
    if (key_length_at + 2 > end)
      return fail(EngineError::corrupt_record(fmt::format("node {} key length field exceeds source record span", id)));
    const std::uint16_t stored_key_length = load_le<std::uint16_t>(payload.data() + key_length_at);
    if (stored_key_length != w.key_length) {
      return fail(EngineError::corrupt_record(fmt::format(
          "node {} raw key length {} does not match metadata key length {}", id, stored_key_length, w.key_length)));
    }
    const std::uint64_t key_start = key_length_at + 2;
    const std::uint64_t key_end = key_start + stored_key_length;
    if (key_end > end) {
      return fail(EngineError::corrupt_record(fmt::format(
          "node {} key bytes [{}, {}) exceed source record span ending at {}", id, key_start, key_end, end)));
    }
    const std::string_view key(reinterpret_cast<const char*>(payload.data() + key_start), stored_key_length);
    for (LabelId label : w.labels) {
      lists.key_memberships.push_back(NodeKeyMembership{.label = label, .key = std::string(key), .node_id = id});
      lists.time_entries.push_back(NodeTimeEntry{.timestamp = w.updated_at, .label = label, .node_id = id});
    }
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  std::sort(lists.key_memberships.begin(), lists.key_memberships.end(),
            [](const NodeKeyMembership& a, const NodeKeyMembership& b) {
              if (a.label != b.label) return a.label < b.label;
              if (const int c = std::string_view(a.key).compare(b.key); c != 0) return c < 0;
              return a.node_id < b.node_id;
            });
  for (std::size_t i = 1; i < lists.key_memberships.size(); ++i) {
    const NodeKeyMembership& a = lists.key_memberships[i - 1];
    const NodeKeyMembership& b = lists.key_memberships[i];
    if (a.label == b.label && a.key == b.key && a.node_id != b.node_id) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(b.key.data()), b.key.size());
      const bool utf8 = !msgpack_check_utf8(bytes).has_value();
      return fail(EngineError::invalid_operation(fmt::format("duplicate live node key membership for label {} and key '{}'",
                                                             b.label, utf8 ? b.key : std::string("<invalid utf8>"))));
    }
  }
  std::sort(lists.time_entries.begin(), lists.time_entries.end(), [](const NodeTimeEntry& a, const NodeTimeEntry& b) {
    return std::tie(a.label, a.timestamp, a.node_id) < std::tie(b.label, b.timestamp, b.node_id);
  });
  // The key list holds every (label, node) pair ordered by label; the groups follow from it.
  std::vector<std::pair<LabelId, NodeId>> pairs;
  pairs.reserve(lists.key_memberships.size());
  for (const NodeKeyMembership& m : lists.key_memberships) pairs.emplace_back(m.label, m.node_id);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  for (const auto& [label, node_id] : pairs) {
    if (lists.label_groups.empty() || lists.label_groups.back().label != label) {
      lists.label_groups.push_back(LabelGroup{.label = label, .ids = {}});
    }
    lists.label_groups.back().ids.push_back(node_id);
  }
  return lists;
}

// ---- Degree sidecar: the inputs' deltas summed --------------------------------------------------------

class FileDegreeSink final : public DegreeSidecarSink {
 public:
  explicit FileDegreeSink(ComponentFileWriter& writer) noexcept : writer_(writer) {}
  Status write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

 private:
  ComponentFileWriter& writer_;
};

// The contributions of the edges a merge dropped for an end, negated: the inputs' deltas still count them.
// Only such edges' records are read, and only for an output that carries deltas.
Result<std::vector<std::uint8_t>> dropped_edge_correction(const CompactionWriteInput& input,
                                                          std::span<const DroppedEdge> dropped) {
  DegreeDeltaMap deltas;
  for (const DroppedEdge& edge : dropped) {
    if (edge.source_position >= input.segments.size()) {
      return fail(EngineError::invalid_operation(fmt::format(
          "compaction edge {} names source position {} of {} segments", edge.id, edge.source_position,
          input.segments.size())));
    }
    auto record = input.segments[edge.source_position]->read_edge(edge.id);
    if (!record) return fail(std::move(record.error()));
    if (*record) degree_deltas_remove_edge(deltas, EdgeDegreeFields::of(**record));
  }
  std::vector<DegreeEntry> entries;
  entries.reserve(deltas.size());
  for (const auto& [node, delta] : deltas) {
    if (!delta.is_zero()) entries.push_back(DegreeEntry{node, delta});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DegreeEntry& a, const DegreeEntry& b) { return a.node_id < b.node_id; });
  return degree_sidecar_encode(entries);
}

// The degree sidecar of an output, its payload written and its identity waiting for the output's digests:
// the merge of the inputs' deltas needs none of the output's components, so it runs beside their writing.
struct StagedDegreeSidecar {
  std::optional<ComponentFileWriter> writer;  // none: the output has no degree sidecar
};

// A failure that only costs the output its degree sidecar (a damaged input sidecar): the partial file goes.
Result<StagedDegreeSidecar> without_degree_sidecar(const CompactionWriteInput& input, FileSystem& fs,
                                                   EngineError error) {
  const ErrorKind k = error.kind();
  if (k != ErrorKind::CorruptRecord && k != ErrorKind::InvalidOperation) return fail(std::move(error));
  ignore_result(fs.remove_file(join_path(input.output_dir, std::string(kDegreeSidecarFileName))),
                "best-effort cleanup: an unlisted partial component is harmless");
  return StagedDegreeSidecar{};
}

// None when the inputs cannot supply the deltas (a missing or damaged input sidecar, or a dropped edge
// whose record does not read back): the output then has no degree sidecar, and readers fall back to
// counting. Only I/O errors fail. `dropped`: the edges the merge dropped for an end; their correction
// joins the sum as one more source, so the output counts the edges it holds.
Result<StagedDegreeSidecar> stage_degree_sidecar(const CompactionWriteInput& input, FileSystem& fs,
                                                 std::span<const DroppedEdge> dropped, CpuThreadPool& pool) {
  std::vector<DegreeSidecarView> views;
  views.reserve(input.segments.size() + 1);
  for (const auto& segment : input.segments) {
    const DegreeSidecar* sidecar = segment->degree_sidecar();
    if (sidecar == nullptr) return StagedDegreeSidecar{};
    views.push_back(sidecar->view());
  }
  std::vector<std::uint8_t> correction;
  if (!dropped.empty()) {
    auto encoded = dropped_edge_correction(input, dropped);
    if (!encoded) {
      const ErrorKind k = encoded.error().kind();
      if (k != ErrorKind::CorruptRecord && k != ErrorKind::InvalidOperation) return fail(std::move(encoded.error()));
      return StagedDegreeSidecar{};
    }
    correction = std::move(*encoded);
    auto view = DegreeSidecarView::parse(correction);
    if (!view) return StagedDegreeSidecar{};
    views.push_back(*view);
  }
  // The inputs' sidecars are checked side by side, each front to back; the first failure in input order
  // is the one that counts. The merge below reads each one again in passes of its own.
  std::vector<Status> checks(views.size());
  pool.parallel_for(views.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (auto valid = DegreeSidecar::validate(views[i].payload); !valid) checks[i] = fail(std::move(valid.error()));
      drop_resident_file_pages_at(views[i].payload);
    }
  });
  for (Status& check : checks) {
    if (!check) return without_degree_sidecar(input, fs, std::move(check.error()));
  }
  const ComponentKind kind = ComponentVariant::DegreeDelta;
  auto writer = ComponentFileWriter::create_in_dir(
      fs, input.output_dir, std::string(kDegreeSidecarFileName),
      ComponentFileSpec::for_kind(input.output_segment_id, kind, component_kind_fingerprint(kind).value_or(0)));
  if (!writer) return fail(std::move(writer.error()));
  FileDegreeSink sink(*writer);
  if (auto merged = degree_sidecar_write_merged(views, sink); !merged) {
    return without_degree_sidecar(input, fs, std::move(merged.error()));
  }
  return StagedDegreeSidecar{std::move(*writer)};
}

Result<std::optional<SegmentComponentRecord>> finish_degree_sidecar(const CompactionWriteInput& input, FileSystem& fs,
                                                                    StagedDegreeSidecar staged,
                                                                    const SegmentSourceDigests& digests) {
  if (!staged.writer) return std::optional<SegmentComponentRecord>();
  constexpr std::uint8_t kDegreeSourceGroup = 5;
  auto written =
      std::move(*staged.writer)
          .finish({ComponentDependency::source_group(kDegreeSourceGroup, digests.group(kDegreeSourceGroup))});
  if (written) return std::optional<SegmentComponentRecord>(std::move(*written));
  auto none = without_degree_sidecar(input, fs, std::move(written.error()));
  if (!none) return fail(std::move(none.error()));
  return std::optional<SegmentComponentRecord>();
}

// ---- Planner statistics (best effort) -----------------------------------------------------------------

std::optional<SegmentComponentRecord> write_planner_stats(const CompactionWriteInput& input,
                                                          const CompactionWriterEnv& env, std::any&& collected,
                                                          const SegmentSourceDigests& digests, SidecarOutputs&& stats) {
  const CompactionPlannerStatsHooks& hooks = env.planner_stats_hooks;
  if (!collected.has_value() || !hooks.assemble_encode) return std::nullopt;
  const bool any_ready = std::any_of(input.declarations.begin(), input.declarations.end(),
                                     [](const auto& d) { return d.state == SecondaryIndexState::Ready; });
  if (any_ready && env.declaration_fingerprint == nullptr) return std::nullopt;
  const DeclarationFingerprintFn fingerprint =
      env.declaration_fingerprint != nullptr
          ? env.declaration_fingerprint
          : +[](const SecondaryIndexManifestEntry&) -> std::uint64_t { return 0; };  // no Ready declaration
  sidecar_outputs_sort(stats);
  auto payload = hooks.assemble_encode(std::move(collected), input.output_segment_id, input.declarations,
                                       std::move(stats));
  if (!payload || !payload->has_value()) return std::nullopt;
  const ComponentKind kind = ComponentVariant::PlannerStats;
  const std::string name(component_fixed_file_name(kind));
  auto finished = [&]() -> Result<SegmentComponentRecord> {
    const ComponentFileSpec spec = ComponentFileSpec::for_kind(
        input.output_segment_id, kind, planner_stats_semantic_fingerprint(input.declarations, fingerprint));
    auto writer = ComponentFileWriter::create_in_dir(*env.fs, input.output_dir, name, spec);
    if (!writer) return fail(std::move(writer.error()));
    if (auto w = writer->write(**payload); !w) return fail(std::move(w.error()));
    return std::move(*writer).finish(planner_stats_index_dependencies(digests, input.declarations, fingerprint));
  }();
  if (!finished) {
    ignore_result(env.fs->remove_file(join_path(input.output_dir, name)),
                  "best-effort cleanup: an unlisted partial component is harmless");
    return std::nullopt;
  }
  return std::move(*finished);
}

// ---- Vector components copied from the inputs ---------------------------------------------------------

Result<std::vector<SegmentComponentRecord>> write_vector_components(const CompactionWriteInput& input,
                                                                    PackedCoreContainer& container,
                                                                    const CompactionNodeStream& nodes,
                                                                    const Sha256Digest& source_group_0) {
  std::vector<SegmentComponentRecord> records;
  // A node's vector lengths come from its input's vector metadata: inputs that hold none give an output
  // without vectors, found without a walk of its nodes.
  if (std::all_of(input.segments.begin(), input.segments.end(),
                  [](const auto& segment) { return segment->node_vector_metadata_payload().empty(); })) {
    return records;
  }
  // Most outputs have no vector at all: one walk finds out before a row per node is gathered.
  bool any_vector = false;
  if (auto walked = nodes.for_each([&](const CompactionNodeEntry& e) -> Status {
        any_vector = any_vector || e.winner.dense_length != 0 || e.winner.sparse_length != 0;
        return {};
      });
      !walked) {
    return fail(std::move(walked.error()));
  }
  if (!any_vector) return records;
  std::vector<NodeVectorMetadataRow> rows;
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nodes.count, kWriterMaxInitialReserve)));
  NodeVectorLayout layout;
  if (auto walked = nodes.for_each([&](const CompactionNodeEntry& e) -> Status {
        auto row = layout.next(e.winner.node_id, e.winner.dense_length, e.winner.sparse_length);
        if (!row) return fail(std::move(row.error()));
        rows.push_back(*row);
        return {};
      });
      !walked) {
    return fail(std::move(walked.error()));
  }
  if (!layout.any_dense() && !layout.any_sparse()) return records;

  auto meta = write_packed(container, ComponentVariant::NodeVectorMetadata,
                           {ComponentDependency::source_group(0, source_group_0)},
                           [&](PayloadSink& sink) { return write_node_vector_metadata_payload(rows, sink); });
  if (!meta) return fail(std::move(meta.error()));
  const Sha256Digest meta_id = meta->component_id;
  records.push_back(std::move(*meta));

  const auto copy_blob = [&](ComponentVariant variant, NodeVectorKind kind) -> Status {
    std::vector<PayloadBytes> blobs;
    blobs.reserve(input.segments.size());
    for (const auto& s : input.segments) {
      blobs.push_back(kind == NodeVectorKind::Dense ? s->node_dense_vector_blob() : s->node_sparse_vector_blob());
    }
    auto blob = write_packed(
        container, variant,
        {ComponentDependency::source_group(0, source_group_0),
         ComponentDependency::component(ComponentVariant::NodeVectorMetadata, meta_id)},
        [&](PayloadSink& sink) -> Status {
          return nodes.for_each([&](const CompactionNodeEntry& e) -> Status {
            const NodeWinner& w = e.winner;
            const std::uint32_t count = kind == NodeVectorKind::Dense ? w.dense_length : w.sparse_length;
            if (count == 0) return {};
            const std::uint64_t offset = kind == NodeVectorKind::Dense ? w.dense_offset : w.sparse_offset;
            auto range = node_vector_source_range(w.node_id, kind, blobs, w.source_position, offset, count);
            if (!range) return fail(std::move(range.error()));
            for (std::size_t at = 0; at < range->size(); at += kBlobChunkBytes) {
              if (auto s = sink.write(range->subspan(at, std::min(kBlobChunkBytes, range->size() - at))); !s) return s;
            }
            return {};
          });
        });
    if (!blob) return fail(std::move(blob.error()));
    records.push_back(std::move(*blob));
    return {};
  };
  if (layout.any_dense()) {
    if (auto s = copy_blob(ComponentVariant::NodeDenseVectorBlob, NodeVectorKind::Dense); !s) return fail(std::move(s.error()));
  }
  if (layout.any_sparse()) {
    if (auto s = copy_blob(ComponentVariant::NodeSparseVectorBlob, NodeVectorKind::Sparse); !s) {
      return fail(std::move(s.error()));
    }
  }
  return records;
}

// The output's dense vectors in output blob order (ascending id, nodes without one skipped), read in place
// from the winners' source blobs; the graph build derives each point's output blob offset from that order.
Result<std::vector<DensePoint>> output_dense_points(CompactionSegments segments, const CompactionNodeStream& nodes) {
  std::vector<DensePoint> points;
  auto walked = nodes.for_each([&](const CompactionNodeEntry& e) -> Status {
    const NodeWinner& w = e.winner;
    if (w.dense_length == 0) return {};
    auto values = dense_vector_from_blob(segments[w.source_position]->node_dense_vector_blob(), w.dense_offset,
                                         w.dense_length);
    if (!values) return fail(std::move(values.error()));
    points.push_back(DensePoint{.node_id = w.node_id, .values = *values});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return points;
}

// The winners of a full merge as the output's nodes: each walk recomputes the output offsets the way the
// copy laid the records out, instead of a second list of every node.
class WinnerNodeCursor final : public CompactionNodeCursor {
 public:
  explicit WinnerNodeCursor(std::span<const NodeWinner> winners) noexcept
      : winners_(winners), offset_(8 + 16 * static_cast<std::uint64_t>(winners.size())) {}
  Result<const CompactionNodeEntry*> next() override {
    if (at_ == winners_.size()) return static_cast<const CompactionNodeEntry*>(nullptr);
    entry_.winner = winners_[at_++];
    entry_.output_offset = offset_;
    offset_ += entry_.winner.record_length;
    return &entry_;
  }

 private:
  std::span<const NodeWinner> winners_;
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;
  CompactionNodeEntry entry_;
};

template <class T>
struct JobSlot {
  std::optional<Result<T>> outcome;
};

struct NodeSideOutput {
  CompactionSecondaryOutput secondary;
};

struct EdgeSideOutput {
  std::optional<SegmentComponentRecord> degree;
  CompactionSecondaryOutput secondary;
};

// The list of every output node or edge, for the secondary sidecars of declarations on that side, which look
// records up by id. Gathered only when such a declaration exists; otherwise nothing is held.
template <class Stream>
auto gather(const Stream& stream) -> Result<std::vector<typename Stream::Entry>> {
  std::vector<typename Stream::Entry> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stream.count, kWriterMaxInitialReserve)));
  auto walked = stream.for_each([&](const typename Stream::Entry& e) -> Status {
    out.push_back(e);
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

// ---- The core components: node and edge metadata, tombstones, vectors -----------------------------------

// The node metadata payload: the payload writer asks for the rows from the first to the last in each of its
// passes, and each pass is a walk of its own. `in_memory`: the sink holds the payload, and the writer takes
// two passes instead of four.
Status write_node_metadata(const CompactionNodeStream& nodes, PayloadSink& sink, bool in_memory) {
  const std::uint64_t node_count = nodes.count;
  std::unique_ptr<CompactionNodeCursor> cursor;
  std::uint64_t next_row = 0;
  using Writer = Status (*)(std::uint64_t, const std::function<Result<NodeMetadataRow>(std::uint64_t)>&, PayloadSink&);
  const Writer write =
      in_memory ? &write_node_metadata_payload_in_two_passes : static_cast<Writer>(&write_node_metadata_payload);
  Status written = write(
      node_count,
      [&](std::uint64_t i) -> Result<NodeMetadataRow> {
        if (i == 0) {
          cursor = nodes.open();
          next_row = 0;
        }
        if (cursor == nullptr || i != next_row) internal_fault("node metadata rows asked out of order");
        auto next = cursor->next();
        if (!next) return fail(std::move(next.error()));
        if (*next == nullptr) {
          return fail(
              EngineError::corrupt_record(fmt::format("compaction node rows ({}) < node count ({})", i, node_count)));
        }
        ++next_row;
        const CompactionNodeEntry& e = **next;
        return metadata_row_of(e.winner, e.output_offset);
      },
      sink);
  if (!written || cursor == nullptr) return written;
  // The count went out first; a stream that walks more rows would contradict it.
  auto extra = cursor->next();
  if (!extra) return fail(std::move(extra.error()));
  if (*extra != nullptr) {
    return fail(
        EngineError::corrupt_record(fmt::format("compaction node rows exceed the node count ({})", node_count)));
  }
  return {};
}

// The edge metadata payload: the rows copied from the inputs when the stream can, else encoded one by one.
Status write_edge_metadata(const CompactionEdgeStream& edges, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(edges.count); !s) return s;
  std::uint64_t written = 0;
  bool copied = false;
  if (edges.copy_metadata_rows) {
    auto copy = edges.copy_metadata_rows([&](std::span<const std::uint8_t> rows) -> Status {
      written += rows.size() / kEdgeMetadataRowBytes;
      return writer.put(rows);
    });
    if (!copy) return fail(std::move(copy.error()));
    copied = *copy;
  }
  auto walked = copied ? Status{} : edges.for_each([&](const CompactionEdgeEntry& e) -> Status {
    EdgeMetadataRow row = e.row;
    row.record_offset = e.output_offset;
    std::uint8_t bytes[kEdgeMetadataRowBytes];
    encode_edge_metadata_row(row, bytes);
    ++written;
    return writer.put(bytes);
  });
  if (!walked) return walked;
  // The count went out first; a stream that walks another number of rows would contradict it.
  if (written != edges.count) {
    return fail(
        EngineError::corrupt_record(fmt::format("compaction edge rows ({}) != edge count ({})", written, edges.count)));
  }
  return writer.flush();
}

// Writes the record components when the caller left them to this (records.write_records), then the node
// and edge metadata and the tombstones, and the vector components, which depend on the five before them;
// returns the output's digests.
Result<SegmentSourceDigests> write_core_components(const CompactionWriteInput& input, PackedCoreContainer& container,
                                                   const CompactionOutputRecords& records,
                                                   const CompactionWriterEnv& env) {
  const CompactionNodeStream& nodes = records.nodes;
  std::vector<SegmentComponentRecord> record_components = records.record_components;
  // The node metadata payload takes four walks of the nodes, each decoding every row, and the container's
  // digests and file would wait for them: when the records are still to be copied and the nodes are few
  // enough (env.staged_node_metadata_rows), the payload is encoded and hashed in memory beside the copy,
  // and only its bytes wait for their turn.
  std::optional<EncodedPayload> staged_node_meta;
  Status staged_node_meta_written;
  if (records.write_records) {
    std::exception_ptr stage_fault;
    const auto stage = [&]() noexcept {
      try {
        staged_node_meta_written = write_node_metadata(nodes, *staged_node_meta, true);
        staged_node_meta->seal();
      } catch (...) {
        stage_fault = std::current_exception();
      }
    };
    std::optional<std::jthread> stager;
    if (nodes.count <= env.staged_node_metadata_rows) {
      staged_node_meta.emplace();
      // On a thread of its own, not the pool: a pool worker that waited for it there could take up other
      // queued work meanwhile (a merge of the inputs' indexes) and hold the container until that ended.
      try {
        stager.emplace(stage);
      } catch (const std::system_error&) {
        stage();  // no thread to be had: encoded here, before the copy
      }
    }
    auto written = records.write_records(container);
    if (stager) stager.reset();  // joins
    if (stage_fault) std::rethrow_exception(stage_fault);
    if (!written) return fail(std::move(written.error()));
    record_components = std::move(*written);
  }
  std::vector<SegmentComponentRecord> core;
  {
    auto node_meta = [&]() -> Result<SegmentComponentRecord> {
      if (!staged_node_meta) {
        return write_packed(container, ComponentVariant::NodeMetadata, {},
                            [&](PayloadSink& sink) { return write_node_metadata(nodes, sink, false); });
      }
      if (!staged_node_meta_written) return fail(std::move(staged_node_meta_written.error()));
      const ComponentKind kind = ComponentVariant::NodeMetadata;
      return container.add_encoded_component(kind, component_kind_fingerprint(kind).value_or(0), *staged_node_meta, {});
    }();
    staged_node_meta.reset();
    if (!node_meta) return fail(std::move(node_meta.error()));
    core.push_back(std::move(*node_meta));
    auto edge_meta = write_packed(container, ComponentVariant::EdgeMetadata, {},
                                  [&](PayloadSink& sink) { return write_edge_metadata(records.edges, sink); });
    if (!edge_meta) return fail(std::move(edge_meta.error()));
    core.push_back(std::move(*edge_meta));
    auto tombstones = write_packed(container, ComponentVariant::Tombstones, {},
                                   [&](PayloadSink& sink) { return write_tombstones_payload({}, {}, sink); });
    if (!tombstones) return fail(std::move(tombstones.error()));
    core.push_back(std::move(*tombstones));
  }
  // The digests take the five core components in table order.
  std::vector<SegmentComponentRecord> table = std::move(record_components);
  for (SegmentComponentRecord& r : core) table.push_back(std::move(r));

  const std::uint64_t node_count = nodes.count;
  const std::uint64_t edge_count = records.edges.count;
  auto core_digests = flush_segment_data_id(input.output_segment_id, node_count, edge_count, table, {});
  if (!core_digests) return fail(std::move(core_digests.error()));
  auto vectors = write_vector_components(input, container, nodes, core_digests->group(0));
  if (!vectors) return fail(std::move(vectors.error()));
  return flush_segment_data_id(input.output_segment_id, node_count, edge_count, table, *vectors);
}

// ---- The first stage: the core components, and the work that needs only the output's rows beside them ----

// What the first stage leaves for the next ones. Built in place: the index mergers and sorters are not
// copied.
struct CoreStage {
  std::optional<Result<SegmentSourceDigests>> written_core;
  std::optional<Result<StagedDegreeSidecar>> staged_degree;
  std::optional<CompactionEdgeIndexes> sorted_edge_indexes;
  Status sorted_fed;
  std::any collected;
  std::optional<MergedIndexes> merged_indexes;
  Status merged_staged;
};

// Work that needs the output's rows but none of its components runs beside their writing: the sum of the
// inputs' degree deltas, the sorts behind edge indexes that are not merged from the inputs', the planner
// statistics collection, and the merges of the inputs' own indexes when the node ones are among them (they
// are the container's first index components): those are staged meanwhile and copied in as soon as the
// core components are written. Returns the output's digests.
Result<const SegmentSourceDigests*> run_core_stage(CoreStage& stage, const CompactionWriteInput& input,
                                                   PackedCoreContainer& container,
                                                   const CompactionOutputRecords& records, bool carry_degree_deltas,
                                                   const CompactionWriterEnv& env, CpuThreadPool& pool) {
  FileSystem& fs = *env.fs;
  if (records.node_indexes_from_inputs) {
    stage.merged_indexes.emplace(input.segments, fs, input.output_dir, env.sort_budget_bytes,
                                 MergedIndexKinds{.nodes = true, .edges = records.edge_indexes_from_inputs}, env.pool);
  }
  pool.fork_join(
      [&] {
        pool.fork_join(
            [&] {
              stage.written_core = write_core_components(input, container, records, env);
              if (stage.merged_indexes && *stage.written_core) {
                stage.merged_indexes->open(container, **stage.written_core);
              }
            },
            [&] {
              if (stage.merged_indexes) stage.merged_staged = stage.merged_indexes->stage();
            });
      },
      [&] {
        pool.fork_join(
            [&] {
              pool.fork_join(
                  [&] {
                    if (carry_degree_deltas) {
                      stage.staged_degree = stage_degree_sidecar(input, fs, records.edges_dropped_for_end, pool);
                    }
                  },
                  [&] {
                    if (records.edge_indexes_from_inputs) return;
                    stage.sorted_edge_indexes.emplace(fs, input.output_dir, env.sort_budget_bytes, env.pool);
                    stage.sorted_fed = stage.sorted_edge_indexes->add_all(records.edges);
                  });
            },
            [&] {
              const auto& collect = env.planner_stats_hooks.collect;
              if (collect) stage.collected = collect(input.segments, records.nodes, records.edges, input.declarations);
            });
      });
  if (!*stage.written_core) return fail(std::move(stage.written_core->error()));
  if (!stage.sorted_fed) return fail(std::move(stage.sorted_fed.error()));
  if (stage.staged_degree && !*stage.staged_degree) return fail(std::move(stage.staged_degree->error()));
  return &**stage.written_core;
}

// ---- The second stage: sidecars, vector indexes and the container's index components --------------------

struct SidecarStage {
  NodeSideOutput node_out;
  EdgeSideOutput edge_out;
  std::vector<SegmentComponentRecord> sparse;
  std::unique_ptr<DenseHnswGraphPayload> hnsw;
};

// The node side, the edge side and the vector indexes side by side on the pool, beside the container's next
// components: the node index components, then, when they come from the inputs' own, the edge index
// components. Edge indexes that come from sorting the edges wait for the edge side and follow after.
Result<SidecarStage> run_sidecar_stage(CoreStage& core, const SegmentSourceDigests& digests,
                                       const CompactionWriteInput& input, PackedCoreContainer& container,
                                       const CompactionOutputRecords& records, const CompactionWriterEnv& env,
                                       CpuThreadPool& pool) {
  const CompactionNodeStream& nodes = records.nodes;
  const CompactionEdgeStream& edges = records.edges;
  FileSystem& fs = *env.fs;
  const DeclarationPartition partition = partition_declarations(input.declarations);
  const CompactionSidecarContext context{.fs = &fs,
                                         .segment_dir = input.output_dir,
                                         .segment_id = input.output_segment_id,
                                         .segments = input.segments,
                                         .segment_sidecars = input.segment_sidecars,
                                         .digests = &digests,
                                         .declaration_fingerprint = env.declaration_fingerprint,
                                         .stats = &env.index_stats};
  JobSlot<NodeSideOutput> node_side;
  JobSlot<EdgeSideOutput> edge_side;
  JobSlot<std::vector<SegmentComponentRecord>> sparse;
  JobSlot<std::unique_ptr<DenseHnswGraphPayload>> hnsw;
  const auto node_side_job = [&]() -> Result<NodeSideOutput> {
    NodeSideOutput out;
    std::vector<CompactionNodeEntry> listed;
    if (env.declaration_fingerprint != nullptr && (!partition.node_equality.empty() || !partition.node_range.empty())) {
      auto gathered = gather(nodes);
      if (!gathered) return fail(std::move(gathered.error()));
      listed = std::move(*gathered);
    }
    auto secondary =
        compaction_write_node_secondary_sidecars(context, listed, partition.node_equality, partition.node_range);
    if (!secondary) return fail(std::move(secondary.error()));
    out.secondary = std::move(*secondary);
    return out;
  };
  const auto edge_side_job = [&]() -> Result<EdgeSideOutput> {
    EdgeSideOutput out;
    if (core.staged_degree) {
      auto degree = finish_degree_sidecar(input, fs, std::move(**core.staged_degree), digests);
      if (!degree) return fail(std::move(degree.error()));
      out.degree = std::move(*degree);
    }
    std::vector<CompactionEdgeEntry> listed;
    if (env.declaration_fingerprint != nullptr && (!partition.edge_equality.empty() || !partition.edge_range.empty())) {
      auto gathered = gather(edges);
      if (!gathered) return fail(std::move(gathered.error()));
      listed = std::move(*gathered);
    }
    auto secondary = compaction_write_edge_secondary_sidecars(context, listed, partition.edge_equality,
                                                              partition.edge_range);
    if (!secondary) return fail(std::move(secondary.error()));
    out.secondary = std::move(*secondary);
    return out;
  };
  const auto sparse_job = [&]() -> Result<std::vector<SegmentComponentRecord>> {
    if (!env.sparse_postings) return std::vector<SegmentComponentRecord>{};
    return env.sparse_postings(fs, input.output_dir, input.output_segment_id, digests, input.segments, nodes);
  };
  const auto hnsw_job = [&]() -> Result<std::unique_ptr<DenseHnswGraphPayload>> {
    if (!input.dense_config || !env.dense_hnsw) return std::unique_ptr<DenseHnswGraphPayload>{};
    auto points = output_dense_points(input.segments, nodes);
    if (!points) return fail(std::move(points.error()));
    if (points->empty()) return std::unique_ptr<DenseHnswGraphPayload>{};
    return env.dense_hnsw(*points, *input.dense_config);
  };
  std::optional<Status> container_outcome;
  const auto container_job = [&]() -> Status {
    // Node indexes merged from the inputs' were staged beside the core components, with the edge ones
    // when those come from the inputs too.
    if (core.merged_indexes) {
      if (!core.merged_staged) return core.merged_staged;
      return core.merged_indexes->finish();
    }
    auto lists = node_index_lists(input.segments, nodes);
    if (!lists) return fail(std::move(lists.error()));
    if (auto s = write_node_index_sidecars(container, digests, *lists); !s) return s;
    if (!records.edge_indexes_from_inputs) return {};
    return write_merged_indexes(container, digests, input.segments, fs, input.output_dir, env.sort_budget_bytes,
                                MergedIndexKinds{.nodes = false, .edges = true}, env.pool);
  };
  // (((node side, edge side), sparse postings), HNSW graph) beside the container's components; every job
  // runs to completion whatever the others return, so the error reported does not depend on scheduling.
  pool.fork_join(
      [&] {
        pool.fork_join(
            [&] {
              pool.fork_join(
                  [&] {
                    pool.fork_join([&] { node_side.outcome = node_side_job(); },
                                   [&] { edge_side.outcome = edge_side_job(); });
                  },
                  [&] { sparse.outcome = sparse_job(); });
            },
            [&] { hnsw.outcome = hnsw_job(); });
      },
      [&] { container_outcome = container_job(); });
  if (!*node_side.outcome) return fail(std::move(node_side.outcome->error()));
  if (!*edge_side.outcome) return fail(std::move(edge_side.outcome->error()));
  if (!*sparse.outcome) return fail(std::move(sparse.outcome->error()));
  if (!*hnsw.outcome) return fail(std::move(hnsw.outcome->error()));
  if (!*container_outcome) return fail(std::move(container_outcome->error()));
  return SidecarStage{.node_out = std::move(**node_side.outcome),
                      .edge_out = std::move(**edge_side.outcome),
                      .sparse = std::move(**sparse.outcome),
                      .hnsw = std::move(**hnsw.outcome)};
}

// ---- The last stage: the files that wait for the sidecars, then the container and the manifest ----------

Result<CompactionWriteResult> publish_output(CoreStage& core, SidecarStage& sidecars,
                                             const SegmentSourceDigests& digests, const CompactionWriteInput& input,
                                             PackedCoreContainer& container, const CompactionOutputRecords& records,
                                             const CompactionWriterEnv& env) {
  FileSystem& fs = *env.fs;
  std::vector<SegmentComponentRecord> vector_records;
  if (sidecars.hnsw != nullptr) {
    auto files = write_dense_hnsw_files(fs, input.output_dir, input.output_segment_id, *input.dense_config,
                                        *sidecars.hnsw, digests);
    if (!files) return fail(std::move(files.error()));
    vector_records = std::move(*files);
  }
  for (SegmentComponentRecord& r : sidecars.sparse) vector_records.push_back(std::move(r));

  if (core.sorted_edge_indexes) {
    if (auto s = core.sorted_edge_indexes->write(container, digests); !s) return fail(std::move(s.error()));
  }

  NodeSideOutput& node_out = sidecars.node_out;
  EdgeSideOutput& edge_out = sidecars.edge_out;
  std::vector<SegmentComponentRecord> all = std::move(vector_records);
  if (edge_out.degree) all.push_back(std::move(*edge_out.degree));
  for (SegmentComponentRecord& r : node_out.secondary.records) all.push_back(std::move(r));
  for (SegmentComponentRecord& r : edge_out.secondary.records) all.push_back(std::move(r));
  SidecarOutputs stats = std::move(node_out.secondary.stats);
  sidecar_outputs_append(stats, edge_out.secondary.stats);
  if (auto planner = write_planner_stats(input, env, std::move(core.collected), digests, std::move(stats))) {
    all.push_back(std::move(*planner));
  }

  auto packed = std::move(container).finish();
  if (!packed) return fail(std::move(packed.error()));
  append_component_records(all, std::move(*packed));
  auto info = compaction_publish_segment(fs, input.output_dir, input.output_segment_id, records.nodes.count,
                                         records.edges.count, std::move(all));
  if (!info) return fail(std::move(info.error()));

  CompactionWriteResult result;
  result.segment_info = *info;
  CompactionSidecarReport& report = result.sidecar_report;
  for (auto* side : {&node_out.secondary.report, &edge_out.secondary.report}) {
    for (IndexBuildFailure& f : side->equality_failures) report.equality_failures.push_back(std::move(f));
    for (IndexBuildFailure& f : side->range_failures) report.range_failures.push_back(std::move(f));
  }
  return result;
}

// Between stages: the caller may cancel, and learns that a stage is done.
Status compaction_stage_boundary(const CompactionWriterEnv& env) {
  if (auto s = compaction_check_cancelled(env); !s) return s;
  return compaction_write_stage_done(env);
}

}  // namespace

Status compaction_write_stage_done(const CompactionWriterEnv& env) {
  if (env.written && !env.written(0)) return fail(EngineError::compaction_cancelled());
  return {};
}

Status compaction_check_cancelled(const CompactionWriterEnv& env) {
  if (env.cancelled && env.cancelled()) return fail(EngineError::compaction_cancelled());
  return {};
}

Status compaction_create_output_dir(FileSystem& fs, const std::string& dir) {
  return fs.create_dir(dir, true);
}

Result<CompactionWriteResult> compaction_complete_output(const CompactionWriteInput& input,
                                                         PackedCoreContainer& container,
                                                         const CompactionOutputRecords& records,
                                                         bool carry_degree_deltas, const CompactionWriterEnv& env) {
  CpuThreadPool& pool = env.pool != nullptr ? *env.pool : cpu_thread_pool();
  CoreStage core;
  auto digests = run_core_stage(core, input, container, records, carry_degree_deltas, env, pool);
  if (!digests) return fail(std::move(digests.error()));
  if (auto s = compaction_stage_boundary(env); !s) return fail(std::move(s.error()));
  auto sidecars = run_sidecar_stage(core, **digests, input, container, records, env, pool);
  if (!sidecars) return fail(std::move(sidecars.error()));
  if (auto s = compaction_stage_boundary(env); !s) return fail(std::move(s.error()));
  return publish_output(core, *sidecars, **digests, input, container, records, env);
}

Result<CompactionWriteResult> compaction_write_merged_segment(const CompactionWriteInput& input,
                                                              const CompactionMergeResult& merge, bool no_prune,
                                                              const CompactionWriterEnv& env) {
  FileSystem& fs = *env.fs;
  // A merge result of another input list would index segments that are not there.
  const std::size_t sources = input.segments.size();
  for (const NodeWinner& w : merge.node_winners) {
    if (w.source_position >= sources) {
      return fail(EngineError::invalid_operation(fmt::format(
          "compaction node {} names source position {} of {} segments", w.node_id, w.source_position, sources)));
    }
  }
  for (const EdgeWinner& w : merge.edge_winners) {
    if (w.source_position >= sources) {
      return fail(EngineError::invalid_operation(fmt::format(
          "compaction edge {} names source position {} of {} segments", w.row.id, w.source_position, sources)));
    }
  }
  if (auto s = compaction_create_output_dir(fs, input.output_dir); !s) return fail(std::move(s.error()));
  auto container = PackedCoreContainer::create(fs, input.output_dir, input.output_segment_id);
  if (!container) return fail(std::move(container.error()));

  CompactionOutputRecords out;
  CompactionWriteProgress progress(env);
  auto nodes = write_copied_records(
      *container, ComponentVariant::NodeRecords, "node", merge.node_winners.size(),
      [&](std::size_t i) {
        const NodeWinner& w = merge.node_winners[i];
        return std::tuple{w.node_id, input.segments[w.source_position]->node_records_payload(), w.record_offset,
                          w.record_length};
      },
      [](std::size_t, std::uint64_t) {}, progress);
  if (!nodes) return fail(std::move(nodes.error()));
  out.record_components.push_back(std::move(*nodes));
  auto edges = write_copied_records(
      *container, ComponentVariant::EdgeRecords, "edge", merge.edge_winners.size(),
      [&](std::size_t i) {
        const EdgeWinner& w = merge.edge_winners[i];
        return std::tuple{w.row.id, input.segments[w.source_position]->edge_records_payload(), w.row.record_offset,
                          w.row.record_length};
      },
      [](std::size_t, std::uint64_t) {}, progress);
  if (!edges) return fail(std::move(edges.error()));
  out.record_components.push_back(std::move(*edges));
  // The edge records are copied and nothing below reads them again but a few dropped ones: the inputs'
  // pages leave this process instead of staying resident for the rest of the merge.
  for (const auto& segment : input.segments) drop_resident_file_pages_at(segment->edge_records_payload());
  // The winners are the list already; each walk recomputes the output offsets the way the copy laid the
  // records out, instead of a second list of every edge.
  out.edges.count = merge.edge_winners.size();
  out.edges.for_each = [&merge](FunctionRef<Status(const CompactionEdgeEntry&)> visit) -> Status {
    std::uint64_t offset = 8 + 16 * static_cast<std::uint64_t>(merge.edge_winners.size());
    CompactionEdgeEntry entry;
    for (const EdgeWinner& w : merge.edge_winners) {
      entry.source_position = w.source_position;
      entry.row = w.row;
      entry.output_offset = offset;
      offset += w.row.record_length;
      if (auto s = visit(entry); !s) return s;
    }
    return {};
  };
  out.nodes.count = merge.node_winners.size();
  out.nodes.open = [&merge]() -> std::unique_ptr<CompactionNodeCursor> {
    return std::make_unique<WinnerNodeCursor>(merge.node_winners);
  };
  out.edges_dropped_for_end = merge.edges_dropped_for_end;
  if (auto s = compaction_check_cancelled(env); !s) return fail(std::move(s.error()));
  return compaction_complete_output(input, *container, out, no_prune, env);
}

}  // namespace velvaroot
