/*
 * Checks that replaying one write-ahead log generation rebuilds four things only from its complete
 * commit units: a memtable, a per-node degree delta cache, the label registry and the highest
 * sequence number. The fixture writes logs through WalWriter on a fault-injecting file system, or
 * plants hand-built bytes with put. It then calls wal_replay with a registry and sequence counter
 * that persist across calls until reset_engine_state clears them. Expected degrees come from an
 * independent model that sums live edges. Previous edge states for the deltas come from immutable
 * memtables and fake segments passed in the replay context.
 */
#include "engine/write/wal_replay.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/checksum.hpp"
#include "common/file_io_fault.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "wal/wal_testing.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {
namespace {

using testing::Bytes;
using testing::concat;
using testing::le;

// Every generation file lives under this directory, so error texts name paths such as
// /db/wal_2.wal.
constexpr const char* kDir = "/db";
// Used as valid_to so edges have no end of validity; FakeSegment uses the same bound, so its edges
// match the ones edge() builds.
constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

WalOp ensure_node_label(std::string name, LabelId id) { return WalOp(WalOp::EnsureNodeLabel{std::move(name), id}); }
WalOp ensure_edge_label(std::string name, LabelId id) { return WalOp(WalOp::EnsureEdgeLabel{std::move(name), id}); }

// Builds a node op with timestamps 100 and weight 1. An empty key becomes "n" plus the id, so node
// 3 gets key "n3" unless a key is given, as the vector test does with "k1".
WalOp node(NodeId id, std::vector<LabelId> labels = {1}, std::string key = "") {
  NodeRecord rec = testing::make_node(id, std::move(labels), key.empty() ? "n" + std::to_string(id) : key);
  rec.created_at = rec.updated_at = 100;
  rec.weight = 1.0f;
  return WalOp(WalOp::Node{std::move(rec)});
}

// A live, not time-bounded edge: it counts fully in its endpoints' degrees.
WalOp edge(EdgeId id, NodeId from, NodeId to, float weight = 1.0f, LabelId label = 1) {
  EdgeRecord rec;
  rec.id = id;
  rec.from = from;
  rec.to = to;
  rec.label_id = label;
  rec.created_at = rec.updated_at = 100;
  rec.weight = weight;
  rec.valid_from = 0;
  rec.valid_to = kOpenEnd;
  return WalOp(WalOp::Edge{std::move(rec)});
}

// Builds a DeleteEdge op for the id; 200 is the op's second field and is the same for every
// deletion here.
WalOp delete_edge(EdgeId id) { return WalOp(WalOp::DeleteEdge{id, 200}); }

// Builds a frame by hand: a length field, then a checksum from Crc32Hasher over the payload, then
// the payload of the sequence number followed by the op bytes. This lets tests append frames the
// writer would not produce, such as one whose payload is only the sequence (empty op bytes) or one
// with an unknown tag.
Bytes frame_bytes(SeqNo seq, const Bytes& op_bytes) {
  const Bytes payload = concat({le(seq, 8), op_bytes});
  Crc32Hasher crc;
  crc.update(payload);
  return concat({le(payload.size(), 4), le(crc.crc(), 4), payload});
}

// Encodes one op with the production encoder; a failed encode is reported through EXPECT, but
// whatever bytes were written are still returned.
Bytes op_bytes(const WalOp& op) {
  Bytes out;
  EXPECT_TRUE(wal_encode_op(op, out));
  return out;
}

// A log written through the writer: one commit per unit (a plain frame for one op, an atomic batch for
// more), with the file offset just after each unit.
struct UnitLog {
  // Holds one entry per inner vector passed to write_log, with each op paired with the sequence
  // number it was written with.
  std::vector<std::vector<WalSeqOp>> units;
  // unit_end[i] is both where unit i ends and where unit i+1 starts; the damage test uses this to
  // find frame offsets.
  std::vector<std::uint64_t> unit_end;
  // The synced, durable bytes of the whole generation file.
  Bytes file;
};

// Sums of an edge set per node, computed straight from the live edges (not from deltas).
struct ModelDegree {
  std::int64_t out_count = 0;
  std::int64_t in_count = 0;
  double out_weight = 0.0;
  double in_weight = 0.0;
  friend bool operator==(const ModelDegree&, const ModelDegree&) = default;
};

struct ModelEdge {
  NodeId from, to;
  float weight;
};

std::map<NodeId, ModelDegree> degrees_of(const std::map<EdgeId, ModelEdge>& live) {
  std::map<NodeId, ModelDegree> out;
  for (const auto& [id, e] : live) {
    out[e.from].out_count += 1;
    out[e.from].out_weight += e.weight;
    out[e.to].in_count += 1;
    out[e.to].in_weight += e.weight;
  }
  // Drops nodes whose sums cancel to zero, such as both endpoints of an edge that is added and
  // then deleted. The model then holds only nodes with a nonzero sum, while the cache-based
  // overload keeps every entry it is given.
  std::erase_if(out, [](const auto& kv) { return kv.second == ModelDegree{}; });
  return out;
}

// Flattens the cache's sorted entries into the model's shape; the values are deltas and can be
// negative, as in the active generation's cache in the label test.
std::map<NodeId, ModelDegree> degrees_of(const DegreeCache& cache) {
  std::map<NodeId, ModelDegree> out;
  for (const DegreeEntry& e : cache.sorted_entries()) {
    // Test edges are never self-loops and never time-bounded, so any count here means replay
    // counted something wrongly.
    EXPECT_EQ(e.delta.self_loop_count, 0);
    EXPECT_EQ(e.delta.time_bounded_count, 0);
    out[e.node_id] = {e.delta.out_count, e.delta.in_count, e.delta.out_weight_sum, e.delta.in_weight_sum};
  }
  return out;
}

// Answers replay's per-edge state queries from in-memory maps. Ids in failing yield a
// corrupt-record error, unknown ids get a default answer, and the rest get their stored live or
// deleted state.
struct FakeSegment final : SegmentEdgeSource {
  std::map<EdgeId, SegmentEdgeAnswer> edges;
  std::set<EdgeId> failing;
  Result<SegmentEdgeAnswer> edge_state(EdgeId id) const override {
    if (failing.contains(id)) return fail(EngineError::corrupt_record("edge block checksum mismatch"));
    auto it = edges.find(id);
    // A default SegmentEdgeAnswer is what replay receives for an edge this segment has never held.
    return it == edges.end() ? SegmentEdgeAnswer{} : it->second;
  }
  void live(EdgeId id, NodeId from, NodeId to, float weight = 1.0f) {
    // Built with the same label, timestamps and open validity bound as edge(), so a segment edge
    // counts like a live WAL edge.
    EdgeCore core{from, to, 1, 100, 100, weight, 0, kOpenEnd};
    edges[id] = {SegmentEdgeAnswer::State::Live, core};
  }
  // A tombstone: replay that meets this answer gives the edge no previous contribution, as edge 20
  // shows in the previous-state test.
  void deleted(EdgeId id) { edges[id] = {SegmentEdgeAnswer::State::Deleted, {}}; }
};

class WalReplayTest : public ::testing::Test {
 protected:
  // Each test starts with the database directory present; the writer and put both place generation
  // files in it.
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(kDir, false)); }

  // Each inner vector becomes one append_batch call, so one op gives a plain frame and several
  // give an atomic batch. Sequence numbers run on across units from first_seq. Example:
  // sample_units from 1 gives seqs 1 to 11, with the batch {node 2, node 3, edge 10} holding 4 to
  // 6.
  UnitLog write_log(std::uint64_t generation, std::vector<std::vector<WalOp>> units, SeqNo first_seq = 1) {
    UnitLog out;
    auto writer = WalWriter::open(fs_, kDir, generation);
    EXPECT_TRUE(writer) << writer.error().display();
    SeqNo seq = first_seq;
    for (auto& ops : units) {
      std::vector<WalSeqOp> unit;
      for (WalOp& op : ops) unit.push_back({seq++, std::move(op)});
      EXPECT_TRUE(writer->append_batch(unit));
      out.unit_end.push_back(writer->end_offset());
      out.units.push_back(std::move(unit));
    }
    // Syncing before reading the durable contents makes file hold every unit, so unit_end.back()
    // equals file.size().
    EXPECT_TRUE(writer->sync());
    out.file = fs_.durable_contents(wal_generation_path(kDir, generation)).value();
    return out;
  }

  // Overwrites a generation's durable bytes directly, bypassing the writer, to plant truncated or
  // damaged logs.
  void put(Bytes bytes, std::uint64_t generation) {
    fs_.put_durable_file(wal_generation_path(kDir, generation), std::move(bytes));
  }

  // active selects short_file_is_empty: an active generation torn inside its header reads as
  // empty, while a frozen one does not. registry_ and highest_seq_ are passed through and updated
  // by replay, so they carry over between calls.
  Result<WalReplayResult> replay(std::uint64_t generation, bool active = true, const WalReplayContext& context = {}) {
    return wal_replay(fs_, kDir, generation, context, registry_, highest_seq_,
                      WalReadOptions{.short_file_is_empty = active});
  }

  WalReplayResult replay_ok(std::uint64_t generation, bool active = true, const WalReplayContext& context = {}) {
    auto result = replay(generation, active, context);
    EXPECT_TRUE(result) << result.error().display();
    // On failure a default result is returned, so the test goes on to report its other
    // expectations.
    return result ? std::move(*result) : WalReplayResult{};
  }

  std::string replay_error(std::uint64_t generation, const WalReplayContext& context = {}) {
    auto result = replay(generation, true, context);
    // Collapses success to "ok" so tables of cases can compare a single string.
    return result ? "ok" : result.error().display();
  }

  // Replays add to the registry and raise highest_seq_, so each case that expects a fresh state
  // clears both first.
  void reset_engine_state() {
    registry_ = LabelRegistry{};
    highest_seq_ = 0;
  }

  FaultInjectingFileSystem fs_;
  LabelRegistry registry_;
  SeqNo highest_seq_ = 0;
};

