// The compaction drivers over whole databases: compaction on request and with progress keep every read as
// it was (minus what policies prune), across a reopen; progress reports, cancellation and callbacks that
// call back into the database; background compaction start, publication and close; and the crash states
// of every installation step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/file_io_fault.hpp"
#include "compaction_testing.hpp"
#include "database_testing.hpp"
#include "engine/compaction/background_compaction.hpp"
#include "engine/compaction/compaction_driver.hpp"
#include "engine/database.hpp"
#include "client/indexes.hpp"
#include "client/lookups.hpp"
#include "client/reads.hpp"
#include "client/writes.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

namespace fs = std::filesystem;

DatabaseOptions manual_options() {
  DatabaseOptions options;
  options.wal_immediate = true;
  options.memtable_flush_threshold = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

std::string prop_text(const PropMap& props) {
  std::string out;
  for (const auto& entry : props.entries()) out += fmt::format("{}={};", entry.key, entry.value.debug_repr());
  return out;
}

// Everything the read facades answer about the database, as one comparable text.
std::string read_everything(Database& db, NodeId max_node, EdgeId max_edge) {
  std::string out;
  for (NodeId id = 1; id <= max_node; ++id) {
    auto node = lookup_node(db, id);
    if (!node) return "lookup failed: " + node.error().display();
    if (!*node) continue;
    out += fmt::format("N{} {} {} w{} [{}] {}\n", id, fmt::join((*node)->labels, ","), (*node)->key, (*node)->weight,
                       prop_text((*node)->props), (*node)->updated_at);
    for (const std::string& label : (*node)->labels) {
      auto by_key = lookup_node_by_key(db, label, (*node)->key);
      out += fmt::format("  key {} -> {}\n", label, by_key && *by_key ? (*by_key)->id : 0);
    }
  }
  for (EdgeId id = 1; id <= max_edge; ++id) {
    auto edge = lookup_edge(db, id);
    if (!edge) return "edge lookup failed: " + edge.error().display();
    if (!*edge) continue;
    // An edge whose endpoint was deleted is dropped by compaction (it can no longer be traversed); edge
    // reads before it may still show it, so such edges are left out of the comparison.
    auto from = lookup_node(db, (*edge)->from);
    auto to = lookup_node(db, (*edge)->to);
    if (!from || !*from || !to || !*to) continue;
    out +=
        fmt::format("E{} {}->{} {} [{}]\n", id, (*edge)->from, (*edge)->to, (*edge)->label, prop_text((*edge)->props));
    auto triple = lookup_edge_by_triple(db, (*edge)->from, (*edge)->to, (*edge)->label);
    out += fmt::format("  triple -> {}\n", triple && *triple ? (*triple)->id : 0);
  }
  for (const char* label : {"A", "B"}) {
    const std::vector<std::string> labels{label};
    auto ids = nodes_by_labels(db, labels);
    out += fmt::format("label {}: {}\n", label, ids ? fmt::format("{}", fmt::join(*ids, ",")) : "error");
    for (std::int64_t n = 0; n < 5; ++n) {
      auto found = find_nodes(db, label, "n", PropValue::integer(n), IdPageRequest{});
      out += fmt::format("  n={}: {}\n", n, found ? fmt::format("{}", fmt::join(found->ids, ",")) : "error");
    }
  }
  auto edges = edges_by_label(db, "E");
  if (!edges) return out + "edges E: error";
  // The listing's order follows the segment layout; its content is what must not change.
  std::set<EdgeId> live;
  for (EdgeId id : *edges) {
    auto edge = lookup_edge(db, id);
    if (!edge || !*edge) continue;
    auto from = lookup_node(db, (*edge)->from);
    auto to = lookup_node(db, (*edge)->to);
    if (from && *from && to && *to) live.insert(id);
  }
  out += fmt::format("edges E: {}\n", fmt::join(live, ","));
  return out;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::set<std::string> segment_dir_names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir + "/segments", ec)) names.insert(entry.path().filename());
  return names;
}

