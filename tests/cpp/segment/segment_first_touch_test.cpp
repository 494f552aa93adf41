// Payload digests checked component by component, by the first read that touches each: a read serves
// only components whose digest passed, a damaged component is refused at its first touch and, once found,
// refuses the segment's every later read; reads that do not touch it are served meanwhile; concurrent
// first readers of one component hash it once; the background pass hashes what reads left, stops when
// asked, and leaves verify_payloads nothing to hash again.
#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "segment/component_verify.hpp"
#include "segment/segment_fixture.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

using segtest::BuiltSegment;
using segtest::TempDir;
using V = ComponentVariant;

// A read of one segment rendered as text, so that answers of different shapes compare alike.
using Read = std::function<Result<std::string>(const SegmentReader&)>;

Result<std::string> node_read(const SegmentReader& r, NodeId id) {
  auto node = r.get_node(id);
  if (!node) return fail(std::move(node.error()));
  if (!*node) return std::string("none");
  return fmt::format("{} {} {} dense={}", (*node)->id, (*node)->key, (*node)->seq,
                     (*node)->dense_vector ? (*node)->dense_vector->size() : 0);
}

const Read kNode30 = [](const SegmentReader& r) { return node_read(r, 30); };  // a node without vectors
const Read kNode20 = [](const SegmentReader& r) { return node_read(r, 20); };  // a node with a dense vector
const Read kEdge = [](const SegmentReader& r) -> Result<std::string> {
  auto edge = r.read_edge(102);
  if (!edge) return fail(std::move(edge.error()));
  if (!*edge) return std::string("none");
  return fmt::format("{} {}->{} {}", (*edge)->id, (*edge)->from, (*edge)->to, (*edge)->seq);
};
const Read kKey = [](const SegmentReader& r) -> Result<std::string> {
  const KeyRequest ask{0, 2, "key10"};  // node 10 carries labels 2 and 7
  auto hits = r.node_by_key(std::span(&ask, 1));
  if (!hits) return fail(std::move(hits.error()));
  return fmt::format("{} hits, first {}", hits->size(), hits->empty() ? 0 : hits->front().node_id);
};
const Read kNodeLabel = [](const SegmentReader& r) -> Result<std::string> {
  auto ids = r.node_label_ids_excluding(7, IdSet());
  if (!ids) return fail(std::move(ids.error()));
  return fmt::format("{} nodes", ids->size());
};
const Read kEdgeLabel = [](const SegmentReader& r) -> Result<std::string> {
  auto ids = r.edge_label_ids_excluding(1, IdSet());
  if (!ids) return fail(std::move(ids.error()));
  return fmt::format("{} edges", ids->size());
};
const Read kTriple = [](const SegmentReader& r) -> Result<std::string> {
  std::vector<EdgeId> out;
  if (Status ok = r.edge_triple_edges({20, 30, 1}, out); !ok) return fail(std::move(ok.error()));
  return fmt::format("{} edges", out.size());
};
Read neighbors(Direction direction) {
  return [direction](const SegmentReader& r) -> Result<std::string> {
    auto hits = r.collect_neighbors(10, direction, EdgeLabelFilter{});
    if (!hits) return fail(std::move(hits.error()));
    return fmt::format("{} neighbours", hits->size());
  };
}

class SegmentFirstTouchTest : public ::testing::Test {
 protected:
  BuiltSegment build(const std::string& name) {
    auto built = segtest::build_segment(fs_, join_path(tmp_.path(), name), segtest::small_graph());
    EXPECT_TRUE(built) << built.error().display();
    return std::move(*built);
  }
  std::shared_ptr<const SegmentReader> open(const BuiltSegment& built) {
    auto reader = SegmentReader::open(fs_, built.dir, built.info);
    EXPECT_TRUE(reader) << reader.error().display();
    return reader ? *reader : nullptr;
  }
  // Flips the lowest bit of the last payload byte of `kind` and returns the text a digest check gives.
  std::string damage(const BuiltSegment& built, V kind) {
    const SegmentComponentRecord* record = segtest::find_record(built.manifest, kind);
    EXPECT_NE(record, nullptr) << ComponentKind(kind).text();
    if (record == nullptr) return {};
    std::string path;
    std::uint64_t start = 0;
    if (const auto* range = record->handle.packed()) {
      path = join_path(built.dir, "segment.core");
      start = kComponentIdentityHeaderLen + range->offset;
    } else {
      path = join_path(built.dir, record->handle.external()->relative_path);
      start = record->handle.external()->payload_offset;
    }
    auto bytes = segtest::read_file(path);
    bytes[start + record->payload_len - 1] ^= 1;
    segtest::write_file(path, bytes);
    const auto payload = std::span<const std::uint8_t>(bytes).subspan(start, record->payload_len);
    return fmt::format("corrupt record: component {} payload SHA-256 mismatch: expected {}, got {}",
                       ComponentKind(kind).text(), short_digest_text(*record->payload_digest),
                       short_digest_text(sha256_digest(payload)));
  }

