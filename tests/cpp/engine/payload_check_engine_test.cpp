// The digest checks of a database found on disk, through its lookups: the first lookup after the open
// hashes only what it touches, a damaged component is refused at its first touch and by every read after,
// one that no lookup touched is refused both before the background pass reaches it (once a read touches it)
// and after the pass (which reports it) whatever the read touches.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "api/database_lookups.hpp"
#include "api/database_writes.hpp"
#include "engine/background_payload_check.hpp"
#include "engine/database.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/engine_state.hpp"
#include "engine_testing.hpp"
#include "segment/component_identity.hpp"
#include "segment/component_verify.hpp"
#include "segment/segment_manifest.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

// Holds the background pass at its start until released.
class PassHold {
 public:
  PassHold() {
    BackgroundPayloadCheck::set_start_hook([this] {
      std::unique_lock lock(mutex_);
      cond_.wait(lock, [this] { return released_; });
    });
  }
  ~PassHold() {
    release();
    BackgroundPayloadCheck::set_start_hook(nullptr);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
};

class PayloadCheckEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_whole_check_ = whole_check_max_bytes();
    // The test database is small: without this every read would verify its segment whole.
    set_whole_check_max_bytes(0);
    path_ = testing::make_temp_dir() + "/db";
    Database db = open();
    for (int i = 0; i < 40; ++i) {
      NodeInput node;
      node.labels = {"Person"};
      node.key = fmt::format("p{}", i);
      node.props.set("num", PropValue::integer(i));
      auto id = upsert_node(db, std::move(node));
      ASSERT_TRUE(id) << id.error().display();
      nodes_.push_back(*id);
    }
    for (int i = 0; i + 1 < 40; ++i) {
      EdgeInput edge;
      edge.from = nodes_[i];
      edge.to = nodes_[i + 1];
      edge.label = "KNOWS";
      auto id = upsert_edge(db, std::move(edge));
      ASSERT_TRUE(id) << id.error().display();
      edges_.push_back(*id);
    }
    auto flushed = db.flush();
    ASSERT_TRUE(flushed) << flushed.error().display();
    {
      RuntimeAccess access = db.engine()->lock_runtime();
      ASSERT_TRUE(access);
      ASSERT_EQ(access.runtime->segments.size(), 1u);
      segment_dir_ = access.runtime->segments.front()->directory();
    }
    ASSERT_TRUE(db.close(false));
  }
  void TearDown() override { set_whole_check_max_bytes(saved_whole_check_); }

  Database open() {
    DatabaseOptions options;
    options.wal_immediate = true;
    auto opened = Database::open(path_, options);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  // Flips one bit in the middle of `kind`'s payload in the closed database; the text its check gives.
  std::string damage(ComponentVariant kind) {
    auto manifest = segment_manifest_read(posix_file_system(), segment_dir_);
    EXPECT_TRUE(manifest) << manifest.error().display();
    const SegmentComponentRecord* record = nullptr;
    for (const SegmentComponentRecord& r : manifest->records) {
      if (r.kind == ComponentKind(kind)) record = &r;
    }
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return {};
    const auto* range = record->handle.packed();
    EXPECT_NE(range, nullptr);
    if (range == nullptr) return {};
    const std::string path = join_path(segment_dir_, "segment.core");
    std::vector<std::uint8_t> bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::uint64_t start = kComponentIdentityHeaderLen + range->offset;
    bytes[start + record->payload_len / 2] ^= 0x10;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto payload = std::span<const std::uint8_t>(bytes).subspan(start, record->payload_len);
    return fmt::format("corrupt record: component {} payload SHA-256 mismatch: expected {}, got {}",
                       ComponentKind(kind).text(), short_digest_text(*record->payload_digest),
                       short_digest_text(sha256_digest(payload)));
  }

  static std::shared_ptr<const SegmentReader> segment_of(Database& db) {
    RuntimeAccess access = db.engine()->lock_runtime();
    return access ? access.runtime->segments.front() : nullptr;
  }
  static std::shared_ptr<BackgroundPayloadCheck> pass_of(Database& db) {
    RuntimeAccess access = db.engine()->lock_runtime();
    return access ? access.runtime->payload_check : nullptr;
  }
  static bool wait_for_pass(Database& db) {
    const auto pass = pass_of(db);
    if (!pass) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pass->completed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pass->completed();
  }

  std::string path_;
  std::string segment_dir_;
  std::vector<NodeId> nodes_;
  std::vector<EdgeId> edges_;
  std::uint64_t saved_whole_check_ = 0;
};

