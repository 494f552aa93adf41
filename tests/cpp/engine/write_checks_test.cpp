// The checks the write path and log replay share: vector validation, label token registration and the
// previous-edge lookup across memtables and segments.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/write/edge_lookup.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/ext/vector_validation.hpp"
#include "memtable/memtable.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Turns a Status into "ok" or its displayed error, so each case table can hold the passing and the
// failing outcomes as plain strings.
std::string outcome(const Status& s) { return s ? "ok" : s.error().display(); }

TEST(VectorValidationTest, DenseConfigurationAndLength) {
  struct Case {
    DenseVectorConfig config;
    std::vector<float> vector;
    std::string outcome;
  };
  // The order of the cases shows which check fires first: dimension, then m, then ef_construction,
  // then ef_construction >= m. Length is checked before finiteness, so {1, 2, NaN} against
  // dimension 4 reports the length 3, not the NaN. Zero, negative zero and the smallest subnormal
  // all pass.
  const Case cases[] = {
      {{.dimension = 0, .hnsw = {}}, {}, "invalid operation: dense vector dimension must be > 0"},
      {{.dimension = 2, .hnsw = {0, 200}}, {1, 2}, "invalid operation: dense HNSW m must be > 0"},
      {{.dimension = 2, .hnsw = {16, 0}}, {1, 2}, "invalid operation: dense HNSW ef_construction must be > 0"},
      {{.dimension = 2, .hnsw = {32, 16}},
       {1, 2},
       "invalid operation: dense HNSW ef_construction (16) must be >= m (32)"},
      {{.dimension = 2, .hnsw = {16, 16}}, {1, 2}, "ok"},
      {{.dimension = 4, .hnsw = {}},
       {1, 2, kNan},
       "invalid operation: dense vector length 3 does not match configured dimension 4"},
      {{.dimension = 4, .hnsw = {}}, {1, 2, kInf, 4}, "invalid operation: dense vector contains NaN or infinite value"},
      {{.dimension = 3, .hnsw = {}}, {0.0f, -0.0f, 1e-45f}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_dense_vector_length(c.vector, c.config)), c.outcome) << c.outcome;
  }
}

TEST(VectorValidationTest, SparseNormalisation) {
  using Sparse = std::vector<SparseEntry>;
  struct Case {
    Sparse input;
    std::string error;
    std::optional<Sparse> result;
  };
  // Entries come back sorted by index, with duplicate indices summed: {5,1},{2,0.5},{5,2} becomes
  // {2,0.5},{5,3}. Zero weights, -0.0 among them, are dropped, and a vector left empty yields
  // nullopt. The first bad entry decides the message: {-1, inf} reports the negative weight, {inf,
  // -1} the non-finite one.
  const Case cases[] = {
      {{{5, 1.0f}, {2, 0.5f}, {5, 2.0f}}, "", Sparse{{2, 0.5f}, {5, 3.0f}}},
      {{{3, 0.0f}}, "", std::nullopt},
      {{{1, -0.0f}}, "", std::nullopt},
      {{}, "", std::nullopt},
      {{{4, 1.0f}, {4, -0.0f}, {1, 0.0f}}, "", Sparse{{4, 1.0f}}},
      {{{1, -1.0f}, {2, kInf}}, "invalid operation: sparse vector weights must be non-negative", std::nullopt},
      {{{2, kInf}, {1, -1.0f}}, "invalid operation: sparse vector contains NaN or infinite value", std::nullopt},
      {{{2, kNan}}, "invalid operation: sparse vector contains NaN or infinite value", std::nullopt},
      // Each weight is finite; their sum is not.
      {{{7, 3.0e38f}, {7, 3.0e38f}}, "invalid operation: sparse vector contains NaN or infinite value", std::nullopt},
      {{{4294967295u, 1.0f}, {0, 1.0f}}, "", Sparse{{0, 1.0f}, {4294967295u, 1.0f}}},
  };
  for (const Case& c : cases) {
    // Builds a copy from the const case, so the table entry itself is left untouched.
    auto got = normalize_sparse_vector(Sparse(c.input));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      // A nullopt here means no non-zero entry survived, which is a success and not an error.
      EXPECT_EQ(*got, c.result);
    }
  }
}

