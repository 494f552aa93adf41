// The conflict checks of a transaction commit, on hand-made states: a memtable written at known sequences,
// a snapshot view of it at one sequence, and the current state at the newest.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "database_testing.hpp"
#include "engine/txn/txn_plan.hpp"
#include "engine_testing.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {
namespace {

using testing::edge_op;
using testing::make_test_runtime;
using testing::node_op;

// One row of the conflict table: the history to write, where the snapshot falls in it, whether the
// current state is wiped, which check to run, and the text the run must produce.
struct CheckCase {
  const char* name;
  // Ops applied to the memtable at sequences 1, 2, ...; the snapshot is taken after `snapshot_ops` of them.
  std::vector<WalOp> ops;
  // Counts ops from the front of `ops`; 0 puts the snapshot before any write, so it sees an empty
  // memtable.
  std::size_t snapshot_ops = 0;
  // When set, the current state loses every record (as if compaction dropped them with their tombstones).
  bool current_forgets_everything = false;
  std::function<Status(TxnPlanContext&)> check;
  std::string expected;  // "ok" or the error text
};

WalOp delete_node_op(NodeId id) { return WalOp::DeleteNode{id, 2000}; }
WalOp delete_edge_op(EdgeId id) { return WalOp::DeleteEdge{id, 2000}; }

// Builds the two states a check compares, in order: the first `snapshot_ops` ops are applied and
// published, the snapshot is taken at that sequence, then the remaining ops are applied on top at
// later sequences. The result is flattened to "ok" or the error's display text so each row
// compares one string.
std::string run_case(const CheckCase& c) {
  auto runtime = make_test_runtime();
  // Shared with `apply` and pre-incremented, so the first op gets sequence 1 and the k-th op
  // sequence k; with `snapshot_ops` = 2 the snapshot sits at sequence 2.
  SeqNo seq = 0;
  auto apply = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) runtime->active_memtable->apply_committed_op(c.ops[i], ++seq);
  };
  apply(0, c.snapshot_ops);
  // Publishing before the snapshot is built is what limits the snapshot's read sources to the ops
  // applied so far.
  runtime->published_seq = seq;
  runtime->last_committed_seq = seq;
  auto request = std::make_shared<StagedTxn>();
  request->snapshot = build_published_read_sources(*runtime, snapshot_label_catalog(*runtime));
  request->snapshot_seq = seq;
  // These writes land after `snapshot_seq` and are seen only through the runtime's current state,
  // which each check compares against the snapshot.
  apply(c.snapshot_ops, c.ops.size());
  // Swapping in an empty memtable and rebuilding leaves the current state with no record and no
  // tombstone; a failed rebuild returns a text that matches no expected value.
  if (c.current_forgets_everything) {
    runtime->active_memtable = Memtable::create();
    if (!rebuild_read_state(*runtime)) return "rebuild failed";
  }
  TxnPlanContext ctx(*runtime, *request);
  Status result = c.check(ctx);
  return result ? "ok" : result.error().display();
}

TEST(TxnResolveTest, ConflictChecksCompareEveryVersionWithTheSnapshot) {
  // Each factory returns a closure that captures the id or key by value, so each table row owns an
  // independent check.
  auto node_check = [](NodeId id) { return [id](TxnPlanContext& ctx) { return txn_plan_check_node_unchanged(ctx, id); }; };
  auto edge_check = [](EdgeId id) { return [id](TxnPlanContext& ctx) { return txn_plan_check_edge_unchanged(ctx, id); }; };
  auto key_check = [](std::string key) {
    return [key](TxnPlanContext& ctx) { return txn_plan_check_node_key_unchanged(ctx, TxnKey{1, key}); };
  };
  auto triple_check = [](NodeId from, NodeId to) {
    return [=](TxnPlanContext& ctx) { return txn_plan_check_edge_triple_unchanged(ctx, TxnTriple{from, to, 1}); };
  };
  // "node deleted before" has snapshot_ops 2: the create and the delete both fall within the
  // snapshot and nothing follows, so the check passes. "node gone without a trace" fails because a
  // node the snapshot saw is missing from the current state even without a tombstone. "key holder
  // replaced" reports node 5, the holder seen at the snapshot, not the key.
  const std::vector<CheckCase> cases = {
      {"node unchanged", {node_op(1, "a", 5)}, 1, false, node_check(5), "ok"},
      {"node rewritten after", {node_op(1, "a", 5), node_op(1, "a", 5)}, 1, false, node_check(5),
       "transaction conflict: node 5 changed after transaction begin"},
      {"node deleted after", {node_op(1, "a", 5), delete_node_op(5)}, 1, false, node_check(5),
       "transaction conflict: node 5 changed after transaction begin"},
      {"node deleted before", {node_op(1, "a", 5), delete_node_op(5)}, 2, false, node_check(5), "ok"},
      {"node gone without a trace", {node_op(1, "a", 5)}, 1, true, node_check(5),
       "transaction conflict: node 5 changed after transaction begin"},
      {"node never there", {}, 0, true, node_check(5), "ok"},
      {"edge unchanged", {edge_op(1, 2, 1, 9)}, 1, false, edge_check(9), "ok"},
      {"edge rewritten after", {edge_op(1, 2, 1, 9), edge_op(1, 2, 1, 9)}, 1, false, edge_check(9),
       "transaction conflict: edge 9 changed after transaction begin"},
      {"edge deleted after", {edge_op(1, 2, 1, 9), delete_edge_op(9)}, 1, false, edge_check(9),
       "transaction conflict: edge 9 changed after transaction begin"},
      {"edge gone without a trace", {edge_op(1, 2, 1, 9)}, 1, true, edge_check(9),
       "transaction conflict: edge 9 changed after transaction begin"},
      {"key held since before", {node_op(1, "k", 5)}, 1, false, key_check("k"), "ok"},
      {"key appeared", {node_op(1, "k", 5)}, 0, false, key_check("k"),
       "transaction conflict: node key (1, k) appeared after transaction begin"},
      {"key holder replaced", {node_op(1, "k", 5), delete_node_op(5), node_op(1, "k", 6)}, 1, false, key_check("k"),
       "transaction conflict: node 5 changed after transaction begin"},
      {"key holder rewritten", {node_op(1, "k", 5), node_op(1, "k", 5)}, 1, false, key_check("k"),
       "transaction conflict: node 5 changed after transaction begin"},
      {"triple appeared", {edge_op(1, 2, 1, 9)}, 0, false, triple_check(1, 2),
       "transaction conflict: edge triple (1, 2, 1) appeared after transaction begin"},
      {"triple held since before", {edge_op(1, 2, 1, 9)}, 1, false, triple_check(1, 2), "ok"},
      {"triple holder deleted", {edge_op(1, 2, 1, 9), delete_edge_op(9)}, 1, false, triple_check(1, 2),
       "transaction conflict: edge 9 changed after transaction begin"},
  };
  // The case name tags each failure so one bad row does not hide the others.
  for (const CheckCase& c : cases) EXPECT_EQ(run_case(c), c.expected) << c.name;
}