std::set<std::string> listed_segment_names(const std::string& dir) {
  std::set<std::string> names;
  for (const SegmentInfo& info : testing::manifest_on_disk(dir).segments) {
    names.insert(fs::path(segment_dir_path(dir, info.id)).filename());
  }
  return names;
}

class CompactionDriverTest : public ::testing::Test {
 protected:
  void open(DatabaseOptions options = manual_options()) {
    auto opened = Database::open(dir_, options);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void reopen(DatabaseOptions options = manual_options()) {
    ASSERT_TRUE(db_->close(false));
    db_.reset();
    open(options);
  }
  NodeId node(const std::string& label, const std::string& key, std::int64_t n, float weight = 1.0f) {
    NodeInput input;
    input.labels = {label};
    input.key = key;
    input.props.set("n", PropValue::integer(n));
    input.weight = weight;
    auto id = upsert_node(*db_, std::move(input));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  EdgeId edge(NodeId from, NodeId to) {
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.label = "E";
    auto id = upsert_edge(*db_, std::move(input));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  void flush() {
    auto flushed = db_->flush();
    ASSERT_TRUE(flushed) << flushed.error().display();
  }
  std::uint64_t segment_count() {
    auto stats = db_->stats();
    EXPECT_TRUE(stats);
    return stats ? stats->segment_count : 0;
  }
  // Two segments: p nodes with r edges among them, then q nodes with s edges, ids disjoint.
  void two_segments(int p, int r, int q, int s) {
    std::vector<NodeId> first;
    for (int i = 0; i < p; ++i) first.push_back(node("A", fmt::format("a{}", i), i % 5));
    for (int i = 0; i < r; ++i) edge(first[i % p], first[(i + 1) % p]);
    flush();
    std::vector<NodeId> second;
    for (int i = 0; i < q; ++i) second.push_back(node("B", fmt::format("b{}", i), i % 5));
    for (int i = 0; i < s; ++i) edge(second[i % q], second[(i + 1) % q]);
    flush();
  }

  std::string dir_ = testing::make_temp_dir() + "/db";
  std::optional<Database> db_;
};

// A seeded random history (upserts, re-upserts, deletions of nodes and edges, an equality index) spread
// over several segments reads the same after compaction and after a reopen.
TEST_F(CompactionDriverTest, CompactionKeepsEveryReadAcrossReopen) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    dir_ = testing::make_temp_dir() + "/db";
    open();
    PropertyIndexSpec spec;
    spec.fields = {SecondaryIndexFieldManifest::property("n")};
    ASSERT_TRUE(ensure_node_property_index(*db_, "A", spec));
    std::mt19937 rng(seed);
    std::vector<NodeId> nodes;
    std::vector<EdgeId> edges;
    NodeId max_node = 0;
    EdgeId max_edge = 0;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 30; ++i) {
        const unsigned pick = rng() % 10;
        if (pick < 5 || nodes.size() < 2) {
          // Keys repeat, so some upserts replace a node written in an older segment.
          const NodeId id = node(rng() % 2 ? "A" : "B", fmt::format("k{}", rng() % 40), rng() % 5);
          nodes.push_back(id);
          max_node = std::max(max_node, id);
        } else if (pick < 8) {
          const EdgeId id = edge(nodes[rng() % nodes.size()], nodes[rng() % nodes.size()]);
          if (id != 0) edges.push_back(id);
          max_edge = std::max(max_edge, id);
        } else if (pick == 8) {
          ASSERT_TRUE(delete_node(*db_, nodes[rng() % nodes.size()]));
        } else if (!edges.empty()) {
          ASSERT_TRUE(delete_edge(*db_, edges[rng() % edges.size()]));
        }
      }
      flush();
    }
    ASSERT_GE(segment_count(), 2u);
    const std::string before = read_everything(*db_, max_node, max_edge);
    const std::uint64_t segments_before = segment_count();

