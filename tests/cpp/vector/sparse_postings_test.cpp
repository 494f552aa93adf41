// The sparse posting files: their exact bytes (built directly and by a flush), the writer's refusals, the
// open-time and full checks of damaged directories, and the list reader's refusals of damaged postings.
#include <gtest/gtest.h>

#include <map>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../engine/source_list_testing.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_reader.hpp"
#include "vector/sparse_postings.hpp"
#include "search/sparse_segment_scoring.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value least significant byte first, so 0x01020304 becomes 04 03 02 01.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Same little-endian order over eight bytes; offsets and node ids in both sparse files are written
// this way.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes the float's IEEE bit pattern through the u32 writer, so 0.5f becomes 00 00 00 3F.
void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

// Builds a directory as a u64 dimension count followed by one 16-byte entry per dimension (u32
// dim, u64 byte offset into the postings, u32 posting count). The count is written as given and
// not derived from the entries, so cases can make the two disagree. Two entries give 8 + 2 * 16 =
// 40 bytes.
Bytes index_bytes(std::uint64_t d, const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>>& entries) {
  Bytes out;
  put_u64(out, d);
  for (auto [dim, offset, count] : entries) {
    put_u32(out, dim);
    put_u64(out, offset);
    put_u32(out, count);
  }
  return out;
}

// Each posting takes 12 bytes: a u64 node id, then an f32 weight.
Bytes postings_bytes(const std::vector<SparsePosting>& postings) {
  Bytes out;
  for (const SparsePosting& p : postings) {
    put_u64(out, p.node_id);
    put_f32(out, p.weight);
  }
  return out;
}

// Nodes 7 {(3, 0.5), (9, 1.0)} and 4 {(3, 2.0)}.
const Bytes kExampleIndex = index_bytes(2, {{3, 0, 2}, {9, 24, 1}});
// Dimension 3's list is ordered by node id (4 before 7) and starts at offset 0; its two postings
// take 24 bytes, so dimension 9's single posting starts at offset 24.
const Bytes kExamplePostings = postings_bytes({{4, 2.0f}, {7, 0.5f}, {7, 1.0f}});

// The map is taken by value, so sorting changes only this copy. An error from the sort or from the
// writer is returned as is. Both files land in the returned pair through the two sinks.
Result<std::pair<Bytes, Bytes>> write_map(SparsePostingMap map) {
  if (auto s = sort_sparse_postings(map); !s) return fail(std::move(s.error()));
  std::pair<Bytes, Bytes> out;
  VectorPayloadSink index(out.first);
  VectorPayloadSink postings(out.second);
  if (auto s = write_sparse_posting_files(index, postings, map); !s) return fail(std::move(s.error()));
  return out;
}

TEST(SparsePostingFiles, ExactBytesFromTheWriterAndFromAFlush) {
  // The input lists dimension 9 first and node 7 before node 4, yet the output must match the
  // ordered example bytes.
  auto written = write_map({{9, {{7, 1.0f}}}, {3, {{7, 0.5f}, {4, 2.0f}}}});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->first, kExampleIndex);
  EXPECT_EQ(written->second, kExamplePostings);
  // Three postings of 12 bytes each.
  EXPECT_EQ(written->second.size(), 36u);

  auto engine = testing::open_or_die(testing::make_temp_dir(), testing::immediate_options());
  ASSERT_TRUE(engine);
  WalOp a = testing::node_op(1, "a", 7);
  std::get<WalOp::Node>(a.op).record.sparse_vector = std::vector<SparseEntry>{{3, 0.5f}, {9, 1.0f}};
  WalOp b = testing::node_op(1, "b", 4);
  std::get<WalOp::Node>(b.op).record.sparse_vector = std::vector<SparseEntry>{{3, 2.0f}};
  // Node 9 carries no sparse vector and so adds no postings; the flushed files must equal the
  // directly written ones.
  source_list_testing::commit_or_fail(engine, {WalOp::EnsureNodeLabel{"A", 0}, a, b, testing::node_op(1, "c", 9)});
  source_list_testing::flush_all(engine);
  // A flush without sparse vectors writes neither file.
  source_list_testing::commit_or_fail(engine, {testing::node_op(1, "d", 10)});
  source_list_testing::flush_all(engine);
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const auto& segments = guard->view().sources().segments;
  // One segment per flush. The one holding the sparse vectors sits at index 1, so the list puts
  // the newer segment first.
  ASSERT_EQ(segments.size(), 2u);
  const SegmentReader& with = *segments[1];
  const SegmentReader& without = *segments[0];
  EXPECT_EQ(Bytes(with.sparse_posting_index_payload().begin(), with.sparse_posting_index_payload().end()),
            kExampleIndex);
  EXPECT_EQ(Bytes(with.sparse_postings_payload().begin(), with.sparse_postings_payload().end()), kExamplePostings);
  EXPECT_TRUE(with.sparse_postings_present());
  EXPECT_FALSE(without.sparse_postings_present());
  // With no sparse vectors the segment records no postings component at all, not an empty one.
  EXPECT_EQ(without.component_record(ComponentVariant::SparsePostings), nullptr);
}