TEST(TxnResolveTest, OperationCountSaturatesAndReportsTheAttempt) {
  const std::optional<TxnOpLimit> cap{TxnOpLimit{"GQL mutation", "max_mutation_ops", 1}};
  std::uint64_t count = 0;
  // With a cap of 1 the first op passes and raises the count to 1.
  EXPECT_TRUE(txn_count_op(cap, count));
  // The second op is refused; the message reports the attempted count 2 while the stored count
  // stays at the cap.
  auto over = txn_count_op(cap, count);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 2, cap 1");
  EXPECT_EQ(count, 1u);
  // With no cap, a count already at its maximum still passes and does not wrap to zero.
  count = ~std::uint64_t{0};
  EXPECT_TRUE(txn_count_op(std::nullopt, count));
  EXPECT_EQ(count, ~std::uint64_t{0});

  TxnPlanState state;
  // With the counter at its maximum, allocating one more id is refused instead of wrapping.
  state.next_node_id = ~std::uint64_t{0};
  auto id = txn_allocate_node_id(state);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "invalid operation: node id counter overflow");
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

// The emission order of replacements: the smallest order by index that keeps every dependency, found in
// O(n log n) so that one statement may replace a million elements.
TEST(TxnDependencyOrderTest, SmallestOrderByIndexThatKeepsTheDependencies) {
  using Deps = std::vector<std::vector<std::size_t>>;
  using Order = std::vector<std::size_t>;
  // `depends[i]` lists the indices item i must come after; `expected` is empty when the
  // dependencies form a cycle.
  struct Case {
    const char* name;
    Deps depends;
    std::optional<Order> expected;
  };
  // For {{3}, {}, {}, {}, {}}: 1, 2 and 3 are free and emitted in index order, then 0 becomes
  // ready and, as the smallest ready index, goes before 4.
  const std::vector<Case> cases = {
      {"nothing", {}, Order{}},
      {"independent items keep their order", {{}, {}, {}}, Order{0, 1, 2}},
      {"the first waits for the last", {{2}, {}, {}}, Order{1, 2, 0}},
      {"a waiting item goes right after what it waits for", {{3}, {}, {}, {}, {}}, Order{1, 2, 3, 0, 4}},
      {"a dependency listed twice", {{1, 1}, {}}, Order{1, 0}},
      {"two waits", {{2, 1}, {}, {}}, Order{1, 2, 0}},
      {"a chain backwards", {{1}, {2}, {3}, {}}, Order{3, 2, 1, 0}},
      {"a cycle", {{1}, {0}, {}}, std::nullopt},
      {"a cycle behind a free item", {{}, {2}, {3}, {1}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(txn_dependency_order(c.depends), c.expected) << c.name;

  // A million replacements, each waiting for the next: a rescan from the first index after every emission
  // would take n^2 / 2 = 5 * 10^11 steps here.
  constexpr std::size_t n = 1'000'000;
  Deps chain(n);
  // Item i waits for i + 1, so only the last item is ready at first and the order comes out fully
  // reversed.
  for (std::size_t i = 0; i + 1 < n; ++i) chain[i].push_back(i + 1);
  const auto order = txn_dependency_order(chain);
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*order)[i], n - 1 - i) << i;
  chain.back().push_back(0);  // closes the chain into a cycle
  // Closing the chain leaves no item ready, so no order is returned.
  EXPECT_FALSE(txn_dependency_order(chain).has_value());
}

}  // namespace
}  // namespace velvaroot
