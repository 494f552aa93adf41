// Label pages and time-range finds over memtables large enough that their label cursors step through many
// chunks (past the largest chunk size), with a segment and a frozen memtable underneath, deletions,
// relabels and moved times, and a view older than the active memtable's newest writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "query/time_range_finds.hpp"
#include "source_list_testing.hpp"

namespace velvaroot {
namespace {

using namespace source_list_testing;

constexpr LabelId kItem = 1;
constexpr LabelId kOther = 2;

struct ModelNode {
  std::vector<LabelId> labels;
  std::int64_t updated_at = 0;
};
using Model = std::map<NodeId, ModelNode>;

WalOp node_with(NodeId id, const ModelNode& n) {
  NodeRecord record;
  record.id = id;
  record.labels = *NodeLabelSet::from_ids(n.labels);
  record.key = "k" + std::to_string(id);
  record.created_at = 0;
  record.updated_at = n.updated_at;
  record.weight = 1.0f;
  return WalOp::Node{std::move(record)};
}

std::vector<NodeId> expected_ids(const Model& model, LabelId label, std::int64_t from, std::int64_t to) {
  std::vector<NodeId> ids;
  for (const auto& [id, n] : model) {
    const bool has = std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end();
    if (has && n.updated_at >= from && n.updated_at <= to) ids.push_back(id);
  }
  return ids;
}

// Every page of `read` with page size `limit`, concatenated; has_more must never lead to an empty page.
template <class Read>
std::vector<NodeId> all_pages(std::uint64_t limit, Read&& read) {
  std::vector<NodeId> seen;
  std::optional<std::uint64_t> after;
  for (int pages = 0; pages < 100000; ++pages) {
    const IdPage page = value_or_fail(read(IdPageRequest{limit, after}));
    EXPECT_LE(page.ids.size(), limit == 0 ? UINT64_MAX : limit);
    if (after) {
      EXPECT_FALSE(page.ids.empty()) << "has_more led to an empty page";
    }
    seen.insert(seen.end(), page.ids.begin(), page.ids.end());
    if (!page.has_more) break;
    EXPECT_EQ(page.last_id, page.ids.back());
    after = page.last_id;
  }
  return seen;
}

TEST(MemtableLabelPages, ManyChunksAcrossSourcesMatchTheModel) {
  std::mt19937_64 rng(7);
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Item", 0}, WalOp::EnsureNodeLabel{"Other", 0}});
  Model model;
  auto write = [&](NodeId id, ModelNode n, std::vector<WalOp>& ops) {
    ops.push_back(node_with(id, n));
    model[id] = std::move(n);
  };
  auto random_node = [&] {
    ModelNode n;
    const unsigned pick = rng() % 8;
    n.labels = pick == 0   ? std::vector<LabelId>{kOther}
               : pick == 1 ? std::vector<LabelId>{kItem, kOther}
                           : std::vector<LabelId>{kItem};
    n.updated_at = static_cast<std::int64_t>(rng() % 2001) - 1000;
    return n;
  };

  // Segment: ids 1..1500. Frozen memtable: rewrites and deletions of some, ids 1501..3000 new.
  std::vector<WalOp> ops;
  for (NodeId id = 1; id <= 1500; ++id) write(id, random_node(), ops);
  commit_or_fail(engine, std::move(ops));
  flush_all(engine);
  ops = {};
  for (NodeId id = 1; id <= 3000; ++id) {
    if (id <= 1500 && rng() % 4 != 0) continue;
    if (id <= 1500 && rng() % 3 == 0) {
      ops.push_back(WalOp::DeleteNode{id, 0});
      model.erase(id);
    } else {
      write(id, random_node(), ops);
    }
  }
  commit_or_fail(engine, std::move(ops));
  freeze(engine);

  // Active memtable: 2500 new ids past the largest chunk, plus rewrites, relabels and deletions of older
  // ones, in several commits so that the newest changes can be left out of an older view.
  ops = {};
  for (NodeId id = 3001; id <= 5500; ++id) write(id, random_node(), ops);
  commit_or_fail(engine, std::move(ops));
  for (int round = 0; round < 2; ++round) {
    ops = {};
    for (int i = 0; i < 600; ++i) {
      const NodeId id = 1 + rng() % 5500;
      if (rng() % 4 == 0) {
        ops.push_back(WalOp::DeleteNode{id, 0});
        model.erase(id);
      } else {
        write(id, random_node(), ops);
      }
    }
    commit_or_fail(engine, std::move(ops));
  }
  auto older_guard = engine->begin_read();
  ASSERT_TRUE(older_guard);
  const Model older_model = model;

  // Written after the older view was taken: the view must not see any of it.
  ops = {};
  for (int i = 0; i < 400; ++i) {
    const NodeId id = 1 + rng() % 6000;
    if (rng() % 3 == 0) {
      ops.push_back(WalOp::DeleteNode{id, 0});
      model.erase(id);
    } else {
      write(id, random_node(), ops);
    }
  }
  commit_or_fail(engine, std::move(ops));
  auto newer_guard = engine->begin_read();
  ASSERT_TRUE(newer_guard);

  struct Checked {
    const char* name;
    const ReadView& view;
    const Model& model;
  };
  const Checked views[] = {{"older view", older_guard->view(), older_model},
                           {"newer view", newer_guard->view(), model}};
  for (const Checked& c : views) {
    SCOPED_TRACE(c.name);
    const SeqNo seq = c.view.published_seq();
    ASSERT_EQ(c.view.sources().frozen.size(), 1u);
    ASSERT_EQ(c.view.sources().segments.size(), 1u);
    for (LabelId label : {kItem, kOther}) {
      SCOPED_TRACE("label " + std::to_string(label));
      const std::vector<NodeId> members = expected_ids(c.model, label, INT64_MIN, INT64_MAX);
      EXPECT_EQ(value_or_fail(node_ids_by_label(c.view, seq, label)), members);
      for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{37}, std::uint64_t{1500}}) {
        EXPECT_EQ(
            all_pages(limit, [&](IdPageRequest page) { return node_ids_by_labels_paged(c.view, seq, label, page); }),
            members)
            << "limit " << limit;
      }
      // A page that starts deep inside the memtables.
      const IdPage deep = value_or_fail(node_ids_by_labels_paged(c.view, seq, label, {50, 4000}));
      std::vector<NodeId> deep_expected;
      for (NodeId id : members) {
        if (id > 4000 && deep_expected.size() < 50) deep_expected.push_back(id);
      }
      EXPECT_EQ(deep.ids, deep_expected);

      // Wide ranges take the label's id order, narrow ones the time index; both ends inclusive, negative
      // times included.
      for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{-1000, 1000},
                              {-900, 800},
                              {-3, 3},
                              {17, 17},
                              {-1000, -990},
                              {5, -5}}) {
        const std::vector<NodeId> matches = expected_ids(c.model, label, from, to);
        for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{500}}) {
          EXPECT_EQ(all_pages(limit,
                              [&](IdPageRequest page) {
                                return find_nodes_by_time_range(c.view, seq, label, from, to, page);
                              }),
                    matches)
              << "range [" << from << ", " << to << "] limit " << limit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
