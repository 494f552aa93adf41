// Planner statistics on an open database: every flushed segment carries "planner_stats.dat", the
// statistics are read back at open, and each published view merges the segments' statistics (never the
// memtables') into engine-wide statistics. A damaged sidecar costs the statistics, never the segment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/file_io_fault.hpp"
#include "database_testing.hpp"
#include "client/indexes.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/index_builder.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "scrub/scrub_database.hpp"
#include "segment/segment_manifest.hpp"
#include "stats/planner_stats_codec.hpp"
#include "stats/planner_stats_index.hpp"
#include "stats/planner_stats_refresh.hpp"
#include "stats/planner_stats_sidecar.hpp"

namespace velvaroot {
namespace {

using testing::as_database;
using testing::commit;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;
namespace fs = std::filesystem;

class PlannerStatsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir() + "/db";
    engine_ = open_or_die(dir_, immediate_options());
  }
  void TearDown() override {
    engine_.reset();
    set_index_builder_thread_starter(nullptr);
  }

  void reopen() {
    ASSERT_TRUE(engine_->close(false));
    engine_.reset();
    engine_ = open_or_die(dir_, immediate_options());
  }

  LabelId node_label(const std::string& name) {
    auto ids = commit(engine_, {WalOp::EnsureNodeLabel{name, 0}});
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? static_cast<LabelId>(ids->front()) : 0;
  }

  // `n` nodes of `label` with property "v" = i % 3, then an edge from the first to each of the others.
  std::vector<NodeId> add_star(LabelId label, int n) {
    std::vector<WalOp> ops;
    for (int i = 0; i < n; ++i) {
      WalOp op = node_op(label, "k" + std::to_string(next_key_++));
      std::get<WalOp::Node>(op.op).record.props.set("v", PropValue::integer(i % 3));
      ops.push_back(std::move(op));
    }
    auto ids = commit(engine_, std::move(ops));
    EXPECT_TRUE(ids) << ids.error().display();
    if (!ids) return {};
    auto edge_label = commit(engine_, {WalOp::EnsureEdgeLabel{"LINK", 0}});
    EXPECT_TRUE(edge_label) << edge_label.error().display();
    if (!edge_label) return *ids;
    std::vector<WalOp> edges;
    for (std::size_t i = 1; i < ids->size(); ++i) {
      edges.push_back(edge_op((*ids)[0], (*ids)[i], static_cast<LabelId>(edge_label->front())));
    }
    auto committed = commit(engine_, std::move(edges));
    EXPECT_TRUE(committed) << committed.error().display();
    return *ids;
  }

  void flush() {
    auto reply = expect_reply<core_reply::Segment>(engine_->submit_core_write_request(core_op::Flush{}));
    ASSERT_TRUE(reply) << reply.error().display();
  }

  std::vector<std::shared_ptr<const SegmentReader>> segments() { return engine_->current_view()->sources().segments; }

  std::uint64_t declare_and_wait(SecondaryIndexKind kind, std::vector<SecondaryIndexFieldManifest> fields = {
                                                              SecondaryIndexFieldManifest::property("v")}) {
    auto info = ensure_node_property_index(as_database(engine_), "Person", PropertyIndexSpec{std::move(fields), kind});
    EXPECT_TRUE(info) << info.error().display();
    if (!info) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto listed = list_node_property_indexes(as_database(engine_));
      EXPECT_TRUE(listed);
      if (!listed) return 0;
      for (const auto& l : *listed) {
        if (l.index_id == info->index_id && l.state == SecondaryIndexState::Ready) return info->index_id;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "index never became ready";
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string dir_;
  EngineHandle engine_;
  int next_key_ = 0;
};

TEST_F(PlannerStatsEngineTest, FlushedSegmentsCarryStatisticsAcrossReopen) {
  const LabelId label = node_label("Person");
  add_star(label, 5);
  flush();
  ASSERT_EQ(segments().size(), 1u);
  const auto segment = segments()[0];
  const auto stats = segment_planner_stats(*segment);
  ASSERT_NE(stats, nullptr) << segment->planner_stats().reason;
  EXPECT_EQ(stats->segment_id, segment->segment_id());
  EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::Flush);
  EXPECT_EQ(stats->node_count, 5u);
  EXPECT_EQ(stats->edge_count, 4u);
  EXPECT_TRUE(stats->general_property_stats_complete);
  ASSERT_EQ(stats->node_label_stats.size(), 1u);
  EXPECT_EQ(stats->node_label_stats[0].label_id, label);
  ASSERT_EQ(stats->property_stats.size(), 1u);
  EXPECT_EQ(stats->property_stats[0].exact_distinct_count, 3u);
  EXPECT_EQ(stats->adjacency_stats.size(), 4u);
  EXPECT_TRUE(fs::exists(segment_dir_path(dir_, segment->segment_id()) + "/planner_stats.dat"));
  const SegmentPlannerStatsV1 before = *stats;

  reopen();
  ASSERT_EQ(segments().size(), 1u);
  const auto reread = segment_planner_stats(*segments()[0]);
  ASSERT_NE(reread, nullptr) << segments()[0]->planner_stats().reason;
  EXPECT_EQ(*reread, before);
  const EnginePlannerStats* merged = view_planner_stats(*engine_->current_view());
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->total_node_count, 5u);
  EXPECT_EQ(merged->merged_segment_count, 1u);
}

