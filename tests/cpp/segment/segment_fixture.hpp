// Test fixture: real segment directories built from a handful of records with the component writers (the
// packed core container for the record and index components, component files for the sidecars, the
// published manifest), the way a flush lays them out. Tests open them with SegmentReader::open, and damage
// their files to check what the open and the reads make of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "segment/component_writer.hpp"
#include "segment/degree_sidecar.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/node_index_components.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/segment_manifest.hpp"
#include "segment/tombstone_component.hpp"
#include "segment/index_testing.hpp"
#include "segment/record_testing.hpp"

namespace velvaroot::segtest {

// A directory under the system temp directory, removed with everything in it when the object goes.
class TempDir {
 public:
  // mkdtemp replaces the six trailing X's of the writable buffer in place with a unique name and
  // creates that directory with owner-only permissions. A failure is recorded as a non-fatal test
  // failure, and construction carries on with whatever the buffer holds.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_seg_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  // The error_code overload of remove_all reports failure through `ignored` instead of throwing,
  // so a directory that cannot be removed never throws out of the destructor.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so that exactly one object owns the directory and removes it once.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// What goes into a segment.
struct SegmentContent {
  // Same default as small_graph, so content built either way carries segment id 7 unless told
  // otherwise.
  std::uint64_t segment_id = 7;
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  std::vector<TombstoneEntry> node_tombstones;
  std::vector<TombstoneEntry> edge_tombstones;
  // Written as "degree_delta.dat" when set (an empty list gives an empty sidecar).
  std::optional<std::vector<DegreeEntry>> degree_entries;
  // Written as "planner_stats.dat" when set.
  std::optional<Bytes> planner_stats;
};

// Everything a test needs after a build: `dir` and `info` are what SegmentReader::open takes,
// `manifest` is the record set as written to disk (so tests can find a component's offset and
// length), and `sources` holds the source digests that the dependencies were built from.
struct BuiltSegment {
  std::string dir;
  SegmentInfo info;
  SegmentComponentManifest manifest;
  SegmentSourceDigests sources;
};

namespace fixture_detail {

// Lets the payload writer functions, which write to any PayloadSink, stream straight into the
// packed container. It holds a reference, so the PackedComponentWriter must outlive it; `packed`
// below keeps both on its own stack frame.
class PackedSink final : public PayloadSink {
 public:
  explicit PackedSink(PackedComponentWriter& writer) : writer_(writer) {}
  Status write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

