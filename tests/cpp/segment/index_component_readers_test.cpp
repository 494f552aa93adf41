/*
 * Checks the segment's index readers against payloads built by the matching writers: label
 * postings, the node-key index, adjacency lists and cursors, the edge triple index, and the edge
 * time and weight indexes. Each group encodes bytes with a writer helper and reads them back
 * through the lookup functions. It checks the answers, and the exact error text when a payload is
 * cut short, patched, or claims impossible counts or offsets. Several tests draw random inputs
 * from fixed seeds and compare every answer with a plain in-memory model, so a reader's ordering
 * and filtering must match the model's. Results arrive as Result values, and value_of turns a
 * failure into a recorded expectation plus a default value, so loops keep checking the remaining
 * cases.
 */
#include "segment/index_component_readers.hpp"
#include "segment/edge_field_index_lookups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "segment/index_testing.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::concat;
using segtest::encode_payload;
using segtest::le;
using segtest::outcome;
using segtest::patch_le;
using segtest::TestEdge;

// Largest u64. It serves as an extreme label or edge id, as an open upper search bound, and as a
// posting offset that pushes end arithmetic past the top of the range.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Each helper runs the real payload writer through encode_payload, so every offset the tests below
// hard-code follows the layout that writer emits.
Bytes label_index(const std::vector<LabelGroup>& groups) {
  return encode_payload([&](PayloadSink& s) { return write_label_index_payload(groups, s); });
}
Bytes key_index(const std::vector<NodeKeyMembership>& entries) {
  return encode_payload([&](PayloadSink& s) { return write_key_index_payload(entries, s); });
}
Bytes time_index(const std::vector<EdgeTimeEntry>& entries) {
  return encode_payload([&](PayloadSink& s) { return write_edge_time_index_payload(entries, s); });
}
Bytes weight_index(const std::vector<EdgeWeightEntry>& entries) {
  return encode_payload([&](PayloadSink& s) { return write_edge_weight_index_payload(entries, s); });
}

// Records a failed Result as a test failure, showing the error's display text, and then returns a
// default T. The caller's comparison therefore still runs, instead of the test stopping at the
// first bad read.
template <class T>
T value_of(Result<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? *std::move(r) : T{};
}

// ---- Label indexes -----------------------------------------------------------------------------------

// Labels 2 {3, 5, 9}, 4 {}, 7 {1}: entries end at 56; postings at 56, 80, 80; payload 88 bytes.
class LabelIndexReadTest : public ::testing::Test {
 protected:
  // The payload is an 8-byte entry count followed by 16-byte entries: u32 label, u64 postings
  // offset at +4, u32 id count at +12. The u64 ids come after the entries. Three entries end at 8
  // + 3 * 16 = 56.
  Bytes bytes_ = label_index({{2, {3, 5, 9}}, {4, {}}, {7, {1}}});
};