// Labels, a plain node, a batch that creates two nodes and an edge, a plain edge, a batch that deletes
// the first edge and adds a node and an edge, and a plain node last.
std::vector<std::vector<WalOp>> sample_units() {
  // Replayed whole, this leaves nodes 1 to 5, edges 11 (1->2, weight 2) and 12 (3->4, weight 4),
  // and highest sequence 11; edge 10 is created in the fourth unit and deleted in the sixth.
  return {
      {ensure_node_label("Person", 1)},
      {ensure_edge_label("KNOWS", 1)},
      {node(1)},
      {node(2), node(3), edge(10, 2, 3, 0.5f)},
      {edge(11, 1, 2, 2.0f)},
      {delete_edge(10), node(4), edge(12, 3, 4, 4.0f)},
      {node(5)},
  };
}

// Cuts the log after every byte, from 0 up to the full length, and checks that exactly the units
// ending at or before the cut are applied, with nothing from a partial unit.
TEST_F(WalReplayTest, CrashTableAppliesExactlyTheCompleteUnits) {
  const UnitLog full = write_log(1, sample_units());
  ASSERT_EQ(full.unit_end.back(), full.file.size());

  for (std::size_t cut = 0; cut <= full.file.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The prefix goes to generation 2, leaving generation 1's file from write_log untouched as the
    // source.
    put(Bytes(full.file.begin(), full.file.begin() + static_cast<std::ptrdiff_t>(cut)), 2);

    // The model: what the complete units leave behind.
    std::uint64_t valid = cut < 8 ? 0 : 8;
    SeqNo last_seq = 0;
    std::set<NodeId> nodes;
    std::map<EdgeId, ModelEdge> edges;
    bool edge_label = false;
    // A unit counts only if it ends at or before the cut. valid starts at 8 once the whole header
    // is present and at 0 below that. Example: a cut one byte short of unit_end[3] keeps units 0
    // to 2, giving valid = unit_end[2] and last_seq 3.
    for (std::size_t u = 0; u < full.units.size() && full.unit_end[u] <= cut; ++u) {
      valid = full.unit_end[u];
      for (const WalSeqOp& item : full.units[u]) {
        last_seq = item.seq;
        if (const auto* n = item.op.get_if<WalOp::Node>()) nodes.insert(n->record.id);
        if (const auto* e = item.op.get_if<WalOp::Edge>()) {
          edges[e->record.id] = {e->record.from, e->record.to, e->record.weight};
        }
        // Deletions apply in log order, so edge 10 leaves the model once the sixth unit is
        // complete.
        if (const auto* d = item.op.get_if<WalOp::DeleteEdge>()) edges.erase(d->id);
        edge_label = edge_label || item.op.is<WalOp::EnsureEdgeLabel>();
      }
    }

    reset_engine_state();
    // Starts from a fresh registry each time; labels left by an earlier cut would hide whether
    // this cut restored them.
    const WalReplayResult result = replay_ok(2);
    ASSERT_NE(result.memtable, nullptr);
    EXPECT_EQ(result.valid_length, valid);
    EXPECT_EQ(highest_seq_, last_seq);
    // Edge label id 1 is known only once the KNOWS unit is complete.
    EXPECT_EQ(registry_.catalog.edge_labels.name_of(1) != nullptr, edge_label);
    for (NodeId id = 1; id <= 5; ++id) {
      EXPECT_EQ(result.memtable->node_at(id, kLatestSeq).has_value(), nodes.contains(id)) << "node " << id;
    }
    for (EdgeId id = 10; id <= 12; ++id) {
      EXPECT_EQ(result.memtable->edge_at(id, kLatestSeq).has_value(), edges.contains(id)) << "edge " << id;
    }
    // Compares the cache against sums over the surviving edges, so a delta left over from a
    // partial batch shows up as a mismatch.
    EXPECT_EQ(degrees_of(*result.degree_cache), degrees_of(edges));

    // A frozen generation is never created torn: a short file there is damage, not a crash tail.
    if (cut >= 1 && cut < 8) {
      reset_engine_state();
      // The same short bytes replayed as a frozen generation must fail instead of reading as
      // empty.
      auto frozen = replay(2, /*active=*/false);
      ASSERT_FALSE(frozen);
      EXPECT_EQ(frozen.error().display(), "corrupt WAL: WAL file too small for header");
    }
  }
}

