// The segment reader over real segment directories: every record read back by id, by row and in batches;
// the fatal open failures with their exact texts; the optional components that only degrade; the
// availability registry; and a seeded run of damaged files that must give errors or degraded opens only.
#include "segment/segment_reader.hpp"
#include "segment/edge_field_index_lookups.hpp"

#include <filesystem>
#include <random>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "segment/segment_fixture.hpp"

namespace velvaroot {
namespace {

using segtest::BuiltSegment;
using segtest::SegmentContent;
using segtest::TempDir;
using State = ComponentAvailability::State;

// Builds segments under a temporary directory on the POSIX filesystem and opens them with
// SegmentReader. Each build gets its own directory name, so the cases of one test never overwrite
// each other.
class SegmentReaderTest : public ::testing::Test {
  // Public: the damage tables below call these from lambdas.
 public:
  // Returns the built segment. Later helpers use its dir, info and manifest.
  BuiltSegment build(SegmentContent content, const std::string& name = "seg_0007") {
    auto built = segtest::build_segment(fs_, join_path(tmp_.path(), name), std::move(content));
    EXPECT_TRUE(built) << built.error().display();
    return std::move(*built);
  }
  // On failure this records a non-fatal failure and returns nullptr, so callers follow it with
  // ASSERT_TRUE.
  std::shared_ptr<const SegmentReader> open_ok(const BuiltSegment& built, const SegmentOpenOptions& options = {}) {
    auto reader = SegmentReader::open(fs_, built.dir, built.info, options);
    EXPECT_TRUE(reader) << reader.error().display();
    return reader ? *reader : nullptr;
  }
  // A successful open returns the word "opened", which never equals an expected error text, so the
  // comparison fails visibly.
  std::string open_error(const BuiltSegment& built) {
    auto reader = SegmentReader::open(fs_, built.dir, built.info);
    return reader ? std::string("opened") : reader.error().display();
  }
  // File offset of a packed component's payload inside "segment.core".
  static std::size_t core_offset(const BuiltSegment& built, ComponentKind kind) {
    for (const auto& r : built.manifest.records) {
      // A packed payload starts right after the component identity header, so its file offset is
      // the header length plus the manifest offset.
      if (r.kind == kind) return kComponentIdentityHeaderLen + r.handle.packed()->offset;
    }
    ADD_FAILURE() << "no record for " << kind.text();
    // After the recorded failure, offset 0 is returned so the caller can go on.
    return 0;
  }
  std::string core_path(const BuiltSegment& built) const { return join_path(built.dir, "segment.core"); }

  // This is the real POSIX filesystem. The damage is done with std::filesystem and the segtest
  // file helpers, outside the reader.
  FileSystem& fs_ = posix_file_system();
  TempDir tmp_;
};

// Every record comes back whole by id, projected by row, and through both batch modes.
TEST_F(SegmentReaderTest, RoundTripsEveryRecordByIdRowAndBatch) {
  const SegmentContent content = segtest::small_graph();
  const BuiltSegment built = build(content);
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  // small_graph has 5 nodes and 6 edges; 2 nodes carry dense vectors and 1 carries a sparse
  // vector.
  EXPECT_EQ(reader->node_count(), 5u);
  EXPECT_EQ(reader->edge_count(), 6u);
  EXPECT_EQ(reader->dense_vector_count(), 2u);
  EXPECT_EQ(reader->sparse_vector_count(), 1u);

  for (std::size_t i = 0; i < content.nodes.size(); ++i) {
    const NodeRecord& want = content.nodes[i];
    auto got = reader->get_node(want.id);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value()) << want.id;
    EXPECT_EQ(**got, want) << "node " << want.id;

    // The test relies on metadata row i holding content.nodes[i], because the built segment keeps
    // the nodes in that order.
    auto row = reader->node_metadata(i);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(row->id, want.id);
    // This projection asks for every part of the node, so each field can be compared with the
    // source record.
    NodeReadProjection all{.props = PropertyProjection::all(), .key = true, .created_at = true,
                           .vectors = GraphVectorSelection::Both};
    auto projected = reader->node_at_row(i, *row, all);
    ASSERT_TRUE(projected) << projected.error().display();
    EXPECT_EQ(projected->key, want.key);
    EXPECT_EQ(projected->created_at, want.created_at);
    EXPECT_EQ(projected->props, want.props);
    EXPECT_EQ(projected->dense_vector, want.dense_vector);
    EXPECT_EQ(projected->sparse_vector, want.sparse_vector);
    EXPECT_EQ(projected->labels, want.labels);

    // Only the "rank" property is requested; the key, creation time and vectors must stay empty.
    NodeReadProjection bare{.props = PropertyProjection::keys({"rank"})};
    auto lean = reader->node_at_row(i, *row, bare);
    ASSERT_TRUE(lean);
    EXPECT_FALSE(lean->key || lean->created_at || lean->dense_vector);
    EXPECT_EQ(lean->props.size(), 1u);

    const std::string_view names[] = {"name"};
    // The record offset from the metadata row lets a single named property be decoded without
    // reading the whole node.
    auto targeted = reader->node_record_props_decode(want.id, row->record_offset, names);
    ASSERT_TRUE(targeted);
    EXPECT_EQ(targeted->size(), 1u);
  }
  for (std::size_t i = 0; i < content.edges.size(); ++i) {
    const EdgeRecord& want = content.edges[i];
    auto got = reader->read_edge(want.id);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want) << "edge " << want.id;
    // The lookup returns an optional hit inside a result, so both layers are checked before
    // position and offset are used.
    auto hit = reader->find_edge_row(want.id);
    ASSERT_TRUE(hit && *hit);
    auto projected = reader->edge_at_row((*hit)->position, (*hit)->record_offset,
                                         {.props = PropertyProjection::all(), .created_at = true});
    ASSERT_TRUE(projected) << projected.error().display();
    EXPECT_EQ(projected->created_at, want.created_at);
    EXPECT_EQ(projected->props, want.props);
    EXPECT_EQ(projected->valid_to, want.valid_to);
    // Decoding one property by name gives an optional value, which must equal that property in the
    // source record.
    auto since = reader->edge_record_props_decode(want.id, (*hit)->record_offset, "since");
    ASSERT_TRUE(since && *since);
    EXPECT_EQ(**since, *want.props.find("since"));
  }
  // Ids 11 and 99 are not in small_graph, so both reads succeed with no value.
  EXPECT_EQ(*reader->get_node(11), std::nullopt);
  EXPECT_EQ(*reader->read_edge(99), std::nullopt);

