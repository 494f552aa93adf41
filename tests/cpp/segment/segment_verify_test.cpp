// Payload digests checked before a segment's bytes are served: a damaged required component fails every
// later verification with its text, a damaged optional one is marked and no longer handed out, the
// sidecars opened on demand are checked on their first open, concurrent first callers share one check,
// and a reader opened without verification (the scrub's) sees the bytes as they stand.
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "segment/component_verify.hpp"
#include "segment/segment_fixture.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

using segtest::BuiltSegment;
using segtest::TempDir;
using State = ComponentAvailability::State;

class SegmentVerifyTest : public ::testing::Test {
 protected:
  BuiltSegment build(const std::string& name) {
    auto built = segtest::build_segment(fs_, join_path(tmp_.path(), name), segtest::small_graph());
    EXPECT_TRUE(built) << built.error().display();
    return std::move(*built);
  }
  std::shared_ptr<const SegmentReader> open(const BuiltSegment& built, bool verify = true) {
    SegmentOpenOptions options;
    options.verify_payload_digests = verify;
    auto reader = SegmentReader::open(fs_, built.dir, built.info, options);
    EXPECT_TRUE(reader) << reader.error().display();
    return reader ? *reader : nullptr;
  }
  // Flips the lowest bit of payload byte `at` of `kind` (packed or external) and returns the message a
  // digest check gives for the damaged payload.
  std::string damage(const BuiltSegment& built, ComponentKind kind, std::uint64_t at) {
    const SegmentComponentRecord* record = segtest::find_record(built.manifest, kind);
    EXPECT_NE(record, nullptr) << kind.text();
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
    bytes[start + at] ^= 1;
    segtest::write_file(path, bytes);
    const auto payload = std::span<const std::uint8_t>(bytes).subspan(start, record->payload_len);
    return fmt::format("corrupt record: component {} payload SHA-256 mismatch: expected {}, got {}", kind.text(),
                       short_digest_text(*record->payload_digest), short_digest_text(sha256_digest(payload)));
  }

  FileSystem& fs_ = posix_file_system();
  TempDir tmp_;
};

// One flipped bit in each component the reader holds. Required ones fail the verification (and every later
// one) with the digest text; optional ones are marked CorruptIdentity and their accessors stop handing them
// out, while the verification succeeds and the records still read back.
TEST_F(SegmentVerifyTest, EachHeldComponentIsCheckedBeforeItIsServed) {
  using V = ComponentVariant;
  struct Case {
    V kind;
    bool required;
  };
  const Case cases[] = {
      {V::NodeRecords, true},         {V::EdgeRecords, true},        {V::NodeMetadata, true},
      {V::EdgeMetadata, true},        {V::KeyIndex, true},           {V::NodeLabelIndex, true},
      {V::EdgeLabelIndex, true},      {V::EdgeTripleIndex, true},    {V::AdjOutIndex, true},
      {V::AdjOutPostings, true},      {V::AdjInIndex, true},         {V::AdjInPostings, true},
      {V::TimestampIndex, true},      {V::NodeDenseVectorBlob, true}, {V::NodeSparseVectorBlob, true},
      {V::EdgeWeightIndex, false},    {V::EdgeUpdatedAtIndex, false}, {V::EdgeValidFromIndex, false},
      {V::EdgeValidToIndex, false},   {V::DegreeDelta, false},
  };
  const segtest::SegmentContent content = segtest::small_graph();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ComponentKind(c.kind).text());
    const BuiltSegment built = build("held_" + std::to_string(n++));
    // The last payload byte: inside the entries or values, past every count the open checks.
    const std::uint64_t len = segtest::find_record(built.manifest, c.kind)->payload_len;
    const std::string expected = damage(built, c.kind, len - 1);
    auto reader = open(built);
    ASSERT_TRUE(reader);
    // The open does not hash: the damaged component is still Available.
    EXPECT_EQ(reader->cached_component_state(c.kind).state, State::Available);

    auto verified = reader->verify_payloads();
    const ComponentAvailability state = reader->cached_component_state(c.kind);
    EXPECT_EQ(state, ComponentAvailability::corrupt_identity(expected));
    if (c.required) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().display(), expected);
      auto again = reader->verify_payloads();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().display(), expected);
      continue;
    }
    ASSERT_TRUE(verified) << verified.error().display();
    if (c.kind == V::DegreeDelta) {
      EXPECT_EQ(reader->degree_sidecar(), nullptr);
    } else {
      EXPECT_FALSE(reader->edge_field_index(c.kind).has_value());
    }
    if (c.kind == V::EdgeWeightIndex) {
      EXPECT_EQ(reader->edge_weight_range_count(std::nullopt, {}), std::nullopt);
    }
    for (const NodeRecord& want : content.nodes) EXPECT_EQ(**reader->get_node(want.id), want);
    for (const EdgeRecord& want : content.edges) EXPECT_EQ(**reader->read_edge(want.id), want);
  }

  // Undamaged, everything stays in use.
  const BuiltSegment clean = build("clean");
  auto reader = open(clean);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->verify_payloads());
  EXPECT_NE(reader->degree_sidecar(), nullptr);
  for (V kind : {V::EdgeWeightIndex, V::EdgeUpdatedAtIndex, V::EdgeValidFromIndex, V::EdgeValidToIndex}) {
    EXPECT_TRUE(reader->edge_field_index(kind).has_value()) << ComponentKind(kind).text();
    EXPECT_EQ(reader->cached_component_state(kind).state, State::Available);
  }
}

