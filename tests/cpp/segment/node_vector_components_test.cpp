// Tombstones and the node vector components.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "segment/node_vector_components.hpp"
#include "segment/record_testing.hpp"
#include "segment/tombstone_component.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::concat;
using segtest::le;
using segtest::outcome;

// ---- Tombstones ----------------------------------------------------------------------------------------

Bytes tombstones(std::vector<TombstoneEntry> nodes, std::vector<TombstoneEntry> edges) {
  Bytes out;
  VectorPayloadSink sink(out);
  // Node and edge tombstones share one payload; the writer orders them, nodes first, so callers
  // may pass them unsorted.
  auto s = write_tombstones_payload(nodes, edges, sink);
  EXPECT_TRUE(s) << s.error().display();
  return out;
}

// One 25-byte entry: kind byte, then id, time and seq as eight little-endian bytes each; the
// signed time is written as its two's-complement bits.
Bytes entry(std::uint8_t kind, std::uint64_t id, std::int64_t at, std::uint64_t seq) {
  return concat({{kind}, le(id, 8), le(static_cast<std::uint64_t>(at), 8), le(seq, 8)});
}

TEST(Tombstones, Layout) {
  EXPECT_EQ(tombstones({}, {}), le(0, 8));
  // The same id 4 is accepted once as a node and once as an edge; kind 0 marks the node entry and
  // 1 the edge entry.
  const Bytes two = tombstones({{4, -5, 6}}, {{4, 7, 8}});
  // An 8-byte count plus two 25-byte entries: 58.
  EXPECT_EQ(two.size(), 58u);
  EXPECT_EQ(two, concat({le(2, 8), entry(0, 4, -5, 6), entry(1, 4, 7, 8)}));
  // Nodes first, each kind in ascending unsigned id order.
  const std::uint64_t high = std::uint64_t{1} << 63;
  // 2^63 would sort first if ids were compared as signed.
  EXPECT_EQ(tombstones({{7, 1, 1}, {high, 2, 2}, {3, 3, 3}}, {{5, 4, 4}}),
            concat({le(4, 8), entry(0, 3, 3, 3), entry(0, 7, 1, 1), entry(0, high, 2, 2), entry(1, 5, 4, 4)}));
}

TEST(Tombstones, DuplicateIdsAreRefused) {
  std::vector<TombstoneEntry> nodes = {{3, 1, 1}, {3, 2, 2}};
  Bytes out;
  VectorPayloadSink sink(out);
  // Two node tombstones for id 3 are refused rather than one replacing the other.
  EXPECT_EQ(outcome(write_tombstones_payload(nodes, {}, sink)), "invalid operation: duplicate node tombstone for id 3");
}

TEST(Tombstones, Reading) {
  const Bytes payload = tombstones({{3, -1, 9}}, {{5, 2, 10}});
  ASSERT_EQ(tombstones_entry_count(payload), 2u);
  // Entries come back with their kind, 0 for the node and 1 for the edge, and with the negative
  // time intact.
  EXPECT_EQ(tombstone_entry_at(payload, 0).value(), (TombstoneRecord{0, 3, -1, 9}));
  EXPECT_EQ(tombstone_entry_at(payload, 1).value(), (TombstoneRecord{1, 5, 2, 10}));
  // Unknown kinds are returned raw for the loader to skip.
  Bytes odd = payload;
  // Byte 8 is the kind of entry 0, right after the count.
  odd[8] = 7;
  EXPECT_EQ(tombstone_entry_at(odd, 0).value().kind, 7);
  // A count that promises more entries than the payload holds: the first missing one fails.
  Bytes cut = payload;
  // Entry 0 spans [8, 33) and fits in 40 bytes; entry 1 would need [33, 58).
  cut.resize(40);
  EXPECT_TRUE(tombstone_entry_at(cut, 0));
  EXPECT_EQ(outcome(tombstone_entry_at(cut, 1)),
            "corrupt record: tombstone entry 1 at offset 33 exceeds file length 40");
  // For an index whose offset cannot be computed, the message gives the offset as the u64 maximum.
  EXPECT_EQ(outcome(tombstone_entry_at(cut, std::numeric_limits<std::uint64_t>::max())),
            fmt::format("corrupt record: tombstone entry {} at offset {} exceeds file length 40",
                        std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()));
  // A buffer too short for the count reads as zero entries.
  EXPECT_EQ(tombstones_entry_count(Bytes(7, 0xff)), 0u);
}