  // Edge batch with repeats, an absent id, and ids past the end; both the probe (k <= 2) and the walk.
  const std::vector<std::vector<IdRequest>> batches = {
      {{0, 100}, {1, 100}, {2, 105}},
      {{0, 99}, {1, 100}, {2, 101}, {3, 101}, {4, 103}, {5, 104}, {6, 200}},
      {{0, 500}, {1, 600}, {2, 700}},
  };
  // Each IdRequest pairs a slot index with an id. Repeated ids, absent ids and ids past the end
  // must each fill their slot exactly as a single read_edge would.
  for (const auto& batch : batches) {
    std::vector<std::optional<EdgeRecord>> slots(batch.size());
    ASSERT_TRUE(reader->edges_by_ids(batch, slots));
    for (const IdRequest& r : batch) {
      auto want = reader->read_edge(r.id);
      EXPECT_EQ(slots[r.index], *want) << "edge " << r.id;
    }
  }
  // Node metadata batch: the same answers whichever mode the cost rule picks.
  std::vector<IdRequest> node_batch = {{0, 10}, {1, 10}, {2, 30}, {3, 35}, {4, 40}, {5, 50}};
  std::vector<NodeMetadataSlot> node_slots(node_batch.size());
  ASSERT_TRUE(reader->node_metadata_rows_for_ids(node_batch, node_slots));
  for (const IdRequest& r : node_batch) {
    auto node = reader->get_node(r.id);
    // An id the segment lacks, such as 35, must show up as Absent in its slot.
    if (!*node) {
      EXPECT_EQ(node_slots[r.index].state, NodeMetadataState::Absent);
      continue;
    }
    EXPECT_EQ(node_slots[r.index].state, NodeMetadataState::Found);
    EXPECT_EQ(node_slots[r.index].labels, (*node)->labels);
    EXPECT_EQ(node_slots[r.index].updated_at, (*node)->updated_at);
  }

  // Registry after a clean open: core Available, absent optional kinds Missing, degree sidecar usable.
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::NodeRecords).state, State::Available);
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::EdgeWeightIndex).state, State::Available);
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::DenseHnswGraph).state, State::Missing);
  ASSERT_NE(reader->degree_sidecar(), nullptr);
  // Node 10 has two outgoing edges in small_graph, which the degree sidecar has to report.
  EXPECT_EQ(reader->degree_sidecar()->find(10)->out_count, 2);
  EXPECT_EQ(reader->planner_stats().state, PlannerStatsOutcome::State::Absent);
  EXPECT_TRUE(reader->segment_has_edge_time_index("edge_valid_to_index"));
  // Label 1 holds four edges, and the unbounded range counts all of them.
  EXPECT_EQ(reader->edge_time_index_range("edge_updated_at_index", 1, {}), 4u);
  // With no label and no bounds, the weight index counts all six edges.
  EXPECT_EQ(reader->edge_weight_range_count(std::nullopt, {}), 6u);
}

// A seeded set of random records: every id by get_node/read_edge and random batches against single reads.
TEST_F(SegmentReaderTest, RandomSegmentsAgreeAcrossReadPaths) {
  // The seed is fresh on every run, and the trace prints it so a failure can be replayed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  segtest::RandomRecords gen(seed);
  SegmentContent content;
  for (NodeId id = 1; id <= 240; ++id) {
    // About half the ids are skipped, which leaves gaps between the records.
    if (gen.pick(2) == 0) continue;
    NodeRecord n = gen.node(id * 3);
    // About a third of the nodes get an empty key.
    n.key = gen.pick(3) == 0 ? "" : "k" + std::to_string(id);
    if (gen.pick(4) == 0) n.dense_vector = std::vector<float>{1.0f, static_cast<float>(id)};
    content.nodes.push_back(std::move(n));
  }
  for (EdgeId id = 1; id <= 240; ++id) {
    if (gen.pick(2) == 0) continue;
    EdgeRecord e = gen.edge(id * 5);
    // Edge endpoints are drawn from the nodes just generated, so adjacency only points at real
    // nodes.
    e.from = content.nodes[gen.pick(content.nodes.size())].id;
    e.to = content.nodes[gen.pick(content.nodes.size())].id;
    e.label_id = 1 + static_cast<LabelId>(gen.pick(4));
    content.edges.push_back(std::move(e));
  }
  // The first node and the second edge are tombstoned; the loops below expect both to read as
  // absent.
  content.node_tombstones.push_back({content.nodes[0].id, 1, 2});
  content.edge_tombstones.push_back({content.edges[1].id, 1, 2});
  const BuiltSegment built = build(content);
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);

  std::map<NodeId, NodeRecord> nodes;
  for (const auto& n : content.nodes) nodes[n.id] = n;
  std::map<EdgeId, EdgeRecord> edges;
  for (const auto& e : content.edges) edges[e.id] = e;
  // Probing every id from 0 to 730 covers the gaps and the ids past the last record, not just ids
  // that exist.
  for (NodeId id = 0; id <= 730; ++id) {
    auto got = reader->get_node(id);
    ASSERT_TRUE(got) << got.error().display();
    // A node counts as live only if it was generated and is not the tombstoned one.
    const bool live = nodes.contains(id) && id != content.nodes[0].id;
    ASSERT_EQ(got->has_value(), live) << id;
    if (live) {
      EXPECT_EQ(**got, nodes[id]);
    }
  }
  for (EdgeId id = 0; id <= 1210; ++id) {
    auto got = reader->read_edge(id);
    ASSERT_TRUE(got);
    const bool live = edges.contains(id) && id != content.edges[1].id;
    ASSERT_EQ(got->has_value(), live) << id;
    if (live) {
      EXPECT_EQ(**got, edges[id]);
    }
  }
  for (int round = 0; round < 60; ++round) {
    // Dense and sparse batches, sorted, with repeats; every tenth unsorted.
    const std::uint64_t span = 1 + gen.pick(round % 2 == 0 ? 40 : 1200);
    const std::uint64_t base = gen.pick(1200);
    std::vector<IdRequest> requests;
    const std::size_t k = 1 + gen.pick(30);
    for (std::size_t i = 0; i < k; ++i) requests.push_back({i, base + gen.pick(span)});
    // Rounds 9, 19, …, 59 skip the sort, so unsorted batches are also covered.
    if (round % 10 != 9) {
      std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.id < b.id; });
    }
    std::vector<std::optional<EdgeRecord>> edge_slots(k);
    ASSERT_TRUE(reader->edges_by_ids(requests, edge_slots));
    std::vector<IdRequest> node_requests = requests;
    // Node ids are derived from the edge ids by 3/5. For example, edge id 500 becomes node id 300,
    // so node batches get both hits and misses.
    for (auto& r : node_requests) r.id = r.id * 3 / 5;
    std::vector<NodeMetadataSlot> node_slots(k);
    ASSERT_TRUE(reader->node_metadata_rows_for_ids(node_requests, node_slots));
    for (std::size_t i = 0; i < k; ++i) {
      // Each slot is found through its request's index and must equal a single read of that id.
      EXPECT_EQ(edge_slots[requests[i].index], *reader->read_edge(requests[i].id)) << requests[i].id;
      auto node = *reader->get_node(node_requests[i].id);
      const NodeMetadataSlot& slot = node_slots[node_requests[i].index];
      EXPECT_EQ(slot.state == NodeMetadataState::Found, node.has_value()) << node_requests[i].id;
      if (node) {
        EXPECT_EQ(slot.labels, node->labels);
      }
    }
  }
}