TEST(SparsePostingFiles, WriterRefusesInconsistentInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SparsePostingMap map;
    std::string message;
  } cases[] = {
      {{{5, {{2, 1.0f}, {1, 1.0f}, {2, 3.0f}}}}, "corrupt record: sparse posting dimension 5 has duplicate node 2"},
      {{{5, {}}}, "corrupt record: sparse posting dimension 5 has no postings"},
      {{{5, {{2, nan}}}}, "corrupt record: sparse posting dimension 5 for node 2 has non-finite weight"},
      {{{5, {{2, -1.0f}}}}, "corrupt record: sparse posting dimension 5 for node 2 has negative weight"},
  };
  // Each expected message carries the full display text, including the "corrupt record: " prefix.
  for (const Case& c : cases) {
    auto written = write_map(c.map);
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().display(), c.message);
  }
  // An empty map is accepted and leaves both files empty, the state the open check accepts with
  // zero sparse rows.
  auto empty = write_map({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty() && empty->second.empty());
}

TEST(SparsePostingFiles, OpenCheckReadsOnlySizes) {
  struct Case {
    Bytes index;
    std::uint64_t postings_length;
    std::uint64_t sparse_rows;
    std::string message;  // empty: passes
  } cases[] = {
      {{}, 0, 0, ""},
      {kExampleIndex, 36, 2, ""},
      {{}, 36, 2, "sparse postings data exists without sparse posting index"},
      {kExampleIndex, 0, 2, "sparse posting index exists without sparse postings data"},
      {kExampleIndex, 36, 0, "segment has sparse posting files but no sparse vectors"},
      {Bytes(7, 0), 36, 2, "sparse posting index too short: 7 bytes"},
      {index_bytes(std::uint64_t{1} << 60, {}), 36, 2, "sparse posting index size overflow"},
      {index_bytes(2, {{3, 0, 2}}), 36, 2, "sparse posting index size 24 does not match expected 40"},
      {index_bytes(0, {}), 36, 2, "sparse posting index has zero dimensions"},
      {kExampleIndex, 25, 2, "sparse postings data length 25 is not aligned to posting entry size 12"},
      // The entries themselves are not read at open.
      {index_bytes(2, {{9, 0, 2}, {3, 99, 0}}), 36, 2, ""},
  };
  for (const Case& c : cases) {
    // Only the index bytes, the postings length and the sparse row count are given. Worked sizes:
    // 7 bytes cannot hold the 8-byte count; 1 << 60 dimensions need 8 + 16 * 2^60 bytes, past
    // 2^64; one entry under a count of 2 gives 24 against 8 + 32 = 40; and 25 is not a multiple of
    // 12.
    auto s = check_sparse_posting_files(c.index, c.postings_length, c.sparse_rows);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().display();
    } else {
      ASSERT_FALSE(s) << c.message;
      EXPECT_EQ(s.error().display(), "corrupt record: " + c.message);
    }
  }
}

TEST(SparsePostingFiles, FullCheckWalksEveryEntry) {
  struct Case {
    Bytes index;
    Bytes postings;
    std::string message;
  } cases[] = {
      {kExampleIndex, kExamplePostings, ""},
      {{}, {}, ""},
      {index_bytes(2, {{3, 0, 2}, {3, 24, 1}}), kExamplePostings,
       "sparse posting dimensions are not strictly increasing at 3"},
      {index_bytes(2, {{3, 0, 0}, {9, 0, 3}}), kExamplePostings, "sparse posting dimension 3 has zero posting count"},
      {index_bytes(1, {{3, 12, 2}}), kExamplePostings, "sparse posting dimension 3 offset 12 does not match expected 0"},
      {index_bytes(2, {{3, 0, 2}, {9, 36, 1}}), kExamplePostings,
       "sparse posting dimension 9 offset 36 does not match expected 24"},
      {index_bytes(2, {{3, 0, 2}, {9, 24, 2}}), kExamplePostings,
       "sparse posting dimension 9 range [24, 48) exceeds data length 36"},
      {kExampleIndex, postings_bytes({{4, 2.0f}, {7, 0.5f}, {7, 1.0f}, {8, 1.0f}}),
       "sparse postings data has trailing or unreferenced bytes: expected 36, got 48"},
  };
  for (const Case& c : cases) {
    // The full check reads every entry. Offsets must follow each other with no gaps: dimension 3
    // at 0 with 2 postings puts dimension 9 at 0 + 2 * 12 = 24. A count of 2 there needs [24, 48),
    // past the 36 bytes. Four postings make 48 bytes while the directory covers only 36.
    auto s = validate_sparse_posting_files(c.index, c.postings);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().display();
    } else {
      ASSERT_FALSE(s) << c.message;
      EXPECT_EQ(s.error().display(), "corrupt record: " + c.message);
    }
  }
}

