// Background index builds while flushes and compactions replace the segments under them: a build that
// meets a segment retired meanwhile starts over on the new segment set instead of reporting damage, and a
// build over input that really is damaged still ends Failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include "database_testing.hpp"
#include "client/indexes.hpp"
#include "client/reads.hpp"
#include "engine/background_errors.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/index_builder.hpp"

namespace velvaroot {
namespace {

using testing::as_database;
using testing::commit;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;
namespace fs = std::filesystem;

PropertyIndexSpec value_index() {
  return PropertyIndexSpec{{SecondaryIndexFieldManifest::property("v")}, SecondaryIndexKind::Equality};
}

class IndexBuildRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir() + "/db";
    DbOptions options = immediate_options();
    // Compactions come only when the test asks, so that each one overlaps whatever build is running.
    options.compact_after_n_flushes = 0;
    engine_ = open_or_die(dir_, options);
    auto ids = commit(engine_, {WalOp::EnsureNodeLabel{"Person", 0}});
    ASSERT_TRUE(ids);
    person_ = static_cast<LabelId>(ids->front());
  }
  void TearDown() override { engine_.reset(); }

  bool write_segment(int round) {
    std::vector<WalOp> ops;
    for (int i = 0; i < 20; ++i) {
      WalOp op = node_op(person_, "k" + std::to_string(round) + "_" + std::to_string(i));
      std::get<WalOp::Node>(op.op).record.props.set("v", PropValue::integer(i % 4));
      ops.push_back(std::move(op));
    }
    if (!commit(engine_, std::move(ops))) return false;
    return static_cast<bool>(
        expect_reply<core_reply::Segment>(engine_->submit_core_write_request(core_op::Flush{})));
  }

  std::optional<NodePropertyIndexInfo> info_of(std::uint64_t index_id) {
    auto listed = list_node_property_indexes(as_database(engine_));
    if (!listed) return std::nullopt;
    for (const auto& info : *listed) {
      if (info.index_id == index_id) return info;
    }
    return std::nullopt;
  }