TEST_F(SegmentReaderTest, DeletedIdsReadAsAbsentAndLeaveBatchSlotsAlone) {
  SegmentContent content = segtest::small_graph();
  // Node 20 and edge 102 get tombstones, so both must read as absent even though their records are
  // still stored.
  content.node_tombstones = {{20, 5, 6}};
  content.edge_tombstones = {{102, 5, 6}};
  const BuiltSegment built = build(content);
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->node_deleted(20));
  EXPECT_EQ(*reader->get_node(20), std::nullopt);
  EXPECT_EQ(*reader->read_edge(102), std::nullopt);

  EdgeRecord sentinel = segtest::make_edge(1, 2, 3, 4);
  // Both slots start filled with a sentinel edge, to show what the batch writes and what it leaves
  // alone.
  std::vector<std::optional<EdgeRecord>> slots(2, sentinel);
  const std::vector<IdRequest> requests = {{0, 101}, {1, 102}};
  ASSERT_TRUE(reader->edges_by_ids(requests, slots));
  EXPECT_EQ(slots[0]->id, 101u);
  // A deleted id leaves its slot untouched: the sentinel survives instead of being cleared.
  EXPECT_EQ(slots[1], sentinel);

  // Edge 102 (20 -> 30) is gone from adjacency, and so is every edge reaching deleted node 20.
  auto out = reader->collect_neighbors(10, Direction::Outgoing, EdgeLabelFilter::any());
  ASSERT_TRUE(out);
  for (const NeighborHit& hit : *out) EXPECT_NE(hit.node_id, 20u);
  auto both = reader->collect_neighbors(30, Direction::Both, EdgeLabelFilter::any());
  ASSERT_TRUE(both);
  // With Direction::Both, edge 103 at node 30 is listed exactly once.
  EXPECT_EQ(std::count_if(both->begin(), both->end(), [](const NeighborHit& h) { return h.edge_id == 103; }), 1);
}

TEST_F(SegmentReaderTest, CallerIndexesOutsideTheSlotsAreRefusedBeforeAnySlotIsWritten) {
  const BuiltSegment built = build(segtest::small_graph());
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  std::vector<std::optional<EdgeRecord>> slots(1);
  // Request index 5 does not fit a single slot, so the whole batch is refused.
  const std::vector<IdRequest> requests = {{0, 100}, {5, 101}};
  auto status = reader->edges_by_ids(requests, slots);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "invalid operation: edge batch request index 5 out of range for 1 slots");
  // The valid first request was not answered either, because the index check comes before any slot
  // is written.
  EXPECT_FALSE(slots[0].has_value());
  std::vector<NodeMetadataSlot> node_slots(1);
  auto node_status = reader->node_metadata_rows_for_ids(std::vector<IdRequest>{{3, 10}}, node_slots);
  ASSERT_FALSE(node_status);
  EXPECT_EQ(node_status.error().display(),
            "invalid operation: node metadata batch request index 3 out of range for 1 slots");
}

TEST_F(SegmentReaderTest, IdRangesSkipSegmentsWithoutRecords) {
  SegmentContent empty;
  empty.segment_id = 8;
  const BuiltSegment a = build(segtest::small_graph(), "a");
  const BuiltSegment b = build(empty, "b");
  // Segment c is built from small_graph(9), a variant whose edge ids are expected to span 100 to
  // 105 as well.
  const BuiltSegment c = build(segtest::small_graph(9), "c");
  auto ra = open_ok(a), rb = open_ok(b), rc = open_ok(c);
  ASSERT_TRUE(ra && rb && rc);
  const SegmentReader* segments[] = {ra.get(), rb.get(), rc.get()};
  std::size_t cursor = 0;
  // The range holds the first and last edge id. The cursor moves past each segment it reports.
  EXPECT_EQ(segment_edge_id_range(segments, cursor), (IdRange{100, 105}));
  EXPECT_EQ(segment_edge_id_range(segments, cursor), (IdRange{100, 105}));
  // After the second call the cursor is 3, because the empty segment b was skipped on the way to
  // c.
  EXPECT_EQ(cursor, 3u);
  // Once the cursor is past the end, nullopt is returned.
  EXPECT_EQ(segment_edge_id_range(segments, cursor), std::nullopt);
  const SegmentReader* nodes_later[] = {rb.get(), rc.get()};
  cursor = 0;
  // The node range skips b, which has no nodes, and gives c's first and last node id.
  EXPECT_EQ(segment_node_id_range(nodes_later, cursor), (IdRange{10, 50}));
  // With a segment as the source, position 4 is the fifth node id, which is 50. Position 5 is past
  // the five nodes.
  EXPECT_EQ(*id_source_at({.ids = {}, .segment = ra.get()}, 4), 50u);
  EXPECT_EQ(*id_source_at({.ids = {}, .segment = ra.get()}, 5), std::nullopt);
  const std::uint64_t ids[] = {3, 4};
  // With an explicit id list of two entries, position 2 is past the end.
  EXPECT_EQ(*id_source_at({.ids = ids}, 2), std::nullopt);
}