TEST(SparsePostingLists, ReaderRefusesDamagedLists) {
  const std::vector<SparseEntry> query{{3, 1.0f}};
  const Bytes index = index_bytes(1, {{3, 0, 2}});
  struct Case {
    Bytes index;
    Bytes postings;
    std::string message;
  } cases[] = {
      {index, postings_bytes({{4, -2.0f}, {7, 0.5f}}), "sparse posting dimension 3 node 4 has negative weight"},
      {index, postings_bytes({{4, std::numeric_limits<float>::quiet_NaN()}, {7, 0.5f}}),
       "sparse posting dimension 3 node 4 has non-finite weight"},
      {index, postings_bytes({{7, 2.0f}, {4, 0.5f}}), "sparse posting dimension 3 node IDs are not strictly increasing at 4"},
      {index, postings_bytes({{7, 2.0f}, {7, 0.5f}}), "sparse posting dimension 3 node IDs are not strictly increasing at 7"},
      {index_bytes(1, {{3, 12, 2}}), postings_bytes({{4, 2.0f}, {7, 0.5f}}),
       "sparse posting range [12, 36) exceeds buffer length 24"},
      {index_bytes(1, {{3, std::numeric_limits<std::uint64_t>::max() - 4, 1}}), postings_bytes({{4, 2.0f}}),
       "sparse posting range overflow"},
      {Bytes(4, 0), postings_bytes({{4, 2.0f}}), "u64 read at offset 0 exceeds buffer length 4"},
  };
  for (const Case& c : cases) {
    SparseAccumulator acc;
    // The query asks only for dimension 3. The cases cover a negative weight, a NaN weight, node
    // ids falling (7 then 4) or repeating (7, 7), a range of [12, 12 + 24) in 24 bytes, an offset
    // near the u64 maximum whose end wraps, and an index too short for its u64 count.
    auto s = sparse_accumulate_posting_payloads(c.index, c.postings, query, acc);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().display(), "corrupt record: " + c.message);
  }
}

// The lists are merged by node id, but the error reported is the one of the first damaged list in dimension
// order: here the merge meets the NaN of dimension 5 (node 1) before the negative weight of dimension 3.
TEST(SparsePostingLists, TheFirstDamagedListInDimensionOrderIsReported) {
  const std::vector<SparseEntry> query{{3, 1.0f}, {5, 1.0f}};
  // Dimension 3 holds nodes 4 and 7 at offset 0; dimension 5 holds nodes 1 and 9 at offset 24.
  const Bytes index = index_bytes(2, {{3, 0, 2}, {5, 24, 2}});
  const Bytes postings =
      postings_bytes({{4, 2.0f}, {7, -1.0f}, {1, std::numeric_limits<float>::quiet_NaN()}, {9, 1.0f}});
  SparseAccumulator acc;
  auto s = sparse_accumulate_posting_payloads(index, postings, query, acc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "corrupt record: sparse posting dimension 3 node 7 has negative weight");
  // A failed accumulation leaves no partial scores behind.
  EXPECT_TRUE(acc.empty());
}

// The walk over the directory range and the per-dimension binary searches find the same entries.
TEST(SparsePostingLists, WalkAndBinarySearchAgree) {
  SparsePostingMap map;
  for (std::uint32_t dim = 0; dim < 200; dim += 2) {
    // This gives 100 even dimensions from 0 to 198, each with three nodes at node * 10 + dim % 7
    // and weights 1.5, 2.5 and 3.5. Dimension 10, for example, lists nodes 13, 23 and 33. Ids
    // within one dimension differ by 10, so none repeat.
    for (NodeId node = 1; node <= 3; ++node) map[dim].push_back({node * 10 + dim % 7, 0.5f + node});
  }
  auto written = write_map(map);
  ASSERT_TRUE(written);
  // The odd dimension 11 and dimension 500 have no lists and must add nothing to the result.
  const std::vector<std::vector<SparseEntry>> queries = {
      {{10, 1.0f}, {11, 2.0f}, {12, 0.5f}, {14, 1.5f}},  // a narrow range: walked
      {{0, 1.0f}, {100, 2.0f}, {198, 0.5f}},             // a wide range: binary searches
      {{4, 1.0f}, {500, 1.0f}},                          // fewer than three terms
  };
  for (const auto& query : queries) {
    SparseAccumulator acc;
    ASSERT_TRUE(sparse_accumulate_posting_payloads(written->first, written->second, query, acc));
    // The reference sums value * weight over the terms that have lists. std::map yields node ids
    // in ascending order, and the accumulator is compared to it exactly.
    std::map<NodeId, float> sums;
    for (const SparseEntry& term : query) {
      auto it = map.find(term.dim);
      if (it == map.end()) continue;
      for (const SparsePosting& p : it->second) sums[p.node_id] += term.value * p.weight;
    }
    SparseAccumulator want;
    for (const auto& [id, score] : sums) want.push_back({id, score});
    EXPECT_EQ(acc, want);
  }
}

}  // namespace
}  // namespace velvaroot