    auto compacted = db_->compact();
    ASSERT_TRUE(compacted) << compacted.error().display();
    ASSERT_TRUE(*compacted);
    EXPECT_EQ((*compacted)->segments_merged, segments_before);
    EXPECT_EQ(segment_count(), 1u);
    EXPECT_EQ(read_everything(*db_, max_node, max_edge), before);
    // The inputs' directories go once the caller has the answer; only the output remains.
    EXPECT_TRUE(wait_until([&] { return segment_dir_names(dir_) == listed_segment_names(dir_); }));
    EXPECT_EQ(segment_dir_names(dir_).size(), 1u);
    ASSERT_TRUE(db_->stats()->last_compaction_ms);

    reopen();
    EXPECT_EQ(read_everything(*db_, max_node, max_edge), before);
    ASSERT_TRUE(db_->close(false));
    db_.reset();
  }
}

TEST_F(CompactionDriverTest, FewerThanTwoSegmentsMergeNothingButFlush) {
  open();
  auto empty = db_->compact();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  node("A", "x", 1);
  // Data only in memory becomes one segment, which is not merged.
  auto one = db_->compact();
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  EXPECT_EQ(segment_count(), 1u);
  EXPECT_EQ(db_->stats()->active_memtable_bytes, 0u);
}

TEST_F(CompactionDriverTest, DisjointSegmentsTakeTheFastMergeWithExactReports) {
  open();
  two_segments(3, 2, 4, 1);
  std::vector<std::string> seen;
  auto compacted = db_->compact_with_progress([&](const CompactionProgressReport& r) {
    seen.push_back(fmt::format("{}:{}/{}:{}/{}", static_cast<int>(r.phase), r.segments_processed, r.total_segments,
                               r.records_processed, r.total_records));
    return true;
  });
  ASSERT_TRUE(compacted) << compacted.error().display();
  ASSERT_TRUE(*compacted);
  // Newest first: the second segment (4 nodes, 1 edge) is reported before the first.
  const std::vector<std::string> expected = {"0:2/2:0/0", "1:1/2:4/7", "1:2/2:7/7",
                                             "2:1/2:1/3", "2:2/2:3/3", "3:0/1:0/10"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ((*compacted)->nodes_kept, 7u);
  EXPECT_EQ((*compacted)->edges_kept, 3u);
  EXPECT_EQ((*compacted)->nodes_removed, 0u);
  EXPECT_EQ((*compacted)->nodes_auto_pruned, 0u);
}

TEST_F(CompactionDriverTest, FullMergeReportsOneTombstonePhasePerSegment) {
  open();
  two_segments(3, 2, 2, 0);
  ASSERT_TRUE(delete_node(*db_, 1));
  node("B", "third", 1);  // a memtable of deletions alone is not flushed
  flush();
  std::vector<CompactionPhase> phases;
  auto compacted = db_->compact_with_progress([&](const CompactionProgressReport& r) {
    phases.push_back(r.phase);
    return true;
  });
  ASSERT_TRUE(compacted) << compacted.error().display();
  using P = CompactionPhase;
  EXPECT_EQ(phases, (std::vector<P>{P::CollectingTombstones, P::CollectingTombstones, P::CollectingTombstones,
                                    P::MergingNodes, P::MergingNodes, P::MergingEdges, P::WritingOutput}));
  EXPECT_EQ((*compacted)->nodes_kept, 5u);
  // The edge 1->2 goes with node 1; 2->3 stays.
  EXPECT_EQ((*compacted)->edges_kept, 1u);
  EXPECT_EQ((*compacted)->edges_removed, 1u);
}

TEST_F(CompactionDriverTest, CancellingAtAnyReportLeavesTheDatabaseAsItWas) {
  open();
  two_segments(3, 2, 4, 1);
  const std::string before = read_everything(*db_, 7, 3);
  for (int stop_at = 1; stop_at <= 6; ++stop_at) {
    SCOPED_TRACE(stop_at);
    int calls = 0;
    auto cancelled = db_->compact_with_progress([&](const CompactionProgressReport&) { return ++calls < stop_at; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "compaction cancelled by callback");
    EXPECT_EQ(segment_count(), 2u);
    EXPECT_EQ(segment_dir_names(dir_), listed_segment_names(dir_));
    EXPECT_EQ(read_everything(*db_, 7, 3), before);
  }
  // Every cancelled attempt gave its id back: the real one takes the next id after the two flushes.
  auto compacted = db_->compact();
  ASSERT_TRUE(compacted && *compacted);
  EXPECT_EQ((*compacted)->output_segment_id, 3u);
  EXPECT_EQ(read_everything(*db_, 7, 3), before);
}

// A callback runs on the thread that holds the compaction gate: reads work, but a write, a flush, a nested
// compaction or a close would wait for that gate forever, so they are refused and the compaction goes on.
TEST_F(CompactionDriverTest, ProgressCallbackMayReadButNotWriteOrClose) {
  open();
  two_segments(2, 1, 2, 1);
  bool checked = false;
  auto compacted = db_->compact_with_progress([&](const CompactionProgressReport&) {
    if (checked) return true;
    checked = true;
    auto read = lookup_node(*db_, 1);
    EXPECT_TRUE(read && *read);
    EXPECT_TRUE(db_->stats());
    NodeInput input;
    input.labels = {"A"};
    input.key = "late";
    auto write = upsert_node(*db_, std::move(input));
    EXPECT_FALSE(write);
    if (!write) {
      EXPECT_EQ(write.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_NE(write.error().display().find("compaction progress callback"), std::string::npos);
    }
    EXPECT_FALSE(db_->flush());
    EXPECT_FALSE(db_->compact());
    EXPECT_FALSE(db_->compact_with_progress({}));
    auto closed = db_->close(false);
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().kind(), ErrorKind::InvalidOperation);
    }
    return true;
  });
  ASSERT_TRUE(checked);
  ASSERT_TRUE(compacted) << compacted.error().display();
  ASSERT_TRUE(*compacted);
  // The database is still open and writable.
  EXPECT_NE(node("A", "after", 1), 0u);
}

TEST_F(CompactionDriverTest, WritesFromOtherThreadsWaitForTheCompaction) {
  open();
  two_segments(2, 1, 2, 1);
  std::atomic<bool> written{false};
  std::thread writer;
  auto compacted = db_->compact_with_progress([&](const CompactionProgressReport& r) {
    if (r.phase == CompactionPhase::CollectingTombstones && !writer.joinable()) {
      writer = std::thread([&] {
        node("A", "waiting", 1);
        written = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(written.load());
    }
    return true;
  });
  ASSERT_TRUE(compacted && *compacted);
  writer.join();
  EXPECT_TRUE(written.load());
  auto found = lookup_node_by_key(*db_, "A", "waiting");
  EXPECT_TRUE(found && *found);
}

TEST_F(CompactionDriverTest, PrunePolicyDropsMatchingNodesAndTheirEdges) {
  open();
  const NodeId light = node("A", "light", 1, 0.1f);
  const NodeId heavy = node("A", "heavy", 2, 2.0f);
  const NodeId other = node("B", "other", 3, 0.1f);
  edge(light, heavy);
  edge(heavy, other);
  flush();
  node("A", "light2", 4, 0.2f);
  flush();
  ASSERT_TRUE(set_prune_policy(*db_, "light",
                               PrunePolicy{.max_age_ms = std::nullopt, .max_weight = 0.5f, .label = std::string("A")}));
  // Reads already hide the pruned nodes; their edges go only with the compaction.
  const std::string before = read_everything(*db_, 4, 2);
  EXPECT_EQ(before.find("N1 "), std::string::npos);
  EXPECT_EQ(before.find("N4 "), std::string::npos);
  auto compacted = db_->compact();
  ASSERT_TRUE(compacted && *compacted) << (compacted ? "" : compacted.error().display());
  EXPECT_EQ((*compacted)->nodes_auto_pruned, 2u);
  EXPECT_EQ((*compacted)->edges_auto_pruned, 1u);
  EXPECT_EQ((*compacted)->nodes_kept, 2u);
  EXPECT_EQ((*compacted)->edges_kept, 1u);
  EXPECT_EQ(read_everything(*db_, 4, 2), before);
}

TEST_F(CompactionDriverTest, EndIngestRestoresTheTriggerAndCompacts) {
  DatabaseOptions options = manual_options();
  options.compact_after_n_flushes = 7;
  open(options);
  ASSERT_TRUE(db_->begin_ingest());
  ASSERT_TRUE(db_->begin_ingest());
  two_segments(2, 0, 2, 0);
  {
    RuntimeAccess access = db_->engine()->lock_runtime();
    EXPECT_EQ(access.runtime->flush_options.compact_after_n_flushes, 0u);
  }
  auto ended = db_->end_ingest();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(segment_count(), 1u);
  RuntimeAccess access = db_->engine()->lock_runtime();
  EXPECT_EQ(access.runtime->flush_options.compact_after_n_flushes, 7u);
}

// ---- Background compaction ---------------------------------------------------------------------------

TEST_F(CompactionDriverTest, BackgroundCompactionStartsAfterNFlushesAndPublishes) {
  DatabaseOptions options = manual_options();
  options.compact_after_n_flushes = 3;
  open(options);
  node("A", "a", 1);
  flush();
  node("A", "b", 2);
  flush();
  EXPECT_EQ(segment_count(), 2u);  // two flushes: below the trigger
  node("B", "c", 3);
  flush();
  ASSERT_TRUE(wait_until([&] { return segment_count() == 1; }));
  EXPECT_TRUE(db_->stats()->last_compaction_ms);
  // The published view reads the new segment, and the inputs' directories are gone.
  auto found = lookup_node_by_key(*db_, "A", "a");
  EXPECT_TRUE(found && *found);
  ASSERT_TRUE(wait_until([&] { return segment_dir_names(dir_) == listed_segment_names(dir_); }));
  reopen();
  EXPECT_EQ(segment_count(), 1u);
  EXPECT_NE(read_everything(*db_, 3, 0).find("N3 B c"), std::string::npos);
}

TEST_F(CompactionDriverTest, ZeroTriggerNeverStartsABackgroundCompaction) {
  open();
  for (int i = 0; i < 5; ++i) {
    node("A", fmt::format("k{}", i), i);
    flush();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(segment_count(), 5u);
  RuntimeAccess access = db_->engine()->lock_runtime();
  EXPECT_FALSE(access.runtime->background_compaction);
}

// Close waits for a running background compaction and publishes it; a forced close cancels it. Either way
// nothing unlisted is left in "segments" and every write survives.
TEST_F(CompactionDriverTest, CloseFinishesAndForcedCloseCancelsTheBackgroundCompaction) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "graceful");
    dir_ = testing::make_temp_dir() + "/db";
    DatabaseOptions options = manual_options();
    options.compact_after_n_flushes = 2;
    open(options);
    for (int i = 0; i < 200; ++i) node("A", fmt::format("a{}", i), i % 5);
    flush();
    for (int i = 0; i < 200; ++i) node("B", fmt::format("b{}", i), i % 5);
    flush();  // starts the background compaction
    node("A", "unflushed", 1);
    ASSERT_TRUE(db_->close(force));
    db_.reset();
    EXPECT_EQ(segment_dir_names(dir_), listed_segment_names(dir_));
    if (!force) {
      // The compaction's output and the segment of the close's flush.
      EXPECT_EQ(listed_segment_names(dir_).size(), 2u);
    }
    open();
    auto nodes = count_nodes_by_labels(*db_, std::vector<std::string>{"A"});
    ASSERT_TRUE(nodes);
    EXPECT_EQ(*nodes, 201u);
    ASSERT_TRUE(db_->close(false));
    db_.reset();
  }
}

// A foreground compaction that runs while a background one is merging publishes the background result
// first and then merges everything; nothing is lost and one segment remains.
TEST_F(CompactionDriverTest, ForegroundCompactionWaitsForTheBackgroundOne) {
  DatabaseOptions options = manual_options();
  options.compact_after_n_flushes = 2;
  open(options);
  two_segments(100, 50, 100, 50);
  node("A", "third", 1);
  auto compacted = db_->compact();
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_EQ(segment_count(), 1u);
  auto count = count_nodes_by_labels(*db_, std::vector<std::string>{"A"});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 101u);
  EXPECT_TRUE(wait_until([&] { return segment_dir_names(dir_) == listed_segment_names(dir_); }));
}