// Damage inside payloads is not seen at open (it never hashes them); the reads report it. A reader that
// checks digests refuses these bytes by their digest at the first touch (segment_first_touch_test.cpp), so
// the decoders' own checks are reached here through a reader opened without that check, as the scrub's is.
TEST_F(SegmentReaderTest, DamagedPayloadsFailTheirReadsWithTheirTexts) {
  struct Case {
    const char* name;
    ComponentKind kind;
    std::size_t at;  // within the payload
    // The value is written little-endian, and width gives how many bytes it takes.
    std::uint64_t value;
    int width;
    std::function<std::string(const SegmentReader&)> read;
    std::string expected;
  };
  // Each read helper turns a result into "ok" or the error's displayed text, so a table row can
  // compare one string.
  auto node_text = [](NodeId id) {
    return [id](const SegmentReader& r) {
      auto got = r.get_node(id);
      return got ? std::string("ok") : got.error().display();
    };
  };
  auto edge_text = [](EdgeId id) {
    return [id](const SegmentReader& r) {
      auto got = r.read_edge(id);
      return got ? std::string("ok") : got.error().display();
    };
  };
  // Five nodes: the node records start at 8 + 16 * 5 = 88, the metadata rows at 48. Six edges: the first
  // edge record starts at 8 + 16 * 6 = 104, its property length at 104 + 56.
  const BuiltSegment probe = build(segtest::small_graph(), "probe");
  // The EdgeRecords payload length appears in the expected texts, so it is taken from an undamaged
  // build.
  const std::uint64_t edge_records_len =
      segtest::find_record(probe.manifest, ComponentVariant::EdgeRecords)
          ->payload_len;
  // At offset 104 + 56 = 160 lies a 4-byte property length, so the slice starts at 164. At offset
  // 16 lies the second 8-byte field of the first 16-byte entry after the 8-byte head.
  const Case cases[] = {
      {"metadata row of another node", ComponentVariant::NodeMetadata, 48, 11, 8, node_text(10),
       "corrupt record: node metadata row 0 holds node 11 but the id index holds node 10"},
      {"node record label count 0", ComponentVariant::NodeRecords, 88, 0, 1, node_text(10),
       "corrupt record: node record 10 has invalid label count 0"},
      {"edge metadata row of another edge", ComponentVariant::EdgeMetadata, 8, 7, 8, edge_text(100),
       "corrupt record: edge metadata row 0 holds edge 7 but the id index holds edge 100"},
      {"edge property block past the payload", ComponentVariant::EdgeRecords, 104 + 56, 0xFFFFFF, 4, edge_text(100),
       fmt::format("corrupt record: byte slice [164, {}) exceeds data length {}", 164 + 0xFFFFFF, edge_records_len)},
      {"edge record offset past the payload", ComponentVariant::EdgeRecords, 16, 1u << 30, 8, edge_text(100),
       fmt::format("corrupt record: u64 read at offset {} exceeds data length {}", (1u << 30), edge_records_len)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches a freshly built segment, so damage from one case never leaks into the
    // next.
    const BuiltSegment built = build(segtest::small_graph(), "payload_" + std::to_string(n++));
    auto bytes = segtest::read_file(core_path(built));
    segtest::patch_le(bytes, core_offset(built, c.kind) + c.at, c.value, c.width);
    segtest::write_file(core_path(built), bytes);
    SegmentOpenOptions unchecked;
    // With digest checking off, the open succeeds and the damage is reported by the read decoders
    // themselves.
    unchecked.verify_payload_digests = false;
    auto reader = open_ok(built, unchecked);
    ASSERT_TRUE(reader);
    EXPECT_EQ(c.read(*reader), c.expected);
  }
}

// ---- Fatal open failures -----------------------------------------------------------------------------

TEST_F(SegmentReaderTest, FatalDamageFailsTheOpenWithItsText) {
  struct Case {
    const char* name;
    std::function<void(SegmentReaderTest&, BuiltSegment&)> damage;
    std::function<std::string(const SegmentReaderTest&, const BuiltSegment&)> expected;
  };
  // The helper builds an expected-text function that ignores both the test and the segment.
  auto fixed = [](std::string text) { return [text](const SegmentReaderTest&, const BuiltSegment&) { return text; }; };
  const Case cases[] = {
      {"manifest missing",
       [](SegmentReaderTest&, BuiltSegment& b) { std::filesystem::remove(join_path(b.dir, "segment_manifest.dat")); },
       fixed("corrupt record: unsupported segment format: missing segment_manifest.dat; rebuild the database")},
      {"manifest payload length mismatch",
       [](SegmentReaderTest&, BuiltSegment& b) {
         const std::string path = join_path(b.dir, "segment_manifest.dat");
         auto bytes = segtest::read_file(path);
         // One extra byte makes the real payload one byte longer than the header says. For
         // example, a 1028-byte file grows to 1029, so header = 1029 - 29 = 1000 and actual = 1029
         // - 28 = 1001.
         bytes.push_back(0);
         segtest::write_file(path, bytes);
       },
       [](const SegmentReaderTest&, const BuiltSegment& b) {
         const auto size = std::filesystem::file_size(join_path(b.dir, "segment_manifest.dat"));
         return fmt::format("manifest error: segment component manifest payload length mismatch: header={}, actual={}",
                            size - 29, size - 28);
       }},
      {"manifest payload crc mismatch",
       [](SegmentReaderTest&, BuiltSegment& b) {
         const std::string path = join_path(b.dir, "segment_manifest.dat");
         auto bytes = segtest::read_file(path);
         // Byte 40 lies past the 28-byte manifest header, inside the payload, so only the CRC
         // check can notice the change.
         bytes[40] ^= 0x01;
         segtest::write_file(path, bytes);
       },
       fixed("manifest error: segment component manifest payload crc mismatch")},
      {"nonzero reserved identity header bytes",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         auto bytes = segtest::read_file(t.core_path(b));
         // Byte 180 lies inside the 192-byte identity header of segment.core, in the reserved
         // bytes that must be zero.
         bytes[180] = 1;
         segtest::write_file(t.core_path(b), bytes);
       },
       fixed("manifest error: component identity header reserved bytes are nonzero")},
      {"container longer than its range",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         auto bytes = segtest::read_file(t.core_path(b));
         // One trailing byte makes the file one byte longer than the packed range, which ends at
         // size - 1.
         bytes.push_back(0);
         segtest::write_file(t.core_path(b), bytes);
       },
       [](const SegmentReaderTest& t, const BuiltSegment& b) {
         const auto size = std::filesystem::file_size(t.core_path(b));
         return fmt::format("corrupt record: component payload range [192, {}) does not match file length {} for {}",
                            size - 1, size, t.core_path(b));
       }},
      {"stale fingerprint on a required record",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         // rewrite_manifest applies the edit and writes the manifest again, so the manifest's own
         // checks still pass and the open reaches the record checks.
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) {
           segtest::find_record(m, ComponentVariant::NodeRecords)->build_fingerprint ^= 1;
         });
       },
       fixed("corrupt record: component NodeRecords build fingerprint does not match current semantics")},
      {"required record declared optional",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) {
           segtest::find_record(m, ComponentVariant::EdgeTripleIndex)->requirement =
               ComponentRequirement::optional_without_fallback();
         });
       },
       fixed("corrupt record: component EdgeTripleIndex requirement does not match manifest contract")},
      {"required component not listed",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) {
           std::erase_if(m.records, [](const auto& r) { return r.kind == ComponentVariant::KeyIndex; });
         });
       },
       fixed("corrupt record: segment manifest missing required component KeyIndex")},
      {"manifest format version 9",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) { m.segment_format_version = 9; });
       },
       fixed("corrupt record: unsupported segment manifest version 9; rebuild the database")},
      {"root entry disagrees",
       [](SegmentReaderTest&, BuiltSegment& b) { b.info.node_count += 1; },
       fixed("corrupt record: segment manifest node_count 5 does not match root node_count 6 for segment 7")},
      {"tombstone count beyond the payload",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         auto bytes = segtest::read_file(t.core_path(b));
         // The Tombstones payload is only its 8-byte count. Setting the count to 1 asks for entry
         // 0 at offset 8, which lies past the end.
         segtest::patch_le(bytes, t.core_offset(b, ComponentVariant::Tombstones), 1, 8);
         segtest::write_file(t.core_path(b), bytes);
       },
       fixed("corrupt record: tombstone entry 0 at offset 8 exceeds file length 8")},
      {"vector metadata count disagrees",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         auto bytes = segtest::read_file(t.core_path(b));
         // Setting the vector metadata count to 4 makes it disagree with the 5 node metadata rows.
         segtest::patch_le(bytes, t.core_offset(b, ComponentVariant::NodeVectorMetadata), 4, 8);
         segtest::write_file(t.core_path(b), bytes);
       },
       fixed("corrupt record: segment 7 node vector metadata count 4 does not match node metadata count 5")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltSegment built = build(segtest::small_graph(), "fatal_" + std::to_string(n++));
    // The damage may change built.info as well as files, so the edited copy is the one opened.
    c.damage(*this, built);
    EXPECT_EQ(open_error(built), c.expected(*this, built));
  }
}

