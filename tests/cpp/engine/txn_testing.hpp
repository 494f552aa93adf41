// Test support for write transactions: a fresh database, small builders of operations and one-call
// commits that create the records a test starts from.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/txn/write_txn.hpp"
#include "engine_testing.hpp"

namespace velvaroot::testing {

// Each entry is stored as an integer property; the builders below use it to give every operation a
// single "v" property that prop_v reads back.
inline PropMap props_of(std::initializer_list<std::pair<std::string, std::int64_t>> entries) {
  PropMap props;
  for (const auto& [k, v] : entries) props.set(k, PropValue::integer(v));
  return props;
}

// Every node upsert carries "v" set to `v` (0 by default), so a test can tell which write a stored
// node came from by reading prop_v.
inline txn_op::UpsertNode node_upsert(std::vector<std::string> labels, std::string key,
                                      std::optional<std::string> alias = std::nullopt, std::int64_t v = 0) {
  txn_op::UpsertNode op;
  op.labels = std::move(labels);
  op.key = std::move(key);
  op.alias = std::move(alias);
  op.props = props_of({{"v", v}});
  return op;
}

inline txn_op::UpsertEdge edge_upsert(TxnNodeRef from, TxnNodeRef to, std::string label,
                                      std::optional<std::string> alias = std::nullopt, std::int64_t v = 0) {
  txn_op::UpsertEdge op;
  op.from = std::move(from);
  op.to = std::move(to);
  op.label = std::move(label);
  op.alias = std::move(alias);
  op.props = props_of({{"v", v}});
  return op;
}

// Builds a local reference from alias `a`, in contrast to the TxnNodeRef::id form that create_edge
// uses for stored nodes.
inline TxnNodeRef alias_ref(const std::string& a) { return TxnNodeRef::local(TxnLocalRef::of_alias(a)); }
inline TxnEdgeRef edge_alias_ref(const std::string& a) { return TxnEdgeRef::local(TxnLocalRef::of_alias(a)); }

// Gives -1 when "v" is absent or not an Int; for example, an empty map yields -1.
inline std::int64_t prop_v(const PropMap& props) {
  const PropValue* v = props.find("v");
  return v != nullptr && v->kind() == PropKind::Int ? v->as_int() : -1;
}

class TxnFixture : public ::testing::Test {
 protected:
  // Each test starts on a new database in a new temporary directory, with edge uniqueness off.
  void SetUp() override { reopen(false); }

  // Each call opens a new database in a new temporary directory and replaces db_. If the open
  // fails, ASSERT_TRUE returns early and db_ keeps its previous value.
  void reopen(bool edge_uniqueness) {
    DatabaseOptions options;
    options.wal_immediate = true;
    options.edge_uniqueness = edge_uniqueness;
    auto opened = Database::open(make_temp_dir() + "/db", options);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  WriteTxn begin() {
    auto txn = WriteTxn::begin(*db_);
    if (!txn) ADD_FAILURE() << txn.error().display();
    return std::move(*txn);
  }

  // Commits the operations in one transaction and returns its result.
  TxnCommitResult commit_ops(std::vector<TxnOp> ops) {
    // Failures are recorded with EXPECT so the test keeps running. A failed commit returns a
    // default TxnCommitResult, which leaves create_node and create_edge with empty id lists.
    WriteTxn txn = begin();
    auto staged = txn.stage(std::move(ops));
    EXPECT_TRUE(staged) << staged.error().display();
    auto result = txn.commit();
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : TxnCommitResult{};
  }

  NodeId create_node(std::vector<std::string> labels, std::string key, std::int64_t v = 0) {
    TxnCommitResult result = commit_ops({node_upsert(std::move(labels), std::move(key), std::nullopt, v)});
    // 0 stands for "no id came back", for example after a failed commit.
    return result.node_ids.empty() ? 0 : result.node_ids.front();
  }

  EdgeId create_edge(NodeId from, NodeId to, std::string label, std::int64_t v = 0) {
    TxnCommitResult result =
        commit_ops({edge_upsert(TxnNodeRef::id(from), TxnNodeRef::id(to), std::move(label), std::nullopt, v)});
    return result.edge_ids.empty() ? 0 : result.edge_ids.front();
  }

  // The node as a new transaction sees it.
  std::optional<TxnNodeView> read_node(const TxnNodeRef& ref) {
    WriteTxn txn = begin();
    auto node = txn.get_node(ref);
    // A failed lookup records a failure and yields nullopt, the same value an absent node gives.
    EXPECT_TRUE(node) << node.error().display();
    return node ? *node : std::nullopt;
  }

  std::optional<TxnEdgeView> read_edge(const TxnEdgeRef& ref) {
    WriteTxn txn = begin();
    auto edge = txn.get_edge(ref);
    EXPECT_TRUE(edge) << edge.error().display();
    return edge ? *edge : std::nullopt;
  }

  // Empty until SetUp runs; reopen replaces it.
  std::optional<Database> db_;
};

}  // namespace velvaroot::testing