// Background failures never reach a caller: they are printed and the database goes on with the segments
// that the manifest in force lists. The faults are counted so that they hit the background compaction,
// whose output is segment 3: each flush writes the manifest twice (freeze and publication) before it.
TEST(BackgroundCompactionFailureTest, FailuresArePrintedAndNothingIsLost) {
  struct Case {
    const char* name;
    FileFault fault;
    const char* printed;
    std::size_t open_segments;
    std::set<std::string> directories;
  };
  const std::vector<Case> cases = {
      {"build",
       FileFault::on(FileOpKind::Write).on_path("seg_0003.tmp"),
       "Background compaction failed: I/O error: ",
       2,
       {"seg_0001", "seg_0002"}},
      {"manifest write",
       FileFault::on(FileOpKind::Sync, 3).on_path("/db/manifest.tmp"),
       "Background compaction: manifest write failed: I/O error: ",
       2,
       {"seg_0001", "seg_0002"}},
      // The write stopped after manifest.current had become manifest.prev: the failed write withdraws its
      // text and moves the old manifest back, so the output is dropped as after any other failed write.
      {"manifest rename",
       FileFault::on(FileOpKind::Rename, 3).on_path("/db/manifest.tmp"),
       "Background compaction: manifest write failed: I/O error: ",
       2,
       {"seg_0001", "seg_0002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystem fs;
    DbOptions options = testing::immediate_options();
    options.memtable_flush_threshold = 0;
    options.compact_after_n_flushes = 2;
    std::vector<NodeId> ids;
    {
      EngineHandle engine = testing::open_or_die("/db", options, fs);
      ASSERT_TRUE(engine);
      ::testing::internal::CaptureStderr();
      for (int segment = 0; segment < 2; ++segment) {
        if (segment == 1) fs.inject(c.fault);
        NodeInput input;
        input.labels = {"A"};
        input.key = fmt::format("n{}", segment);
        auto id = upsert_node(testing::as_database(engine), std::move(input));
        ASSERT_TRUE(id);
        ids.push_back(*id);
        ASSERT_TRUE(expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{})));
      }
      const bool finished = wait_until([&] {
        RuntimeAccess access = engine->lock_runtime();
        return access.runtime->background_compaction == nullptr;
      });
      const std::string printed = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(finished);
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
      {
        // The printed line is kept with the engine's background errors as well, word for word.
        RuntimeAccess access = engine->lock_runtime();
        const std::vector<BackgroundErrorReport> reports = access.runtime->background_errors->recent();
        auto compaction = std::find_if(reports.begin(), reports.end(), [](const BackgroundErrorReport& r) {
          return r.source == BackgroundSource::Compaction;
        });
        ASSERT_NE(compaction, reports.end());
        EXPECT_TRUE(compaction->line.starts_with(c.printed)) << compaction->line;
        EXPECT_NE(printed.find(compaction->line + "\n"), std::string::npos) << printed;
      }
      {
        RuntimeAccess access = engine->lock_runtime();
        EXPECT_EQ(access.runtime->segments.size(), c.open_segments);
      }
      auto entries = fs.list_dir("/db/segments");
      ASSERT_TRUE(entries);
      EXPECT_EQ(std::set<std::string>(entries->begin(), entries->end()), c.directories);
      for (NodeId id : ids) EXPECT_TRUE(testing::read_node(engine, id));
      fs.clear_faults();
      ASSERT_TRUE(engine->close(false));
    }
    EngineHandle reopened = testing::open_or_die("/db", options, fs);
    ASSERT_TRUE(reopened);
    for (NodeId id : ids) EXPECT_TRUE(testing::read_node(reopened, id)) << "node " << id << " after reopening";
    ASSERT_TRUE(reopened->close(false));
  }
}