// Labels below, between and above the three stored ones miss. Label 4 is stored with an empty
// list, so it answers {80, 0} rather than none: a present label with no ids differs from an absent
// one.
TEST_F(LabelIndexReadTest, FindsLabelsAndTheirLists) {
  const struct {
    LabelId label;
    std::optional<LabelPostingList> expected;
  } cases[] = {{0, std::nullopt}, {1, std::nullopt},   {2, LabelPostingList{56, 3}}, {3, std::nullopt},
               {4, LabelPostingList{80, 0}}, {7, LabelPostingList{80, 1}}, {8, std::nullopt},
               {0xFFFFFFFFu, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(value_of(label_index_postings(bytes_, c.label)), c.expected) << c.label;
  // An absent or short payload, or a count of 0, holds no labels.
  EXPECT_EQ(value_of(label_index_postings({}, 2)), std::nullopt);
  // Seven bytes cannot hold the 8-byte count, yet the read answers none rather than an error.
  EXPECT_EQ(value_of(label_index_postings(std::span(bytes_).first(7), 2)), std::nullopt);
  EXPECT_EQ(value_of(label_index_postings(le(0, 8), 2)), std::nullopt);
}

TEST_F(LabelIndexReadTest, PositionalReadsAndResumption) {
  // Three ids at offset 56, matching label 2 in the fixture. Position p reads the u64 at 56 + 8 *
  // p.
  const LabelPostingList list{56, 3};
  EXPECT_EQ(value_of(label_index_posting_at(bytes_, list, 0)), std::optional<std::uint64_t>(3));
  EXPECT_EQ(value_of(label_index_posting_at(bytes_, list, 2)), std::optional<std::uint64_t>(9));
  EXPECT_EQ(value_of(label_index_posting_at(bytes_, list, 3)), std::nullopt);
  // Past the count nothing is read, so even an absent payload answers none.
  EXPECT_EQ(value_of(label_index_posting_at({}, list, 3)), std::nullopt);
  // Position 0 is within the count, so the u64 at 56 is read, and against an empty payload that
  // read fails.
  EXPECT_EQ(outcome(label_index_posting_at({}, list, 0)),
            "corrupt record: u64 read at offset 56 exceeds data length 0");

  // Each pair is an id and the expected position: the first posting greater than that id, which is
  // where a walk resumes after it. With ids 3, 5, 9: id 3 gives 1, id 4 gives 1, id 9 gives 3, and
  // anything past 9 gives the count.
  const std::pair<std::uint64_t, std::uint64_t> bounds[] = {{0, 0}, {1, 0}, {3, 1},      {4, 1},
                                                             {5, 2}, {9, 3}, {kMaxU64, 3}};
  for (auto [id, position] : bounds) {
    EXPECT_EQ(value_of(label_index_posting_lower_bound(bytes_, list, id)), position) << id;
  }
}

// Id 5 is in the deleted set, so label 2's list {3, 5, 9} comes back as {3, 9}. An empty set keeps
// every id.
TEST_F(LabelIndexReadTest, ExcludingDeletedIds) {
  IdSet deleted{5};
  EXPECT_EQ(value_of(label_index_postings_excluding(bytes_, 2, deleted)), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_EQ(value_of(label_index_postings_excluding(bytes_, 2, IdSet{})), (std::vector<std::uint64_t>{3, 5, 9}));
  // An absent label and an empty payload both give an empty vector, not an error.
  EXPECT_TRUE(value_of(label_index_postings_excluding(bytes_, 3, deleted)).empty());
  EXPECT_TRUE(value_of(label_index_postings_excluding({}, 2, deleted)).empty());
}

TEST_F(LabelIndexReadTest, DamagedIndexesAreRefused) {
  Bytes long_list = bytes_;
  patch_le(long_list, 8 + 32 + 12, 2, 4);  // label 7 claims two ids; only one is there
  Bytes far_list = bytes_;
  // The third entry starts at 8 + 32 = 40, and its postings offset sits 4 bytes in. Setting that
  // offset to kMaxU64 - 3 makes offset + 8 * count wrap.
  patch_le(far_list, 8 + 32 + 4, kMaxU64 - 3, 8);
  // Twenty bytes hold the count and only part of entry 0.
  const Bytes short_table(bytes_.begin(), bytes_.begin() + 20);

  // Label 7's list starts at 80. Two ids end at 80 + 2 * 8 = 96, past the 88-byte payload, so the
  // whole range is rejected before any id is read.
  EXPECT_EQ(outcome(label_index_postings(long_list, 7)),
            "corrupt record: label posting index payload [80, 96) exceeds file length 88");
  EXPECT_EQ(outcome(label_index_postings(far_list, 7)), "corrupt record: label posting index payload end overflow");
  // The first read the lookup makes is entry 1's label at 8 + 16 = 24, not entry 0's. That is why
  // a table cut at 20 fails there rather than at the first entry.
  EXPECT_EQ(outcome(label_index_postings(short_table, 7)),
            "corrupt record: u32 read at offset 24 exceeds data length 20");
  // The excluding form does not check the range up front: it fails at the first missing id.
  EXPECT_EQ(outcome(label_index_postings_excluding(long_list, 7, IdSet{})),
            "corrupt record: u64 read at offset 88 exceeds data length 88");
  // The first id read, at kMaxU64 - 3, would need 8 bytes, so the offset arithmetic itself
  // overflows.
  EXPECT_EQ(outcome(label_index_postings_excluding(far_list, 7, IdSet{})), "corrupt record: u64 offset overflow");
}

// ---- Key index ---------------------------------------------------------------------------------------

TEST(KeyIndexReadTest, FindsEveryKeyAndNothingElse) {
  // Entries are listed in (label, key byte) order. They include an empty key, keys that prefix one
  // another, and a two-byte UTF-8 key.
  const std::vector<NodeKeyMembership> entries{{1, "", 10}, {1, "a", 11}, {1, "ab", 12}, {1, "abc", 13},
                                               {1, "b", 14}, {1, "\xc3\xa9", 15}, {2, "a", 20}, {9, "zz", 90}};
  const Bytes bytes = key_index(entries);
  for (const NodeKeyMembership& e : entries) {
    EXPECT_EQ(value_of(key_index_find(bytes, e.label, e.key)), std::optional<NodeId>(e.node_id)) << e.key;
  }
  // The misses are prefixes and extensions of stored keys, a key between stored ones, and labels
  // below, between and above the stored labels, including an empty key under an absent label.
  const std::pair<LabelId, std::string> misses[] = {{0, "a"}, {1, "aa"}, {1, "abcd"}, {1, "c"}, {3, "a"},
                                                    {9, "z"}, {9, "zzz"}, {10, ""}};
  for (const auto& [label, key] : misses) EXPECT_EQ(value_of(key_index_find(bytes, label, key)), std::nullopt) << key;
  EXPECT_EQ(value_of(key_index_find({}, 1, "a")), std::nullopt);
}

TEST(KeyIndexReadTest, RepeatedAndUnsortedRequestsEachGetTheirAnswer) {
  // A request is {request index, label, key}; an answer is {request index, node id}. Only hits
  // produce answers, so "bb" at index 3 has none. The duplicate "b" at indexes 1 and 2 is answered
  // twice.
  const Bytes bytes = key_index({{1, "a", 11}, {1, "b", 12}, {1, "c", 13}, {1, "d", 14}});
  const std::vector<KeyRequest> sorted{{0, 1, "a"}, {1, 1, "b"}, {2, 1, "b"}, {3, 1, "bb"}, {4, 1, "d"}};
  EXPECT_EQ(value_of(key_index_lookup(bytes, sorted)), (std::vector<KeyAnswer>{{0, 11}, {1, 12}, {2, 12}, {4, 14}}));
  // Unsorted requests still get their answers in request order, with the repeated "d" answered
  // each time.
  const std::vector<KeyRequest> unsorted{{0, 1, "d"}, {1, 1, "a"}, {2, 1, "d"}, {3, 1, "c"}};
  EXPECT_EQ(value_of(key_index_lookup(bytes, unsorted)), (std::vector<KeyAnswer>{{0, 14}, {1, 11}, {2, 14}, {3, 13}}));
}

// Batches of sorted requests, dense (walked) and sparse (probed), answer as a map would.
TEST(KeyIndexReadTest, BatchesAgreeWithAModel) {
  // A fixed seed keeps every round reproducible; a failure reports its round through SCOPED_TRACE.
  std::mt19937_64 rng(7);
  std::map<std::pair<LabelId, std::string>, NodeId> model;
  // Keys are 0 to 4 letters from a to d, giving 1 + 4 + 16 + 64 + 256 = 341 keys per label, so 400
  // distinct pairs are always reachable.
  while (model.size() < 400) {  // of 5 labels x 341 possible keys
    std::string key(rng() % 5, 'a');
    for (char& c : key) c = static_cast<char>('a' + rng() % 4);
    model.emplace(std::make_pair(static_cast<LabelId>(rng() % 5), key), rng());
  }
  std::vector<NodeKeyMembership> entries;
  // Iterating the std::map yields pairs in (label, key) order, so the writer receives sorted
  // entries.
  for (const auto& [k, id] : model) entries.push_back({k.first, k.second, id});
  const Bytes bytes = key_index(entries);

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<LabelId, std::string>> wanted;
    const std::size_t count = 1 + rng() % 60;
    // Even rounds take consecutive stored entries, so almost every request hits. Odd rounds draw
    // random pairs that mostly miss.
    const bool dense = round % 2 == 0;
    const std::size_t base = rng() % entries.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (dense) {
        // Clamping to the last entry repeats it when base + i runs off the end, which also
        // exercises duplicate requests in a sorted batch.
        const auto& e = entries[std::min(entries.size() - 1, base + i)];
        wanted.emplace_back(e.label, e.key);
      } else {
        std::string key(rng() % 5, 'a');
        // Sparse keys can contain the letter e, and labels can be 5; neither is ever stored, so
        // those requests must miss.
        for (char& c : key) c = static_cast<char>('a' + rng() % 5);
        wanted.emplace_back(static_cast<LabelId>(rng() % 6), key);
      }
    }
    // The batch is sorted by (label, key), the order the batch reader is fed in this test.
    std::sort(wanted.begin(), wanted.end());
    std::vector<KeyRequest> requests;
    std::vector<KeyAnswer> expected;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // Request indexes are i * 3 rather than i, so a reader that answered with positions instead
      // of the caller's indexes would fail.
      requests.push_back({i * 3, wanted[i].first, wanted[i].second});
      if (auto it = model.find(wanted[i]); it != model.end()) expected.push_back({i * 3, it->second});
    }
    EXPECT_EQ(value_of(key_index_lookup(bytes, requests)), expected);
  }
}

