// The cursor steps of paged label reads and time-range finds: node_ids_with_label_after and
// node_ids_updated_between_after, over versions invisible at the read sequence, deletions, relabels, moved
// times and the after-id boundary, and against a plain model over random histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;
using Ids = std::vector<NodeId>;

constexpr LabelId kP = 1;
constexpr LabelId kA = 2;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
// No step in these tests returns anywhere near 1000 ids, so kAll acts as an unbounded count.
constexpr std::uint64_t kAll = 1000;

// Starts from an empty buffer, so the returned count must equal the number of ids appended.
Ids label_step(const Memtable& m, LabelId label, SeqNo snapshot, std::optional<NodeId> after, std::uint64_t max_count) {
  Ids out;
  const std::size_t got = m.node_ids_with_label_after(label, snapshot, after, max_count, out);
  EXPECT_EQ(got, out.size());
  return out;
}

// Same check as label_step, for the time-range step.
Ids time_step(const Memtable& m, LabelId label, std::int64_t from, std::int64_t to, SeqNo snapshot,
              std::optional<NodeId> after, std::uint64_t max_count) {
  Ids out;
  const std::size_t got = m.node_ids_updated_between_after(label, from, to, snapshot, after, max_count, out);
  EXPECT_EQ(got, out.size());
  return out;
}

// Node 2 is deleted at 6 and written again at 8; node 3 loses P at 7; node 6 appears at 9; node 1's time
// moves from 10 to 70 at 10.
class MemtableLabelSteps : public ::testing::Test {
 protected:
  // The version visible at a snapshot is the newest one whose sequence is at or below it; nodes 4
  // and 5 keep their first and only version.
  void SetUp() override {
    put(m_, 1, node(1, {kP}, "a", {}, 10));
    put(m_, 2, node(2, {kP}, "b", {}, 20));
    put(m_, 3, node(3, {kP, kA}, "c", {}, 30));
    put(m_, 4, node(4, {kP}, "d", {}, 40));
    put(m_, 5, node(5, {kA}, "e", {}, 50));
    del_node(m_, 6, 2);
    put(m_, 7, node(3, {kA}, "c", {}, 35));
    put(m_, 8, node(2, {kP}, "b", {}, 25));
    put(m_, 9, node(6, {kP}, "f", {}, 60));
    put(m_, 10, node(1, {kP}, "a", {}, 70));
  }

  Memtable m_;
};

TEST_F(MemtableLabelSteps, LabelStepFollowsVisibilityAndBoundaries) {
  struct Case {
    const char* name;
    LabelId label;
    SeqNo snapshot;
    std::optional<NodeId> after;
    std::uint64_t max_count;
    Ids expected;
  };
  // Traced at snapshot 7: node 2 is deleted and node 3 now holds only kA, leaving {1, 4}; at 8
  // node 2 comes back with kP.
  const Case cases[] = {
      {"nothing visible yet", kP, 0, std::nullopt, kAll, {}},
      {"before the deletion", kP, 5, std::nullopt, kAll, {1, 2, 3, 4}},
      {"deleted node left out", kP, 6, std::nullopt, kAll, {1, 3, 4}},
      {"relabelled node left out", kP, 7, std::nullopt, kAll, {1, 4}},
      {"written again after deletion", kP, 8, std::nullopt, kAll, {1, 2, 4}},
      {"newest state", kP, kMax, std::nullopt, kAll, {1, 2, 4, 6}},
      {"other label keeps the relabelled node", kA, kMax, std::nullopt, kAll, {3, 5}},
      {"after is exclusive", kP, kMax, 2, kAll, {4, 6}},
      {"after between ids", kP, kMax, 3, kAll, {4, 6}},
      {"after 0 still excludes nothing listed", kP, kMax, 0, kAll, {1, 2, 4, 6}},
      {"after the last id", kP, kMax, 6, kAll, {}},
      {"after the largest id", kP, kMax, kMax, kAll, {}},
      {"bounded by max_count", kP, kMax, std::nullopt, 2, {1, 2}},
      {"bounded, resumed", kP, kMax, 2, 1, {4}},
      {"max_count 0", kP, kMax, std::nullopt, 0, {}},
      {"unknown label", 99, kMax, std::nullopt, kAll, {}},
      // The next label's members never leak into a label's range.
      {"range ends at its label", kP - 1, kMax, std::nullopt, kAll, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label_step(m_, c.label, c.snapshot, c.after, c.max_count), c.expected);
  }
}