// A segment flushed while a background compaction runs holds newer versions than the compaction's
// output, and must stay newer in the manifest: after a reopen the newest version is still the one read.
TEST_F(CompactionDriverTest, SegmentsFlushedDuringABackgroundCompactionStayNewer) {
  DatabaseOptions options = manual_options();
  options.compact_after_n_flushes = 2;
  open(options);
  for (int round = 0; round < 3; ++round) {
    std::vector<NodeInput> batch;
    for (int i = 0; i < 1000; ++i) {
      NodeInput input;
      input.labels = {"A"};
      input.key = fmt::format("k{}", i);
      input.props.set("n", PropValue::integer(round));
      batch.push_back(std::move(input));
    }
    ASSERT_TRUE(batch_upsert_nodes(*db_, std::move(batch)));
    // The second flush starts the compaction; the third usually lands while it runs.
    flush();
  }
  ASSERT_TRUE(wait_until([&] {
    RuntimeAccess access = db_->engine()->lock_runtime();
    return access.runtime->background_compaction == nullptr;
  }));
  const auto newest = [&] {
    auto found = find_nodes(*db_, "A", "n", PropValue::integer(2), IdPageRequest{});
    return found ? found->ids.size() : 0;
  };
  EXPECT_EQ(newest(), 1000u);
  reopen();
  EXPECT_EQ(newest(), 1000u);
}