  FileSystem& fs_ = posix_file_system();
  TempDir tmp_;
};

// Each damaged component against a read that touches it and one that does not: the other read is served
// (and answers as on a sound copy) while nothing knows of the damage; the touching read is refused with the
// digest text, and from then on the damage is known and every check repeats it.
TEST_F(SegmentFirstTouchTest, ADamagedComponentIsRefusedAtItsFirstTouchAndOtherReadsAreServedBeforeIt) {
  struct Case {
    V kind;
    Read touches;
    Read leaves;
  };
  const Case cases[] = {
      {V::NodeRecords, kNode30, kEdge},           {V::NodeMetadata, kNode30, kKey},
      {V::KeyIndex, kKey, kNode30},               {V::EdgeRecords, kEdge, kNode30},
      {V::EdgeMetadata, kEdge, kTriple},          {V::NodeLabelIndex, kNodeLabel, kEdgeLabel},
      {V::EdgeLabelIndex, kEdgeLabel, kNodeLabel}, {V::EdgeTripleIndex, kTriple, kEdge},
      {V::AdjOutPostings, neighbors(Direction::Outgoing), neighbors(Direction::Incoming)},
      {V::AdjInIndex, neighbors(Direction::Incoming), neighbors(Direction::Outgoing)},
      {V::NodeDenseVectorBlob, kNode20, kNode30},
  };
  const BuiltSegment clean_built = build("clean");
  auto clean = open(clean_built);
  ASSERT_TRUE(clean);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ComponentKind(c.kind).text());
    const BuiltSegment built = build("case_" + std::to_string(n++));
    const std::string expected = damage(built, c.kind);
    auto reader = open(built);
    ASSERT_TRUE(reader);

    auto want = c.leaves(*clean);
    ASSERT_TRUE(want) << want.error().display();
    auto served = c.leaves(*reader);
    ASSERT_TRUE(served) << served.error().display();
    EXPECT_EQ(*served, *want);
    EXPECT_TRUE(reader->known_damage());
    EXPECT_LT(reader->payload_bytes_hashed(), reader->held_payload_bytes());

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = c.touches(*reader);
      ASSERT_FALSE(refused) << *refused;
      EXPECT_EQ(refused.error().display(), expected);
    }
    auto known = reader->known_damage();
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().display(), expected);
    EXPECT_EQ(reader->cached_component_state(c.kind), ComponentAvailability::corrupt_identity(expected));
    auto verified = reader->verify_payloads();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(), expected);
  }
}

// Readers that reach one unchecked component together hash it once and serve it to none of them before its
// check ends: the bytes hashed are those of one reader alone, and a damaged component is refused to all,
// through the checked reads and the payload accessors alike.
TEST_F(SegmentFirstTouchTest, ConcurrentFirstReadersOfAComponentHashItOnce) {
  constexpr int kThreads = 8;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "clean");
    const BuiltSegment built = build(damaged ? "bad" : "good");
    const std::string expected = damaged ? damage(built, V::NodeRecords) : std::string();
    auto alone = open(built);
    ASSERT_TRUE(alone);
    static_cast<void>(kNode30(*alone));
    static_cast<void>(alone->node_records_payload());
    const std::uint64_t one_reader = alone->payload_bytes_hashed();
    ASSERT_GT(one_reader, 0u);

    auto reader = open(built);
    ASSERT_TRUE(reader);
    std::latch start(kThreads);
    std::vector<std::string> outcomes(kThreads);
    std::vector<std::size_t> served_bytes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (t % 2 == 0) {
          served_bytes[t] = reader->node_records_payload().size();
        } else {
          auto got = kNode30(*reader);
          outcomes[t] = got ? *got : got.error().display();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const std::uint64_t records_len = segtest::find_record(built.manifest, V::NodeRecords)->payload_len;
    for (int t = 0; t < kThreads; ++t) {
      if (t % 2 == 0) {
        EXPECT_EQ(served_bytes[t], damaged ? 0u : records_len) << t;
      } else {
        EXPECT_EQ(outcomes[t], damaged ? expected : "30 key30 530 dense=0") << t;
      }
    }
    EXPECT_EQ(reader->payload_bytes_hashed(), one_reader);
  }
}