// A generation with no file gives an empty memtable and cache and a zero valid length, and leaves
// the sequence counter at 0.
TEST_F(WalReplayTest, MissingFileReplaysNothing) {
  const WalReplayResult result = replay_ok(9);
  EXPECT_EQ(result.valid_length, 0u);
  EXPECT_EQ(result.memtable->max_node_id(), 0u);
  EXPECT_EQ(result.degree_cache->entry_count(), 0u);
  EXPECT_EQ(highest_seq_, 0u);
}

TEST_F(WalReplayTest, DamagedOrUndecodableFramesEndTheLogOrFailTheOpen) {
  const UnitLog full = write_log(1, sample_units());
  // Units 4 (plain edge 11) and 5 (the batch) as file ranges; a unit's first frame starts where the
  // previous unit ended.
  const std::uint64_t plain_start = full.unit_end[3];
  const std::uint64_t batch_start = full.unit_end[4];
  // The second frame of the batch is its first op: skip the begin marker frame (8 + 8 + 13 bytes).
  const std::uint64_t batch_op_start = batch_start + 29;

  struct Case {
    const char* name;
    Bytes file;
    std::string outcome;
    std::uint64_t valid_length;  // when ok
    SeqNo highest_seq;           // when ok
  };
  // Flips the lowest bit of one byte in a copy of the intact log. Going by the 8-byte frame header
  // and 8-byte sequence counted above, +4 lands on the first checksum byte and +20 lands in the op
  // bytes.
  auto flip = [&](std::uint64_t at) {
    Bytes b = full.file;
    b[at] ^= 0x01;
    return b;
  };
  // Keeps the first end bytes of the log and appends hand-built frames. With end = unit_end[4],
  // the kept part holds units 0 to 4, whose last seq is 7; a tail that ends the log therefore
  // leaves valid_length = unit_end[4] and highest sequence 7.
  auto with_tail = [&](std::uint64_t end, Bytes tail) {
    return concat({Bytes(full.file.begin(), full.file.begin() + static_cast<std::ptrdiff_t>(end)), tail});
  };
  // A DeleteNode of 16 op bytes: the checksum holds, the body is a byte short.
  const Bytes short_delete = concat({{3}, le(7, 8), le(0, 7)});
  // A begin-marker frame at seq 8, so the short DeleteNode frame appended after it sits inside a
  // batch.
  const Bytes begin2 = frame_bytes(8, op_bytes(WalOp(WalOp::BeginAtomicBatch{8, 2})));
  // Four kinds of frame are covered. One that carries no op, or an op with an unknown tag, ends
  // the log there. One whose checksum holds but whose op body cannot be decoded fails the open,
  // inside a batch or not. Damaged frames followed by whole frames fail the open too.
  const Case cases[] = {
      // Damage with whole frames after it is not a torn tail: the open is refused, naming the frame.
      {"flipped CRC of a plain frame", flip(plain_start + 4),
       fmt::format("corrupt WAL: /db/wal_2.wal: damaged at offset {}: WAL frame CRC mismatch; a valid frame follows "
                   "at offset {}",
                   plain_start, batch_start),
       0, 0},
      {"flipped CRC of an op inside a batch", flip(batch_op_start + 4),
       fmt::format("prefix:corrupt WAL: /db/wal_2.wal: damaged at offset {}: WAL frame CRC mismatch", batch_op_start),
       0, 0},
      {"flipped payload byte inside a batch", flip(batch_op_start + 20),
       fmt::format("prefix:corrupt WAL: /db/wal_2.wal: damaged at offset {}: WAL frame CRC mismatch", batch_op_start),
       0, 0},
      {"payload of exactly the sequence", with_tail(full.unit_end[4], frame_bytes(8, {})), "ok", full.unit_end[4], 7},
      {"unknown tag 9", with_tail(full.unit_end[4], frame_bytes(8, {9, 0})), "ok", full.unit_end[4], 7},
      {"undecodable op inside a batch", with_tail(full.unit_end[4], concat({begin2, frame_bytes(8, short_delete)})),
       "corrupt WAL: failed to decode WAL record: corrupt record: unexpected EOF reading i64", 0, 0},
      {"undecodable plain op", with_tail(full.unit_end[4], frame_bytes(8, short_delete)),
       "corrupt WAL: failed to decode WAL record: corrupt record: unexpected EOF reading i64", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file, 2);
    reset_engine_state();
    auto result = replay(2);
    const std::string outcome = result ? "ok" : result.error().display();
    // For damage inside a batch only the leading text is fixed; whatever follows it is not
    // checked.
    if (c.outcome.starts_with("prefix:")) {
      EXPECT_TRUE(outcome.starts_with(c.outcome.substr(7))) << outcome;
      continue;
    }
    ASSERT_EQ(outcome, c.outcome);
    // A failed case has no result to inspect.
    if (!result) continue;
    EXPECT_EQ(result->valid_length, c.valid_length);
    EXPECT_EQ(highest_seq_, c.highest_seq);
    // Nothing after the damage is applied, even the whole frames that follow it.
    EXPECT_FALSE(result->memtable->node_at(5, kLatestSeq).has_value());
  }
}