// ---- Degrading damage --------------------------------------------------------------------------------

TEST_F(SegmentReaderTest, OptionalDamageDegradesAndReadsStayCorrect) {
  struct Case {
    const char* name;
    std::function<void(SegmentReaderTest&, BuiltSegment&)> damage;
    ComponentKind kind;
    State state;
    std::string reason_prefix;  // the reason starts with this
  };
  const Case cases[] = {
      {"degree sidecar with a bad version",
       [](SegmentReaderTest&, BuiltSegment& b) {
         const std::string path = join_path(b.dir, kDegreeSidecarFileName);
         auto bytes = segtest::read_file(path);
         // This writes 2 into the 4 bytes that lie 8 past the sidecar's identity header.
         segtest::patch_le(bytes, kComponentIdentityHeaderLen + 8, 2, 4);
         segtest::write_file(path, bytes);
       },
       ComponentVariant::DegreeDelta, State::CorruptIdentity, "corrupt record: "},
      {"degree sidecar truncated",
       [](SegmentReaderTest&, BuiltSegment& b) {
         const std::string path = join_path(b.dir, kDegreeSidecarFileName);
         // Cutting 5 bytes means the payload range no longer matches the file length.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 5);
       },
       ComponentVariant::DegreeDelta, State::CorruptIdentity,
       "corrupt record: component payload range [192, "},
      {"degree sidecar deleted",
       [](SegmentReaderTest&, BuiltSegment& b) { std::filesystem::remove(join_path(b.dir, kDegreeSidecarFileName)); },
       ComponentVariant::DegreeDelta, State::Missing, ""},
      {"stale fingerprint on an optional record",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) {
           // A stale fingerprint on an optional record only marks it Incompatible, while the same
           // edit on a required record fails the open.
           segtest::find_record(m, ComponentVariant::EdgeWeightIndex)->build_fingerprint ^= 1;
         });
       },
       ComponentVariant::EdgeWeightIndex, State::Incompatible,
       "corrupt record: component EdgeWeightIndex build fingerprint does not match current semantics"},
      {"edge time index whose length disagrees with its count",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         auto bytes = segtest::read_file(t.core_path(b));
         // The real length is 8 + 6 × 20 = 128 for six edges. A count of 5 would need 108, so the
         // index is refused.
         segtest::patch_le(bytes, t.core_offset(b, ComponentVariant::EdgeValidToIndex), 5, 8);
         segtest::write_file(t.core_path(b), bytes);
       },
       ComponentVariant::EdgeValidToIndex, State::CorruptIdentity,
       "corrupt record: edge_valid_to_index length 128 does not match count 5 and entry size 20"},
      {"optional packed ranges overlapping each other",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) {
           // EdgeValidFromIndex is moved to 8 bytes past the start of EdgeUpdatedAtIndex, so the
           // two optional ranges overlap.
           const auto from = segtest::find_record(m, ComponentVariant::EdgeUpdatedAtIndex)->handle.packed()->offset;
           std::get<ComponentHandle::PackedRange>(
               segtest::find_record(m, ComponentVariant::EdgeValidFromIndex)->handle.value)
               .offset = from + 8;
         });
       },
       ComponentVariant::EdgeValidFromIndex, State::CorruptIdentity,
       "corrupt record: packed component range overlaps another range: previous=EdgeUpdatedAtIndex ["},
      {"optional packed range overlapping a required one",
       [](SegmentReaderTest& t, BuiltSegment& b) {
         segtest::rewrite_manifest(t.fs_, b, [](SegmentComponentManifest& m) {
           const auto from = segtest::find_record(m, ComponentVariant::TimestampIndex)->handle.packed()->offset;
           std::get<ComponentHandle::PackedRange>(
               segtest::find_record(m, ComponentVariant::EdgeWeightIndex)->handle.value)
               .offset = from;
         });
       },
       ComponentVariant::EdgeWeightIndex, State::CorruptIdentity,
       "corrupt record: packed component range overlaps another range: previous="},
  };
  const SegmentContent content = segtest::small_graph();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltSegment built = build(content, "degrade_" + std::to_string(n++));
    c.damage(*this, built);
    auto reader = open_ok(built);
    ASSERT_TRUE(reader);
    const ComponentAvailability state = reader->cached_component_state(c.kind);
    EXPECT_EQ(state.state, c.state) << state.text();
    EXPECT_TRUE(state.reason.starts_with(c.reason_prefix)) << state.reason;
    // Whatever optional part is damaged, every node and edge still reads back whole from the core
    // components.
    for (const NodeRecord& want : content.nodes) EXPECT_EQ(**reader->get_node(want.id), want);
    for (const EdgeRecord& want : content.edges) EXPECT_EQ(**reader->read_edge(want.id), want);
    if (c.kind == ComponentVariant::DegreeDelta) {
      EXPECT_EQ(reader->degree_sidecar(), nullptr);
    }
    // Counts over an unusable index answer none instead of failing.
    if (c.kind == ComponentVariant::EdgeWeightIndex) {
      // An unusable weight index answers nullopt instead of returning an error.
      EXPECT_EQ(reader->edge_weight_range_count(std::nullopt, {}), std::nullopt);
      EXPECT_EQ(reader->cached_component_state(ComponentVariant::TimestampIndex).state, State::Available);
    }
    if (c.kind == ComponentVariant::EdgeValidToIndex || c.kind == ComponentVariant::EdgeValidFromIndex) {
      EXPECT_FALSE(reader->segment_has_edge_time_index(c.kind == ComponentVariant::EdgeValidToIndex
                                                           ? "edge_valid_to_index"
                                                           : "edge_valid_from_index"));
    }
  }
}

