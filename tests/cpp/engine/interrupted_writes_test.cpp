// Writes and opens answer to their caller's interruption only before anything is logged or changed on
// disk: an interrupted one leaves the database exactly as it was, and the same call without the flag then
// writes (or opens) in full; a compaction asked for by a call stops without merging anything. Label scans,
// edge listings, edge queries and bulk key lookups stop at their next batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/database_reads.hpp"
#include "api/database_txn.hpp"
#include "api/database_writes.hpp"
#include "client/lookups.hpp"
#include "common/interrupt.hpp"
#include "database_testing.hpp"
#include "engine/database_open.hpp"
#include "query/edge_execution.hpp"
#include "query/node_query.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::make_temp_dir;

constexpr const char* kInterrupted = "invalid operation: interrupted";

DatabaseOptions immediate() {
  DatabaseOptions options;
  options.wal_immediate = true;
  return options;
}

Database open_db(const std::string& dir) {
  auto opened = Database::open(dir, immediate());
  if (!opened) ADD_FAILURE() << "open failed: " << opened.error().display();
  return std::move(*opened);
}

std::vector<NodeInput> nodes(const std::string& label, int count, int first = 0) {
  std::vector<NodeInput> out;
  for (int i = first; i < first + count; ++i) {
    NodeInput node;
    node.labels = {label};
    node.key = label + std::to_string(i);
    out.push_back(std::move(node));
  }
  return out;
}

template <class T>
Status status_of(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

std::uint64_t count_of(Database& db, const std::string& label) {
  const std::string labels[] = {label};
  auto counted = count_nodes_by_labels(db, labels);
  EXPECT_TRUE(counted) << counted.error().display();
  return counted ? *counted : 0;
}

// Every file of the directory with its bytes, the lock file aside (an open takes it before anything else).
std::map<std::string, std::string> directory_contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == kDatabaseLockFileName) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[std::filesystem::relative(entry.path(), dir).string()] = bytes.str();
  }
  return out;
}

struct WriteCase {
  const char* name;
  // Nodes of label "W" the write adds when it goes through.
  std::uint64_t adds;
  std::function<Status(Database&)> write;
};

std::vector<WriteCase> write_cases() {
  return {
      {"one node", 1, [](Database& db) { return status_of(upsert_node(db, nodes("W", 1)[0])); }},
      // Large enough for the planning loops' own polls and for the log frames to be encoded in parallel.
      {"batch of nodes", 20000, [](Database& db) { return status_of(batch_upsert_nodes(db, nodes("W", 20000))); }},
      {"batch of edges and nodes", 2,
       [](Database& db) -> Status {
         auto ends = batch_upsert_nodes(db, nodes("W", 2, 500000));
         if (!ends) return fail(std::move(ends.error()));
         std::vector<EdgeInput> edges;
         for (int i = 0; i < 10000; ++i) {
           EdgeInput edge;
           edge.from = (*ends)[0];
           edge.to = (*ends)[1];
           edge.label = "E";
           edges.push_back(std::move(edge));
         }
         return status_of(batch_upsert_edges(db, std::move(edges)));
       }},
      {"transaction commit", 300,
       [](Database& db) -> Status {
         auto txn = WriteTxn::begin(db);
         if (!txn) return fail(std::move(txn.error()));
         for (int i = 0; i < 300; ++i) {
           txn_op::UpsertNode node;
           node.labels = {"W"};
           node.key = "t" + std::to_string(i);
           if (auto staged = txn->upsert_node(std::move(node)); !staged) return fail(std::move(staged.error()));
         }
         return status_of(txn->commit());
       }},
  };
}

TEST(InterruptedWrites, AnInterruptedWriteIsRefusedWholeAndTheSameWriteThenGoesThrough) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    Database db = open_db(dir);
    {
      StopFlag call;
      call.raise(StopReason::Interrupted);
      const StopScope scope(&call, nullptr);
      Status refused = c.write(db);
      ASSERT_FALSE(refused);
      // The batch of edges writes its two end nodes first: that request is refused as well.
      EXPECT_EQ(refused.error().display(), kInterrupted);
    }
    EXPECT_EQ(count_of(db, "W"), 0u);
    // The flag belonged to the call: the engine itself goes on, and the write is whole the second time.
    StopFlag quiet;
    const StopScope scope(&quiet, nullptr);
    Status written = c.write(db);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(count_of(db, "W"), c.adds);
    ASSERT_TRUE(db.close(true));
    db.release();
    // Nothing of the refused attempt reached the log either.
    Database again = open_db(dir);
    EXPECT_EQ(count_of(again, "W"), c.adds);
    again.release();
  }
}