// Replays an older frozen generation, then a newer active one that is given the older memtable,
// with the registry and sequence counter carried between them.
TEST_F(WalReplayTest, LabelsAndSequencesAccumulateAcrossGenerations) {
  write_log(3, {{ensure_node_label("Person", 1)},
                {ensure_edge_label("KNOWS", 1)},
                {node(1), node(2), edge(10, 1, 2, 3.0f)}});
  // The newer generation re-logs a known pair, adds a label, and changes the older generation's edge.
  write_log(4,
            {{ensure_node_label("Person", 1)},
             {ensure_node_label("City", 2), node(3, {1, 2})},
             {edge(10, 1, 3, 3.0f)},
             {edge(11, 2, 3, 1.0f)}},
            /*first_seq=*/40);

  const WalReplayResult frozen = replay_ok(3, /*active=*/false);
  // Generation 3 holds seqs 1 to 5: one each for the two label units, then three for the batch.
  EXPECT_EQ(highest_seq_, 5u);
  // Passing the frozen memtable as an immutable lets the newer replay find edge 10's earlier
  // endpoints, 1->2.
  const std::vector<std::shared_ptr<Memtable>> immutables = {frozen.memtable};
  const WalReplayResult active =
      replay_ok(4, true, WalReplayContext{.dense_config = std::nullopt, .immutables = immutables, .segments = {}});

  // Generation 4 starts at 40 and holds five ops, so it ends at 44; node 3 is its third op, at 42.
  EXPECT_EQ(highest_seq_, 44u);
  // A re-logged known pair keeps the generation that first registered it, so Person stays at 3,
  // while City, new in generation 4, records 4.
  EXPECT_EQ(registry_.node_label_generations.at("Person"), 3u);
  EXPECT_EQ(registry_.node_label_generations.at("City"), 4u);
  EXPECT_EQ(registry_.edge_label_generations.at("KNOWS"), 3u);
  // The next ids run one past the highest id seen: node labels 1 and 2 give 3, and the single edge
  // label 1 gives 2.
  EXPECT_EQ(registry_.next_node_label_id, 3u);
  EXPECT_EQ(registry_.next_edge_label_id, 2u);
  EXPECT_EQ(active.memtable->node_at(3, kLatestSeq)->labels,
            NodeLabelSet::from_ids(std::vector<LabelId>{1, 2}).value());
  EXPECT_EQ(active.memtable->node_at(3, kLatestSeq)->seq, 42u);

  // Each generation's cache holds its own layer: the older one adds edge 10 at 1->2; the newer one
  // moves it to 1->3 (found in the older memtable) and adds edge 11.
  EXPECT_EQ(degrees_of(*frozen.degree_cache), (std::map<NodeId, ModelDegree>{{1, {1, 0, 3.0, 0.0}},
                                                                             {2, {0, 1, 0.0, 3.0}}}));
  // Moving edge 10 takes 1 and weight 3 off node 1's out side and node 2's in side. It then adds
  // them to node 1's out side and node 3's in side, so node 1 nets to zero and is absent. Edge 11
  // adds 1 and weight 1 to node 2's out side and node 3's in side, so node 3 totals in 2, weight
  // 4.
  EXPECT_EQ(degrees_of(*active.degree_cache), (std::map<NodeId, ModelDegree>{{2, {1, -1, 1.0, -3.0}},
                                                                             {3, {0, 2, 0.0, 4.0}}}));
}