TEST_F(SegmentReaderTest, DamagedTimeIndexIsMarkedOnceAndThenLeftAlone) {
  const BuiltSegment built = build(segtest::small_graph());
  // valid_from is the edge id: label 1 holds 100, 102, 103, 105 and label 2 holds 101, 104.
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  RangeBoundFlags<std::int64_t> bounds{.lower = 101, .upper = 104, .lower_inclusive = true, .upper_inclusive = true};
  EXPECT_EQ(reader->edge_time_index_range("edge_valid_from_index", 1, bounds), 2u);  // 102, 103 (label 1)
  // Without a label filter, ids 101 through 104 are all counted.
  EXPECT_EQ(reader->edge_time_index_range("edge_valid_from_index", std::nullopt, bounds), 4u);
  // An unknown index name gives nullopt rather than an error.
  EXPECT_EQ(reader->edge_time_index_range("no_such_index", 1, bounds), std::nullopt);
  reader->mark_component_corrupt(ComponentVariant::EdgeValidFromIndex, "damaged");
  // Once the index is marked corrupt, the count is no longer answered from it.
  EXPECT_EQ(reader->edge_time_index_range("edge_valid_from_index", 1, bounds), std::nullopt);
}

TEST_F(SegmentReaderTest, TimeAndWeightIdLookupsStopUsingADamagedIndex) {
  const BuiltSegment built = build(segtest::small_graph());
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  RangeBoundFlags<std::int64_t> bounds{.lower = 101, .upper = 104, .lower_inclusive = true, .upper_inclusive = true};
  std::vector<EdgeId> ids;
  ASSERT_TRUE(segment_edge_time_index_ids(*reader, "edge_valid_from_index", 1, bounds, 100, ids));
  // Only label 1's edges within 101 to 104 are listed, which is 102 and 103.
  EXPECT_EQ(ids, (std::vector<EdgeId>{102, 103}));
  ids.clear();
  ASSERT_TRUE(segment_edge_time_index_ids(*reader, "edge_valid_from_index", std::nullopt, bounds, 100, ids));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<EdgeId>{101, 102, 103, 104}));
  ids.clear();
  // edge_weight_index is not one of the time indexes, so the time lookup refuses it.
  EXPECT_FALSE(segment_edge_time_index_ids(*reader, "edge_weight_index", 1, bounds, 100, ids));  // not a time index
  ASSERT_TRUE(segment_edge_weight_index_ids(*reader, std::nullopt, {}, 100, ids));
  EXPECT_EQ(ids.size(), 6u);  // every edge of the segment

  // A component recorded damaged is not read again: the caller scans the segment's metadata instead.
  reader->mark_component_corrupt(ComponentVariant::EdgeValidFromIndex, "damaged");
  ids.clear();
  EXPECT_FALSE(segment_edge_time_index_ids(*reader, "edge_valid_from_index", 1, bounds, 100, ids));
  EXPECT_TRUE(ids.empty());
  reader->mark_component_corrupt(ComponentVariant::EdgeWeightIndex, "damaged");
  EXPECT_FALSE(segment_edge_weight_index_ids(*reader, std::nullopt, {}, 100, ids));
  // The valid_to index was not marked, so it still answers after the other two were.
  EXPECT_TRUE(segment_edge_time_index_ids(*reader, "edge_valid_to_index", std::nullopt, {}, 100, ids));
}