TEST_F(PlannerStatsEngineTest, ViewsMergeSegmentsButNotMemtables) {
  const LabelId person = node_label("Person");
  const LabelId city = node_label("City");
  add_star(person, 4);
  flush();
  add_star(city, 3);
  flush();
  add_star(person, 6);  // stays in the memtable

  const std::shared_ptr<const ReadView> view = engine_->current_view();
  const EnginePlannerStats* merged = view_planner_stats(*view);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->segment_count, 2u);
  EXPECT_EQ(merged->merged_segment_count, 2u);
  EXPECT_EQ(merged->total_node_count, 7u);
  EXPECT_EQ(merged->total_edge_count, 5u);
  EXPECT_EQ(merged->node_label_stats.at(person).node_count, 4u);
  EXPECT_EQ(merged->node_label_stats.at(city).node_count, 3u);
  // Each label is a known zero in the other segment.
  EXPECT_EQ(merged->timestamp_stats.at(person).coverage.covered_segments.size(), 2u);
  EXPECT_EQ(merged->property_stats.at({city, "v"}).coverage.covered_segments.size(), 2u);
  EXPECT_GT(merged->generation, 0u);
  // Two segments with disjoint nodes: both fresh, and the merged record carries the same grades as the view.
  EXPECT_EQ(merged->segment_staleness.size(), 2u);
  for (const auto& [id, grade] : merged->segment_staleness) {
    EXPECT_EQ(grade, static_cast<std::uint8_t>(view->sources().planner_stats->staleness.by_segment.at(id)));
  }
  EXPECT_EQ(merged->worst_staleness, static_cast<std::uint8_t>(SegmentStatsStaleness::Fresh));
}

TEST_F(PlannerStatsEngineTest, DamagedSidecarLeavesTheSegmentReadable) {
  const LabelId label = node_label("Person");
  const std::vector<NodeId> ids = add_star(label, 3);
  flush();
  const std::uint64_t segment_id = segments()[0]->segment_id();
  ASSERT_TRUE(engine_->close(false));
  engine_.reset();
  {
    const std::string path = segment_dir_path(dir_, segment_id) + "/planner_stats.dat";
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    file.seekp(-1, std::ios::end);
    file.put('\x7f');
  }
  engine_ = open_or_die(dir_, immediate_options());
  ASSERT_EQ(segments().size(), 1u);
  const auto segment = segments()[0];
  EXPECT_EQ(segment->planner_stats().state, PlannerStatsOutcome::State::Unavailable);
  EXPECT_FALSE(segment->planner_stats().reason.empty());
  EXPECT_EQ(segment_planner_stats(*segment), nullptr);
  const EnginePlannerStats* merged = view_planner_stats(*engine_->current_view());
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->rejected_segment_count, 1u);
  EXPECT_EQ(merged->node_count_coverage.unknown_segments, std::vector<std::uint64_t>{segment_id});
  EXPECT_TRUE(testing::read_node(engine_, ids[0]));
}