// ---- Vector layout and payloads -----------------------------------------------------------------------

TEST(NodeVectors, LayoutAssignsRangesInRowOrder) {
  // The layout hands out ranges in call order, four bytes per dense float and eight per sparse
  // entry; flag 1 marks dense, 2 sparse, 3 both, and a kind a row lacks gets zero offset and
  // count.
  NodeVectorLayout layout;
  EXPECT_EQ(layout.next(1, 4, 0).value(), (NodeVectorMetadataRow{1, 0, 4, 0, 0}));
  EXPECT_EQ(layout.next(2, 0, 0).value(), (NodeVectorMetadataRow{0, 0, 0, 0, 0}));
  // Node 3's dense range starts at 16, after node 1's four floats; node 2 took nothing.
  EXPECT_EQ(layout.next(3, 2, 0).value(), (NodeVectorMetadataRow{1, 16, 2, 0, 0}));
  EXPECT_EQ(layout.next(4, 0, 3).value(), (NodeVectorMetadataRow{2, 0, 0, 0, 3}));
  // Both kinds: dense at 24 after 4 + 2 floats, sparse at 24 after node 4's three entries.
  EXPECT_EQ(layout.next(5, 1, 1).value(), (NodeVectorMetadataRow{3, 24, 1, 24, 1}));
  EXPECT_TRUE(layout.any_dense());
  EXPECT_TRUE(layout.any_sparse());
  // (4 + 2 + 1) * 4 = 28 dense bytes and (3 + 1) * 8 = 32 sparse bytes.
  EXPECT_EQ(layout.dense_bytes(), 28u);
  EXPECT_EQ(layout.sparse_bytes(), 32u);
  // A count the row cannot hold is refused and leaves the layout untouched.
  EXPECT_EQ(outcome(layout.next(6, 1, std::uint64_t{1} << 32)),
            "serialization error: sparse vector of node 6 has 4294967296 entries, more than 4294967295");
  // The refused call did not add its dense float, so the total stays 28.
  EXPECT_EQ(layout.dense_bytes(), 28u);

  NodeVectorLayout none;
  ASSERT_TRUE(none.next(1, 0, 0));
  EXPECT_FALSE(none.any_dense());
  EXPECT_FALSE(none.any_sparse());
}

TEST(NodeVectors, PayloadsRoundTrip) {
  const std::vector<float> dense_a = {1.0f, -2.5f, 3.0f, 0.0f};
  const std::vector<float> dense_b = {7.0f, 8.0f};
  const std::vector<SparseEntry> sparse = {{3, 0.5f}, {9, 1.5f}, {100, -1.0f}};
  NodeVectorLayout layout;
  std::vector<NodeVectorMetadataRow> rows = {layout.next(1, 4, 0).value(), layout.next(2, 0, 3).value(),
                                             layout.next(3, 2, 0).value()};
  Bytes meta;
  VectorPayloadSink sink(meta);
  ASSERT_TRUE(write_node_vector_metadata_payload(rows, sink));
  // Count plus 28 bytes per row: flags byte and three zero bytes, u64 dense offset, u32 dense
  // count, u64 sparse offset, u32 sparse count.
  ASSERT_EQ(meta.size(), 8u + 28 * 3);
  EXPECT_EQ(Bytes(meta.begin() + 8, meta.begin() + 36),
            concat({{1, 0, 0, 0}, le(0, 8), le(4, 4), le(0, 8), le(0, 4)}));

  Bytes dense_blob, sparse_blob;
  append_dense_vector_bytes(dense_a, dense_blob);
  append_dense_vector_bytes(dense_b, dense_blob);
  append_sparse_vector_bytes(sparse, sparse_blob);
  EXPECT_EQ(dense_blob.size(), 24u);
  EXPECT_EQ(sparse_blob.size(), 24u);

  for (std::uint64_t i = 0; i < rows.size(); ++i) EXPECT_EQ(node_vector_metadata_row(meta, i).value(), rows[i]);
  EXPECT_EQ(dense_vector_decode(dense_blob, rows[0].dense_offset, rows[0].dense_count).value(), dense_a);
  EXPECT_EQ(dense_vector_decode(dense_blob, rows[2].dense_offset, rows[2].dense_count).value(), dense_b);
  EXPECT_EQ(sparse_vector_decode(sparse_blob, rows[1].sparse_offset, rows[1].sparse_count).value(), sparse);
  // Segment 4 is the id the messages name; the result counts rows with dense and with sparse
  // vectors, 2 and 1, against a node metadata count of 3.
  EXPECT_EQ(check_node_vector_metadata(4, meta, dense_blob.size(), sparse_blob.size(), 3).value(),
            (NodeVectorCounts{2, 1}));

  // Reads past a blob fail on the first missing value, whatever count the row claims.
  EXPECT_EQ(outcome(dense_vector_decode(dense_blob, 16, 0xffffffff)),
            "corrupt record: f32 read at offset 24 exceeds data length 24");
  // The sparse entry at 20 reads its first four bytes, and its value at 24 is the first read that
  // runs out.
  EXPECT_EQ(outcome(sparse_vector_decode(sparse_blob, 20, 1)),
            "corrupt record: f32 read at offset 24 exceeds data length 24");
  // Row 3 would start at 8 + 3 * 28 = 92, the end of the metadata, so its flags byte cannot be
  // read.
  EXPECT_EQ(outcome(node_vector_metadata_row(meta, 3)), "corrupt record: u8 read at offset 92 exceeds data length 92");
}