// ---- Registry ----------------------------------------------------------------------------------------

TEST_F(SegmentReaderTest, RegistryTransitionsFollowTheirRules) {
  const BuiltSegment built = build(segtest::small_graph());
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  // This kind is not listed in the segment at all. Marking it corrupt leaves it Missing instead of
  // creating an entry.
  const ComponentKind never = ComponentKind::indexed(ComponentVariant::NodePropertyRangeIndex, 3);
  EXPECT_EQ(reader->cached_component_state(never), ComponentAvailability::missing());
  reader->mark_component_corrupt(never, "x");
  EXPECT_EQ(reader->cached_component_state(never), ComponentAvailability::missing());

  // Incompatible survives a corrupt mark and yields to the pair operation (for a listed key).
  const ComponentKind graph = ComponentVariant::DenseHnswGraph;
  // An Incompatible state is kept when a plain corrupt mark arrives afterwards.
  reader->record_component_state(ComponentVariant::EdgeWeightIndex, ComponentAvailability::incompatible("first"));
  reader->mark_component_corrupt(ComponentVariant::EdgeWeightIndex, "second");
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::EdgeWeightIndex),
            ComponentAvailability::incompatible("first"));
  // The pair mark overrides Incompatible for EdgeWeightIndex. DenseHnswGraph is not listed, so it
  // stays Missing.
  reader->mark_component_pair_corrupt(ComponentVariant::EdgeWeightIndex, graph, "pair");
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::EdgeWeightIndex),
            ComponentAvailability::corrupt_identity("pair"));
  EXPECT_EQ(reader->cached_component_state(graph).state, State::Missing);  // not listed: left alone

  const ComponentKind eq4 = ComponentKind::indexed(ComponentVariant::EdgePropertyEqualityIndex, 4);
  reader->record_component_state(eq4, ComponentAvailability::available());
  // The recorded reason is the error's displayed text, which is why it carries the "corrupt
  // record: " prefix.
  reader->mark_equality_sidecar_corrupt(4, IndexTargetSide::Edge, EngineError::corrupt_record("bad group"));
  EXPECT_EQ(reader->cached_component_state(eq4), ComponentAvailability::corrupt_identity("corrupt record: bad group"));
  // Only the edge side of index 4 is marked; the node side has no runtime state at all.
  EXPECT_EQ(reader->index_runtime_state(4, IndexTargetSide::Edge, SecondaryIndexKind::Equality),
            DeclaredIndexRuntimeCoverageState::Corrupt);
  EXPECT_EQ(reader->index_runtime_state(4, IndexTargetSide::Node, SecondaryIndexKind::Equality), std::nullopt);
}

TEST_F(SegmentReaderTest, AFailedComponentIsNotOpenedAgain) {
  BuiltSegment built = build(segtest::small_graph());
  const std::string path = join_path(built.dir, kDegreeSidecarFileName);
  const auto good = segtest::read_file(path);
  auto bad = good;
  bad[kComponentIdentityHeaderLen] ^= 0xFF;  // the sidecar magic
  segtest::write_file(path, bad);
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  // The identity header was fine, so ensure_component saw the file Available; the sidecar check then
  // marked it corrupt.
  EXPECT_EQ(reader->cached_component_state(ComponentVariant::DegreeDelta).state, State::CorruptIdentity);
  segtest::write_file(path, good);
  // Even with the good bytes restored, the cached corrupt state keeps ensure_component from
  // opening the file again.
  EXPECT_EQ(reader->ensure_component(ComponentVariant::DegreeDelta), std::nullopt);

  // A listed sidecar whose file disappears is Missing, not corrupt.
  auto second = open_ok(built);
  ASSERT_TRUE(second);
  std::filesystem::remove(path);
  // Forcing Available on a reader whose file is gone makes ensure_component record Missing rather
  // than corrupt.
  second->record_component_state(ComponentVariant::DegreeDelta, ComponentAvailability::available());
  EXPECT_EQ(second->ensure_component(ComponentVariant::DegreeDelta), std::nullopt);
  EXPECT_EQ(second->cached_component_state(ComponentVariant::DegreeDelta).state, State::Missing);
}

TEST_F(SegmentReaderTest, PlannerStatsGoThroughTheDecoderSeam) {
  SegmentContent content = segtest::small_graph();
  // Three bytes of planner stats are written as a component of the segment.
  content.planner_stats = segtest::Bytes{1, 2, 3};
  const BuiltSegment built = build(content);
  auto raw = open_ok(built);
  ASSERT_TRUE(raw);
  // Without a decoder the stats stay NotRead, but the raw payload is still available.
  EXPECT_EQ(raw->planner_stats().state, PlannerStatsOutcome::State::NotRead);
  EXPECT_EQ(raw->planner_stats_payload().size(), 3u);

  SegmentOpenOptions options;
  // The decoder receives the payload, the segment id and the node count; the fourth argument is
  // not used here.
  options.planner_stats_read = [](PayloadBytes payload, std::uint64_t segment, std::uint64_t nodes, std::uint64_t) {
    EXPECT_EQ(segment, 7u);
    EXPECT_EQ(nodes, 5u);
    return PlannerStatsOutcome{PlannerStatsOutcome::State::Unavailable, nullptr,
                               fmt::format("bad stats of {} bytes", payload.size())};
  };
  auto decoded = open_ok(built, options);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->planner_stats().reason, "bad stats of 3 bytes");
  // An Unavailable outcome is recorded in the registry as corrupt_identity with the same reason
  // text.
  EXPECT_EQ(decoded->cached_component_state(ComponentVariant::PlannerStats),
            ComponentAvailability::corrupt_identity("bad stats of 3 bytes"));
}

