/*
 * Checks the flush-time edge index components byte for byte. It covers the order-preserving weight
 * key, the sorting of per-edge sidecar lists, the delta and varint layout of adjacency postings
 * and their index, the fixed-width triple, weight and time tables, and the strict-order checks
 * each payload writer makes before writing. The segtest helpers build the index input from
 * TestEdge lists and encode every payload, so most tests compare those bytes with hand-built
 * little-endian expectations. The last test packs all ten components into one container and finds
 * each payload at its recorded range inside segment.core.
 */
#include "segment/edge_index_components.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/cpu_pool.hpp"
#include "common/file_io_fault.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_writer.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/index_testing.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::concat;
using segtest::encode_payload;
using segtest::f32_bits;
using segtest::le;
using segtest::refusal;
using segtest::TestEdge;

// Largest i64: the value an open-ended valid_to takes in the sidecar lists and the postings.
constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();

// Encodes one posting into a buffer of the maximum posting size, trims it to the length the
// encoder returns, and checks that adjacency_posting_encoded_size predicts that same length.
// previous is the edge id the delta is taken from, 0 for a group's first posting.
Bytes posting_bytes(EdgeId previous, const AdjacencyPosting& p) {
  Bytes out(kMaxAdjacencyPostingBytes);
  out.resize(encode_adjacency_posting(previous, p, out.data()));
  EXPECT_EQ(out.size(), adjacency_posting_encoded_size(previous, p));
  return out;
}

// Expected keys: a non-negative weight gets its sign bit set (0.5 is 0x3F000000, key 0xBF000000),
// a negative one has every bit inverted (-1.0 is 0xBF800000, key 0x407FFFFF), and -0.0 shares the
// key of +0.0.
TEST(EdgeIndexComponentsTest, WeightKeysPreserveNumericOrder) {
  const struct {
    float weight;
    std::uint32_t key;
  } cases[] = {
      {-std::numeric_limits<float>::infinity(), 0x007FFFFFu},
      {-1.0f, 0x407FFFFFu},
      {-0.0f, 0x80000000u},
      {0.0f, 0x80000000u},
      {0.5f, 0xBF000000u},
      {std::numeric_limits<float>::infinity(), 0xFF800000u},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_weight_key(c.weight), c.key) << c.weight;
  // Keys must not fall as the weights rise; the check is not strict because -0.0 and 0.0 share one
  // key.
  for (std::size_t i = 1; i < std::size(cases); ++i) EXPECT_LE(cases[i - 1].key, cases[i].key);
}

TEST(EdgeIndexComponentsTest, SidecarEntriesSkipNanWeightsAndSortByLabelThenValue) {
  // Sorted on the calling thread and with the four lists sorted side by side on the pool: the same lists.
  for (CpuThreadPool* pool : {static_cast<CpuThreadPool*>(nullptr), &cpu_thread_pool()}) {
    SCOPED_TRACE(pool == nullptr ? "no pool" : "pool");
    // The push_edge arguments, as the expectations read them, are label, updated_at, valid_from,
    // valid_to, edge id and weight. Edge 30 is pushed fourth yet sorts first in every list,
    // because label 0 precedes label 1.
    EdgeSidecarEntries entries = EdgeSidecarEntries::with_capacity(5);
    // Edge 14 has a NaN weight: it is absent from the weight list but present in all three time
    // lists.
    entries.push_edge(1, 20, 0, kOpen, 14, std::nanf(""));
    entries.push_edge(1, 20, 0, kOpen, 11, 0.5f);
    entries.push_edge(1, 10, -3, 7, 13, -0.0f);
    entries.push_edge(0, 99, 5, 6, 30, 2.0f);
    entries.push_edge(1, 10, 0, 7, 12, -1.0f);
    entries.sort(pool);
    // Weight entries are {label, key, edge id}; within label 1 the keys of -1.0, -0.0 and 0.5 put
    // edges 12, 13, 11 in that order.
    EXPECT_EQ(entries.weight, (std::vector<EdgeWeightEntry>{
                                  {0, edge_weight_key(2.0f), 30},
                                  {1, 0x407FFFFFu, 12},
                                  {1, 0x80000000u, 13},
                                  {1, 0xBF000000u, 11},
                              }));
    // Equal label and updated_at: by edge id.
    EXPECT_EQ(entries.updated_at,
              (std::vector<EdgeTimeEntry>{{99, 0, 30}, {10, 1, 12}, {10, 1, 13}, {20, 1, 11}, {20, 1, 14}}));
    // Time entries are {time, label, edge id} but sort by label first: within label 1, edge 13's
    // valid_from -3 precedes the 0 of edges 11, 12 and 14, which then order by id.
    EXPECT_EQ(entries.valid_from,
              (std::vector<EdgeTimeEntry>{{5, 0, 30}, {-3, 1, 13}, {0, 1, 11}, {0, 1, 12}, {0, 1, 14}}));
    // The open end is listed as the largest i64.
    EXPECT_EQ(entries.valid_to,
              (std::vector<EdgeTimeEntry>{{6, 0, 30}, {7, 1, 12}, {7, 1, 13}, {kOpen, 1, 11}, {kOpen, 1, 14}}));
  }
}

