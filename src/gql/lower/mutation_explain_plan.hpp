// The mutation section of a GQL explain plan: how a mutation statement would run, stated without running
// it. Its read prefix as a read plan, one line per element of every operation, the RETURN window, the
// labels new records would carry and the facts about the write transaction it would use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gql/lower/read_plan.hpp"

namespace velvaroot {

// One operation line. `target_alias` is absent only for a created edge written without a variable.
struct GqlMutationExplainOp {
  std::string op;  // "CREATE NODE", "USE NODE", "CREATE EDGE", "MERGE NODE", "SET PROPERTY", ...
  std::optional<std::string> target_alias;
  std::string row_multiplicity;
  std::string detail;
  friend bool operator==(const GqlMutationExplainOp&, const GqlMutationExplainOp&) = default;
};

// The read prefix: its read plan, and what each of its rows carries into the operations.
struct GqlMutationReadPrefixPlan {
  std::optional<GqlReadPlan> graph_row_target;
  std::vector<std::string> internal_columns;  // one text per internal column, in column order
  std::vector<std::string> target_aliases;    // the aliases of the id and path columns, in column order
  std::uint64_t expression_columns = 0;       // the scalar and expression columns
};

struct GqlMutationReturnPlan {
  std::vector<std::string> columns;
  std::uint64_t order_items = 0;
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
  std::string post_commit_hydration;
  friend bool operator==(const GqlMutationReturnPlan&, const GqlMutationReturnPlan&) = default;
};

// Field order is the order callers see.
struct GqlMutationExplain {
  std::optional<GqlMutationReadPrefixPlan> read_prefix;  // absent without a read prefix
  std::vector<GqlMutationExplainOp> operations;
  std::optional<GqlMutationReturnPlan> return_plan;   // absent without RETURN
  std::vector<std::string> would_create_node_labels;  // ascending, each once
  std::vector<std::string> would_create_edge_labels;  // ascending, each once
  bool uses_transaction_snapshot = false;
  bool uses_write_txn = true;
  bool replacement_adapters = false;
  bool atomic_commit = true;
};

}  // namespace velvaroot