TEST(KeyIndexReadTest, InvalidUtf8KeyFailsEveryLookupThatMeetsIt) {
  const Bytes bytes = key_index({{1, "a", 1}, {1, "b\xff", 2}, {1, "c", 3}});
  // Entries start at 8 + 24 = 32; the second at 47, its key at 61.
  EXPECT_EQ(outcome(key_index_find(bytes, 1, "c")), "corrupt record: invalid UTF-8 in key index at offset 61");
  EXPECT_EQ(outcome(key_index_find(bytes, 1, "a")), "corrupt record: invalid UTF-8 in key index at offset 61");
  const std::vector<KeyRequest> requests{{0, 1, "a"}, {1, 1, "b"}, {2, 1, "c"}};
  // One invalid key met during a batch fails the whole batch, not just the request that reached
  // it.
  EXPECT_EQ(outcome(key_index_lookup(bytes, requests)), "corrupt record: invalid UTF-8 in key index at offset 61");
}

TEST(KeyIndexReadTest, DamagedEntriesAreRefused) {
  // Layout of the single entry: 8-byte count, the entry's u64 offset at 8, the entry itself at 16.
  // The entry holds a u32 label, 8 further bytes, a u16 key length at 28, and the key at 30, for
  // 16 + 14 + 3 = 33 bytes.
  Bytes bytes = key_index({{1, "abc", 1}});
  Bytes long_key = bytes;
  patch_le(long_key, 16 + 12, 4, 2);  // claims 4 key bytes, 3 are there
  EXPECT_EQ(outcome(key_index_find(long_key, 1, "abc")), "corrupt record: byte slice [30, 34) exceeds data length 33");
  Bytes wild_offset = bytes;
  // The offset table is followed without a range check up front, so the first read, the entry's
  // u32 label, fails at the patched offset.
  patch_le(wild_offset, 8, 1000, 8);
  EXPECT_EQ(outcome(key_index_find(wild_offset, 1, "abc")),
            "corrupt record: u32 read at offset 1000 exceeds data length 33");
  Bytes big_count = bytes;
  patch_le(big_count, 0, std::uint64_t{1} << 60, 8);  // the first probe, entry 2^59, has its offset at 8 + 2^62
  EXPECT_EQ(outcome(key_index_find(big_count, 1, "abc")),
            "corrupt record: u64 read at offset 4611686018427387912 exceeds data length 33");
}

// ---- Adjacency ---------------------------------------------------------------------------------------

// Node 1: out 10 (->2, l1), 12 (->1, l1, self-loop), 14 (->4, l1), 11 (->3, l2), 16 (->5, l2);
// in 12 and 13 (from 2, l1), 15 (from 3, l2). Edge 14 and node 5 are deleted in the segment.
class AdjacencyReadTest : public ::testing::Test {
 protected:
  // Edge 14 and node 5 are excluded through the fixture's sets, not by the encoded index. Edges 14
  // and 16 are still in the payloads and are dropped only at read time.
  AdjacencyReadTest() {
    const std::vector<TestEdge> edges{
        {.id = 10, .from = 1, .to = 2, .label = 1, .weight = 0.5f, .valid_from = -1, .valid_to = 100},
        {.id = 11, .from = 1, .to = 3, .label = 2}, {.id = 12, .from = 1, .to = 1, .label = 1},
        {.id = 13, .from = 2, .to = 1, .label = 1}, {.id = 14, .from = 1, .to = 4, .label = 1},
        {.id = 15, .from = 3, .to = 1, .label = 2}, {.id = 16, .from = 1, .to = 5, .label = 2},
    };
    payloads_ = segtest::encode_edge_indexes(segtest::build_edge_index_input(edges));
    adjacency_ = {payloads_.out_index, payloads_.out_postings, payloads_.in_index, payloads_.in_postings};
  }

  // Returns only the edge ids of collect_neighbors' hits, in the order the reader produced them,
  // with exclusions applied.
  std::vector<EdgeId> neighbor_edges(NodeId node, Direction direction, const EdgeLabelFilter& labels) {
    std::vector<EdgeId> ids;
    for (const NeighborHit& h : value_of(collect_neighbors(adjacency_, exclusions_, node, direction, labels))) {
      ids.push_back(h.edge_id);
    }
    return ids;
  }

  // Each cursor is drained until it answers none. A read error is recorded and ends that cursor.
  // After a full drain, remaining must be 0, so a cursor never stops with postings left.
  std::vector<EdgeId> cursor_edges(std::vector<NodeId> nodes, Direction direction, const EdgeLabelFilter& labels) {
    std::vector<EdgeId> ids;
    for (SegmentAdjacencyCursor cursor : value_of(adjacency_edges(adjacency_, nodes, direction, labels))) {
      while (true) {
        auto next = segment_adjacency_cursor_next(adjacency_, exclusions_, cursor);
        if (!next) {
          ADD_FAILURE() << next.error().display();
          break;
        }
        if (!*next) break;
        ids.push_back(**next);
      }
      EXPECT_EQ(cursor.remaining, 0u);
    }
    return ids;
  }

  segtest::EdgeIndexPayloads payloads_;
  AdjacencyPayloads adjacency_;
  // exclusions_ holds pointers to these two sets, so it must be declared after them. Reassigning a
  // set inside a test changes what later reads exclude.
  IdSet deleted_edges_{14};
  IdSet deleted_nodes_{5};
  AdjacencyExclusions exclusions_{&deleted_edges_, &deleted_nodes_};
};