// Per the expected bytes, a posting is: the varint edge id delta, the varint neighbor id, four
// little-endian weight bytes, valid_from as the varint of its two's-complement u64, and valid_to
// as the varint of valid_to+1, with 0 kept for the open end.
TEST(EdgeIndexComponentsTest, PostingEncodingMatchesTheLayout) {
  const std::uint32_t w = f32_bits(1.5f);
  // The weight bits of 1.5f, shared by every expected posting below. Neighbor 300 in the third
  // case shows a two-byte varint, 0xac 0x02.
  const Bytes wb = le(w, 4);
  // Out list of node 5, label 2 with edges 10 and 13: deltas 10 and 3.
  EXPECT_EQ(posting_bytes(0, {10, 7, 0, w, kOpen}), concat({Bytes{10, 7}, wb, Bytes{0, 0}}));
  // Previous id 10 and edge 13 give the delta byte 3.
  EXPECT_EQ(posting_bytes(10, {13, 7, 0, w, kOpen}), concat({Bytes{3, 7}, wb, Bytes{0, 0}}));
  // valid_to 0 is stored as 1; valid_from -1 takes ten bytes.
  EXPECT_EQ(posting_bytes(0, {1, 2, -1, w, 0}),
            concat({Bytes{1, 2}, wb, Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, Bytes{1}}));
  // valid_to 127 takes two bytes (128).
  EXPECT_EQ(posting_bytes(0, {1, 300, 0, w, 127}), concat({Bytes{1, 0xac, 0x02}, wb, Bytes{0, 0x80, 0x01}}));
  // valid_to -1 must not take the open end's code 0: it takes 2^63.
  EXPECT_EQ(posting_bytes(0, {1, 2, 0, w, -1}),
            concat({Bytes{1, 2}, wb, Bytes{0}, Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}}));
}

// Each value goes on its own edge from node 1 to node 2 under label 0. All of them land in one
// outgoing group, whose postings come back in ascending id order, the order the values are listed
// in.
TEST(EdgeIndexComponentsTest, ValidToSurvivesTheAdjacencyRoundTrip) {
  // Every interesting valid_to, open end and -1 included, reads back as written.
  const std::int64_t values[] = {kOpen,  -1, 0, 1, -2, std::numeric_limits<std::int64_t>::min(), kOpen - 1,
                                 1 << 20};
  std::vector<TestEdge> edges;
  EdgeId id = 1;
  for (std::int64_t v : values) edges.push_back({.id = id++, .from = 1, .to = 2, .label = 0, .valid_to = v});
  const auto payloads = segtest::encode_edge_indexes(segtest::build_edge_index_input(edges));
  const AdjacencyPayloads adjacency{payloads.out_index, payloads.out_postings, payloads.in_index,
                                    payloads.in_postings};
  auto hits = collect_neighbors(adjacency, {}, 1, Direction::Outgoing, EdgeLabelFilter::any());
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), std::size(values));
  for (std::size_t i = 0; i < hits->size(); ++i) EXPECT_EQ((*hits)[i].valid_to, values[i]) << i;
}