// Rows for the check: (flags, dense offset, dense count, sparse offset, sparse count).
Bytes vector_meta(std::vector<NodeVectorMetadataRow> rows) {
  Bytes out;
  VectorPayloadSink sink(out);
  // A write failure is a test failure; the bytes written so far are still returned.
  EXPECT_TRUE(write_node_vector_metadata_payload(rows, sink));
  return out;
}

TEST(NodeVectors, CheckAtOpenRefusals) {
  using Rows = std::vector<NodeVectorMetadataRow>;
  // Row 2 holds both kinds with flags 3: its dense range [16, 24) follows row 0's four floats and
  // its sparse range [0, 24) is the only one.
  const Rows good = {{1, 0, 4, 0, 0}, {0, 0, 0, 0, 0}, {3, 16, 2, 0, 3}};  // dense 24 bytes, sparse 24 bytes
  struct Case {
    const char* name;
    std::optional<Bytes> meta;
    std::optional<std::uint64_t> dense;
    std::optional<std::uint64_t> sparse;
    std::uint64_t nodes;
    std::string expected;
  };
  // Expected metadata size is 8 + 28 * 3 = 92, hence 93 with one extra byte, and 2^62 rows of 28
  // bytes overflow. Dense ranges must follow on without gaps, so row 1 after four floats must
  // start at 16, and the first sparse range must start at 0. A payload field set without its flag,
  // a blob no row refers to, or bytes past the last referenced range are refused.
  const Case cases[] = {
      {"valid", vector_meta(good), 24, 24, 3, "ok"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, 3, "ok"},
      {"blobs without metadata", std::nullopt, 24, std::nullopt, 3,
       "corrupt record: segment 4 has vector blobs without node vector metadata"},
      {"too short", Bytes(5, 0), std::nullopt, std::nullopt, 3,
       "corrupt record: segment 4 node vector metadata too short: 5 bytes"},
      {"count differs", vector_meta(good), 24, 24, 2,
       "corrupt record: segment 4 node vector metadata count 3 does not match node metadata count 2"},
      {"size differs", concat({vector_meta(good), {0}}), 24, 24, 3,
       "corrupt record: segment 4 node vector metadata size 93 does not match expected 92"},
      {"size overflows", le(std::uint64_t{1} << 62, 8), std::nullopt, std::nullopt, std::uint64_t{1} << 62,
       "corrupt record: node vector metadata size overflow"},
      {"flags 4", vector_meta({{4, 0, 0, 0, 0}}), std::nullopt, std::nullopt, 1,
       "corrupt record: segment 4 node vector entry 0 has invalid flags 4"},
      {"dense payload without flag", vector_meta({{0, 0, 1, 0, 0}}), std::nullopt, std::nullopt, 1,
       "corrupt record: segment 4 node vector entry 0 has dense payload without dense flag"},
      {"sparse payload without flag", vector_meta({{0, 0, 0, 8, 0}}), std::nullopt, std::nullopt, 1,
       "corrupt record: segment 4 node vector entry 0 has sparse payload without sparse flag"},
      {"dense offset gap", vector_meta({{1, 0, 4, 0, 0}, {1, 20, 1, 0, 0}}), 24, std::nullopt, 2,
       "corrupt record: segment 4 node vector entry 1 dense offset 20 does not match expected 16"},
      {"sparse offset gap", vector_meta({{2, 0, 0, 8, 1}}), std::nullopt, 8, 1,
       "corrupt record: segment 4 node vector entry 0 sparse offset 8 does not match expected 0"},
      {"dense range beyond blob", vector_meta(good), 20, 24, 3,
       "corrupt record: segment 4 node vector entry 2 dense range [16, 24) exceeds blob length 20"},
      {"sparse range beyond blob", vector_meta(good), 24, 16, 3,
       "corrupt record: segment 4 node vector entry 2 sparse range [0, 24) exceeds blob length 16"},
      {"dense blob missing", vector_meta(good), std::nullopt, 24, 3,
       "corrupt record: segment 4 references dense vectors but dense blob is missing"},
      {"sparse blob missing", vector_meta(good), 24, std::nullopt, 3,
       "corrupt record: segment 4 references sparse vectors but sparse blob is missing"},
      {"orphaned dense blob", vector_meta({{2, 0, 0, 0, 1}}), 4, 8, 1,
       "corrupt record: segment 4 has orphaned dense vector blob"},
      {"orphaned sparse blob", vector_meta({{1, 0, 1, 0, 0}}), 4, 8, 1,
       "corrupt record: segment 4 has orphaned sparse vector blob"},
      {"trailing dense bytes", vector_meta(good), 28, 24, 3,
       "corrupt record: segment 4 dense vector blob has trailing or unreferenced bytes: expected 24, got 28"},
      {"trailing sparse bytes", vector_meta(good), 24, 32, 3,
       "corrupt record: segment 4 sparse vector blob has trailing or unreferenced bytes: expected 24, got 32"},
  };
  for (const Case& c : cases) {
    // Absent metadata stays nullopt, so the check sees it as missing rather than empty.
    std::optional<PayloadBytes> meta;
    if (c.meta) meta = PayloadBytes(*c.meta);
    EXPECT_EQ(outcome(check_node_vector_metadata(4, meta, c.dense, c.sparse, c.nodes)), c.expected) << c.name;
  }
}