TEST_F(PlannerStatsEngineTest, ReadyIndexesGetStatisticsInNewSegments) {
  const LabelId label = node_label("Person");
  const std::uint64_t index_id = declare_and_wait(SecondaryIndexKind::Equality);
  ASSERT_NE(index_id, 0u);
  add_star(label, 6);
  flush();
  const auto stats = segment_planner_stats(*segments()[0]);
  ASSERT_NE(stats, nullptr) << segments()[0]->planner_stats().reason;
  ASSERT_EQ(stats->declared_indexes.size(), 1u);
  ASSERT_EQ(stats->equality_index_stats.size(), 1u);
  const EqualityIndexPlannerStats& eq = stats->equality_index_stats[0];
  EXPECT_EQ(eq.index_id, index_id);
  EXPECT_EQ(eq.total_postings, 6u);
  EXPECT_EQ(eq.value_group_count, 3u);
  EXPECT_EQ(stats->property_stats.at(0).tracked_reason, PropertyStatsTrackedReason::DeclaredEquality);

  const EnginePlannerStats* merged = view_planner_stats(*engine_->current_view());
  ASSERT_NE(merged, nullptr);
  const EqualityIndexEngineStats& engine_eq = merged->equality_index_stats.at(index_id);
  EXPECT_EQ(engine_eq.total_postings, 6u);
  EXPECT_EQ(engine_eq.coverage.covered_segments, std::vector<std::uint64_t>{segments()[0]->segment_id()});
}

// An index built over an existing segment rewrites that segment's statistics for the new Ready set; the
// flush's property section survives, and the statistics stay readable across a reopen.
TEST_F(PlannerStatsEngineTest, IndexBuildRefreshesExistingSegments) {
  const LabelId label = node_label("Person");
  add_star(label, 6);
  flush();
  const std::uint64_t index_id = declare_and_wait(SecondaryIndexKind::Range);
  ASSERT_NE(index_id, 0u);

  const auto check = [&](const char* when) {
    ASSERT_EQ(segments().size(), 1u) << when;
    const auto stats = segment_planner_stats(*segments()[0]);
    ASSERT_NE(stats, nullptr) << when << ": " << segments()[0]->planner_stats().reason;
    EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh) << when;
    EXPECT_FALSE(stats->truncated) << when;
    ASSERT_EQ(stats->declared_indexes.size(), 1u) << when;
    ASSERT_EQ(stats->range_index_stats.size(), 1u) << when;
    EXPECT_EQ(stats->range_index_stats[0].index_id, index_id) << when;
    EXPECT_EQ(stats->range_index_stats[0].total_entries, 6u) << when;
    ASSERT_EQ(stats->property_stats.size(), 1u) << when;
    EXPECT_EQ(stats->property_stats[0].present_count, 6u) << when;
    const EnginePlannerStats* merged = view_planner_stats(*engine_->current_view());
    ASSERT_NE(merged, nullptr) << when;
    EXPECT_EQ(merged->range_index_stats.at(index_id).coverage.covered_segments.size(), 1u) << when;
  };
  // The builder hands its refreshed readers to the engine after the build; wait for that publication.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto stats = segment_planner_stats(*segments()[0]);
    if (stats && stats->build_kind == PlannerStatsBuildKind::SecondaryIndexRefresh) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  check("after the build");
  reopen();
  check("after reopen");
}

// A compound index built over an existing segment: the statistics follow the new Ready set as well, so
// they stay readable.
TEST_F(PlannerStatsEngineTest, CompoundIndexBuildRefreshesExistingSegments) {
  const LabelId label = node_label("Person");
  add_star(label, 6);
  flush();
  const std::uint64_t index_id = declare_and_wait(
      SecondaryIndexKind::Equality,
      {SecondaryIndexFieldManifest::property("v"), SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Id)});
  ASSERT_NE(index_id, 0u);
  reopen();
  const auto stats = segment_planner_stats(*segments()[0]);
  ASSERT_NE(stats, nullptr) << segments()[0]->planner_stats().reason;
  ASSERT_EQ(stats->compound_index_stats.size(), 1u);
  const CompoundIndexPlannerStats& c = stats->compound_index_stats[0];
  EXPECT_EQ(c.index_id, index_id);
  EXPECT_EQ(c.total_postings, 6u);
  EXPECT_EQ(c.distinct_full_keys, 6u);
  EXPECT_EQ(c.prefix_stats.at(0).distinct_prefixes, 3u);  // v takes three values
  EXPECT_EQ(c.coverage, DeclaredIndexRuntimeCoverageState::Available);
}

