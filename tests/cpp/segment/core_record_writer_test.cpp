/*
 * Flushes a memtable through flush_write_core_components into a fault-injecting file system and
 * checks the component records it returns. The fixture builds one FlushCoreInput per flush, keeps
 * the snapshot it was built from, and offers a lookup of the first record of a given variant. The
 * tests check four things: the order of the records, that packed components are 8-aligned inside
 * segment.core, the tombstone and vector payloads read back from disk, and that the final digests
 * equal those recomputed with flush_segment_data_id.
 */
#include "segment/core_record_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/file_io_fault.hpp"
#include "segment/flush_testing.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/tombstone_component.hpp"

namespace velvaroot {
namespace {

using testing::node;

// Every flush writes into this directory with segment id 5, and the digest test passes 5 again
// when it recomputes the digests.
constexpr const char* kDir = "/db/segments/seg_0005.tmp";

class CoreRecordWriter : public ::testing::Test {
 protected:
  Result<FlushCoreOutput> flush(const Memtable& memtable) { return flush_into(fs_, memtable); }
  // Tests that need an empty directory per case pass their own file system here; flush() always
  // uses the fixture's fs_.
  Result<FlushCoreOutput> flush_into(FileSystem& fs, const Memtable& memtable) {
    // The snapshot is kept in a member because the input holds a pointer to it, and
    // FinalDigestsCoverTheVectorComponents reads its node and edge counts after the flush.
    snapshot_ = FlushSnapshot::of(memtable);
    // degree_ is never filled, so every flush gets an empty span of degree entries, no dense
    // config, no declarations, hooks or pool.
    FlushCoreInput input{.fs = &fs,
                         .segment_dir = kDir,
                         .segment_id = 5,
                         .snapshot = &snapshot_,
                         .memtable = &memtable,
                         .degree_entries = std::span<const DegreeEntry>(degree_),
                         .dense_config = std::nullopt,
                         .declarations = {},
                         .hooks = nullptr,
                         .pool = nullptr};
    return flush_write_core_components(input);
  }

  // Returns the first record of variant v, or nullptr if there is none; the pointer points into
  // out.records and lives only as long as out.
  const SegmentComponentRecord* find(const FlushCoreOutput& out, ComponentVariant v) {
    for (const auto& r : out.records) {
      if (r.kind.variant() == v) return &r;
    }
    return nullptr;
  }