// ---- Choice of merge -------------------------------------------------------------------------------------

class MergeChoiceTest : public testing::CompactionFixture {};

// Which inputs the fast merge may take: only disjoint node and edge id ranges, no tombstone, no policy.
TEST_F(MergeChoiceTest, FullMergeOnlyWhenIdsOverlapOrSomethingMustBeDropped) {
  struct Input {
    std::vector<NodeId> nodes;
    std::vector<EdgeId> edges;
    std::vector<NodeId> deleted_nodes;
  };
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    bool policies;
    bool full;
  };
  const std::vector<Case> cases = {
      {"node ranges touch", {{{10, 20}, {}, {}}, {{1, 10}, {}, {}}}, false, true},
      {"node ranges disjoint", {{{11, 20}, {}, {}}, {{1, 10}, {}, {}}}, false, false},
      {"edge ranges overlap", {{{11, 20}, {5, 6}, {}}, {{1, 10}, {1, 5}, {}}}, false, true},
      {"edge ranges disjoint", {{{11, 20}, {6, 9}, {}}, {{1, 10}, {1, 5}, {}}}, false, false},
      {"an input without nodes", {{{}, {7}, {}}, {{1, 10}, {}, {}}, {{11, 12}, {}, {}}}, false, false},
      {"a tombstone", {{{11, 20}, {}, {3}}, {{1, 10}, {}, {}}}, false, true},
      {"a policy", {{{11, 20}, {}, {}}, {{1, 10}, {}, {}}}, true, true},
  };
  std::uint64_t next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    SeqNo seq = 1;
    for (const Input& input : c.inputs) {
      auto m = memtable();
      for (NodeId id : input.nodes) testing::put(*m, seq++, testing::node(id, {1}, fmt::format("k{}", id)));
      for (EdgeId id : input.edges)
        testing::put(*m, seq++, testing::edge(id, input.nodes.empty() ? 1 : input.nodes[0], 1, 1));
      for (NodeId id : input.deleted_nodes) testing::del_node(*m, seq++, id);
      segments.push_back(flush(next_id++, m));
    }
    const CompactionInputMeasures measures = measure_compaction_inputs(segments, c.policies);
    EXPECT_EQ(segments_need_full_merge(segments, measures.has_deletions, measures.has_policies), c.full);
  }
}