// A sidecar opened on demand is checked on its first open: ensure_component refuses it from then on, even
// where the open had taken it in because its header was sound.
TEST_F(SegmentVerifyTest, SidecarsOpenedOnDemandAreCheckedOnTheirFirstOpen) {
  const BuiltSegment built = build("lazy");
  const std::string expected = damage(built, ComponentVariant::DegreeDelta, kDegreeSidecarHeaderBytes + 20);
  auto reader = open(built);
  ASSERT_TRUE(reader);
  ASSERT_NE(reader->degree_sidecar(), nullptr);  // header checked only, as the open does
  EXPECT_EQ(reader->ensure_component(ComponentVariant::DegreeDelta), std::nullopt);
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::DegreeDelta),
            ComponentAvailability::corrupt_identity(expected));
  ASSERT_TRUE(reader->verify_payloads());
  EXPECT_EQ(reader->degree_sidecar(), nullptr);

  // Undamaged, the same calls hand the sidecar out and keep handing it out.
  const BuiltSegment clean = build("lazy_clean");
  auto good = open(clean);
  ASSERT_TRUE(good);
  for (int i = 0; i < 3; ++i) {
    auto payload = good->ensure_component(ComponentVariant::DegreeDelta);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->length(), segtest::find_record(clean.manifest, ComponentVariant::DegreeDelta)->payload_len);
  }
  ASSERT_TRUE(good->verify_payloads());
  EXPECT_NE(good->degree_sidecar(), nullptr);
}

// Planner statistics are decoded at open, so their digest is checked there: damaged ones never reach the
// decoder and are unavailable with the digest text.
TEST_F(SegmentVerifyTest, DamagedPlannerStatsNeverReachTheDecoder) {
  segtest::SegmentContent content = segtest::small_graph();
  content.planner_stats = segtest::Bytes{1, 2, 3, 4};
  auto built = segtest::build_segment(fs_, join_path(tmp_.path(), "stats"), content);
  ASSERT_TRUE(built);
  const std::string expected = damage(*built, ComponentVariant::PlannerStats, 2);
  int decoded = 0;
  SegmentOpenOptions options;
  options.planner_stats_read = [&](PayloadBytes, std::uint64_t, std::uint64_t, std::uint64_t) {
    ++decoded;
    return PlannerStatsOutcome{PlannerStatsOutcome::State::Absent, nullptr, {}};
  };
  auto reader = SegmentReader::open(fs_, built->dir, built->info, options);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(decoded, 0);
  EXPECT_EQ((*reader)->planner_stats().state, PlannerStatsOutcome::State::Unavailable);
  EXPECT_EQ((*reader)->cached_component_state(ComponentVariant::PlannerStats),
            ComponentAvailability::corrupt_identity(expected));

  options.verify_payload_digests = false;
  auto unverified = SegmentReader::open(fs_, built->dir, built->info, options);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(decoded, 1);
}

// Readers that start together share one check: each sees the same outcome, and a required component's
// failure is the same error for all of them.
TEST_F(SegmentVerifyTest, ConcurrentFirstReadersShareOneCheck) {
  constexpr int kThreads = 8;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "clean");
    const BuiltSegment built = build(damaged ? "concurrent_bad" : "concurrent_good");
    std::string expected;
    if (damaged) {
      expected = damage(built, ComponentVariant::EdgeRecords, 9);
      static_cast<void>(damage(built, ComponentVariant::DegreeDelta, kDegreeSidecarHeaderBytes + 3));
    }
    auto reader = open(built);
    ASSERT_TRUE(reader);
    std::latch start(kThreads);
    std::vector<std::string> outcomes(kThreads);
    std::vector<char> sidecar(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Half start with the on-demand open, half with the reader-wide check.
        if (t % 2 == 0) sidecar[t] = reader->ensure_component(ComponentVariant::DegreeDelta).has_value();
        auto verified = reader->verify_payloads();
        outcomes[t] = verified ? "ok" : verified.error().display();
        if (t % 2 == 1) sidecar[t] = reader->ensure_component(ComponentVariant::DegreeDelta).has_value();
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(outcomes[t], damaged ? expected : "ok") << t;
      EXPECT_EQ(sidecar[t] != 0, !damaged) << t;
    }
  }
}