// Outgoing hits come ordered by label and then edge id. Label 1 gives 10 and 12, with 14 deleted.
// Label 2 gives 11, with 16 dropped because node 5 is deleted. That yields {10, 12, 11}. Both
// lists the outgoing hits and then the incoming ones, minus self-loop 12.
TEST_F(AdjacencyReadTest, NeighboursInEveryDirection) {
  const std::vector<LabelId> label1{1};
  const std::vector<LabelId> label2{2};
  const std::vector<LabelId> none;
  const struct {
    Direction direction;
    EdgeLabelFilter labels;
    std::vector<EdgeId> expected;
  } cases[] = {
      {Direction::Outgoing, EdgeLabelFilter::any(), {10, 12, 11}},
      {Direction::Incoming, EdgeLabelFilter::any(), {12, 13, 15}},
      {Direction::Both, EdgeLabelFilter::any(), {10, 12, 11, 13, 15}},  // the self-loop once
      {Direction::Both, EdgeLabelFilter::of(label1), {10, 12, 13}},
      {Direction::Outgoing, EdgeLabelFilter::of(label2), {11}},
      {Direction::Both, EdgeLabelFilter::of(none), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    EXPECT_EQ(neighbor_edges(1, c.direction, c.labels), c.expected);
  }
  // Node 7 has no edges in either direction, so the answer is empty rather than an error.
  EXPECT_TRUE(neighbor_edges(7, Direction::Both, EdgeLabelFilter::any()).empty());

  const auto hits =
      value_of(collect_neighbors(adjacency_, exclusions_, 1, Direction::Outgoing, EdgeLabelFilter::any()));
  ASSERT_FALSE(hits.empty());
  // Hit fields are neighbour, edge id, valid from, valid to, label and weight.
  EXPECT_EQ(hits[0], (NeighborHit{2, 10, -1, 100, 1, 0.5f}));
  // Edge 12 was built with no weight or validity, so its hit carries 0, the largest int64 and
  // weight 1.0.
  EXPECT_EQ(hits[1], (NeighborHit{1, 12, 0, std::numeric_limits<std::int64_t>::max(), 1, 1.0f}));
}

TEST_F(AdjacencyReadTest, CursorsReachASelfLoopOncePerDirection) {
  // Unlike collect_neighbors with Both, the cursors visit self-loop 12 once in the outgoing list
  // and once in the incoming list.
  EXPECT_EQ(cursor_edges({1}, Direction::Both, EdgeLabelFilter::any()), (std::vector<EdgeId>{10, 12, 11, 12, 13, 15}));
  // Cursors come node by node in the order given: node 1's outgoing edges, then node 2's edge 13.
  EXPECT_EQ(cursor_edges({1, 2}, Direction::Outgoing, EdgeLabelFilter::any()), (std::vector<EdgeId>{10, 12, 11, 13}));
  EXPECT_TRUE(cursor_edges({7}, Direction::Both, EdgeLabelFilter::any()).empty());
  // A list whose every edge is deleted is consumed and answers none.
  deleted_edges_ = {10, 12, 14};
  const std::vector<LabelId> label1{1};
  EXPECT_TRUE(cursor_edges({1}, Direction::Outgoing, EdgeLabelFilter::of(label1)).empty());
}

TEST(AdjacencyCursorsTest, WalkAndProbeFindTheSameLists) {
  // Index entries for nodes 4 and 9 only (two labels of node 9).
  const auto out = segtest::build_adjacency({{.id = 1, .from = 4, .to = 1}, {.id = 2, .from = 9, .to = 1, .label = 0},
                                             {.id = 3, .from = 9, .to = 2, .label = 6}},
                                            true);
  const Bytes index = encode_payload([&](PayloadSink& s) { return write_adjacency_index_payload(out, s); });
  // Collects the postings offsets of the incoming-direction cursors built for the given nodes. It
  // also checks that each cursor carries the requested direction.
  const auto cursor_nodes = [&](std::vector<NodeId> nodes) {
    std::vector<SegmentAdjacencyCursor> cursors;
    EXPECT_TRUE(adjacency_postings_cursors(index, kAdjacencyDirectionIn, nodes, EdgeLabelFilter::any(), cursors));
    std::vector<std::uint64_t> offsets;
    for (const auto& c : cursors) {
      EXPECT_EQ(c.direction, kAdjacencyDirectionIn);
      offsets.push_back(c.postings_offset);
    }
    return offsets;
  };
  // The expected offsets follow index entry order: node 4, then node 9's two labels.
  const std::vector<std::uint64_t> all{out[0].postings_offset, out[1].postings_offset, out[2].postings_offset};
  EXPECT_EQ(cursor_nodes({3, 4, 9}), all);     // three sorted nodes: walked
  EXPECT_EQ(cursor_nodes({4, 9}), all);        // two: probed
  // Only the count is checked for unsorted nodes; the order of the three cursors is not pinned
  // down.
  EXPECT_EQ(cursor_nodes({9, 3, 4}).size(), 3u);  // unsorted: probed
  EXPECT_TRUE(cursor_nodes({}).empty());
  // Nodes 5 to 8 fall between and above the indexed nodes, so no cursor is built.
  EXPECT_TRUE(cursor_nodes({5, 6, 7, 8}).empty());
}

TEST(AdjacencyCursorsTest, DamagedPostingsAreRefused) {
  // One entry (node 1, label 0) of two postings: the first delta is the largest u64, the second 1.
  const Bytes index = concat({le(1, 8), le(1, 8), le(0, 4), le(0, 8), le(2, 4)});
  const Bytes max_varint{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  const Bytes postings = concat({max_varint, Bytes{2}, le(0, 4), Bytes{0, 0}, Bytes{1, 2}, le(0, 4), Bytes{0, 0}});
  const AdjacencyPayloads adjacency{index, postings, {}, {}};
  // collect_neighbors reads both postings, and adding the second delta of 1 to the first id wraps,
  // so the whole call fails.
  EXPECT_EQ(outcome(collect_neighbors(adjacency, {}, 1, Direction::Outgoing, EdgeLabelFilter::any())),
            "corrupt record: adjacency edge id delta overflow");
  SegmentAdjacencyCursor cursor{0, 2, 0, kAdjacencyDirectionOut};
  // The cursor hands back the first id, the largest u64, before it meets the overflow on its next
  // step. Ids already returned are not withdrawn.
  EXPECT_EQ(value_of(segment_adjacency_cursor_next(adjacency, {}, cursor)), std::optional<EdgeId>(kMaxU64));
  EXPECT_EQ(outcome(segment_adjacency_cursor_next(adjacency, {}, cursor)),
            "corrupt record: adjacency edge id delta overflow");

  // A posting cut inside its weight.
  const Bytes one_entry = concat({le(1, 8), le(1, 8), le(0, 4), le(0, 8), le(1, 4)});
  // After two one-byte values the f32 weight begins at offset 2 and needs bytes up to 6, but only
  // 4 are there.
  const Bytes cut_posting{1, 2, 0, 0};
  const AdjacencyPayloads cut{one_entry, cut_posting, {}, {}};
  EXPECT_EQ(outcome(collect_neighbors(cut, {}, 1, Direction::Outgoing, EdgeLabelFilter::any())),
            "corrupt record: f32 read at offset 2 exceeds data length 4");
  SegmentAdjacencyCursor cut_cursor{0, 1, 0, kAdjacencyDirectionOut};
  EXPECT_EQ(outcome(segment_adjacency_cursor_next(cut, {}, cut_cursor)),
            "corrupt record: f32 read at offset 2 exceeds data length 4");
  // An index entry cut short.
  const Bytes short_entry = concat({le(1, 8), le(1, 8), le(0, 4)});
  const AdjacencyPayloads short_index{short_entry, {}, {}, {}};
  EXPECT_EQ(outcome(collect_neighbors(short_index, {}, 1, Direction::Outgoing, EdgeLabelFilter::any())),
            "corrupt record: u64 read at offset 20 exceeds data length 20");
}

// Random graphs: both forms agree with a plain model in every direction and under label filters.
TEST(AdjacencyModelTest, RandomGraphsAgreeWithTheModel) {
  // Forty seeds, each building a graph of up to 120 edges over nodes 0 to 11.
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<TestEdge> edges;
    const int n_edges = 1 + rng() % 120;
    for (int i = 0; i < n_edges; ++i) {
      // i * 5 + rng() % 5 keeps ids distinct and rising with i. A quarter of them also get the top
      // bit set, so ids near the top of the u64 range are covered.
      edges.push_back({.id = (rng() % 4 == 0 ? (1ull << 63) : 0) + i * 5 + rng() % 5,
                       .from = rng() % 12,
                       .to = rng() % 12,
                       .label = static_cast<LabelId>(rng() % 3),
                       .weight = static_cast<float>(rng() % 100) / 8,
                       .valid_from = static_cast<std::int64_t>(rng() % 2000) - 1000,
                       .valid_to = rng() % 3 ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(rng() % 2000) - 1000});
    }
    const auto p = segtest::encode_edge_indexes(segtest::build_edge_index_input(edges));
    const AdjacencyPayloads adjacency{p.out_index, p.out_postings, p.in_index, p.in_postings};
    IdSet deleted_edges;
    // Node 11 is deleted, so edges to or from it must vanish from its neighbours' lists.
    IdSet deleted_nodes{11};
    for (const TestEdge& e : edges) {
      if (rng() % 6 == 0) deleted_edges.insert(e.id);
    }
    const AdjacencyExclusions exclusions{&deleted_edges, &deleted_nodes};
    const std::vector<LabelId> filter_list{static_cast<LabelId>(rng() % 3)};
    const EdgeLabelFilter filters[] = {EdgeLabelFilter::any(), EdgeLabelFilter::of(filter_list)};

    for (const EdgeLabelFilter& filter : filters) {
      const auto passes = [&](const TestEdge& e) {
        // With a label given, the filter passes only that one label, matching the single-element
        // list it was built from.
        return !filter.given() || e.label == filter.labels()[0];
      };
      // Nodes run to 12, one past any endpoint, so a node with no entries is queried too.
      for (NodeId node = 0; node < 13; ++node) {
        // Model: hits of one direction ordered by (label, edge id), deleted ones left out.
        const auto model = [&](bool outgoing) {
          std::vector<TestEdge> list;
          for (const TestEdge& e : edges) {
            const NodeId at = outgoing ? e.from : e.to;
            const NodeId other = outgoing ? e.to : e.from;
            if (at == node && passes(e) && !deleted_edges.contains(e.id) && !deleted_nodes.contains(other)) {
              list.push_back(e);
            }
          }
          // The model orders by (label, edge id), the order the readers must return within one
          // direction.
          std::sort(list.begin(), list.end(), [](const TestEdge& a, const TestEdge& b) {
            return std::tie(a.label, a.id) < std::tie(b.label, b.id);
          });
          std::vector<NeighborHit> hits;
          for (const TestEdge& e : list) {
            hits.push_back({outgoing ? e.to : e.from, e.id, e.valid_from, e.valid_to, e.label, e.weight});
          }
          return hits;
        };
        const auto out = model(true);
        const auto in = model(false);
        EXPECT_EQ(value_of(collect_neighbors(adjacency, exclusions, node, Direction::Outgoing, filter)), out);
        EXPECT_EQ(value_of(collect_neighbors(adjacency, exclusions, node, Direction::Incoming, filter)), in);
        // Both is the outgoing list followed by the incoming list. Self-loops already appear in
        // the outgoing list, so the incoming copy is skipped.
        std::vector<NeighborHit> both = out;
        for (const NeighborHit& h : in) {
          if (h.node_id != node) both.push_back(h);  // self-loops come from the out list only
        }
        EXPECT_EQ(value_of(collect_neighbors(adjacency, exclusions, node, Direction::Both, filter)), both);
      }
      // Cursors over a random sorted node set give the same edges, direction by direction.
      std::set<NodeId> node_set;
      // Draws 0 to 12 nodes into a std::set, so the node list is sorted and may be empty.
      for (int i = rng() % 13; i > 0; --i) node_set.insert(rng() % 13);
      const std::vector<NodeId> nodes(node_set.begin(), node_set.end());
      std::vector<EdgeId> expected;
      // The expected cursor output is every node's outgoing edges, then every node's incoming
      // edges, with self-loops kept in both.
      for (bool outgoing : {true, false}) {
        for (NodeId node : nodes) {
          std::vector<NeighborHit> hits = value_of(collect_neighbors(
              adjacency, exclusions, node, outgoing ? Direction::Outgoing : Direction::Incoming, filter));
          for (const NeighborHit& h : hits) expected.push_back(h.edge_id);
        }
      }
      std::vector<EdgeId> got;
      // Cursors are copied by value and advanced in place, so each is drained independently.
      for (SegmentAdjacencyCursor c : value_of(adjacency_edges(adjacency, nodes, Direction::Both, filter))) {
        while (auto next = value_of(segment_adjacency_cursor_next(adjacency, exclusions, c))) got.push_back(*next);
      }
      EXPECT_EQ(got, expected);
    }
  }
}

// ---- Edge triple index -------------------------------------------------------------------------------

TEST(EdgeTripleReadTest, RowsAndTripleLookups) {
  // Rows are sorted by (from, to, label) and then edge id. The kMaxU64 row puts the last key at
  // the top of the range.
  const std::vector<EdgeTripleRow> rows{{1, 2, 3, 5}, {1, 2, 3, 7}, {1, 2, 4, 6}, {2, 0, 0, 1}, {kMaxU64, 0, 0, 8}};
  // Layout: an 8-byte header, then 28-byte rows with the u32 label at row offset 16. Five rows end
  // at 8 + 5 * 28 = 148.
  const Bytes bytes = encode_payload([&](PayloadSink& s) { return write_edge_triple_index_payload(rows, s); });
  EXPECT_EQ(value_of(edge_triple_index_row(bytes, 3)), (EdgeTripleKey{2, 0, 0}));
  EXPECT_EQ(value_of(edge_triple_index_edge_id(bytes, 1)), 7u);
  const struct {
    EdgeTripleKey key;
    std::vector<EdgeId> edges;
  } cases[] = {{{1, 2, 3}, {5, 7}}, {{1, 2, 4}, {6}},        {{1, 2, 5}, {}},          {{0, 0, 0}, {}},
               {{2, 0, 0}, {1}},    {{kMaxU64, 0, 0}, {8}}, {{kMaxU64, 0, 1}, {}}};
  for (const auto& c : cases) {
    std::vector<EdgeId> found;
    EXPECT_TRUE(edge_triple_index_edges(bytes, c.key, found));
    EXPECT_EQ(found, c.edges) << c.key.from << " " << c.key.to << " " << c.key.label_id;
  }
  // Answers the first row whose key is not less than the given one: {1, 2, 4} is row 2. An empty
  // payload answers 0.
  EXPECT_EQ(value_of(edge_triple_index_lower_bound(bytes, {1, 2, 4})), 2u);
  EXPECT_EQ(value_of(edge_triple_index_lower_bound({}, {1, 2, 4})), 0u);

  EXPECT_EQ(outcome(edge_triple_index_row(bytes, 5)), "corrupt record: u64 read at offset 148 exceeds data length 148");
  // Row kMaxU64 / 28 + 1 makes row * 28 exceed the u64 range, so the offset computation fails
  // before any read.
  EXPECT_EQ(outcome(edge_triple_index_row(bytes, kMaxU64 / 28 + 1)), "corrupt record: u64 offset overflow");
  // Row 1 starts at 36, so its label occupies 52 to 56, one byte past the cut.
  const Bytes cut(bytes.begin(), bytes.begin() + 8 + 28 + 19);  // row 1 ends inside its label
  EXPECT_EQ(outcome(edge_triple_index_row(cut, 1)), "corrupt record: u32 read at offset 52 exceeds data length 55");
}

// ---- Time and weight indexes -------------------------------------------------------------------------

// Label 1: times -5, 0, 10, 10, 10, 20 (positions 0-5); label 3: 10, 15 (6-7).
class TimeIndexReadTest : public ::testing::Test {
 protected:
  // Entries are 20 bytes: u32 label, i64 time, u64 edge id. They are sorted by label, then time,
  // then id, after an 8-byte header.
  Bytes bytes_ = time_index({{-5, 1, 1}, {0, 1, 2}, {10, 1, 3}, {10, 1, 4}, {10, 1, 5}, {20, 1, 6}, {10, 3, 7},
                             {15, 3, 8}});
  // Arguments run lower, whether lower is inclusive, upper, whether upper is inclusive; an empty
  // optional leaves that side open.
  static RangeBoundFlags<std::int64_t> range(std::optional<std::int64_t> lo, bool lo_in, std::optional<std::int64_t> hi,
                                             bool hi_in) {
    return {lo, hi, lo_in, hi_in};
  }
};

// With no label, the count covers every run. For example, [10, 15] takes label 1's three 10s plus
// label 3's 10 and 15, giving 5.
TEST_F(TimeIndexReadTest, CountsByLabelAndBounds) {
  const auto none = range(std::nullopt, false, std::nullopt, false);
  const struct {
    std::optional<LabelId> label;
    RangeBoundFlags<std::int64_t> bounds;
    std::uint64_t expected;
  } cases[] = {
      {2, none, 0},                              // label absent
      {9, none, 0},                              // above every label
      {1, none, 6},                              // the label's run
      {3, none, 2},                              //
      {1, range(10, true, 10, true), 3},         // [10, 10]
      {1, range(10, false, 10, true), 0},        // (10, 10]
      {1, range(10, true, 10, false), 0},        // [10, 10)
      {1, range(20, true, 10, true), 0},         // lower above upper
      {1, range(0, false, std::nullopt, false), 4},
      {1, range(std::nullopt, false, 0, true), 2},
      {std::nullopt, none, 8},                   // unbounded: the entry count
      {std::nullopt, range(10, true, 15, true), 5},
      {std::nullopt, range(std::nullopt, false, 10, false), 2},
  };
  for (const auto& c : cases) {
    // The second argument is the entry count the caller supplies; every read stays within it.
    EXPECT_EQ(value_of(edge_time_index_count(bytes_, 8, c.label, c.bounds)), c.expected)
        << (c.label ? std::to_string(*c.label) : "any") << " lower " << c.bounds.lower.value_or(-99) << " upper "
        << c.bounds.upper.value_or(-99);
  }
  // With an entry count of 0, nothing is searched, whatever the payload holds.
  EXPECT_EQ(value_of(edge_time_index_count(bytes_, 0, 1, none)), 0u);
  // Label 1's times in [0, 10] sit at positions 1 to 4, returned as the half-open range [1, 5).
  EXPECT_EQ(value_of(time_index_label_range(bytes_, 8, 1, range(0, true, 10, true))), (IndexPositionRange{1, 5}));
  // Start 5 and end 2 form an inverted position range, which counts nothing.
  EXPECT_EQ(value_of(edge_time_index_count_in_range(bytes_, 5, 2, none)), 0u);
}

TEST_F(TimeIndexReadTest, LowerBoundsAndLabelEnds) {
  // An absent time gives the first entry of the label's run.
  EXPECT_EQ(value_of(edge_time_index_lower_bound(bytes_, 8, 3, std::nullopt)), 6u);  // first entry of the label
  EXPECT_EQ(value_of(edge_time_index_lower_bound(bytes_, 8, 1, 10)), 2u);
  // Time 11 falls between label 1's 10s and its 20, so the answer is position 5.
  EXPECT_EQ(value_of(edge_time_index_lower_bound(bytes_, 8, 1, 11)), 5u);
  // A label with no run gives the position where it would start: label 2 goes before label 3's run
  // at 6, and label 4 goes to the end, 8.
  EXPECT_EQ(value_of(edge_time_index_lower_bound(bytes_, 8, 2, 0)), 6u);
  EXPECT_EQ(value_of(edge_time_index_lower_bound(bytes_, 8, 4, 0)), 8u);
  // label_end is one past the label's last entry, or, for a label below every run, the position
  // where it would start.
  EXPECT_EQ(value_of(edge_time_index_label_end(bytes_, 8, 1)), 6u);
  EXPECT_EQ(value_of(edge_time_index_label_end(bytes_, 8, 0)), 0u);
  EXPECT_EQ(value_of(time_index_entry_at(bytes_, 7)), (TimeIndexEntry{3, 15, 8}));

  // The whole probed entry must be there, its id included.
  const Bytes cut(bytes_.begin(), bytes_.begin() + 27);
  // With a count of 1 only entry 0, bytes 8 to 28, is probed, and its id at 20 runs past the 27
  // bytes.
  EXPECT_EQ(outcome(edge_time_index_lower_bound(cut, 1, 1, 0)),
            "corrupt record: u64 read at offset 20 exceeds data length 27");
  const Bytes cut_time(bytes_.begin(), bytes_.begin() + 8 + 20 * 7 + 10);  // the last time is cut
  // Label 3's run is positions 6 and 7. Searching for 12 reads entry 7's time at 8 + 140 + 4 =
  // 152, which needs bytes to 160.
  EXPECT_EQ(outcome(edge_time_index_count(cut_time, 8, 3, range(12, true, std::nullopt, false))),
            "corrupt record: i64 read at offset 152 exceeds data length 158");
}

// The candidate lookups list exactly the entries the counts count, stop at their limit, and refuse a
// payload shorter than the entries they must read.
TEST_F(TimeIndexReadTest, IdLookupsListTheCountedEntries) {
  const auto none = range(std::nullopt, false, std::nullopt, false);
  const struct {
    std::optional<LabelId> label;
    RangeBoundFlags<std::int64_t> bounds;
    std::uint64_t limit;
    std::vector<EdgeId> expected;
  } cases[] = {
      {1, none, 100, {1, 2, 3, 4, 5, 6}},                       // the label's whole run, in index order
      {3, none, 100, {7, 8}},                                   // the last run ends at the table's end
      {2, none, 100, {}},                                       // a label between two runs
      {0, none, 100, {}},                                       // below every label
      {9, none, 100, {}},                                       // above every label
      {1, range(-5, true, -5, true), 100, {1}},                 // negative times order as signed numbers
      {1, range(std::nullopt, false, -1, true), 100, {1}},
      {1, range(10, false, std::nullopt, false), 100, {6}},     // an exclusive lower bound skips equal times
      {1, range(10, true, 10, true), 100, {3, 4, 5}},
      {1, range(10, true, 10, true), 2, {3, 4}},                // stops at the limit
      {1, range(20, true, 10, true), 100, {}},                  // inverted
      {std::nullopt, range(10, true, 10, true), 100, {3, 4, 5, 7}},  // every run searched alone
      {std::nullopt, range(10, true, 15, true), 4, {3, 4, 5, 7}},
      {std::nullopt, none, 100, {1, 2, 3, 4, 5, 6, 7, 8}},
      {std::nullopt, none, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> ids;
    // A limit of 0 appends nothing even when entries match; a limit of 2 keeps the first two in
    // index order.
    ASSERT_TRUE(edge_time_index_ids(bytes_, 8, c.label, c.bounds, c.limit, ids));
    EXPECT_EQ(ids, c.expected) << (c.label ? std::to_string(*c.label) : "any") << " lower "
                               << c.bounds.lower.value_or(-99) << " upper " << c.bounds.upper.value_or(-99);
  }
  std::vector<std::uint64_t> ids{42};  // appends, keeping what the caller holds
  ASSERT_TRUE(edge_time_index_ids(bytes_, 0, 1, none, 100, ids));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{42}));
  // An empty payload with a count of 0 appends nothing and succeeds.
  ASSERT_TRUE(edge_time_index_ids(Bytes{}, 0, std::nullopt, none, 100, ids));

  // The last entry's id is cut off: listing it fails with the read's text, counting does not read it.
  const Bytes cut(bytes_.begin(), bytes_.begin() + 8 + 20 * 8 - 4);
  ids.clear();
  // Counting finds the run's bounds from labels and times alone, so it still answers 2 while the
  // last id is missing.
  EXPECT_EQ(value_of(edge_time_index_count(cut, 8, 3, none)), 2u);
  EXPECT_EQ(outcome(edge_time_index_ids(cut, 8, 3, none, 100, ids)),
            "corrupt record: u64 read at offset 160 exceeds data length 164");
  // A trusted count beyond the payload fails too, never reads past it.
  ids.clear();
  // A count of 9 sends the search to entry 8's label at 8 + 20 * 8 = 168, exactly the payload's
  // end, and the read fails there.
  EXPECT_EQ(outcome(edge_time_index_ids(bytes_, 9, std::nullopt, none, 100, ids)),
            "corrupt record: u32 read at offset 168 exceeds data length 168");
}