// Dropping an index leaves the statistics of every segment readable: they are re-keyed to the indexes still
// declared, so the next open takes them, and the kept index's entry still counts for the planners.
TEST_F(PlannerStatsEngineTest, StatisticsStayReadableAfterAnUnrelatedIndexIsDropped) {
  const LabelId label = node_label("Person");
  const std::uint64_t kept = declare_and_wait(SecondaryIndexKind::Equality);
  const std::uint64_t dropped = declare_and_wait(SecondaryIndexKind::Range);
  ASSERT_NE(kept, 0u);
  ASSERT_NE(dropped, 0u);
  add_star(label, 6);
  flush();
  add_star(label, 4);
  flush();
  ASSERT_EQ(segments().size(), 2u);
  const auto fingerprints = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& segment : segments()) {
      auto manifest = segment_manifest_read(posix_file_system(),
                                            segment_dir_path(dir_, segment->segment_id()));
      EXPECT_TRUE(manifest);
      if (!manifest) continue;
      for (const auto& r : manifest->records) {
        if (r.kind == ComponentKind(ComponentVariant::PlannerStats)) out.push_back(r.build_fingerprint);
      }
    }
    return out;
  };
  const std::vector<std::uint64_t> before = fingerprints();
  ASSERT_EQ(before.size(), 2u);

  auto removed = drop_node_property_index(as_database(engine_), "Person",
                                          PropertyIndexSpec{{SecondaryIndexFieldManifest::property("v")},
                                                            SecondaryIndexKind::Range});
  ASSERT_TRUE(removed && *removed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<std::uint64_t> now = fingerprints();
    if (now.size() == 2 && now[0] != before[0] && now[1] != before[1]) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the statistics were never re-keyed";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reopen();
  ASSERT_EQ(segments().size(), 2u);
  for (const auto& segment : segments()) {
    ASSERT_NE(segment_planner_stats(*segment), nullptr) << segment->planner_stats().reason;
  }
  const EnginePlannerStats* merged = view_planner_stats(*engine_->current_view());
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->total_node_count, 10u);
  EXPECT_EQ(merged->equality_index_stats.at(kept).coverage.covered_segments.size(), 2u);
  EXPECT_FALSE(merged->range_index_stats.contains(dropped));
}

// The refresh's view of one segment: from its statistics when they read back, else from its metadata.
TEST_F(PlannerStatsEngineTest, RefreshViewStartsFromStatisticsOrMetadata) {
  const LabelId label = node_label("Person");
  add_star(label, 5);
  flush();
  const auto segment = segments()[0];
  SecondaryIndexManifestEntry declaration;
  declaration.index_id = 7;
  declaration.target.target = SecondaryIndexTarget::NodeProperty{label, "v"};
  declaration.state = SecondaryIndexState::Ready;
  const std::vector<SecondaryIndexManifestEntry> declarations{declaration};
  const std::vector<EqualityGroupPostings> groups{{1, 2}, {2, 3}};
  const auto view = [&](std::span<const std::uint8_t> sidecar) -> std::optional<SegmentPlannerStatsV1> {
    auto bytes = segment_planner_stats_view(*segment, sidecar, declarations, declaration,
                                            equality_index_stats_from_sidecar(declaration, groups, true));
    EXPECT_TRUE(bytes && *bytes);
    if (!bytes || !*bytes) return std::nullopt;
    auto read = planner_stats_sidecar_read(**bytes, segment->segment_id(), 5, 4);
    EXPECT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
    return read.stats ? std::optional(*read.stats) : std::nullopt;
  };

  auto derived = view({});
  ASSERT_TRUE(derived);
  EXPECT_TRUE(derived->truncated);
  EXPECT_FALSE(derived->general_property_stats_complete);
  EXPECT_TRUE(derived->general_property_budget_exhausted);
  EXPECT_TRUE(derived->property_stats.empty());
  EXPECT_EQ(derived->node_label_stats.at(0).node_count, 5u);
  EXPECT_EQ(derived->adjacency_stats.size(), 4u);
  EXPECT_EQ(derived->node_id_sample.size(), 5u);
  ASSERT_EQ(derived->equality_index_stats.size(), 1u);
  EXPECT_EQ(derived->equality_index_stats[0].total_postings, 5u);

  auto current = planner_stats_serialize(*segment_planner_stats(*segment));
  ASSERT_TRUE(current);
  auto kept = view(*current);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->truncated);
  EXPECT_EQ(kept->property_stats.size(), 1u);
  EXPECT_EQ(kept->timestamp_stats, derived->timestamp_stats);

  std::vector<std::uint8_t> broken = *current;
  broken.back() ^= 1;  // fails its checksum: treated like no statistics at all
  auto rederived = view(broken);
  ASSERT_TRUE(rederived);
  EXPECT_EQ(*rederived, *derived);

  // Refreshing the same index again replaces its entry.
  auto twice = segment_planner_stats_view(
      *segment, *planner_stats_serialize(*kept), declarations, declaration,
      equality_index_stats_from_sidecar(declaration, std::vector<EqualityGroupPostings>{{9, 1}}, true));
  ASSERT_TRUE(twice && *twice);
  auto read = planner_stats_sidecar_read(**twice, segment->segment_id(), 5, 4);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  ASSERT_EQ(read.stats->equality_index_stats.size(), 1u);
  EXPECT_EQ(read.stats->equality_index_stats[0].total_postings, 1u);
}