// Previous states come from the context: immutable memtables are consulted ahead of segments, and
// segments are consulted in list order.
TEST_F(WalReplayTest, PreviousEdgeStateComesFromTheNewestSourceThatKnowsTheEdge) {
  // Edge 20: deleted in the newer segment, live in the older one; edge 21 live in the older segment only;
  // edge 22: live in a segment but overwritten by an immutable memtable.
  FakeSegment newer, older;
  newer.deleted(20);
  older.live(20, 7, 8);
  older.live(21, 1, 2, 2.0f);
  older.live(22, 5, 6);
  // Generation 1 rewrites edge 22 as 6->5; its memtable becomes the immutable layer above both
  // segments.
  write_log(1, {{ensure_edge_label("KNOWS", 1)}, {edge(22, 6, 5)}});
  const WalReplayResult first = replay_ok(1, false);
  const std::vector<std::shared_ptr<Memtable>> immutables = {first.memtable};
  // Order matters: newer comes first, so edge 20's tombstone is found before older's live copy.
  const std::vector<const SegmentEdgeSource*> segments = {&newer, &older};
  const WalReplayContext context{.dense_config = std::nullopt, .immutables = immutables, .segments = segments};

  // Generation 2 uses seqs 10 to 12.
  write_log(2, {{delete_edge(20)}, {edge(21, 1, 3, 2.0f)}, {delete_edge(22)}}, 10);
  const WalReplayResult result = replay_ok(2, true, context);
  // Deleting edge 20 removes nothing (the tombstone hides the older version); moving edge 21 takes its
  // old contribution off node 2; deleting edge 22 removes the immutable memtable's 6->5, not the
  // segment's 5->6.
  EXPECT_EQ(degrees_of(*result.degree_cache), (std::map<NodeId, ModelDegree>{{2, {0, -1, 0.0, -2.0}},
                                                                             {3, {0, 1, 0.0, 2.0}},
                                                                             {5, {0, -1, 0.0, -1.0}},
                                                                             {6, {-1, 0, -1.0, 0.0}}}));

  // A segment that cannot be read fails the replay with its own error.
  older.failing.insert(23);
  // Edge 23 is in older's failing set and newer has no entry for it, so the lookup fails and that
  // error surfaces without the corrupt WAL prefix.
  write_log(5, {{delete_edge(23)}}, 20);
  EXPECT_EQ(replay_error(5, context), "corrupt record: edge block checksum mismatch");
}