TEST(WeightIndexReadTest, IdLookupsUseWeightKeys) {
  // Entries store edge_weight_key(w) rather than the float, so bounds and entries are compared
  // through the same key.
  const auto entry = [](LabelId label, float w, EdgeId id) { return EdgeWeightEntry{label, edge_weight_key(w), id}; };
  const Bytes bytes = weight_index({entry(1, -1.0f, 1), entry(1, -0.0f, 2), entry(1, 0.0f, 3), entry(1, 0.5f, 4),
                                    entry(1, 2.0f, 5), entry(2, 1.0f, 6)});
  const float nan = std::nanf("");
  const struct {
    std::optional<LabelId> label;
    RangeBoundFlags<float> bounds;
    std::vector<EdgeId> expected;
  } cases[] = {
      {1, {0.0f, 0.0f, true, true}, {2, 3}},    // -0.0 and 0.0 share a key
      {1, {-0.0f, 0.5f, false, true}, {4}},
      {1, {nan, 1.0f, true, true}, {}},         // a NaN bound selects nothing
      {2, {}, {6}},
      {std::nullopt, {0.5f, 1.0f, true, true}, {4, 6}},
      {std::nullopt, {std::nullopt, -1.0f, true, true}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(edge_weight_index_ids(bytes, 6, c.label, c.bounds, 100, ids));
    EXPECT_EQ(ids, c.expected);
  }
}

TEST(WeightIndexReadTest, CountsUseWeightKeys) {
  const auto entry = [](LabelId label, float w, EdgeId id) { return EdgeWeightEntry{label, edge_weight_key(w), id}; };
  // Label 1: -1, -0.0, 0.0 (equal keys, by id), 0.5, 2; label 2: 1.
  const Bytes bytes = weight_index({entry(1, -1.0f, 1), entry(1, -0.0f, 2), entry(1, 0.0f, 3), entry(1, 0.5f, 4),
                                    entry(1, 2.0f, 5), entry(2, 1.0f, 6)});
  const float nan = std::nanf("");
  const struct {
    std::optional<LabelId> label;
    RangeBoundFlags<float> bounds;
    std::uint64_t expected;
  } cases[] = {
      {1, {-0.0f, -0.0f, true, true}, 2},
      {1, {0.0f, 0.0f, true, true}, 2},
      {1, {-1.0f, 0.0f, true, true}, 3},
      {1, {-1.0f, 0.0f, false, false}, 0},
      {1, {0.0f, std::nullopt, false, false}, 2},
      {1, {nan, 1.0f, true, true}, 0},
      {std::nullopt, {std::nullopt, nan, true, true}, 0},
      {std::nullopt, {0.5f, 1.0f, true, true}, 2},
      {std::nullopt, {}, 6},
      {3, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(edge_weight_index_count(bytes, 6, c.label, c.bounds)), c.expected);
  // Label 1's five entries occupy positions 0 to 4, so its run ends at 5.
  EXPECT_EQ(value_of(edge_weight_index_label_end(bytes, 6, 1)), 5u);
  // In [0, 2) the two zeros and 0.5 sit at positions 1 to 3, giving [1, 4).
  EXPECT_EQ(value_of(weight_index_label_range(bytes, 6, 1, {0.0f, 2.0f, true, false})), (IndexPositionRange{1, 4}));
  EXPECT_EQ(value_of(edge_weight_index_entry_at(bytes, 5)), entry(2, 1.0f, 6));
  // Positions 0 to 4 are label 1's run. Of -1, -0.0, 0.0, 0.5 and 2, the three middle values lie
  // in (-1, 1].
  EXPECT_EQ(value_of(edge_weight_index_count_in_range(bytes, 0, 5, {-1.0f, 1.0f, false, true})), 3u);
}

// Random tables: every count equals a brute-force count over the entries.
TEST(RangeCountModelTest, CountsAgreeWithBruteForce) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<EdgeTimeEntry> times;
    std::vector<EdgeWeightEntry> weights;
    std::vector<float> weight_values;
    // n may be 0, so an empty table is covered too.
    const int n = rng() % 80;
    for (int i = 0; i < n; ++i) {
      times.push_back(
          {static_cast<std::int64_t>(rng() % 21) - 10, static_cast<LabelId>(rng() % 4), static_cast<EdgeId>(i)});
      // Weights are multiples of 0.25 between -2 and 2. They are exact floats, so the brute-force
      // comparisons face no rounding.
      const float w = static_cast<float>(static_cast<int>(rng() % 17) - 8) / 4;
      weights.push_back({static_cast<LabelId>(rng() % 4), edge_weight_key(w), static_cast<EdgeId>(i)});
      weight_values.push_back(w);
    }
    std::vector<std::pair<EdgeWeightEntry, float>> paired;
    for (int i = 0; i < n; ++i) paired.emplace_back(weights[i], weight_values[i]);
    // Pairs are sorted by (label, key, id), the index's own order, while each float stays attached
    // to its entry for the brute-force check.
    std::sort(paired.begin(), paired.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.label_id, a.first.weight_key, a.first.edge_id) <
             std::tie(b.first.label_id, b.first.weight_key, b.first.edge_id);
    });
    std::sort(times.begin(), times.end(), [](const EdgeTimeEntry& a, const EdgeTimeEntry& b) {
      return std::tie(a.label_id, a.time, a.edge_id) < std::tie(b.label_id, b.time, b.edge_id);
    });
    std::vector<EdgeWeightEntry> sorted_weights;
    for (const auto& p : paired) sorted_weights.push_back(p.first);
    const Bytes time_bytes = time_index(times);
    const Bytes weight_bytes = weight_index(sorted_weights);

    for (int q = 0; q < 40; ++q) {
      // A third of the queries have no label. Label 4 is never stored, so it checks the absent-run
      // case.
      const std::optional<LabelId> label = rng() % 3 ? std::optional<LabelId>(rng() % 5) : std::nullopt;
      RangeBoundFlags<std::int64_t> tb;
      // Bounds range over -12 to 12, wider than the stored times of -10 to 10, so bounds outside
      // every entry are covered.
      if (rng() % 3) tb.lower = static_cast<std::int64_t>(rng() % 25) - 12;
      if (rng() % 3) tb.upper = static_cast<std::int64_t>(rng() % 25) - 12;
      tb.lower_inclusive = rng() % 2;
      tb.upper_inclusive = rng() % 2;
      const auto time_in = [&](std::int64_t t) {
        return (!tb.lower || (tb.lower_inclusive ? t >= *tb.lower : t > *tb.lower)) &&
               (!tb.upper || (tb.upper_inclusive ? t <= *tb.upper : t < *tb.upper));
      };
      std::uint64_t expected_time = 0;
      for (const EdgeTimeEntry& e : times) expected_time += (!label || e.label_id == *label) && time_in(e.time);
      EXPECT_EQ(value_of(edge_time_index_count(time_bytes, times.size(), label, tb)), expected_time);
      std::vector<std::uint64_t> listed;
      std::vector<std::uint64_t> want;
      // UINT64_MAX as the limit means no cap, so the full match list is compared.
      ASSERT_TRUE(edge_time_index_ids(time_bytes, times.size(), label, tb, UINT64_MAX, listed));
      for (const EdgeTimeEntry& e : times) {
        if ((!label || e.label_id == *label) && time_in(e.time)) want.push_back(e.edge_id);
      }
      EXPECT_EQ(listed, want);  // index order, every entry once

      // Dividing the time bounds by 4 gives weight bounds on the same quarter grid as the weights,
      // so bounds often equal stored values and inclusive and exclusive ends are both tested.
      RangeBoundFlags<float> wb{tb.lower ? std::optional<float>(*tb.lower / 4.0f) : std::nullopt,
                                tb.upper ? std::optional<float>(*tb.upper / 4.0f) : std::nullopt, tb.lower_inclusive,
                                tb.upper_inclusive};
      const auto weight_in = [&](float w) {
        return (!wb.lower || (wb.lower_inclusive ? w >= *wb.lower : w > *wb.lower)) &&
               (!wb.upper || (wb.upper_inclusive ? w <= *wb.upper : w < *wb.upper));
      };
      std::uint64_t expected_weight = 0;
      for (const auto& [e, w] : paired) expected_weight += (!label || e.label_id == *label) && weight_in(w);
      EXPECT_EQ(value_of(edge_weight_index_count(weight_bytes, sorted_weights.size(), label, wb)), expected_weight);
      listed.clear();
      want.clear();
      ASSERT_TRUE(edge_weight_index_ids(weight_bytes, sorted_weights.size(), label, wb, UINT64_MAX, listed));
      for (const auto& [e, w] : paired) {
        if ((!label || e.label_id == *label) && weight_in(w)) want.push_back(e.edge_id);
      }
      EXPECT_EQ(listed, want);
    }
  }
}

// Each time-index name maps to its component kind. The weight index name is not a time index, so
// it answers none.
TEST(EdgeTimeIndexKindTest, PlannerNamesMapToTheirComponents) {
  EXPECT_EQ(edge_time_index_kind("edge_updated_at_index"), ComponentKind(ComponentVariant::EdgeUpdatedAtIndex));
  EXPECT_EQ(edge_time_index_kind("edge_valid_from_index"), ComponentKind(ComponentVariant::EdgeValidFromIndex));
  EXPECT_EQ(edge_time_index_kind("edge_valid_to_index"), ComponentKind(ComponentVariant::EdgeValidToIndex));
  EXPECT_EQ(edge_time_index_kind("edge_weight_index"), std::nullopt);
}

}  // namespace
}  // namespace velvaroot