// The background pass: stopped before it starts, it hashes nothing; run to its end after a read, it hashes
// the rest (the read's components are not hashed again), finds damage no read touched, and leaves
// verify_payloads only the settling: a damaged required component becomes the segment's known damage and a
// damaged optional one is set aside.
TEST_F(SegmentFirstTouchTest, TheBackgroundPassHashesWhatReadsLeftAndFindsUntouchedDamage) {
  const BuiltSegment built = build("pass");
  const std::string records = damage(built, V::EdgeRecords);
  const std::string weights = damage(built, V::EdgeWeightIndex);
  auto reader = open(built);
  ASSERT_TRUE(reader);

  // The open checks the tombstones alone: every read consults them.
  const std::uint64_t at_open = reader->payload_bytes_hashed();
  EXPECT_EQ(at_open, segtest::find_record(built.manifest, V::Tombstones)->payload_len);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(reader->check_held_payloads_until(stop));
  EXPECT_EQ(reader->payload_bytes_hashed(), at_open);
  EXPECT_FALSE(reader->payloads_checked());

  ASSERT_TRUE(kNode30(*reader));
  const std::uint64_t after_read = reader->payload_bytes_hashed();
  EXPECT_TRUE(reader->known_damage());
  stop = false;
  EXPECT_TRUE(reader->check_held_payloads_until(stop));
  const std::uint64_t after_pass = reader->payload_bytes_hashed();
  // Every payload in use, each hashed once: the read's share is not hashed again.
  std::uint64_t in_use = 0;
  for (const SegmentComponentRecord& record : built.manifest.records) {
    if (record.kind.variant() != V::PackedSegmentContainer) in_use += record.payload_len;
  }
  EXPECT_GT(after_read, at_open);
  EXPECT_EQ(after_pass, in_use);
  std::vector<std::string> damage_found;
  for (const EngineError& e : reader->payload_damage()) damage_found.push_back(e.display());
  std::sort(damage_found.begin(), damage_found.end());
  std::vector<std::string> damage_done{records, weights};
  std::sort(damage_done.begin(), damage_done.end());
  EXPECT_EQ(damage_found, damage_done);

  auto verified = reader->verify_payloads();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), records);
  EXPECT_EQ(reader->payload_bytes_hashed(), after_pass);
  auto known = reader->known_damage();
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().display(), records);
  EXPECT_FALSE(reader->edge_field_index(V::EdgeWeightIndex).has_value());
  EXPECT_EQ(reader->cached_component_state(V::EdgeWeightIndex), ComponentAvailability::corrupt_identity(weights));
}

// The admission of checked reads: a segment under the whole-check size is verified whole there, so its
// damage refuses the read whatever the read would touch; above it, only known damage does, and a read that
// touches the damage makes it known.
TEST_F(SegmentFirstTouchTest, CheckedReadAdmissionVerifiesSmallSegmentsWholeAndLargeOnesByTouch) {
  const std::uint64_t saved = whole_check_max_bytes();
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "by touch");
    set_whole_check_max_bytes(whole ? saved : 0);
    const BuiltSegment built = build(whole ? "whole" : "touch");
    const std::string expected = damage(built, V::EdgeMetadata);
    auto reader = open(built);
    ASSERT_TRUE(reader);
    ASSERT_LE(reader->held_payload_bytes(), saved);
    const std::shared_ptr<const SegmentReader> segments[] = {reader};
    auto admitted = admit_checked_reads(segments);
    EXPECT_EQ(admitted.has_value(), !whole);
    if (!whole) {
      EXPECT_FALSE(reader->payloads_checked());
      EXPECT_FALSE(kEdge(*reader));
      admitted = admit_checked_reads(segments);
      EXPECT_FALSE(admitted);
    }
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().display(), expected);
  }
  set_whole_check_max_bytes(saved);
}

}  // namespace
}  // namespace velvaroot