// Within one batch, each op's previous state is what the earlier ops of that batch left, not the
// state before the batch.
TEST_F(WalReplayTest, LaterOpsOfABatchSeeTheEarlierOnesAsThePreviousState) {
  write_log(1, {{ensure_edge_label("KNOWS", 1)},
                {edge(11, 8, 9)},
                // One batch: create 10, move it, move it again, and delete 11 twice.
                {edge(10, 1, 2), edge(10, 1, 3), delete_edge(11), edge(10, 4, 3, 5.0f), delete_edge(11)}});
  const WalReplayResult result = replay_ok(1);
  // Seqs run 1 for the label, 2 for edge 11, and 3 to 7 for the five batch ops.
  EXPECT_EQ(highest_seq_, 7u);
  EXPECT_EQ(result.memtable->edge_at(10, kLatestSeq)->from, 4u);
  // Edge 10's earlier positions, 1->2 and 1->3, cancel out, leaving only 4->3 with weight 5. The
  // first delete removes edge 11's 8->9 and the second finds nothing left, so nodes 8 and 9 net to
  // zero and drop out.
  EXPECT_EQ(degrees_of(*result.degree_cache), (std::map<NodeId, ModelDegree>{{3, {0, 1, 0.0, 5.0}},
                                                                             {4, {1, 0, 5.0, 0.0}}}));
}