// With no edges, every fixed table and both adjacency indexes are just an eight-byte zero count,
// while the two postings payloads hold no bytes at all.
TEST(EdgeIndexComponentsTest, SegmentWithoutEdges) {
  const auto p = segtest::encode_edge_indexes(EdgeIndexInput{});
  for (const Bytes* b : {&p.label, &p.triple, &p.out_index, &p.in_index, &p.weight, &p.updated_at, &p.valid_from,
                         &p.valid_to}) {
    EXPECT_EQ(*b, le(0, 8));
  }
  EXPECT_TRUE(p.out_postings.empty());
  EXPECT_TRUE(p.in_postings.empty());
}

TEST(EdgeIndexComponentsTest, AdjacencyPayloadsOfOneDirection) {
  // Node 5 label 2 has edges 10 and 13 (to 6 and 5, a self-loop); node 6 label 1 has edge 11.
  const std::vector<TestEdge> edges{{.id = 10, .from = 5, .to = 6, .label = 2, .weight = 1.0f},
                                    {.id = 13, .from = 5, .to = 5, .label = 2, .weight = 1.0f},
                                    {.id = 11, .from = 6, .to = 5, .label = 1, .weight = 1.0f}};
  // true groups by source node. Deltas restart in each group, so edge 11, first in node 6's group,
  // is written whole as 11. Each posting here takes eight bytes: delta, neighbor, weight, and a
  // zero byte each for valid_from 0 and the open valid_to.
  const auto out = segtest::build_adjacency(edges, true);
  const Bytes w = le(f32_bits(1.0f), 4);
  const Bytes postings = encode_payload([&](PayloadSink& s) { return write_adjacency_postings_payload(out, s); });
  EXPECT_EQ(postings, concat({Bytes{10, 6}, w, Bytes{0, 0}, Bytes{3, 5}, w, Bytes{0, 0}, Bytes{11, 5}, w,
                              Bytes{0, 0}}));
  // The index is a u64 group count, then for each group: node u64, label u32, postings byte offset
  // u64 and posting count u32. Node 6's group starts at 16 because node 5's two postings take
  // eight bytes each.
  const Bytes index = encode_payload([&](PayloadSink& s) { return write_adjacency_index_payload(out, s); });
  EXPECT_EQ(index, concat({le(2, 8), le(5, 8), le(2, 4), le(0, 8), le(2, 4), le(6, 8), le(1, 4), le(16, 8),
                           le(1, 4)}));
  // The self-loop is in node 5's in list as well, beside edge 11 from node 6.
  const auto in = segtest::build_adjacency(edges, false);
  ASSERT_EQ(in.size(), 3u);
  // In groups order by node and then label, so node 5's label 1 group (edge 11) precedes its label
  // 2 group, which holds the self-loop 13.
  EXPECT_EQ(std::tie(in[0].node_id, in[0].label_id, in[0].postings[0].edge_id), std::make_tuple(5ull, 1u, 11ull));
  EXPECT_EQ(std::tie(in[1].node_id, in[1].label_id, in[1].postings[0].edge_id), std::make_tuple(5ull, 2u, 13ull));
  EXPECT_EQ(std::tie(in[2].node_id, in[2].label_id, in[2].postings[0].edge_id), std::make_tuple(6ull, 2u, 10ull));
}