// A segment large enough to be hashed by several threads settles its outcome as a one-thread check would:
// the first damaged required component in the reader's order is the error, whichever payload a thread
// finished first, and a damaged optional one is marked while the rest stay in use.
TEST_F(SegmentVerifyTest, ALargeSegmentCheckedBySeveralThreadsReportsTheFirstDamageInOrder) {
  using V = ComponentVariant;
  struct Case {
    const char* name;
    std::vector<V> damaged;
    std::optional<V> reported;  // none: the verification succeeds
  };
  const Case cases[] = {
      {"clean", {}, std::nullopt},
      {"a small required component", {V::EdgeTripleIndex}, V::EdgeTripleIndex},
      // The node records hold nearly all the bytes and are hashed longest; the edge records, hashed
      // early beside them, are still not the error reported.
      {"two required components", {V::EdgeRecords, V::NodeRecords}, V::NodeRecords},
      {"an optional component only", {V::EdgeWeightIndex}, std::nullopt},
  };
  segtest::SegmentContent content = segtest::small_graph();
  // About 24 MiB of node records.
  for (NodeRecord& n : content.nodes) n.props.set("blob", PropValue::string(std::string(5u << 20, 'x')));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = segtest::build_segment(fs_, join_path(tmp_.path(), "large_" + std::to_string(n++)), content);
    ASSERT_TRUE(built) << built.error().display();
    std::map<V, std::string> expected;
    for (V kind : c.damaged) {
      expected[kind] = damage(*built, kind, segtest::find_record(built->manifest, kind)->payload_len - 1);
    }
    auto reader = open(*built);
    ASSERT_TRUE(reader);
    auto verified = reader->verify_payloads();
    if (c.reported) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().display(), expected[*c.reported]);
    } else {
      ASSERT_TRUE(verified) << verified.error().display();
    }
    for (V kind : c.damaged) {
      const bool in_use = c.reported != kind && kind != V::EdgeWeightIndex;
      EXPECT_EQ(reader->cached_component_state(kind).state == State::Available, in_use) << ComponentKind(kind).text();
    }
    if (!c.reported) {
      const bool weights_damaged = !c.damaged.empty();
      EXPECT_EQ(reader->edge_field_index(V::EdgeWeightIndex).has_value(), !weights_damaged);
      EXPECT_TRUE(reader->edge_field_index(V::EdgeUpdatedAtIndex).has_value());
      for (const NodeRecord& want : content.nodes) EXPECT_EQ(**reader->get_node(want.id), want);
    }
  }
}

// The scrub's private reader is opened without verification: it sees damaged bytes as they stand, so the
// scrub reports them through its own checks.
TEST_F(SegmentVerifyTest, AReaderOpenedWithoutVerificationServesBytesAsTheyStand) {
  const BuiltSegment built = build("unverified");
  static_cast<void>(damage(built, ComponentVariant::DegreeDelta, kDegreeSidecarHeaderBytes + 20));
  static_cast<void>(damage(built, ComponentVariant::NodeRecords,
                           segtest::find_record(built.manifest, ComponentVariant::NodeRecords)->payload_len - 1));
  auto reader = open(built, false);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->verify_payloads());
  EXPECT_NE(reader->degree_sidecar(), nullptr);
  EXPECT_TRUE(reader->ensure_component(ComponentVariant::DegreeDelta).has_value());
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::NodeRecords).state, State::Available);
}

// A writer that digested every payload as it wrote it opens its own segment as checked: no hashing pass
// at the open or the first read. The same directory opened as a segment found on disk is hashed as ever,
// so damage done after the write is caught there; sidecars opened on demand are checked either way.
TEST_F(SegmentVerifyTest, OnlyTheWritersOwnOpenSkipsTheHashingPass) {
  const BuiltSegment built = build("as_written");
  const std::uint64_t len = segtest::find_record(built.manifest, ComponentVariant::NodeRecords)->payload_len;
  const std::string expected = damage(built, ComponentVariant::NodeRecords, len - 1);
  static_cast<void>(damage(built, ComponentVariant::DegreeDelta, kDegreeSidecarHeaderBytes + 20));
  struct Case {
    bool hashed_as_written;
    bool checked_at_open;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.hashed_as_written);
    SegmentOpenOptions options;
    options.payloads_hashed_as_written = c.hashed_as_written;
    auto reader = SegmentReader::open(fs_, built.dir, built.info, options);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ((*reader)->payloads_checked(), c.checked_at_open);
    auto verified = (*reader)->verify_payloads();
    EXPECT_EQ(verified.has_value(), c.hashed_as_written);
    if (!verified) {
      EXPECT_EQ(verified.error().display(), expected);
    }
    EXPECT_FALSE((*reader)->ensure_component(ComponentVariant::DegreeDelta).has_value());
  }
}

}  // namespace
}  // namespace velvaroot