// Each case is written fresh as generation 1 and replayed against a registry that holds only
// FromManifest at id 50.
TEST_F(WalReplayTest, RecordsThatContradictTheLabelRegistryFailTheOpen) {
  struct Case {
    const char* name;
    std::vector<std::vector<WalOp>> units;
    std::string error;
  };
  const Case cases[] = {
      {"node with an unknown label", {{ensure_node_label("Person", 1)}, {node(5, {1, 7})}},
       "corrupt WAL: node record 5 references missing node label label_id 7"},
      {"edge with an unknown label", {{ensure_edge_label("KNOWS", 1)}, {edge(3, 1, 2, 1.0f, 9)}},
       "corrupt WAL: edge record 3 references missing edge-label label_id 9"},
      {"node label name with two ids", {{ensure_node_label("A", 1)}, {ensure_node_label("A", 2)}},
       "corrupt WAL: node label token conflict: label 'A' is assigned to both label_id 1 and 2"},
      {"node label id with two names", {{ensure_node_label("A", 1)}, {ensure_node_label("B", 1)}},
       "corrupt WAL: node label token conflict: label_id 1 is assigned to both 'A' and 'B'"},
      {"edge label name with two ids", {{ensure_edge_label("R", 1)}, {ensure_edge_label("R", 2)}},
       "corrupt WAL: edge-label token conflict: edge label 'R' is assigned to both label_id 1 and 2"},
      {"edge label id with two names", {{ensure_edge_label("R", 1)}, {ensure_edge_label("S", 1)}},
       "corrupt WAL: edge-label token conflict: label_id 1 is assigned to both 'R' and 'S'"},
      {"node label id 0", {{ensure_node_label("A", 0)}}, "invalid operation: node label token ID 0 is reserved"},
      {"edge label id 0", {{ensure_edge_label("R", 0)}}, "invalid operation: edge-label token ID 0 is reserved"},
      {"label used before the batch that defines it",
       {{ensure_node_label("A", 1)}, {node(1, {2}), ensure_node_label("B", 2)}},
       "corrupt WAL: node record 1 references missing node label label_id 2"},
      {"label defined earlier in the same batch", {{ensure_node_label("B", 2), node(1, {2})}}, "ok"},
      {"label held by the registry before replay", {{node(1, {50})}}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<WalOp>> units = c.units;
    // Clears the previous case's log; the result is ignored because the first case finds no file.
    ignore_result(fs_.remove_file(wal_generation_path(kDir, 1)), "the file may not exist yet");
    write_log(1, std::move(units));
    reset_engine_state();
    // Registers a node label before replay, so a record using id 50 resolves without any
    // EnsureNodeLabel in the log.
    ASSERT_TRUE(register_node_label_token(registry_, "FromManifest", 50, false, 0));
    EXPECT_EQ(replay_error(1), c.error);
  }

  // A failing batch registers none of its tokens, not even those before the failing op.
  ignore_result(fs_.remove_file(wal_generation_path(kDir, 1)), "the file may not exist yet");
  // In the second unit, C reuses id 1, which A already holds from the first unit.
  write_log(1, {{ensure_node_label("A", 1)}, {ensure_node_label("B", 2), node(1, {2}), ensure_node_label("C", 1)}});
  reset_engine_state();
  EXPECT_EQ(replay_error(1), "corrupt WAL: node label token conflict: label_id 1 is assigned to both 'A' and 'C'");
  EXPECT_TRUE(registry_.catalog.node_labels.id_of("A").has_value());
  // B was registered inside the failing batch before the conflict, so it is rolled back; A came
  // from an earlier complete unit and stays.
  EXPECT_FALSE(registry_.catalog.node_labels.id_of("B").has_value());
}

// Each case logs one node with the given vectors and replays it under the case's dense
// configuration. A bad vector fails the open with the node's id and key in the message, and a good
// sparse vector is stored in normalised form.
TEST_F(WalReplayTest, NodeVectorsAreCheckedAndNormalisedOnReplay) {
  auto with_vectors = [](std::optional<std::vector<float>> dense, std::optional<std::vector<SparseEntry>> sparse) {
    WalOp op = node(1, {1}, "k1");
    op.get_if<WalOp::Node>()->record.dense_vector = std::move(dense);
    op.get_if<WalOp::Node>()->record.sparse_vector = std::move(sparse);
    return op;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const DenseVectorConfig dim4{.dimension = 4, .hnsw = {}};
  struct Case {
    const char* name;
    std::optional<DenseVectorConfig> config;
    WalOp op;
    std::string error;
    std::optional<std::vector<SparseEntry>> stored_sparse;
  };
  const std::string prefix = "corrupt WAL: invalid vector payload for replayed node 1 (key=k1): ";
  // The wrong-length case also holds a NaN, and the length error is the one reported. Duplicate
  // sparse indices are summed (index 5: 1.0 + 2.0 = 3.0) and entries come out sorted by index. A
  // sparse vector whose weights are all zero is stored as none.
  const Case cases[] = {
      {"dense without configuration", std::nullopt, with_vectors(std::vector<float>{1, 2, 3, 4}, std::nullopt),
       prefix +
           "dense vector writes are not configured; open the database with a dense vector dimension before writing "
           "dense vectors",
       std::nullopt},
      {"dense of the wrong length", dim4, with_vectors(std::vector<float>{1, 2, nan}, std::nullopt),
       prefix + "dense vector length 3 does not match configured dimension 4", std::nullopt},
      {"dense holding NaN", dim4, with_vectors(std::vector<float>{1, 2, nan, 4}, std::nullopt),
       prefix + "dense vector contains NaN or infinite value", std::nullopt},
      {"negative sparse weight", std::nullopt, with_vectors(std::nullopt, std::vector<SparseEntry>{{1, -1.0f}}),
       prefix + "sparse vector weights must be non-negative", std::nullopt},
      {"sparse merged and sorted", dim4,
       with_vectors(std::vector<float>{1, 2, 3, 4}, std::vector<SparseEntry>{{5, 1.0f}, {2, 0.5f}, {5, 2.0f}}), "ok",
       std::vector<SparseEntry>{{2, 0.5f}, {5, 3.0f}}},
      {"sparse of zeros stored as none", std::nullopt, with_vectors(std::nullopt, std::vector<SparseEntry>{{3, 0.0f}}),
       "ok", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ignore_result(fs_.remove_file(wal_generation_path(kDir, 1)), "the file may not exist yet");
    write_log(1, {{ensure_node_label("Person", 1)}, {c.op}});
    reset_engine_state();
    auto result = replay(1, true, WalReplayContext{.dense_config = c.config, .immutables = {}, .segments = {}});
    // Success collapses to "ok" so each case compares a single string.
    ASSERT_EQ(result ? "ok" : result.error().display(), c.error);
    if (result) {
      EXPECT_EQ(result->memtable->node_at(1, kLatestSeq)->sparse_vector, c.stored_sparse);
    }
  }
}

// Replays the same torn file twice without resetting the registry or the sequence counter. The
// second pass must change neither, and both passes must build equal memtable and cache contents.
TEST_F(WalReplayTest, ReplayingTheSameFileTwiceGivesTheSameState) {
  const UnitLog full = write_log(1, sample_units());
  // Drop the last unit's final byte, so the second replay also meets a torn tail.
  put(Bytes(full.file.begin(), full.file.end() - 1), 2);
  const WalReplayResult a = replay_ok(2);
  // A copy, taken before the second replay updates registry_.
  const LabelRegistry registry_after = registry_;
  const SeqNo seq_after = highest_seq_;
  const WalReplayResult b = replay_ok(2);
  EXPECT_EQ(a.valid_length, b.valid_length);
  EXPECT_EQ(highest_seq_, seq_after);
  EXPECT_EQ(registry_.next_node_label_id, registry_after.next_node_label_id);
  EXPECT_EQ(registry_.catalog.node_labels.size(), registry_after.catalog.node_labels.size());
  EXPECT_EQ(a.degree_cache->sorted_entries(), b.degree_cache->sorted_entries());
  for (NodeId id = 1; id <= 5; ++id) {
    EXPECT_EQ(a.memtable->node_at(id, kLatestSeq), b.memtable->node_at(id, kLatestSeq));
  }
  for (EdgeId id = 10; id <= 12; ++id) {
    EXPECT_EQ(a.memtable->edge_at(id, kLatestSeq), b.memtable->edge_at(id, kLatestSeq));
  }
}

}  // namespace
}  // namespace velvaroot
