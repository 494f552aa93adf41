// Mutation input rows: one per row of a mutation's read part, carrying what the operations and the RETURN
// read for that row (matched ids, paths, scalar aliases and the value of every row-time expression), and
// later what the operations create and touch in it.
//
// The read part projects its internal columns in plan order (one cell per id, scalar or expression column,
// two per path column). A row is converted column by column; a missing or ill-typed cell fails the row, and
// the first failure ends the whole sequence: the operations never see a partial input. Expressions that the
// read part did not compute (constants and parameters, or every expression of a statement without read
// part) are evaluated here, once per row, over the aliases they read; a bare parameter is evaluated once per
// statement, and every row holds that one value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/check/check.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

struct GqlMutationPathIds {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  friend bool operator==(const GqlMutationPathIds&, const GqlMutationPathIds&) = default;
};

// The value of one row slot, shared: a value that does not depend on the row (a parameter, however large)
// is held by every row through one pointer, never copied per row.
class GqlRowSlotValue {
 public:
  GqlRowSlotValue() = default;
  GqlRowSlotValue(GraphValue value) : value_(std::make_shared<const GraphValue>(std::move(value))) {}
  GqlRowSlotValue(std::shared_ptr<const GraphValue> value) : value_(std::move(value)) {}

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const GraphValue& operator*() const noexcept { return *value_; }
  const GraphValue* operator->() const noexcept { return value_.get(); }
  const std::shared_ptr<const GraphValue>& shared() const noexcept { return value_; }

 private:
  std::shared_ptr<const GraphValue> value_;
};

struct GqlMutationInputRow {
  // One slot per plan expression (by its index); unset until the read part or row-time evaluation fills it.
  std::vector<GqlRowSlotValue> values;
  // An alias bound to null (an optional part that matched nothing) is present without an id.
  std::map<std::string, std::optional<NodeId>, std::less<>> matched_nodes;
  std::map<std::string, std::optional<EdgeId>, std::less<>> matched_edges;
  std::map<std::string, std::optional<GqlMutationPathIds>, std::less<>> paths;
  std::map<std::string, GraphValue, std::less<>> scalars;
  // Filled by the operations: alias -> index of the element the statement created or merged for this row.
  std::map<std::string, std::uint64_t, std::less<>> created_node_aliases;
  std::map<std::string, std::uint64_t, std::less<>> created_edge_aliases;
  std::set<std::uint64_t> created_node_indexes;
  std::set<std::uint64_t> created_edge_indexes;
  std::set<std::uint64_t> touched_created_nodes;
  std::set<std::uint64_t> touched_created_edges;
  bool affected = false;
};

// Row-time expressions compiled, parameters inlined, for the rows of one execution; defined with the
// evaluation.
struct GqlMutationCompiledExprs;

// What row-time evaluation needs, computed once per statement: the slots of every plan expression that the
// read part does not project, in plan order, and the read-part aliases those expressions read. Expressions
// that read an alias created or merged by the statement are left out: they can only be evaluated when their
// MERGE has bound that alias.
struct GqlMutationRowExprNeeds {
  std::vector<std::uint64_t> slots;
  GqlNameSet aliases;
  // By slot: whether the expression is a bare parameter, the same for every row; and, once the first row
  // evaluated it, its value, which later rows share. Filled while one statement's rows are converted, on
  // that statement's thread.
  std::vector<bool> row_independent;
  mutable std::vector<std::shared_ptr<const GraphValue>> shared_values;
  // Each expression compiled by the first row that evaluated it, for the parameters of that execution;
  // later rows that bind the needed aliases alike reuse it. Filled the same way as shared_values.
  mutable std::shared_ptr<GqlMutationCompiledExprs> compiled;
};
GqlMutationRowExprNeeds gql_mutation_row_expr_needs(const GqlMutationPlan& plan);

// Fills the needed slots of one row that are still unset (or lie beyond `values`, which then grows). The
// needed aliases are bound from the row once; each expression, its parameters inlined, is compiled against
// them and evaluated by the graph-row evaluator, and must not produce a node, edge or path. `params` are the
// statement's parameters in graph-row form.
Status gql_eval_mutation_row_exprs(GqlMutationInputRow& row, std::span<const GqlMutationExpr> expressions,
                                   std::span<const std::uint64_t> needed_slots, const GqlNameSet& needed_aliases,
                                   const GraphParamMap& params);
// The same with the statement's needs, sharing the value of every row-independent slot between rows.
Status gql_eval_mutation_row_exprs(GqlMutationInputRow& row, std::span<const GqlMutationExpr> expressions,
                                   const GqlMutationRowExprNeeds& needs, const GraphParamMap& params);

// One page row of the read part as an input row (conversion, then row-time evaluation).
Result<GqlMutationInputRow> gql_mutation_prefix_row(std::span<const GraphValue> cells, const GqlMutationPlan& plan,
                                                    std::uint64_t slot_count, const GqlMutationRowExprNeeds& needs,
                                                    const GraphParamMap& params);

// The input rows of a page, lazily: each next() converts the next page row. After the first error, and
// after the last row, next() answers none.
class GqlMutationPrefixRows {
 public:
  GqlMutationPrefixRows(std::span<const std::vector<GraphValue>> page_rows, const GqlMutationPlan& plan,
                        std::uint64_t slot_count, const GqlMutationRowExprNeeds& needs, const GraphParamMap& params)
      : rows_(page_rows), plan_(plan), slot_count_(slot_count), needs_(needs), params_(params) {}

  std::optional<Result<GqlMutationInputRow>> next();

 private:
  std::span<const std::vector<GraphValue>> rows_;
  const GqlMutationPlan& plan_;
  std::uint64_t slot_count_;
  const GqlMutationRowExprNeeds& needs_;
  const GraphParamMap& params_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Every page row converted, in page order, or the first error.
Result<std::vector<GqlMutationInputRow>> gql_mutation_prefix_rows(std::span<const std::vector<GraphValue>> page_rows,
                                                                  const GqlMutationPlan& plan, std::uint64_t slot_count,
                                                                  const GqlMutationRowExprNeeds& needs,
                                                                  const GraphParamMap& params);

// The single input row of a statement without read part: every slot unset, then the needed slots evaluated.
Result<GqlMutationInputRow> gql_mutation_empty_input_row(std::uint64_t slot_count,
                                                         std::span<const GqlMutationExpr> expressions,
                                                         const GqlMutationRowExprNeeds& needs,
                                                         const GraphParamMap& params);

// An evaluated value as a row slot value. Nodes, edges and paths are refused with "GQL CREATE operation
// expression cannot produce graph elements".
Result<GraphValue> gql_operation_value_from_graph(const GraphRowValue& value);

// One id column of a path alias (`column` is "node_ids" or "edge_ids") as a list of ids. Entries must be
// ids: either id kind, a UInt, or an Int of 0 or more.
Result<std::vector<std::uint64_t>> gql_decode_path_id_list(std::string_view alias, const GraphValue& cell,
                                                           std::string_view column);

}  // namespace velvaroot