TEST(VectorValidationTest, NodeVectorsCheckDenseFirst) {
  // Both vectors are bad: the dense message wins.
  auto both = validate_node_vectors(std::nullopt, std::vector<float>{1}, std::vector<SparseEntry>{{1, -1.0f}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "dense vector writes are not configured; open the database with a dense vector dimension before writing "
            "dense vectors");
  // Dense and sparse both pass, and the repeated index 9 is summed into a single entry of weight
  // 2.
  auto ok = validate_node_vectors(DenseVectorConfig{.dimension = 2, .hnsw = {}}, std::vector<float>{1, 2},
                                  std::vector<SparseEntry>{{9, 1.0f}, {9, 1.0f}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dense, (std::vector<float>{1, 2}));
  EXPECT_EQ(ok->sparse, (std::vector<SparseEntry>{{9, 2.0f}}));
}

// The last argument is a generation. The registry keeps the smallest one seen, so 7, 5 and 9 leave
// 5. The next id becomes one above the largest id registered, so id 3 gives 4.
TEST(LabelRegistryTest, GenerationsAndNextIds) {
  LabelRegistry r;
  ASSERT_TRUE(register_node_label_token(r, "Person", 3, true, 7));
  ASSERT_TRUE(register_node_label_token(r, "Person", 3, true, 5));
  ASSERT_TRUE(register_node_label_token(r, "Person", 3, true, 9));
  EXPECT_EQ(r.node_label_generations.at("Person"), 5u);
  EXPECT_EQ(r.next_node_label_id, 4u);
  // Without tracking nothing is recorded; a lower id never lowers the next id.
  ASSERT_TRUE(register_node_label_token(r, "City", 1, false, 1));
  EXPECT_FALSE(r.node_label_generations.contains("City"));
  EXPECT_EQ(r.next_node_label_id, 4u);
  // The largest id saturates the counter instead of wrapping it to 0.
  ASSERT_TRUE(register_edge_label_token(r, "MAX", std::numeric_limits<LabelId>::max(), true, 1));
  EXPECT_EQ(r.next_edge_label_id, std::numeric_limits<LabelId>::max());
  // A name that breaks the label rules is refused before any binding.
  EXPECT_FALSE(register_node_label_token(r, " padded", 8, true, 1));
  EXPECT_FALSE(r.catalog.node_labels.name_of(8));
  EXPECT_EQ(r.next_node_label_id, 4u);
}

// Answers edge_state from a map. An id it does not hold gets a default-constructed
// SegmentEdgeAnswer, which is how id 5 ends up found nowhere.
struct FakeSegment final : SegmentEdgeSource {
  std::map<EdgeId, SegmentEdgeAnswer> edges;
  Result<SegmentEdgeAnswer> edge_state(EdgeId id) const override {
    auto it = edges.find(id);
    return it == edges.end() ? SegmentEdgeAnswer{} : it->second;
  }
};

// Every field is filled, a property among them, so equality with EdgeCore::of checks the whole
// core of the returned version. The from and to values differ from source to source, which shows
// which source answered.
EdgeRecord edge_record(EdgeId id, NodeId from, NodeId to) {
  EdgeRecord rec;
  rec.id = id;
  rec.from = from;
  rec.to = to;
  rec.label_id = 4;
  rec.created_at = 10;
  rec.updated_at = 20;
  rec.weight = 1.5f;
  rec.valid_from = 1;
  rec.valid_to = 99;
  rec.props.set("big", PropValue::string("not needed by the lookup"));
  return rec;
}

TEST(EdgeLookupTest, NewestSourceDecidesAndDeletionsEndTheSearch) {
  auto active = Memtable::create();
  auto newer = Memtable::create();
  auto older = Memtable::create();
  FakeSegment segment;
  // 1: live in the active memtable and (stale) in an older one.
  older->apply_committed_op(WalOp(WalOp::Edge{edge_record(1, 5, 6)}), 1);
  active->apply_committed_op(WalOp(WalOp::Edge{edge_record(1, 7, 8)}), 10);
  // 2: deleted in the newer immutable memtable, live in the older one and the segment.
  older->apply_committed_op(WalOp(WalOp::Edge{edge_record(2, 5, 6)}), 2);
  newer->apply_committed_op(WalOp(WalOp::DeleteEdge{2, 30}), 5);
  segment.edges[2] = {SegmentEdgeAnswer::State::Live, EdgeCore::of(edge_record(2, 1, 1))};
  // 3: only in the segment; 4: a segment tombstone; 5: nowhere.
  segment.edges[3] = {SegmentEdgeAnswer::State::Live, EdgeCore::of(edge_record(3, 2, 3))};
  segment.edges[4] = {SegmentEdgeAnswer::State::Deleted, {}};

  // The immutables are listed newest first, with a null entry that the lookup has to skip. The
  // segments are consulted after all the memtables.
  const std::vector<std::shared_ptr<Memtable>> immutables = {newer, nullptr, older};
  const std::vector<const SegmentEdgeSource*> segments = {&segment};
  // An error result fails the test and is folded into nullopt, so each expectation below compares
  // just one value.
  auto lookup = [&](EdgeId id) {
    auto r = lookup_edge_across_sources(*active, immutables, segments, id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  // The active memtable's (7, 8) version wins over the stale (5, 6) one in the older memtable.
  EXPECT_EQ(lookup(1), EdgeCore::of(edge_record(1, 7, 8)));
  // The deletion in the newer memtable ends the search, even though the older memtable and the
  // segment both still hold id 2 as live.
  EXPECT_EQ(lookup(2), std::nullopt);
  EXPECT_EQ(lookup(3), EdgeCore::of(edge_record(3, 2, 3)));
  // A segment tombstone also yields nullopt, just like an id found in no source at all.
  EXPECT_EQ(lookup(4), std::nullopt);
  EXPECT_EQ(lookup(5), std::nullopt);
}

}  // namespace
}  // namespace velvaroot