  FaultInjectingFileSystem fs_;
  FlushSnapshot snapshot_;
  std::vector<DegreeEntry> degree_;
};

TEST_F(CoreRecordWriter, RecordsInWritingOrderAndEveryPackedRangeAligned) {
  auto memtable = testing::sample_flush_memtable();
  auto out = flush(*memtable);
  ASSERT_TRUE(out) << out.error().display();

  using V = ComponentVariant;
  // Pins the full writing order: the degree sidecar record first, then the base records, the
  // tombstones, the three vector components, the indexes and adjacency components, and finally the
  // container record.
  const std::vector<V> want{
      V::DegreeDelta,  // sidecar records first
      V::NodeRecords,        V::EdgeRecords,         V::NodeMetadata,        V::EdgeMetadata,
      V::Tombstones,         V::NodeVectorMetadata,  V::NodeDenseVectorBlob, V::NodeSparseVectorBlob,
      V::KeyIndex,           V::NodeLabelIndex,      V::TimestampIndex,      V::EdgeLabelIndex,
      V::EdgeTripleIndex,    V::AdjOutPostings,      V::AdjOutIndex,         V::AdjInPostings,
      V::AdjInIndex,         V::EdgeWeightIndex,     V::EdgeUpdatedAtIndex,  V::EdgeValidFromIndex,
      V::EdgeValidToIndex,   V::PackedSegmentContainer};
  std::vector<V> got;
  for (const auto& r : out->records) got.push_back(r.kind.variant());
  EXPECT_EQ(got, want);

  // Each packed component starts 8-aligned; the bytes between two components are zero padding.
  const auto core = testing::read_component_file(fs_, std::string(kDir) + "/segment.core");
  // end is where the previous packed component stopped; records with no packed handle are skipped
  // and leave it unchanged.
  std::uint64_t end = 0;
  for (const auto& r : out->records) {
    const auto* p = r.handle.packed();
    if (p == nullptr) continue;
    EXPECT_EQ(p->offset % 8, 0u) << r.kind.text();
    ASSERT_GE(p->offset, end);
    // A gap of 8 or more bytes would mean more than alignment padding.
    EXPECT_LT(p->offset - end, 8u);
    for (std::uint64_t i = end; i < p->offset; ++i) EXPECT_EQ(core[i], 0) << "padding before " << r.kind.text();
    end = p->offset + p->len;
  }
  // The last packed component must end exactly at the end of the file, so there is no trailing
  // padding.
  EXPECT_EQ(end, core.size());
  EXPECT_FALSE(fs_.live_contents(std::string(kDir) + "/segment.core.tmp")) << "the container is renamed into place";
}

TEST_F(CoreRecordWriter, TombstonesListNodesThenEdgesByAscendingId) {
  auto memtable = testing::sample_flush_memtable();
  testing::del_node(*memtable, 100, 3, 5);  // deleted ids 12, 9 and 3, and edge 13
  auto out = flush(*memtable);
  ASSERT_TRUE(out) << out.error().display();
  const auto payload = testing::component_payload(fs_, kDir, *find(*out, ComponentVariant::Tombstones));
  // An 8-byte prefix plus 25 bytes for each of the four tombstones.
  ASSERT_EQ(payload.size(), 8u + 25u * 4);
  std::vector<std::tuple<std::uint8_t, std::uint64_t, std::int64_t>> entries;
  for (std::uint64_t i = 0; i < tombstones_entry_count(payload); ++i) {
    auto e = tombstone_entry_at(payload, i);
    ASSERT_TRUE(e);
    entries.emplace_back(e->kind, e->id, e->deleted_at);
  }
  // Kind 0 entries (nodes) come before kind 1 (edges), and ids ascend within each kind no matter
  // in which order they were deleted.
  const std::vector<std::tuple<std::uint8_t, std::uint64_t, std::int64_t>> want{
      {0, 3, 5}, {0, 9, 777}, {0, 12, 778}, {1, 13, 888}};
  EXPECT_EQ(entries, want);
}

// Rows and blobs of the vector components for a few vector shapes, and no component at all without vectors.
TEST_F(CoreRecordWriter, VectorComponentsFollowTheNodesThatHaveVectors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> dense_sparse;  // per node id 1, 2, 3...
    std::vector<NodeVectorMetadataRow> rows;
    std::uint64_t dense_bytes, sparse_bytes;
  };
  // Byte counts follow from the shapes: 4 + 2 dense floats make 24 bytes, three sparse entries
  // make 24 (8 each), and in "both" 1 float makes 4 bytes. A node without vectors still gets an
  // all-zero row when another node has one. The 16 in the third dense row is the byte size of node
  // 1's four floats.
  const std::vector<Case> cases{
      {"none", {{0, 0}, {0, 0}}, {}, 0, 0},
      {"dense 4, 0, 2", {{4, 0}, {0, 0}, {2, 0}}, {{1, 0, 4, 0, 0}, {0, 0, 0, 0, 0}, {1, 16, 2, 0, 0}}, 24, 0},
      {"sparse only", {{0, 3}}, {{2, 0, 0, 0, 3}}, 0, 24},
      {"both", {{1, 1}, {0, 2}}, {{3, 0, 1, 0, 1}, {2, 0, 0, 8, 2}}, 4, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system per case, so one case's components cannot be found in the next.
    FaultInjectingFileSystem fresh;  // a fresh directory per case
    auto memtable = Memtable::create();
    for (std::size_t i = 0; i < c.dense_sparse.size(); ++i) {
      NodeRecord n = node(i + 1, {1}, "n" + std::to_string(i));
      if (c.dense_sparse[i].first > 0) n.dense_vector = std::vector<float>(c.dense_sparse[i].first, 0.5f);
      if (c.dense_sparse[i].second > 0) {
        n.sparse_vector = std::vector<SparseEntry>(c.dense_sparse[i].second, SparseEntry{7, 1.0f});
      }
      testing::put(*memtable, i + 1, n);
    }
    auto out = flush_into(fresh, *memtable);
    ASSERT_TRUE(out) << out.error().display();
    const auto* meta = find(*out, ComponentVariant::NodeVectorMetadata);
    const auto* dense = find(*out, ComponentVariant::NodeDenseVectorBlob);
    const auto* sparse = find(*out, ComponentVariant::NodeSparseVectorBlob);
    // Nodes without any vector produce none of the three vector components at all.
    if (c.rows.empty()) {
      EXPECT_EQ(meta, nullptr);
      EXPECT_EQ(dense, nullptr);
      EXPECT_EQ(sparse, nullptr);
      continue;
    }
    ASSERT_NE(meta, nullptr);
    const auto payload = testing::component_payload(fresh, kDir, *meta);
    // An 8-byte prefix plus 28 bytes per row, one row per node.
    EXPECT_EQ(payload.size(), 8 + 28 * c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      auto row = node_vector_metadata_row(payload, i);
      ASSERT_TRUE(row);
      EXPECT_EQ(*row, c.rows[i]) << "row " << i;
    }
    EXPECT_EQ(dense == nullptr ? 0 : dense->payload_len, c.dense_bytes);
    EXPECT_EQ(sparse == nullptr ? 0 : sparse->payload_len, c.sparse_bytes);
    // Each blob that exists has two dependencies, and the second names the metadata component by
    // its id.
    for (const auto* blob : {dense, sparse}) {
      if (blob == nullptr) continue;
      ASSERT_EQ(blob->dependencies.size(), 2u);
      EXPECT_EQ(blob->dependencies[1], ComponentDependency::component(ComponentVariant::NodeVectorMetadata,
                                                                      meta->component_id));
    }
  }
}

TEST_F(CoreRecordWriter, FinalDigestsCoverTheVectorComponents) {
  auto memtable = testing::sample_flush_memtable();
  auto out = flush(*memtable);
  ASSERT_TRUE(out) << out.error().display();
  std::vector<SegmentComponentRecord> core, vectors;
  for (const auto& r : out->records) {
    const auto v = r.kind.variant();
    if (v <= ComponentVariant::Tombstones) core.push_back(r);
    if (v == ComponentVariant::NodeVectorMetadata || v == ComponentVariant::NodeDenseVectorBlob ||
        v == ComponentVariant::NodeSparseVectorBlob) {
      vectors.push_back(r);
    }
  }
  ASSERT_EQ(core.size(), 5u);
  ASSERT_EQ(vectors.size(), 3u);
  const std::uint64_t nodes = snapshot_.nodes.size(), edges = snapshot_.edges.size();
  // Digests without any vector records stand for the state before the vector components were
  // written.
  auto core_only = flush_segment_data_id(5, nodes, edges, core, {});
  auto final_digests = flush_segment_data_id(5, nodes, edges, core, vectors);
  ASSERT_TRUE(core_only && final_digests);
  // The output's digests must be those computed with the vector records included, and including
  // them must change the segment data id.
  EXPECT_EQ(out->digests, *final_digests);
  EXPECT_NE(core_only->segment_data_id(), final_digests->segment_data_id());
  // The vector metadata depends on group 0 of the digests taken before it existed.
  EXPECT_EQ(vectors[0].dependencies,
            (std::vector<ComponentDependency>{ComponentDependency::source_group(0, core_only->group(0))}));
}

}  // namespace
}  // namespace velvaroot