  // The declaration once it has left Building (or as it is after 30 s).
  std::optional<NodePropertyIndexInfo> settled(std::uint64_t index_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto info = info_of(index_id);
      if (!info || info->state != SecondaryIndexState::Building || std::chrono::steady_clock::now() > deadline) {
        return info;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::string dir_;
  EngineHandle engine_;
  LabelId person_ = 0;
};

TEST_F(IndexBuildRaceTest, BuildsOverlappingFlushesAndCompactionsNeverEndFailed) {
  for (int round = 0; round < 4; ++round) ASSERT_TRUE(write_segment(round));

  std::atomic<bool> done{false};
  std::atomic<int> compactions{0};
  std::thread churn([&] {
    for (int round = 4; !done.load(); ++round) {
      if (!write_segment(round)) break;
      if (round % 2 == 0) {
        auto reply = expect_reply<core_reply::Compaction>(engine_->submit_core_write_request(core_op::Compact{}));
        if (reply) compactions.fetch_add(1);
      }
    }
  });

  // Up to 300 builds, bounded in time so that a slow sanitizer build on two cores stays quick; about one
  // build in twenty failed falsely before, so even the floor of builds below shows the race.
  constexpr int kBuilds = 300;
  constexpr int kFewestBuilds = 60;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int failed = 0;
  int builds = 0;
  std::string first_error;
  for (; builds < kBuilds && (builds < kFewestBuilds || std::chrono::steady_clock::now() < deadline); ++builds) {
    const int build = builds;
    auto ensured = ensure_node_property_index(as_database(engine_), "Person", value_index());
    ASSERT_TRUE(ensured) << ensured.error().display();
    auto info = settled(ensured->index_id);
    ASSERT_TRUE(info);
    ASSERT_NE(info->state, SecondaryIndexState::Building) << "build " << build << " never settled";
    if (info->state == SecondaryIndexState::Failed) {
      ++failed;
      if (first_error.empty()) first_error = info->last_error.value_or("");
    }
    ASSERT_TRUE(drop_node_property_index(as_database(engine_), "Person", value_index()));
  }
  done.store(true);
  churn.join();
  EXPECT_GT(compactions.load(), 0) << "no compaction overlapped the builds";
  EXPECT_EQ(failed, 0) << "first false failure: " << first_error;

  // Nothing recorded on disk claims damage: a reopened database builds the index again to Ready.
  auto ensured = ensure_node_property_index(as_database(engine_), "Person", value_index());
  ASSERT_TRUE(ensured);
  ASSERT_TRUE(engine_->close(false));
  engine_ = open_or_die(dir_, immediate_options());
  auto info = settled(ensured->index_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, SecondaryIndexState::Ready) << info->last_error.value_or("");
}

// Real damage is still reported: a listed segment whose component manifest is gone cannot be read, and
// the declaration ends Failed with the reason instead of being retried forever.
TEST_F(IndexBuildRaceTest, ABuildOverADamagedListedSegmentEndsFailed) {
  ASSERT_TRUE(write_segment(0));
  ASSERT_TRUE(write_segment(1));
  const fs::path damaged = fs::path(dir_) / "segments" / "seg_0001" / "segment_manifest.dat";
  ASSERT_TRUE(fs::exists(damaged)) << damaged;
  fs::remove(damaged);

  auto ensured = ensure_node_property_index(as_database(engine_), "Person", value_index());
  ASSERT_TRUE(ensured) << ensured.error().display();
  auto info = settled(ensured->index_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, SecondaryIndexState::Failed);
  ASSERT_TRUE(info->last_error);
  EXPECT_TRUE(info->last_error->starts_with("corrupt record: ")) << *info->last_error;
  EXPECT_NE(info->last_error->find("segment_manifest.dat"), std::string::npos) << *info->last_error;
}

// Index declarations dropped, declared again and built while background compactions merge the segments
// that carry their sidecars. A compaction that finds an input's sidecar gone (purged after a drop, replaced
// by a build) rebuilds it from the records; none fails, and the indexes declared at the end answer exactly.
TEST(IndexChurnDuringCompactionTest, CompactionsNeverFailOnSidecarsThatChangeUnderThem) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const std::string dir = make_temp_dir() + "/db";
  DbOptions options = immediate_options();
  options.compact_after_n_flushes = 2;
  EngineHandle engine = open_or_die(dir, options);
  ASSERT_TRUE(engine);
  auto label = commit(engine, {WalOp::EnsureNodeLabel{"Person", 0}});
  ASSERT_TRUE(label);
  const auto person = static_cast<LabelId>(label->front());
  const PropertyIndexSpec specs[] = {
      {{SecondaryIndexFieldManifest::property("v")}, SecondaryIndexKind::Range},
      {{SecondaryIndexFieldManifest::property("v")}, SecondaryIndexKind::Equality},
      {{SecondaryIndexFieldManifest::property("v"), SecondaryIndexFieldManifest::property("w")},
       SecondaryIndexKind::Equality},
  };
  for (const PropertyIndexSpec& spec : specs) {
    ASSERT_TRUE(ensure_node_property_index(as_database(engine), "Person", spec));
  }

  // Nodes keep their keys across rounds, so compactions supersede versions and drop the old ones.
  constexpr int kKeys = 4000;
  constexpr int kValues = 13;
  std::vector<int> value_of(kKeys, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  for (; rounds < 40 && (rounds < 8 || std::chrono::steady_clock::now() < deadline); ++rounds) {
    std::vector<int> keys(kKeys);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<WalOp> ops;
    for (int i = 0; i < 1500; ++i) {
      const int key = keys[i];
      value_of[key] = static_cast<int>(rng() % kValues);
      WalOp op = node_op(person, "k" + std::to_string(key), static_cast<NodeId>(key + 1));
      std::get<WalOp::Node>(op.op).record.props.set("v", PropValue::integer(value_of[key]));
      std::get<WalOp::Node>(op.op).record.props.set("w", PropValue::integer(key % 3));
      ops.push_back(std::move(op));
    }
    ASSERT_TRUE(commit(engine, std::move(ops)));
    ASSERT_TRUE(expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{})));
    // Every other flush starts a background compaction; the declarations change under it at once or a
    // moment later.
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    for (int change = 1 + static_cast<int>(rng() % 3); change > 0; --change) {
      const PropertyIndexSpec& spec = specs[rng() % std::size(specs)];
      if (rng() % 2 == 0) {
        ASSERT_TRUE(drop_node_property_index(as_database(engine), "Person", spec));
      } else {
        ASSERT_TRUE(ensure_node_property_index(as_database(engine), "Person", spec));
      }
    }
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        RuntimeAccess access = engine->lock_runtime();
        return access.runtime->background_compaction == nullptr;
      },
      std::chrono::seconds(60)));
  {
    RuntimeAccess access = engine->lock_runtime();
    for (const BackgroundErrorReport& report : access.runtime->background_errors->recent()) {
      EXPECT_NE(report.source, BackgroundSource::Compaction) << report.line;
    }
  }

  // Declared once more, built to Ready, and read: every index answers as the records do.
  for (const PropertyIndexSpec& spec : specs) {
    ASSERT_TRUE(ensure_node_property_index(as_database(engine), "Person", spec));
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto listed = list_node_property_indexes(as_database(engine));
        return listed && std::all_of(listed->begin(), listed->end(), [](const NodePropertyIndexInfo& info) {
                 return info.state != SecondaryIndexState::Building;
               });
      },
      std::chrono::seconds(60)));
  auto listed = list_node_property_indexes(as_database(engine));
  ASSERT_TRUE(listed);
  for (const NodePropertyIndexInfo& info : *listed) {
    EXPECT_EQ(info.state, SecondaryIndexState::Ready) << info.index_id << ": " << info.last_error.value_or("");
  }
  for (int value = 0; value < kValues; ++value) {
    auto found = find_nodes(as_database(engine), "Person", "v", PropValue::integer(value), IdPageRequest{});
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->ids.size(), static_cast<std::size_t>(std::count(value_of.begin(), value_of.end(), value)))
        << "value " << value << " after " << rounds << " rounds";
  }
}

}  // namespace
}  // namespace velvaroot