 private:
  PackedComponentWriter& writer_;
};

// Runs the three steps of adding one packed component in order: begin with the kind's fingerprint,
// let `body` stream the payload, then finish with the dependencies. The kind must have a
// fingerprint, because the optional is dereferenced unchecked. Any error from `body` or from
// finishing is returned as this call's error.
inline Result<SegmentComponentRecord> packed(PackedCoreContainer& container, ComponentKind kind,
                                             std::vector<ComponentDependency> deps,
                                             const std::function<Status(PayloadSink&)>& body) {
  auto writer = container.begin_component(kind, *component_kind_fingerprint(kind));
  if (!writer) return fail(std::move(writer.error()));
  PackedSink sink(*writer);
  if (auto ok = body(sink); !ok) return fail(std::move(ok.error()));
  return container.finish_component(std::move(*writer), std::move(deps));
}

// The external counterpart of `packed`: the payload goes into its own file under `dir` at `path`.
// finish consumes the writer and returns the manifest record for that file.
inline Result<SegmentComponentRecord> external(FileSystem& fs, const std::string& dir, std::uint64_t segment_id,
                                               ComponentKind kind, std::string path, std::uint64_t fingerprint,
                                               const Bytes& payload, std::vector<ComponentDependency> deps) {
  auto writer = ComponentFileWriter::create_in_dir(fs, dir, std::move(path),
                                                   ComponentFileSpec::for_kind(segment_id, kind, fingerprint));
  if (!writer) return fail(std::move(writer.error()));
  if (auto ok = writer->write(std::span<const std::uint8_t>(payload)); !ok) return fail(std::move(ok.error()));
  return std::move(*writer).finish(std::move(deps));
}

}  // namespace fixture_detail

// Builds the segment directory `dir` (created) from `content` and publishes its manifest. The nodes and edges
// are stored as given (ids must be unique); the tombstones are what the segment marks deleted.
inline Result<BuiltSegment> build_segment(FileSystem& fs, const std::string& dir, SegmentContent content) {
  using V = ComponentVariant;
  using fixture_detail::packed;
  // `content` is taken by value, so sorting by id reorders only this copy. It puts the record
  // payloads, the metadata rows and the label postings in ascending id order.
  const std::uint64_t id = content.segment_id;
  std::sort(content.nodes.begin(), content.nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(content.edges.begin(), content.edges.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  // Every packed component below goes into this single container. Its records come back only when
  // the container is finished after the last index.
  auto container = PackedCoreContainer::create(fs, dir, id);
  if (!container) return fail(std::move(container.error()));
  SegmentSourceMembers members;

  // These pointers point into content.nodes. Nothing resizes that vector from here on, so they
  // stay valid for the whole build.
  std::vector<const NodeRecord*> node_ptrs;
  std::map<NodeId, const NodeRecord*> node_by_id;
  for (const NodeRecord& n : content.nodes) {
    node_ptrs.push_back(&n);
    node_by_id[n.id] = &n;
  }
  // The record writer fills `node_refs` with where each node landed. That is why the metadata
  // payload must be written after the records payload; it is built from those refs.
  std::vector<RecordRef> node_refs;
  auto nodes = packed(*container, V::NodeRecords, {},
                      [&](PayloadSink& s) { return write_node_records_payload(node_ptrs, s, node_refs); });
  if (!nodes) return fail(std::move(nodes.error()));
  members.node_records = nodes->component_id;
  auto node_meta = packed(*container, V::NodeMetadata, {}, [&](PayloadSink& s) {
    return write_node_metadata_payload(
        node_refs,
        [&](NodeId n) -> const NodeRecord* {
          // An id with no record maps to nullptr.
          auto it = node_by_id.find(n);
          return it == node_by_id.end() ? nullptr : it->second;
        },
        s);
  });
  if (!node_meta) return fail(std::move(node_meta.error()));
  members.node_metadata = node_meta->component_id;

  std::vector<const EdgeRecord*> edge_ptrs;
  std::map<EdgeId, const EdgeRecord*> edge_by_id;
  for (const EdgeRecord& e : content.edges) {
    edge_ptrs.push_back(&e);
    edge_by_id[e.id] = &e;
  }
  std::vector<RecordRef> edge_refs;
  auto edges = packed(*container, V::EdgeRecords, {},
                      [&](PayloadSink& s) { return write_edge_records_payload(edge_ptrs, s, edge_refs); });
  if (!edges) return fail(std::move(edges.error()));
  members.edge_records = edges->component_id;
  auto edge_meta = packed(*container, V::EdgeMetadata, {}, [&](PayloadSink& s) {
    return write_edge_metadata_payload(
        edge_refs,
        [&](EdgeId e) -> const EdgeRecord* {
          auto it = edge_by_id.find(e);
          return it == edge_by_id.end() ? nullptr : it->second;
        },
        s);
  });
  if (!edge_meta) return fail(std::move(edge_meta.error()));
  members.edge_metadata = edge_meta->component_id;

  auto tombstones = packed(*container, V::Tombstones, {}, [&](PayloadSink& s) {
    return write_tombstones_payload(content.node_tombstones, content.edge_tombstones, s);
  });
  if (!tombstones) return fail(std::move(tombstones.error()));
  members.tombstones = tombstones->component_id;

  // The digests cover only the members recorded so far. The vector components depend on group 0 of
  // these digests, and the digests are computed again after the vector members are added.
  SegmentSourceDigests sources = segment_source_digests(id, content.nodes.size(), content.edges.size(), members);

  // Vectors, when any node has one: metadata rows in id order, then the two blobs.
  const bool any_vector = std::any_of(content.nodes.begin(), content.nodes.end(),
                                      [](const NodeRecord& n) { return n.dense_vector || n.sparse_vector; });
  if (any_vector) {
    NodeVectorLayout layout;
    std::vector<NodeVectorMetadataRow> rows;
    Bytes dense, sparse;
    for (const NodeRecord& n : content.nodes) {
      // Every node gets a metadata row, even one without vectors (both sizes 0), so rows stay
      // aligned one-to-one with the sorted nodes.
      auto row = layout.next(n.id, n.dense_vector ? n.dense_vector->size() : 0,
                             n.sparse_vector ? n.sparse_vector->size() : 0);
      if (!row) return fail(std::move(row.error()));
      rows.push_back(*row);
      if (n.dense_vector) append_dense_vector_bytes(*n.dense_vector, dense);
      if (n.sparse_vector) append_sparse_vector_bytes(*n.sparse_vector, sparse);
    }
    const auto group0 = ComponentDependency::source_group(0, sources.group(0));
    auto meta = packed(*container, V::NodeVectorMetadata, {group0},
                       [&](PayloadSink& s) { return write_node_vector_metadata_payload(rows, s); });
    if (!meta) return fail(std::move(meta.error()));
    members.node_vector_metadata = meta->component_id;
    const auto meta_dep = ComponentDependency::component(V::NodeVectorMetadata, meta->component_id);
    // A blob is written only when at least one node has that kind of vector. In small_graph, nodes
    // 20 and 40 have dense vectors and node 40 has a sparse one, so both blobs exist.
    if (layout.any_dense()) {
      auto blob = packed(*container, V::NodeDenseVectorBlob, {group0, meta_dep},
                         [&](PayloadSink& s) { return s.write(dense); });
      if (!blob) return fail(std::move(blob.error()));
      members.node_dense_vector_blob = blob->component_id;
    }
    if (layout.any_sparse()) {
      auto blob = packed(*container, V::NodeSparseVectorBlob, {group0, meta_dep},
                         [&](PayloadSink& s) { return s.write(sparse); });
      if (!blob) return fail(std::move(blob.error()));
      members.node_sparse_vector_blob = blob->component_id;
    }
    // The sources are recomputed with the vector members, so the index sidecars and the external
    // files below depend on the full member set.
    sources = segment_source_digests(id, content.nodes.size(), content.edges.size(), members);
  }

  // Node indexes: one key entry per label of a node with a key, label postings, (label, updated_at) entries.
  NodeIndexLists lists;
  // Keying the postings by label in a std::map yields label groups in ascending label order. Each
  // id list is ascending because the nodes were sorted by id.
  std::map<LabelId, std::vector<std::uint64_t>> node_labels;
  for (const NodeRecord& n : content.nodes) {
    for (const LabelId l : n.labels) {
      node_labels[l].push_back(n.id);
      // Each label of a keyed node gets its own key entry, and nodes with an empty key get none.
      // For example, node 10 (labels 2 and 7, key "key10") gives the entries (2, key10, 10) and
      // (7, key10, 10).
      if (!n.key.empty()) lists.key_memberships.push_back({l, n.key, n.id});
      lists.time_entries.push_back({n.updated_at, l, n.id});
    }
  }
  std::sort(lists.key_memberships.begin(), lists.key_memberships.end(), [](const auto& a, const auto& b) {
    return std::tie(a.label, a.key) < std::tie(b.label, b.key);
  });
  for (auto& [label, ids] : node_labels) lists.label_groups.push_back({label, std::move(ids)});
  // Time entries are ordered by label first, then timestamp, then node id, so each label's entries
  // are contiguous and ordered by time.
  std::sort(lists.time_entries.begin(), lists.time_entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.label, a.timestamp, a.node_id) < std::tie(b.label, b.timestamp, b.node_id);
  });
  if (auto ok = write_node_index_sidecars(*container, sources, lists); !ok) return fail(std::move(ok.error()));

  // The edge index builder takes TestEdge rows, so each record is reduced to its id, endpoints,
  // label, weight and time fields.
  std::vector<TestEdge> test_edges;
  for (const EdgeRecord& e : content.edges) {
    test_edges.push_back({e.id, e.from, e.to, e.label_id, e.weight, e.updated_at, e.valid_from, e.valid_to});
  }
  if (auto ok = write_edge_index_sidecars(*container, sources, build_edge_index_input(test_edges)); !ok) {
    return fail(std::move(ok.error()));
  }
  // finish consumes the container and returns one record for each packed component written into
  // it.
  auto records = std::move(*container).finish();
  if (!records) return fail(std::move(records.error()));

  if (content.degree_entries) {
    auto payload = degree_sidecar_encode(*content.degree_entries);
    if (!payload) return fail(std::move(payload.error()));
    // The degree sidecar depends on source group 5 of the final sources, and the planner stats
    // below depend on group 8.
    auto record = fixture_detail::external(fs, dir, id, V::DegreeDelta, std::string(kDegreeSidecarFileName),
                                           *component_kind_fingerprint(V::DegreeDelta), *payload,
                                           {ComponentDependency::source_group(5, sources.group(5))});
    if (!record) return fail(std::move(record.error()));
    records->push_back(std::move(*record));
  }
  if (content.planner_stats) {
    auto record = fixture_detail::external(fs, dir, id, V::PlannerStats, "planner_stats.dat",
                                           planner_stats_semantic_fingerprint({}, nullptr), *content.planner_stats,
                                           {ComponentDependency::source_group(8, sources.group(8))});
    if (!record) return fail(std::move(record.error()));
    records->push_back(std::move(*record));
  }

  // Records are sorted before they go into the manifest, because the external files were appended
  // after the packed ones.
  sort_component_records(*records);
  SegmentComponentManifest manifest;
  manifest.segment_id = id;
  manifest.generation = 1;
  // A fixed build time rather than a clock reading, so builds of the same content give equal
  // manifest fields.
  manifest.built_at_ms = 1700000000000;
  manifest.build_kind = SegmentBuildKind::Flush;
  manifest.node_count = content.nodes.size();
  manifest.edge_count = content.edges.size();
  manifest.segment_data_id = sources.segment_data_id();
  manifest.records = std::move(*records);
  // The manifest is written last, after every component file it names already exists.
  if (auto ok = segment_manifest_write(fs, dir, manifest); !ok) return fail(std::move(ok.error()));

  BuiltSegment built;
  built.dir = dir;
  // The info is taken from the manifest just written, so its counts and segment_data_id agree with
  // the manifest on disk.
  built.info = {.id = id,
                .node_count = manifest.node_count,
                .edge_count = manifest.edge_count,
                .segment_format_version = kSegmentFormatVersion,
                .segment_data_id = manifest.segment_data_id};
  built.manifest = std::move(manifest);
  built.sources = sources;
  return built;
}

// Rewrites the manifest of `built` after `change` edits a copy of it (a record's fields, say); the record
// set is written as it stands, without the publication checks.
inline void rewrite_manifest(FileSystem& fs, BuiltSegment& built,
                             const std::function<void(SegmentComponentManifest&)>& change) {
  // The edit is made to built.manifest itself, so the caller's in-memory manifest matches the
  // rewritten file. A failed write stops the calling test's current function through ASSERT_TRUE.
  change(built.manifest);
  auto ok = segment_manifest_write(fs, built.dir, built.manifest);
  ASSERT_TRUE(ok) << ok.error().display();
}

// Linear search that returns the first record of `kind`, or nullptr when the manifest has none.
inline SegmentComponentRecord* find_record(SegmentComponentManifest& manifest, ComponentKind kind) {
  for (SegmentComponentRecord& r : manifest.records) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}
inline const SegmentComponentRecord* find_record(const SegmentComponentManifest& manifest, ComponentKind kind) {
  // The const overload reuses the search above and hands back a pointer to const, so nothing is
  // modified through it.
  return find_record(const_cast<SegmentComponentManifest&>(manifest), kind);
}

// Whole-file byte access for damage tests.
inline Bytes read_file(const std::string& path) {
  // A missing or unreadable file yields empty Bytes, because the stream starts in a failed state
  // and the iterator range is empty.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string& path, const Bytes& bytes) {
  // The file is truncated and rewritten whole. The damage helpers flip bytes in place, so the
  // length stays the same.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A small graph: five nodes (two with vectors, keys on some), six edges among them including a self-loop.
inline SegmentContent small_graph(std::uint64_t segment_id = 7) {
  SegmentContent content;
  content.segment_id = segment_id;
  for (NodeId id : {10, 20, 30, 40, 50}) {
    // The labels are {1 + id % 3, 7}: 10 gets 2, 20 gets 3, 30 gets 1, 40 gets 2, 50 gets 3. Ids
    // divisible by 20 (nodes 20 and 40) get no key.
    NodeRecord n = make_node(id, {static_cast<LabelId>(1 + id % 3), 7}, id % 20 == 0 ? "" : "key" + std::to_string(id));
    n.created_at = 1000 + static_cast<std::int64_t>(id);
    n.updated_at = 2000 + static_cast<std::int64_t>(id);
    n.weight = static_cast<float>(id) / 4.0f;
    // seq is 500 + id, so node 30 has seq 530.
    n.seq = 500 + id;
    n.props.set("name", PropValue::string("n" + std::to_string(id)));
    n.props.set("rank", PropValue::integer(static_cast<std::int64_t>(id)));
    content.nodes.push_back(std::move(n));
  }
  // After the loop, nodes[1] is node 20 and nodes[3] is node 40, so those two carry the vectors.
  content.nodes[1].dense_vector = std::vector<float>{0.5f, -1.0f, 2.0f};
  content.nodes[3].dense_vector = std::vector<float>{1.0f, 2.0f, 3.0f};
  content.nodes[3].sparse_vector = std::vector<SparseEntry>{{3, 0.25f}, {9, 1.5f}};
  struct E {
    EdgeId id;
    NodeId from, to;
    LabelId label;
  };
  // Edge 103 runs from node 30 to itself, which makes it the self-loop.
  for (const E& e : {E{100, 10, 20, 1}, E{101, 10, 30, 2}, E{102, 20, 30, 1}, E{103, 30, 30, 1}, E{104, 40, 10, 2},
                     E{105, 50, 40, 1}}) {
    EdgeRecord r = make_edge(e.id, e.from, e.to, e.label);
    r.created_at = 3000 + static_cast<std::int64_t>(e.id);
    r.updated_at = 4000 + static_cast<std::int64_t>(e.id);
    // The weight is id % 7, so edge 100 weighs 2. Even ids get an open-ended valid_to (the int64
    // maximum), and odd ids end at 9000.
    r.weight = static_cast<float>(e.id % 7);
    r.valid_from = static_cast<std::int64_t>(e.id);
    r.valid_to = e.id % 2 == 0 ? std::numeric_limits<std::int64_t>::max() : 9000;
    r.seq = 800 + e.id;
    r.props.set("since", PropValue::integer(static_cast<std::int64_t>(e.id) * 10));
    content.edges.push_back(std::move(r));
  }
  // The degree entries are written as given, not derived from the edges.
  content.degree_entries = std::vector<DegreeEntry>{{10, {.out_count = 2, .in_count = 1}}, {30, {.in_count = 2}}};
  return content;
}

}  // namespace velvaroot::segtest
