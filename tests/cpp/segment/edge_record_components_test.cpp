/*
 * Checks the edge record and edge metadata payloads. Writing a set of edges gives a records
 * payload and a metadata payload. The records payload is a count, an id-to-offset index in
 * unsigned id order, then one record per edge. The metadata payload is fixed 80-byte rows that
 * point back into the records. write_edges runs both writers, with the metadata writer reading the
 * refs the record writer produced, and the decode tests damage those bytes to check each bound and
 * its message.
 */
#include "segment/edge_record_components.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "segment/record_testing.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::concat;
using segtest::le;
using segtest::outcome;

constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

// Both payloads of one write, plus the refs: one per edge in id order, each with id, record offset
// and record length.
struct EdgePayloads {
  Bytes records;
  Bytes metadata;
  std::vector<RecordRef> refs;
};

// The writers get pointers into edges, so the vector is taken by reference and must outlive the
// call. The lookup maps each ref's id back to its record and returns null for an id it does not
// hold.
EdgePayloads write_edges(std::vector<EdgeRecord>& edges) {
  EdgePayloads out;
  std::vector<const EdgeRecord*> ptrs;
  std::map<EdgeId, const EdgeRecord*> by_id;
  for (const EdgeRecord& e : edges) {
    ptrs.push_back(&e);
    by_id[e.id] = &e;
  }
  VectorPayloadSink record_sink(out.records);
  auto s = write_edge_records_payload(ptrs, record_sink, out.refs);
  EXPECT_TRUE(s) << s.error().display();
  VectorPayloadSink meta_sink(out.metadata);
  s = write_edge_metadata_payload(
      out.refs,
      [&](EdgeId id) -> const EdgeRecord* {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
      },
      meta_sink);
  EXPECT_TRUE(s) << s.error().display();
  return out;
}

TEST(EdgeRecords, EmptySegmentHasTwoCountsOfZero) {
  std::vector<EdgeRecord> none;
  const EdgePayloads p = write_edges(none);
  EXPECT_EQ(p.records, le(0, 8));
  EXPECT_EQ(p.metadata, le(0, 8));
}

// make_edge(9, 1, 2, 3) gives edge 9 from node 1 to node 2 under label 3, as the record bytes
// show.
TEST(EdgeRecords, OneEdgeByteExact) {
  std::vector<EdgeRecord> edges = {segtest::make_edge(9, 1, 2, 3)};
  EdgeRecord& e = edges[0];
  e.created_at = 100;
  e.updated_at = 200;
  e.weight = 0.5f;
  e.valid_from = -1;
  e.valid_to = kOpenEnd;
  e.seq = 77;
  const EdgePayloads p = write_edges(edges);
  // Record layout, 61 bytes: from, to, label u32, created_at, updated_at, weight bits u32,
  // valid_from, valid_to. Then comes the props block of an edge with no properties: its u32 length
  // 1 and that single byte.
  const Bytes record = concat({le(1, 8), le(2, 8), le(3, 4), le(100, 8), le(200, 8), le(segtest::f32_bits(0.5f), 4),
                               le(static_cast<std::uint64_t>(-1), 8), le(kOpenEnd, 8), le(1, 4), {0x80}});
  ASSERT_EQ(record.size(), 61u);
  // Edge 9's record starts at 24, after the eight-byte count and its own sixteen-byte index entry
  // of id and offset.
  EXPECT_EQ(p.records, concat({le(1, 8), le(9, 8), le(24, 8), record}));
  // The open end is kept as it is in the row too, and the row carries seq but no creation time.
  EXPECT_EQ(p.metadata, concat({le(1, 8), le(9, 8), le(24, 8), le(61, 4), le(1, 8), le(2, 8), le(3, 4), le(200, 8),
                                le(segtest::f32_bits(0.5f), 4), le(static_cast<std::uint64_t>(-1), 8),
                                le(kOpenEnd, 8), le(77, 8), le(0, 4)}));
}