// The compaction's entry point: statistics of an output segment from stored records of its sources.
TEST_F(PlannerStatsEngineTest, CompactionWritesStatisticsFromStoredRecords) {
  const LabelId label = node_label("Person");
  add_star(label, 4);
  flush();
  const auto source = segments()[0];
  std::vector<PlannerStatsCompactionNode> nodes;
  for (std::uint64_t row = 0; row < source->node_metadata_row_count(); ++row) {
    auto meta = source->node_metadata(row);
    ASSERT_TRUE(meta) << meta.error().display();
    nodes.push_back({meta->id, meta->labels, meta->updated_at, source->node_records_payload(), meta->record_offset,
                     meta->record_length});
  }
  std::vector<PlannerStatsEdgeEnds> edges;
  for (std::uint64_t row = 0; row < source->edge_count(); ++row) {
    auto meta = source->edge_metadata_row(row);
    ASSERT_TRUE(meta) << meta.error().display();
    edges.push_back({meta->from, meta->to, meta->label_id});
  }
  const std::string out_dir = make_temp_dir();
  auto record = write_compaction_planner_stats(posix_file_system(), out_dir, 42, nodes, edges, {},
                                               SegmentSourceDigests{}, nullptr, {});
  ASSERT_TRUE(record);
  std::ifstream file(out_dir + "/planner_stats.dat", std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 192u);
  const auto read = planner_stats_sidecar_read(std::span(bytes).subspan(192), 42, 4, 3);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  EXPECT_EQ(read.stats->build_kind, PlannerStatsBuildKind::Compaction);
  EXPECT_EQ(read.stats->general_property_sampled_node_count, 4u);
  EXPECT_GT(read.stats->general_property_sampled_raw_bytes, 0u);
  EXPECT_EQ(read.stats->property_stats.at(0).present_count, 4u);

  // A stored record that does not decode: no statistics and no file, and no error for the compaction.
  std::vector<std::uint8_t> damaged(source->node_records_payload().begin(), source->node_records_payload().end());
  damaged[nodes[0].record_offset] = 0;
  nodes[0].source_records = damaged;
  const std::string bad_dir = make_temp_dir();
  EXPECT_FALSE(write_compaction_planner_stats(posix_file_system(), bad_dir, 43, nodes, edges, {},
                                              SegmentSourceDigests{}, nullptr, {}));
  EXPECT_FALSE(fs::exists(bad_dir + "/planner_stats.dat"));
}