// ---- Crash states --------------------------------------------------------------------------------------

struct InstallFault {
  const char* name;
  FileFault fault;
  // Whether the compaction may still have reached its commit point (the manifest rename) before failing.
  bool may_commit;
  // The fault's nth is the compaction's last directory sync (the one after the manifest rename), counted
  // in a run without faults.
  bool last_dir_sync = false;
};

DbOptions crash_options() {
  DbOptions options = testing::immediate_options();
  options.memtable_flush_threshold = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

// Two flushed segments of five nodes each.
EngineHandle two_segment_engine(FaultInjectingFileSystem& fs, std::vector<NodeId>& ids) {
  EngineHandle engine = testing::open_or_die("/db", crash_options(), fs);
  if (!engine) return engine;
  for (int segment = 0; segment < 2; ++segment) {
    for (int i = 0; i < 5; ++i) {
      NodeInput input;
      input.labels = {"A"};
      input.key = fmt::format("s{}n{}", segment, i);
      auto id = upsert_node(testing::as_database(engine), std::move(input));
      EXPECT_TRUE(id);
      if (id) ids.push_back(*id);
    }
    EXPECT_TRUE(expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{})));
  }
  return engine;
}

std::uint64_t dir_syncs_of_one_compaction() {
  FaultInjectingFileSystem fs;
  std::vector<NodeId> ids;
  EngineHandle engine = two_segment_engine(fs, ids);
  const std::uint64_t before = fs.calls(FileOpKind::SyncDir);
  EXPECT_TRUE(expect_reply<core_reply::Compaction>(engine->submit_core_write_request(core_op::Compact{})));
  const std::uint64_t after = fs.calls(FileOpKind::SyncDir);
  EXPECT_TRUE(engine->close(false));
  return after - before;
}