TEST_F(SegmentReaderTest, IndexLookupsAnswerFromTheSegment) {
  const BuiltSegment built = build(segtest::small_graph());
  auto reader = open_ok(built);
  ASSERT_TRUE(reader);
  auto label7 = reader->node_label_postings(7);
  ASSERT_TRUE(label7 && *label7);
  // All five nodes carry label 7.
  EXPECT_EQ((*label7)->count, 5u);
  auto excluding = reader->node_label_ids_excluding(7, IdSet{20});
  ASSERT_TRUE(excluding);
  // Excluding node 20 leaves the other four label-7 ids in ascending order.
  EXPECT_EQ(*excluding, (std::vector<std::uint64_t>{10, 30, 40, 50}));
  const KeyRequest keys[] = {{0, 2, "key10"}, {1, 2, "key10"}, {2, 3, "nope"}};
  auto answers = reader->node_by_key(keys);
  ASSERT_TRUE(answers);
  // Answers come only for keys that were found, tagged with the request's index; "nope" gets no
  // entry.
  EXPECT_EQ(*answers, (std::vector<KeyAnswer>{{0, 10}, {1, 10}}));
  const NodeId nodes[] = {10, 30};
  auto cursors = reader->adjacency_edges(nodes, Direction::Outgoing, EdgeLabelFilter::any());
  ASSERT_TRUE(cursors);
  std::vector<EdgeId> seen;
  for (auto& cursor : *cursors) {
    for (;;) {
      auto next = reader->adjacency_cursor_next(cursor);
      ASSERT_TRUE(next) << next.error().display();
      // A nullopt from the cursor means that node's edges are exhausted.
      if (!*next) break;
      seen.push_back(**next);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<EdgeId>{100, 101, 103}));
  std::vector<EdgeId> triple;
  ASSERT_TRUE(reader->edge_triple_edges({20, 30, 1}, triple));
  // The triple from node 20 to node 30 with label 1 matches only edge 102.
  EXPECT_EQ(triple, (std::vector<EdgeId>{102}));
}

// ---- Damaged files at random -------------------------------------------------------------------------

// Flips or truncates bytes of a written segment's files and opens and reads it many times: every outcome
// must be an error value or a (possibly degraded) reader whose reads return values or errors.
TEST_F(SegmentReaderTest, RandomDamageGivesErrorsNeverCrashes) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const SegmentContent content = segtest::small_graph();
  const BuiltSegment pristine = build(content, "pristine");
  // segment.core appears three times in this list, so it is picked for damage in about three
  // rounds out of five.
  const std::string files[] = {"segment.core", "segment.core", "segment.core", "segment_manifest.dat",
                               std::string(kDegreeSidecarFileName)};
  int opened = 0;
  for (int round = 0; round < 250; ++round) {
    const std::string dir = join_path(tmp_.path(), "damaged");
    // Every round starts from a fresh copy of the pristine segment, so damage never piles up
    // across rounds.
    std::filesystem::remove_all(dir);
    std::filesystem::copy(pristine.dir, dir);
    const std::string path = join_path(dir, files[rng() % std::size(files)]);
    auto bytes = segtest::read_file(path);
    // One round in five cuts the file to a random shorter length; the others flip 1 to 4 single
    // bits.
    if (rng() % 5 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly in the payload: the header and manifest checks would catch nearly all header flips.
        const std::size_t at = rng() % bytes.size();
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
    }
    segtest::write_file(path, bytes);
    auto reader = SegmentReader::open(fs_, dir, pristine.info);
    // An open that returns an error is an accepted outcome; only a reader that did open goes on to
    // the reads.
    if (!reader) continue;
    ++opened;
    const SegmentReader& r = **reader;
    for (const NodeRecord& n : content.nodes) {
      // The results are thrown away; these reads only have to return, whether with a value or an
      // error.
      static_cast<void>(r.get_node(n.id));
      static_cast<void>(r.collect_neighbors(n.id, Direction::Both, EdgeLabelFilter::any()));
    }
    // Rows 0 to 6 go past the 5 nodes and 6 edges, so out-of-range rows are read too.
    for (std::uint64_t row = 0; row < 7; ++row) {
      if (auto meta = r.node_metadata(row)) {
        static_cast<void>(r.node_at_row(row, *meta, {.props = PropertyProjection::keys({"name"}), .key = true,
                                                     .created_at = true, .vectors = GraphVectorSelection::Both}));
      }
      static_cast<void>(r.edge_at_row(row, 0, {.props = PropertyProjection::all(), .created_at = true}));
    }
    for (const EdgeRecord& e : content.edges) static_cast<void>(r.read_edge(e.id));
    std::vector<IdRequest> requests = {{0, 100}, {1, 101}, {2, 102}, {3, 104}, {4, 105}};
    std::vector<std::optional<EdgeRecord>> slots(requests.size());
    static_cast<void>(r.edges_by_ids(requests, slots));
    std::vector<NodeMetadataSlot> node_slots(requests.size());
    // The edge ids map to node ids through (id - 90) × 2. For example, 100 becomes 20 and 105
    // becomes 30.
    for (auto& q : requests) q.id = (q.id - 90) * 2;
    static_cast<void>(r.node_metadata_rows_for_ids(requests, node_slots));
    for (LabelId l = 0; l < 4; ++l) {
      static_cast<void>(r.node_label_ids_excluding(l, {}));
      static_cast<void>(r.edge_time_index_range("edge_updated_at_index", l, {}));
      static_cast<void>(r.edge_weight_range_count(l, {.lower = 0.0f, .upper = std::nullopt, .lower_inclusive = true}));
      std::vector<EdgeId> listed;
      static_cast<void>(segment_edge_time_index_ids(r, "edge_valid_to_index", l, {}, 64, listed));
      static_cast<void>(segment_edge_weight_index_ids(r, l, {}, 64, listed));
    }
    const KeyRequest keys[] = {{0, 1, "key30"}, {1, 2, "key10"}, {2, 3, "key50"}};
    static_cast<void>(r.node_by_key(keys));
    // The sidecar is only queried when the damaged open still provided one.
    if (const DegreeSidecar* degrees = r.degree_sidecar()) static_cast<void>(degrees->find(10));
  }
  // Flips inside payloads are not detected at open (it never hashes them), so many rounds reach the reads.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace velvaroot