TEST(InterruptedWrites, AnInterruptedOpenStopsInTheReplayAndChangesNoFile) {
  const std::string dir = make_temp_dir();
  {
    Database db = open_db(dir);
    for (int batch = 0; batch < 4; ++batch) ASSERT_TRUE(batch_upsert_nodes(db, nodes("R", 5000, batch * 5000)));
    // A forced close leaves the log unflushed: the next open replays 20,000 records.
    ASSERT_TRUE(db.close(true));
    db.release();
  }
  const auto before = directory_contents(dir);
  {
    StopFlag call;
    call.raise(StopReason::Interrupted);
    const StopScope scope(&call, nullptr);
    auto opened = Database::open(dir, immediate());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), kInterrupted);
  }
  EXPECT_EQ(directory_contents(dir), before);
  Database db = open_db(dir);
  EXPECT_EQ(count_of(db, "R"), 20000u);
  db.release();
}

// A compaction asked for by a call stops when the call is interrupted and leaves the segments as they were:
// the same compaction afterwards still finds two segments to merge.
TEST(InterruptedWrites, AnInterruptedCompactionLeavesTheSegmentsAndThenRuns) {
  const std::string dir = make_temp_dir();
  Database db = open_db(dir);
  for (int part = 0; part < 2; ++part) {
    ASSERT_TRUE(batch_upsert_nodes(db, nodes("C", 5000, part * 5000)));
    ASSERT_TRUE(db.flush());
  }
  {
    StopFlag call;
    call.raise(StopReason::Interrupted);
    const StopScope scope(&call, nullptr);
    auto stopped = db.compact();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::CompactionCancelled);
  }
  EXPECT_EQ(count_of(db, "C"), 10000u);
  auto compacted = db.compact();
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_TRUE(compacted->has_value()) << "the stopped compaction merged nothing";
  EXPECT_EQ(count_of(db, "C"), 10000u);
  db.release();
}

TEST(InterruptedReads, LabelScansAndEdgeListingsStopAtTheirNextBatch) {
  const std::string dir = make_temp_dir();
  Database db = open_db(dir);
  auto ids = batch_upsert_nodes(db, nodes("L", 10000));
  ASSERT_TRUE(ids);
  std::vector<EdgeInput> edges;
  for (std::size_t i = 0; i + 1 < ids->size(); ++i) {
    EdgeInput edge;
    edge.from = (*ids)[i];
    edge.to = (*ids)[i + 1];
    edge.label = "E";
    edges.push_back(std::move(edge));
  }
  ASSERT_TRUE(batch_upsert_edges(db, std::move(edges)));
  // Both in a segment and in the memtable, which the scans merge.
  ASSERT_TRUE(db.flush());
  ASSERT_TRUE(batch_upsert_nodes(db, nodes("L", 10, 10000)));
  const std::string labels[] = {"L"};
  const std::vector<std::pair<const char*, std::function<Status()>>> reads = {
      {"nodes_by_labels", [&] { return status_of(nodes_by_labels(db, labels)); }},
      {"get_nodes_by_labels", [&] { return status_of(get_nodes_by_labels(db, labels)); }},
      {"count_nodes_by_labels", [&] { return status_of(count_nodes_by_labels(db, labels)); }},
      {"edges_by_label", [&] { return status_of(edges_by_label(db, "E")); }},
      {"get_edges_by_label", [&] { return status_of(get_edges_by_label(db, "E")); }},
      {"edge query by label",
       [&] {
         EdgeQuery query;
         query.label = "E";
         return status_of(run_edge_id_query(db, query));
       }},
      {"edge query over every edge",
       [&] {
         EdgeQuery query;
         query.allow_full_scan = true;
         return status_of(run_edge_id_query(db, query));
       }},
      // The lookup a large transaction commit makes of its keys before anything is logged: keys found in
      // the segment, in the memtable and nowhere.
      {"bulk key lookup",
       [&] {
         std::vector<NodeKeyQuery> queries;
         for (int i = 0; i < 10020; i += 2) queries.push_back({"L", "L" + std::to_string(i)});
         return status_of(lookup_nodes_by_keys(db, std::move(queries)));
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    {
      StopFlag call;
      call.raise(StopReason::Interrupted);
      const StopScope scope(&call, nullptr);
      Status stopped = read();
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().display(), kInterrupted);
    }
    EXPECT_TRUE(read());
  }
  db.release();
}

}  // namespace
}  // namespace velvaroot