// Each installation step fails (or the process dies right after it): the compaction reports the error,
// the live database keeps reading everything, and after a crash the reopened database holds every
// acknowledged write and no directory that the manifest does not list.
TEST(CompactionCrashTest, EveryInstallationStepLeavesARecoverableDatabase) {
  const std::vector<InstallFault> faults = {
      {"create output directory", FileFault::on(FileOpKind::CreateDir).on_path("seg_0003.tmp"), false},
      {"write output", FileFault::on(FileOpKind::Write).on_path("seg_0003.tmp"), false},
      {"rename output", FileFault::on(FileOpKind::Rename).on_path("seg_0003.tmp"), false},
      {"sync segments directory", FileFault::on(FileOpKind::SyncDir).on_path("/db/segments"), false},
      {"open output", FileFault::on(FileOpKind::Map).on_path("seg_0003/"), false},
      {"write manifest", FileFault::on(FileOpKind::Rename).on_path("/db/manifest.tmp"), false},
      {"sync database directory", FileFault::on(FileOpKind::SyncDir), true, true},
      {"no fault", FileFault::on(FileOpKind::Open).on_path("never-opened"), true},
  };
  for (InstallFault step : faults) {
    SCOPED_TRACE(step.name);
    if (step.last_dir_sync) step.fault.nth = dir_syncs_of_one_compaction();
    FaultInjectingFileSystem fs;
    std::vector<NodeId> ids;
    {
      EngineHandle engine = two_segment_engine(fs, ids);
      ASSERT_TRUE(engine);
      ASSERT_EQ(ids.size(), 10u);
      fs.inject(step.fault);
      auto reply = expect_reply<core_reply::Compaction>(engine->submit_core_write_request(core_op::Compact{}));
      if (!step.may_commit) {
        EXPECT_FALSE(reply);
      }
      if (step.last_dir_sync) {
        EXPECT_FALSE(reply);
      }
      fs.clear_faults();
      for (NodeId id : ids) EXPECT_TRUE(testing::read_node(engine, id)) << "live read of node " << id;
      fs.simulate_crash();
    }
    EngineHandle reopened = testing::open_or_die("/db", crash_options(), fs);
    ASSERT_TRUE(reopened);
    for (NodeId id : ids) EXPECT_TRUE(testing::read_node(reopened, id)) << "node " << id << " after the crash";
    auto listed = load_manifest(fs, "/db");
    ASSERT_TRUE(listed && *listed);
    auto entries = fs.list_dir("/db/segments");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), (*listed)->manifest.segments.size());
    ASSERT_TRUE(reopened->close(false));
  }
}

}  // namespace
}  // namespace velvaroot