TEST(EdgeIndexComponentsTest, FixedTablesMatchTheLayout) {
  // Triple rows {from, to, label, edge id} are written as u64, u64, u32, u64 after a u64 row
  // count, 28 bytes per row.
  const std::vector<EdgeTripleRow> rows{{1, 2, 3, 4}, {1, 2, 3, 9}};
  EXPECT_EQ(encode_payload([&](PayloadSink& s) { return write_edge_triple_index_payload(rows, s); }),
            concat({le(2, 8), le(1, 8), le(2, 8), le(3, 4), le(4, 8), le(1, 8), le(2, 8), le(3, 4), le(9, 8)}));
  // A weight entry {label, key, edge id} is written as u32, u32, u64.
  const std::vector<EdgeWeightEntry> weights{{7, 0x80000000u, 5}};
  EXPECT_EQ(encode_payload([&](PayloadSink& s) { return write_edge_weight_index_payload(weights, s); }),
            concat({le(1, 8), le(7, 4), le(0x80000000u, 4), le(5, 8)}));
  // A time entry {time, label, edge id} is written label first: u32 label, the time's
  // two's-complement u64, then the u64 edge id.
  const std::vector<EdgeTimeEntry> times{{-2, 7, 5}};
  EXPECT_EQ(encode_payload([&](PayloadSink& s) { return write_edge_time_index_payload(times, s); }),
            concat({le(1, 8), le(7, 4), le(static_cast<std::uint64_t>(-2), 8), le(5, 8)}));
}

TEST(EdgeIndexComponentsTest, WritersRefuseInputOutOfReaderOrder) {
  // Two out groups, nodes 1 and 3, each with one posting. swapped exchanges them and recomputes
  // the offsets, so only the group order is wrong. bad_offset keeps the order but zeroes the
  // second offset, which must be 8, the size of node 1's single posting.
  auto groups = segtest::build_adjacency({{.id = 1, .from = 1, .to = 2}, {.id = 2, .from = 3, .to = 2}}, true);
  auto swapped = groups;
  std::swap(swapped[0], swapped[1]);
  assign_adjacency_postings_offsets(swapped);
  auto bad_offset = groups;
  bad_offset[1].postings_offset = 0;
  auto unordered_postings = segtest::build_adjacency({{.id = 1, .from = 1, .to = 2}, {.id = 2, .from = 1, .to = 3}},
                                                     true);
  // Node 1's two postings are swapped inside their group, and offsets are recomputed so that only
  // the posting order fails.
  std::swap(unordered_postings[0].postings[0], unordered_postings[0].postings[1]);
  assign_adjacency_postings_offsets(unordered_postings);
  // Each list breaks its writer's strict order: label 2 after label 3 for the same from and to, a
  // duplicated weight entry, and time 2 after time 3 under label 1. Each message names the edge of
  // the first offending row.
  const std::vector<EdgeTripleRow> rows{{1, 2, 3, 4}, {1, 2, 2, 5}};
  const std::vector<EdgeWeightEntry> weights{{1, 5, 1}, {1, 5, 1}};
  const std::vector<EdgeTimeEntry> times{{3, 1, 1}, {2, 1, 2}};

  const struct {
    const char* name;
    std::function<Status(PayloadSink&)> write;
    std::string expected;
  } cases[] = {
      {"groups", [&](PayloadSink& s) { return write_adjacency_index_payload(swapped, s); },
       "invalid operation: adjacency groups are not in strictly ascending (node, label) order at node 1 label 0"},
      {"groups (postings)", [&](PayloadSink& s) { return write_adjacency_postings_payload(swapped, s); },
       "invalid operation: adjacency groups are not in strictly ascending (node, label) order at node 1 label 0"},
      {"offset", [&](PayloadSink& s) { return write_adjacency_index_payload(bad_offset, s); },
       "invalid operation: adjacency group of node 3 label 0 has postings offset 0, expected 8"},
      {"postings", [&](PayloadSink& s) { return write_adjacency_postings_payload(unordered_postings, s); },
       "invalid operation: adjacency postings of node 1 label 0 are not in strictly ascending edge id order at "
       "edge 1"},
      {"triples", [&](PayloadSink& s) { return write_edge_triple_index_payload(rows, s); },
       "invalid operation: edge triple rows are not in strictly ascending (from, to, label, edge id) order at edge "
       "5"},
      {"weights", [&](PayloadSink& s) { return write_edge_weight_index_payload(weights, s); },
       "invalid operation: edge weight entries are not in strictly ascending (label, weight key, edge id) order at "
       "edge 1"},
      {"times", [&](PayloadSink& s) { return write_edge_time_index_payload(times, s); },
       "invalid operation: edge time entries are not in strictly ascending (label, time, edge id) order at edge 2"},
      {"valid groups", [&](PayloadSink& s) { return write_adjacency_postings_payload(groups, s); }, "ok"},
  };
  // refusal yields the error text, or "ok" when the writer succeeds, as the last case shows.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.write), c.expected) << c.name;
}