TEST(NodeVectors, CompactionSourceRanges) {
  const Bytes blob_a(40, 1);
  const Bytes blob_b(16, 2);
  const std::vector<PayloadBytes> sources = {blob_a, blob_b};
  // Two dense floats from source 1 at offset 8: the range [8, 16) of the 16-byte blob_b.
  auto range = node_vector_source_range(7, NodeVectorKind::Dense, sources, 1, 8, 2);
  ASSERT_TRUE(range);
  // The range points into the source blob itself, not into a copy.
  EXPECT_EQ(range->data(), blob_b.data() + 8);
  EXPECT_EQ(range->size(), 8u);
  struct Case {
    NodeVectorKind kind;
    std::size_t source;
    std::uint64_t offset;
    std::uint32_t count;
    std::string expected;
  };
  // Sparse entries take 8 bytes, so four from offset 8 span [8, 40), exactly blob_a; source index
  // 2 is past the two sources; two dense floats at 12 need [12, 20) of 16 bytes; kMax - 7 plus 16
  // bytes wraps.
  const Case cases[] = {
      {NodeVectorKind::Sparse, 0, 8, 4, "ok"},
      {NodeVectorKind::Dense, 2, 0, 1,
       "corrupt record: node 7 vector source index 2 out of range for 2 source segments"},
      {NodeVectorKind::Dense, 1, 12, 2, "corrupt record: node 7 dense vector range [12, 20) exceeds source length 16"},
      {NodeVectorKind::Sparse, 0, 40, 1,
       "corrupt record: node 7 sparse vector range [40, 48) exceeds source length 40"},
      {NodeVectorKind::Sparse, 0, std::numeric_limits<std::uint64_t>::max() - 7, 2,
       fmt::format("corrupt record: node 7 sparse vector range offset overflow: start={}, len=16",
                   std::numeric_limits<std::uint64_t>::max() - 7)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(node_vector_source_range(7, c.kind, sources, c.source, c.offset, c.count)), c.expected);
  }
}

}  // namespace
}  // namespace velvaroot