TEST_F(MemtableLabelSteps, TimeStepFollowsVisibilityTimesAndBoundaries) {
  struct Case {
    const char* name;
    LabelId label;
    std::int64_t from, to;
    SeqNo snapshot;
    std::optional<NodeId> after;
    std::uint64_t max_count;
    Ids expected;
  };
  // Traced at snapshot 8: node 2's new time is 25 and node 3 has lost kP, so the range 20..40
  // yields {2, 4}. Node 1 keeps time 10 until its rewrite at sequence 10.
  const Case cases[] = {
      {"range before the deletion", kP, 20, 40, 5, std::nullopt, kAll, {2, 3, 4}},
      {"deleted and relabelled left out", kP, 20, 40, 7, std::nullopt, kAll, {4}},
      {"rewritten node judged by its new time", kP, 20, 40, 8, std::nullopt, kAll, {2, 4}},
      {"old time of a moved node", kP, 10, 10, 9, std::nullopt, kAll, {1}},
      {"moved node gone from its old time", kP, 10, 10, kMax, std::nullopt, kAll, {}},
      {"moved node at its new time", kP, 60, 70, kMax, std::nullopt, kAll, {1, 6}},
      {"both ends inclusive", kP, 25, 25, kMax, std::nullopt, kAll, {2}},
      {"empty range", kP, 41, 59, kMax, std::nullopt, kAll, {}},
      {"reversed range", kP, 40, 20, kMax, std::nullopt, kAll, {}},
      {"whole time line", kP, kMinTime, kMaxTime, kMax, std::nullopt, kAll, {1, 2, 4, 6}},
      {"other label", kA, kMinTime, kMaxTime, kMax, std::nullopt, kAll, {3, 5}},
      {"relabelled node under its kept label", kA, 35, 35, kMax, std::nullopt, kAll, {3}},
      {"after is exclusive", kP, kMinTime, kMaxTime, kMax, 2, kAll, {4, 6}},
      {"after the largest id", kP, kMinTime, kMaxTime, kMax, kMax, kAll, {}},
      // The smallest ids are kept, whatever their times' order.
      {"bounded keeps smallest ids", kP, kMinTime, kMaxTime, kMax, std::nullopt, 2, {1, 2}},
      {"bounded, resumed", kP, kMinTime, kMaxTime, kMax, 2, 1, {4}},
      {"max_count 0", kP, kMinTime, kMaxTime, kMax, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(time_step(m_, c.label, c.from, c.to, c.snapshot, c.after, c.max_count), c.expected);
  }
}

// The steps append and never clear the buffer, and each returns only the count it added.
TEST_F(MemtableLabelSteps, StepsAppendToTheCallersBuffer) {
  Ids out = {77};
  EXPECT_EQ(m_.node_ids_with_label_after(kP, kMax, std::nullopt, 2, out), 2u);
  EXPECT_EQ(out, (Ids{77, 1, 2}));
  EXPECT_EQ(m_.node_ids_updated_between_after(kP, 60, 70, kMax, std::nullopt, kAll, out), 2u);
  EXPECT_EQ(out, (Ids{77, 1, 2, 1, 6}));
}

// ---- Random histories against a plain model ----------------------------------------------------------

struct ModelVersion {
  SeqNo seq;
  // False marks a deletion; its labels and time are then unused.
  bool live;
  std::vector<LabelId> labels;
  std::int64_t updated_at;
};

// A reference model: every version of each id in write order, read by a linear scan.
class Model {
 public:
  // Sequences are written in rising order, so each chain stays sorted by sequence.
  void write(NodeId id, ModelVersion v) { versions_[id].push_back(std::move(v)); }

  // The ids whose visible version is live, carries the label and lies in the range, ascending, above `after`.
  Ids expected(LabelId label, std::int64_t from, std::int64_t to, SeqNo snapshot, std::optional<NodeId> after,
               std::uint64_t max_count) const {
    Ids ids;
    // The map iterates ids in ascending order, the order the memtable's steps return.
    for (const auto& [id, chain] : versions_) {
      if (after && id <= *after) continue;
      const ModelVersion* visible = nullptr;
      // The last version at or below the snapshot wins, which relies on each chain being sorted.
      for (const ModelVersion& v : chain) {
        if (v.seq <= snapshot) visible = &v;
      }
      if (visible == nullptr || !visible->live) continue;
      if (std::find(visible->labels.begin(), visible->labels.end(), label) == visible->labels.end()) continue;
      if (visible->updated_at < from || visible->updated_at > to) continue;
      // The bound is checked only once an id qualifies, so a max_count of 0 yields nothing, and
      // the loop stops at exactly max_count ids.
      if (ids.size() == max_count) break;
      ids.push_back(id);
    }
    return ids;
  }

 private:
  std::map<NodeId, std::vector<ModelVersion>> versions_;
};

// Upserts (labels and times changing, empty label sets included), deletions and rewrites of deleted ids,
// then every step checked at random snapshots, resume points, bounds and ranges, narrow and wide, and a
// chunked walk of each step that must rebuild the whole answer.
TEST(MemtableLabelStepsModel, RandomHistoriesMatchModel) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    Memtable m;
    Model model;
    // id_count lies in 20..219 and ops in 200..999, so ids are often rewritten and deleted more
    // than once.
    const NodeId id_count = 20 + rng() % 200;
    const int ops = 200 + static_cast<int>(rng() % 800);
    SeqNo seq = 0;
    for (int i = 0; i < ops; ++i) {
      ++seq;
      const NodeId id = 1 + rng() % id_count;
      // About one op in six is a deletion, often of an id never written before.
      if (rng() % 6 == 0) {
        del_node(m, seq, id);
        model.write(id, {seq, false, {}, 0});
        continue;
      }
      std::vector<LabelId> label_ids;
      // Each of labels 1 to 3 is kept with even odds, so an empty label set also occurs.
      for (LabelId l = 1; l <= 3; ++l) {
        if (rng() % 2 == 0) label_ids.push_back(l);
      }
      // Times fall in -20..20, so they overlap the query ranges chosen below.
      NodeRecord r = node(id, {}, "k" + std::to_string(id), {}, static_cast<std::int64_t>(rng() % 41) - 20);
      r.labels = *NodeLabelSet::from_ids(label_ids);
      put(m, seq, r);
      model.write(id, {seq, true, label_ids, r.updated_at});
    }

    for (int q = 0; q < 300; ++q) {
      const LabelId label = 1 + rng() % 3;
      // One query in eight reads the newest state; otherwise the snapshot lies in 0..seq, where 0
      // precedes every op.
      const SeqNo snapshot = rng() % 8 == 0 ? kMax : rng() % (seq + 1);
      // after reaches up to id_count + 1, past every id, so an empty result is also exercised.
      const std::optional<NodeId> after = rng() % 3 == 0 ? std::nullopt : std::optional<NodeId>(rng() % (id_count + 2));
      const std::uint64_t max_count = rng() % 4 == 0 ? kAll : 1 + rng() % 20;
      std::int64_t from = static_cast<std::int64_t>(rng() % 45) - 22;
      // A third of the ranges are narrow (width 0 to 2); one in ten is then swapped, giving a
      // reversed range that the model answers as empty.
      std::int64_t to = from + static_cast<std::int64_t>(rng() % 3 == 0 ? rng() % 3 : rng() % 45);
      if (rng() % 10 == 0) std::swap(from, to);
      SCOPED_TRACE(::testing::Message() << "label " << label << " snapshot " << snapshot << " after "
                                        << (after ? std::to_string(*after) : "none") << " max " << max_count
                                        << " range [" << from << ", " << to << "]");
      // The label step is the time step over the whole time line.
      ASSERT_EQ(label_step(m, label, snapshot, after, max_count),
                model.expected(label, kMinTime, kMaxTime, snapshot, after, max_count));
      ASSERT_EQ(time_step(m, label, from, to, snapshot, after, max_count),
                model.expected(label, from, to, snapshot, after, max_count));
    }

    // Chunked walks, as the engine's cursors take them, give the whole list.
    for (LabelId label = 1; label <= 3; ++label) {
      // A chunk of 1 to 7 forces many resumed calls over one answer.
      const std::uint64_t chunk = 1 + rng() % 7;
      const SeqNo snapshot = rng() % (seq + 1);
      const std::int64_t from = static_cast<std::int64_t>(rng() % 41) - 20;
      const std::int64_t to = from + static_cast<std::int64_t>(rng() % 20);
      for (bool timed : {false, true}) {
        Ids walked;
        std::optional<NodeId> resume;
        // Each call resumes after the last id taken; a short chunk ends the walk, and an exactly
        // full final chunk costs one more call that returns 0.
        for (;;) {
          const std::size_t before = walked.size();
          const std::size_t got =
              timed ? m.node_ids_updated_between_after(label, from, to, snapshot, resume, chunk, walked)
                    : m.node_ids_with_label_after(label, snapshot, resume, chunk, walked);
          ASSERT_EQ(got, walked.size() - before);
          if (got > 0) resume = walked.back();
          if (got < chunk) break;
        }
        // kMax leaves the model unbounded, so the chunks joined together must equal the whole
        // answer.
        ASSERT_EQ(walked, timed ? model.expected(label, from, to, snapshot, std::nullopt, kMax)
                                : model.expected(label, kMinTime, kMaxTime, snapshot, std::nullopt, kMax))
            << "timed " << timed << " chunk " << chunk;
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