TEST(EdgeIndexComponentsTest, TenComponentsPackedInOrderWithTheirGroups) {
  FaultInjectingFileSystem fs;
  const std::string dir = "/db/segments/seg_0004.tmp";
  ASSERT_TRUE(fs.create_dir(dir, true));
  SegmentSourceDigests sources;
  // Group g gets the digest of g+1 copies of 'g', so every group's digest differs and a dependency
  // on the wrong group would not match.
  for (std::size_t g = 0; g < sources.groups.size(); ++g) sources.groups[g] = sha256_digest(std::string(g + 1, 'g'));

  // Edge 8 is a self-loop on node 2 with a NaN weight.
  const std::vector<TestEdge> edges{{.id = 3, .from = 1, .to = 2, .label = 4, .weight = 0.25f, .updated_at = 9},
                                    {.id = 8, .from = 2, .to = 2, .label = 5, .weight = std::nanf("")}};
  const EdgeIndexInput input = segtest::build_edge_index_input(edges);
  const auto p = segtest::encode_edge_indexes(input);

  auto container = PackedCoreContainer::create(fs, dir, 4);
  ASSERT_TRUE(container);
  ASSERT_TRUE(write_edge_index_sidecars(*container, sources, input));
  auto records = std::move(*container).finish();
  ASSERT_TRUE(records) << records.error().display();
  // The loop below checks the first ten records against the ten edge components, in their packing
  // order.
  ASSERT_EQ(records->size(), 11u);
  auto core = fs.durable_contents(dir + "/segment.core");
  ASSERT_TRUE(core);

  using V = ComponentVariant;
  const struct {
    V kind;
    const char* build_name;
    std::uint8_t group;
    const Bytes* payload;
  } expected[] = {
      {V::EdgeLabelIndex, "flush.edge_label_index", 1, &p.label},
      {V::EdgeTripleIndex, "flush.edge_triple_index", 1, &p.triple},
      {V::AdjOutPostings, "flush.adj_out_dat", 1, &p.out_postings},
      {V::AdjOutIndex, "flush.adj_out_idx", 1, &p.out_index},
      {V::AdjInPostings, "flush.adj_in_dat", 1, &p.in_postings},
      {V::AdjInIndex, "flush.adj_in_idx", 1, &p.in_index},
      {V::EdgeWeightIndex, "flush.edge_weight_index", 4, &p.weight},
      {V::EdgeUpdatedAtIndex, "flush.edge_updated_at_index", 4, &p.updated_at},
      {V::EdgeValidFromIndex, "flush.edge_valid_from_index", 4, &p.valid_from},
      {V::EdgeValidToIndex, "flush.edge_valid_to_index", 4, &p.valid_to},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const SegmentComponentRecord& r = (*records)[i];
    SCOPED_TRACE(expected[i].build_name);
    EXPECT_EQ(r.kind, ComponentKind(expected[i].kind));
    EXPECT_EQ(r.build_fingerprint, semantic_fingerprint(expected[i].build_name, {}));
    // The six core edge components depend on source group 1 and the four sidecar lists on group 4;
    // each record lists only that one group's digest.
    const std::uint8_t group = expected[i].group;
    EXPECT_EQ(r.dependencies,
              std::vector<ComponentDependency>{ComponentDependency::source_group(group, sources.group(group))});
    const auto* range = r.handle.packed();
    ASSERT_NE(range, nullptr);
    // Packed range offsets count from byte 192 of segment.core, so each payload is sliced starting
    // at 192 + offset.
    const std::size_t start = 192 + range->offset;
    EXPECT_EQ(Bytes(core->begin() + start, core->begin() + start + range->len), *expected[i].payload);
  }
  // The NaN weight has no weight entry.
  EXPECT_EQ(index_payload_count(p.weight), 1u);
}

}  // namespace
}  // namespace velvaroot