// The edge records are damaged; key lookups never touch them. Before the pass runs, a key lookup is served
// (hashing less than the segment holds), an edge lookup is refused with the digest text, and from then on the
// key lookup is refused too. After the pass has run, with no read having touched the edges, the key lookup is
// refused from the start and the pass has reported the damage.
TEST_F(PayloadCheckEngineTest, DamageNoReadTouchedIsNeverServedBeforeOrAfterTheBackgroundPass) {
  const std::string expected = damage(ComponentVariant::EdgeRecords);
  {
    // Declared first, so that the hold is released before the database closes, whatever fails below.
    std::optional<Database> opened;
    PassHold hold;
    opened.emplace(open());
    Database& db = *opened;
    auto found = lookup_node_by_key(db, "Person", "p17");
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, nodes_[17]);
    const PropValue* num = (*found)->props.find("num");
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(*num, PropValue::integer(17));
    const auto segment = segment_of(db);
    ASSERT_TRUE(segment);
    EXPECT_GT(segment->payload_bytes_hashed(), 0u);
    EXPECT_LT(segment->payload_bytes_hashed(), segment->held_payload_bytes());

    auto edge = lookup_edge(db, edges_[3]);
    ASSERT_FALSE(edge);
    EXPECT_EQ(edge.error().display(), expected);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto again = lookup_node_by_key(db, "Person", "p17");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().display(), expected);
    }
    hold.release();
    ASSERT_TRUE(db.close(false));
  }
  {
    Database db = open();
    ASSERT_TRUE(wait_for_pass(db));
    auto found = lookup_node_by_key(db, "Person", "p17");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), expected);
    RuntimeAccess access = db.engine()->lock_runtime();
    ASSERT_TRUE(access);
    std::vector<std::string> reported;
    for (const BackgroundErrorReport& report : access.runtime->background_errors->recent()) {
      if (report.source == BackgroundSource::PayloadCheck) reported.push_back(report.line);
    }
    const auto segment_id = access.runtime->segments.front()->segment_id();
    EXPECT_EQ(reported,
              std::vector<std::string>{fmt::format("background payload check of segment {}: {}", segment_id, expected)});
  }
}

// The key index is damaged: the first key lookup touches it and is refused with its text while the pass is
// still held, and an id lookup (which never reads the key index) is refused after it.
TEST_F(PayloadCheckEngineTest, ATouchedDamagedComponentIsRefusedAtFirstTouch) {
  const std::string expected = damage(ComponentVariant::KeyIndex);
  std::optional<Database> opened;
  PassHold hold;
  opened.emplace(open());
  Database& db = *opened;
  auto by_id = lookup_node(db, nodes_[5]);
  ASSERT_TRUE(by_id) << by_id.error().display();
  ASSERT_TRUE(*by_id);
  EXPECT_EQ((*by_id)->key, "p5");
  auto by_key = lookup_node_by_key(db, "Person", "p5");
  ASSERT_FALSE(by_key);
  EXPECT_EQ(by_key.error().display(), expected);
  const auto pass = pass_of(db);
  ASSERT_TRUE(pass);
  EXPECT_FALSE(pass->completed());
  auto after = lookup_node(db, nodes_[5]);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), expected);
  hold.release();
}

// A sound database: the pass completes and reports nothing, every lookup answers, and a read that may reach
// anything (a label scan) finds every segment already checked.
TEST_F(PayloadCheckEngineTest, ASoundDatabaseIsCheckedInTheBackgroundAndAnswersEverything) {
  Database db = open();
  ASSERT_TRUE(wait_for_pass(db));
  const auto segment = segment_of(db);
  ASSERT_TRUE(segment);
  EXPECT_TRUE(segment->payloads_checked());
  const std::uint64_t hashed = segment->payload_bytes_hashed();
  EXPECT_GE(hashed, segment->held_payload_bytes());
  for (std::size_t i = 0; i < nodes_.size(); i += 7) {
    auto found = lookup_node_by_key(db, "Person", fmt::format("p{}", i));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, nodes_[i]);
  }
  auto edge = lookup_edge(db, edges_[3]);
  ASSERT_TRUE(edge && *edge);
  EXPECT_EQ((*edge)->from, nodes_[3]);
  EXPECT_EQ(segment->payload_bytes_hashed(), hashed);
  RuntimeAccess access = db.engine()->lock_runtime();
  ASSERT_TRUE(access);
  for (const BackgroundErrorReport& report : access.runtime->background_errors->recent()) {
    EXPECT_NE(report.source, BackgroundSource::PayloadCheck) << report.line;
  }
}

}  // namespace
}  // namespace velvaroot