// Copies the files below `from` on the in-memory file system to the directory `to` on disk.
void copy_tree(FaultInjectingFileSystem& faults, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> pending{{from, to}};
  while (!pending.empty()) {
    const auto [source, target] = pending.back();
    pending.pop_back();
    fs::create_directories(target);
    auto names = faults.list_dir(source);
    ASSERT_TRUE(names) << source;
    for (const std::string& name : *names) {
      const std::string path = source + "/" + name;
      if (std::optional<std::vector<std::uint8_t>> bytes = faults.live_contents(path)) {
        std::ofstream(target + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      } else {
        pending.emplace_back(path, target + "/" + name);
      }
    }
  }
}

// A refresh publishes a new generation of a segment's statistics and only then removes the file it
// supersedes. Whatever step fails or is cut short by a crash, the database reopens on a component list
// whose files are all there, reads the statistics that list names, and the scrub finds nothing amiss: a
// leftover file is merely unreferenced.
TEST(PlannerStatsGenerationTest, TheSupersededFileGoesOnlyOnceTheNewGenerationIsPublished) {
  struct Case {
    const char* name;
    std::optional<FileFault> fault;
    bool published;      // the refreshed generation is the one in force afterwards
    bool old_file_left;  // the flush's file is still on disk afterwards
  };
  const Case cases[] = {
      {"removed after publication", std::nullopt, true, false},
      // A failed removal leaves the disk as a crash between publication and removal would.
      {"removal fails", FileFault::on(FileOpKind::Remove).on_path("planner_stats.dat"), true, true},
      // The index sidecar's publication renames the segment manifest first, the statistics' second.
      {"publication fails", FileFault::on(FileOpKind::Rename, 2).on_path("segment_manifest"), false, true},
  };
  const std::string seg_dir = "/db/segments/seg_0001";
  const std::string flushed_file = seg_dir + "/planner_stats.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystem faults;
    ASSERT_TRUE(faults.create_dir("/db", true));
    EngineHandle engine = open_or_die("/db", immediate_options(), faults);
    auto label = commit(engine, {WalOp::EnsureNodeLabel{"Person", 0}});
    ASSERT_TRUE(label);
    std::vector<WalOp> ops;
    for (int i = 0; i < 6; ++i) {
      WalOp op = node_op(static_cast<LabelId>(label->front()), "k" + std::to_string(i));
      std::get<WalOp::Node>(op.op).record.props.set("v", PropValue::integer(i % 3));
      ops.push_back(std::move(op));
    }
    ASSERT_TRUE(commit(engine, std::move(ops)));
    ASSERT_TRUE(expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{})));
    ASSERT_TRUE(faults.live_contents(flushed_file)) << "a flush writes the statistics under the base name";

    const std::uint64_t flushed_generation = engine->current_view()->sources().segments.at(0)->manifest().generation;
    if (c.fault) faults.inject(*c.fault);
    auto info = ensure_node_property_index(
        as_database(engine), "Person",
        PropertyIndexSpec{{SecondaryIndexFieldManifest::property("v")}, SecondaryIndexKind::Range});
    ASSERT_TRUE(info) << info.error().display();
    // The build ends with the statistics refresh; its component list is the evidence that it ran.
    const auto refresh_done = [&] {
      auto manifest = segment_manifest_read(faults, seg_dir);
      return manifest && manifest->build_kind == SegmentBuildKind::SecondaryIndexRefresh &&
             std::any_of(manifest->records.begin(), manifest->records.end(), [](const SegmentComponentRecord& r) {
               return r.kind == ComponentKind(ComponentVariant::PlannerStats) && r.handle.external() &&
                      r.handle.external()->relative_path != "planner_stats.dat";
             });
    };
    // The builder hands the segment, reopened after the refresh, to the engine last.
    bool handed_over = false;
    for (int i = 0; i < 3000 && !handed_over; ++i) {
      handed_over = engine->current_view()->sources().segments.at(0)->manifest().generation > flushed_generation;
      if (!handed_over) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(refresh_done(), c.published);
    ASSERT_TRUE(engine->close(false));
    engine.reset();
    faults.simulate_crash();
    faults.clear_faults();

    EXPECT_EQ(faults.live_contents(flushed_file).has_value(), c.old_file_left);
    auto components = segment_manifest_read(faults, seg_dir);
    ASSERT_TRUE(components) << components.error().display();
    for (const SegmentComponentRecord& r : components->records) {
      if (const ComponentHandleExternal* external = r.handle.external()) {
        EXPECT_TRUE(faults.live_contents(seg_dir + "/" + external->relative_path)) << external->relative_path;
      }
    }

    engine = open_or_die("/db", immediate_options(), faults);
    ASSERT_TRUE(engine);
    const auto segments = engine->current_view()->sources().segments;
    ASSERT_EQ(segments.size(), 1u);
    const auto stats = segment_planner_stats(*segments[0]);
    if (c.published) {
      ASSERT_NE(stats, nullptr) << segments[0]->planner_stats().reason;
      EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh);
    } else {
      // The list still names the flush's file, which is intact; built before the index was Ready, its
      // statistics were keyed to other declarations, and the open re-keyed them to the ones in force: the
      // segment opens with the flush's statistics, which hold nothing for the new index.
      ASSERT_NE(stats, nullptr) << segments[0]->planner_stats().reason;
      EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::Flush);
      EXPECT_TRUE(stats->range_index_stats.empty());
    }
    ASSERT_TRUE(engine->close(false));

    // The scrub reads directories from the operating system itself, so it checks a copy on disk.
    const std::string copy = make_temp_dir() + "/db";
    copy_tree(faults, "/db", copy);
    auto scrubbed = scrub_database(copy, ScrubOptions{});
    ASSERT_TRUE(scrubbed) << scrubbed.error().display();
    EXPECT_TRUE(scrubbed->findings.empty());
    ASSERT_EQ(scrubbed->segments.size(), 1u);
    EXPECT_TRUE(scrubbed->segments[0].findings.empty());
    EXPECT_EQ(scrubbed->total_components_failed, 0u);
  }
}

}  // namespace
}  // namespace velvaroot