TEST(EdgeRecords, TwoEdgesInUnsignedIdOrder) {
  // 2^63+1 would sort first as a signed number, but as unsigned it follows 4, so refs and records
  // come in the order 4, then high.
  const EdgeId high = (std::uint64_t{1} << 63) + 1;
  std::vector<EdgeRecord> edges = {segtest::make_edge(high, 1, 2, 3), segtest::make_edge(4, 5, 6, 7)};
  edges[0].props.set("name", PropValue::string("x"));
  const EdgePayloads p = write_edges(edges);
  ASSERT_EQ(p.refs.size(), 2u);
  EXPECT_EQ(p.refs[0].id, 4u);
  EXPECT_EQ(p.refs[1].id, high);
  // Two index entries make the header 8 + 16 * 2 = 40 bytes. Edge 4's 61-byte record ends at 101,
  // where the high edge's record begins.
  EXPECT_EQ(p.refs[0].record_offset, 40u);
  EXPECT_EQ(p.refs[1].record_offset, 8u + 16 * 2 + 61);
  auto row1 = edge_metadata_row_decode(p.metadata, 1);
  ASSERT_TRUE(row1);
  EXPECT_EQ(row1->record_offset, p.refs[1].record_offset);
  EXPECT_EQ(row1->record_length, p.refs[1].record_length);
  EXPECT_EQ(p.records.size(), p.refs[1].record_offset + p.refs[1].record_length);
}

TEST(EdgeRecords, RoundTripThroughRecordsAndRows) {
  // Seed 9 makes the same 50 edges on every run.
  segtest::RandomRecords gen(9);
  std::vector<EdgeRecord> edges;
  for (EdgeId id = 1; id <= 50; ++id) edges.push_back(gen.edge(gen.raw()));
  const EdgePayloads p = write_edges(edges);
  for (const EdgeRecord& want : edges) {
    auto hit = record_index_find(p.records, want.id).value();
    ASSERT_TRUE(hit);
    auto got = edge_record_metadata_decode(p.records, hit->record_offset, want.id);
    ASSERT_TRUE(got) << got.error().display();
    EdgeRecord expected = want;
    expected.seq = 0;  // the record does not carry it
    EXPECT_EQ(*got, expected);
    // position is the edge's index in id order, which is also its metadata row number.
    auto row = edge_metadata_row_decode(p.metadata, hit->position);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (EdgeMetadataRow{want.id, hit->record_offset, want.from, want.to, want.updated_at,
                                     want.valid_from, want.valid_to, p.refs[hit->position].record_length,
                                     want.label_id, want.weight, want.seq}));
  }
}

TEST(EdgeRecords, DecodeRefusals) {
  std::vector<EdgeRecord> edges = {segtest::make_edge(9, 1, 2, 3)};
  const EdgePayloads p = write_edges(edges);
  // Offset of the lone record, past the count and one index entry; the record ends at 85, the
  // payload length.
  const std::size_t r = 24;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string expected;
  };
  // Props length sits at record offset 56 and props at 60, so a length of 2 asks for bytes [84,
  // 86) of an 85-byte payload.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, "ok"},
      {"block length past the end", [&](Bytes& b) { segtest::patch_le(b, r + 56, 2, 4); },
       "corrupt record: byte slice [84, 86) exceeds data length 85"},
      {"block not a map", [&](Bytes& b) { b[r + 60] = 0xc3; },
       "corrupt record: edge props decode at offset 84: invalid type: boolean `true`, expected a map"},
      {"cut inside valid_to", [&](Bytes& b) { b.resize(r + 50); },
       "corrupt record: i64 read at offset 72 exceeds data length 74"},
      {"cut inside the weight", [&](Bytes& b) { b.resize(r + 38); },
       "corrupt record: f32 read at offset 60 exceeds data length 62"},
  };
  // Each case damages a fresh copy of the intact payload. valid_to spans record offsets 48 to 56
  // (absolute 72) and the weight 36 to 40 (absolute 60), so cuts at 74 and 62 leave each field
  // half there.
  for (const Case& c : cases) {
    Bytes bytes = p.records;
    c.damage(bytes);
    EXPECT_EQ(outcome(edge_record_metadata_decode(bytes, r, 9)), c.expected) << c.name;
  }
  // A record offset far out reads as an offset overflow, never a wrapped read.
  EXPECT_EQ(outcome(edge_record_metadata_decode(p.records, std::numeric_limits<std::uint64_t>::max() - 3, 9)),
            "corrupt record: u64 offset overflow");
}

// Row i starts at 8 + 80 * i. Row 1 of a one-edge payload starts at 88, the payload's end, so its
// first field, the id, fails.
TEST(EdgeMetadata, RowsPastTheEndFailOnTheFirstMissingField) {
  std::vector<EdgeRecord> edges = {segtest::make_edge(9, 1, 2, 3)};
  const EdgePayloads p = write_edges(edges);
  EXPECT_EQ(outcome(edge_metadata_row_decode(p.metadata, 1)),
            "corrupt record: u64 read at offset 88 exceeds data length 88");
  Bytes cut = p.metadata;
  // A row is id, offset, length u32, from, to, label u32, updated_at, weight, valid_from,
  // valid_to, seq, then four reserved bytes. A cut at 78 keeps valid_to, which ends at 76, but not
  // seq, which starts there.
  cut.resize(8 + 70);
  EXPECT_EQ(outcome(edge_metadata_row_decode(cut, 0)), "corrupt record: u64 read at offset 76 exceeds data length 78");
  // The reserved bytes after seq are never read: a row cut just before them, or one byte into seq, is read
  // as far as its fields reach.
  for (const std::size_t kept : {std::size_t{8 + 76}, std::size_t{8 + 75}}) {
    cut = p.metadata;
    cut.resize(kept);
    auto row = edge_metadata_row_decode(cut, 0);
    if (kept == 8 + 76) {
      ASSERT_TRUE(row) << row.error().display();
      EXPECT_EQ(*row, edge_metadata_row_decode(p.metadata, 0).value());
    } else {
      EXPECT_EQ(outcome(row), "corrupt record: u64 read at offset 76 exceeds data length 83");
    }
  }
  // A missing component reads as an empty payload.
  EXPECT_EQ(outcome(edge_metadata_row_decode({}, 3)), "corrupt record: u64 read at offset 248 exceeds data length 0");
  // A row index near the u64 maximum overflows the 8 + 80 * i offset and is refused as an
  // overflow.
  EXPECT_EQ(outcome(edge_metadata_row_decode({}, std::numeric_limits<std::uint64_t>::max())),
            "corrupt record: u64 offset overflow");
}

TEST(EdgeMetadata, FlushLookupMissAndCompactionRows) {
  Bytes out;
  VectorPayloadSink sink(out);
  // When the lookup finds no record for a ref, the write is an error that names the edge.
  const std::vector<RecordRef> refs = {{9, 24, 61}};
  EXPECT_EQ(outcome(write_edge_metadata_payload(refs, [](EdgeId) -> const EdgeRecord* { return nullptr; }, sink)),
            "corrupt record: edge 9 not found for metadata");

  // The compaction passes merged rows as they are, seq included.
  const std::vector<EdgeMetadataRow> rows = {{5, 40, 1, 2, -3, 4, kOpenEnd, 70, 6, 1.25f, 123},
                                             {8, 110, 3, 3, 0, 0, -1, 61, 2, -0.0f, 0}};
  // out is cleared so the size check below counts only the rows of this second write.
  out.clear();
  // This overload takes a row count and a callback per row instead of refs and a record lookup.
  // Both rows decode back unchanged, including seq 123 and valid_to -1.
  ASSERT_TRUE(write_edge_metadata_payload(
      rows.size(), [&](std::uint64_t i) -> Result<EdgeMetadataRow> { return rows[i]; }, sink));
  ASSERT_EQ(out.size(), 8u + 80 * 2);
  for (std::uint64_t i = 0; i < rows.size(); ++i) EXPECT_EQ(edge_metadata_row_decode(out, i).value(), rows[i]);
}

}  // namespace
}  // namespace velvaroot
