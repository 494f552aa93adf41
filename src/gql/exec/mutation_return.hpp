// The RETURN tail of a mutation statement, in the three places it runs:
//
// - before the write transaction opens: the tail is checked from the statement text alone (which aliases
//   and functions its items and ORDER BY keys may use, what SKIP and LIMIT evaluate to), so that a bad tail
//   never leaves a half-done transaction;
// - after the operations, before anything is staged: the rows are ordered, paged and made DISTINCT on the
//   statement's pre-commit state, every item is evaluated once for the chosen rows so that a failure still
//   abandons the transaction, and the existing records the tail reads are gathered into the read set the
//   commit re-checks;
// - after the commit: the chosen rows are projected from the read view the commit published, so that they
//   show this statement's own writes with the ids and timestamps the commit assigned.
//
// ORDER BY, SKIP, LIMIT and DISTINCT choose returned rows only; every input row is still mutated. Records
// are always read in one batch per kind, never per row. Nothing here writes to the database.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/txn/txn_types.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/exec/mutation_eval.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/lower/mutation_return_tail.hpp"
#include "gql/exec/mutation_staging.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "rows/values/canonical_key.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

struct ReadView;

// ---- Read and load sets ----

// Existing records whose data the RETURN reads: the commit refuses the statement when one of them changed
// after the transaction began.
struct GqlMutationReadSet {
  std::set<NodeId> nodes;
  std::set<EdgeId> edges;
};

// What the RETURN must have at hand to evaluate: existing records to read in one batch per kind, and the
// statement's created elements (indexes into its created lists), whose ids the commit assigns.
struct GqlMutationLoadSet {
  std::set<NodeId> nodes;
  std::set<EdgeId> edges;
  std::set<std::uint64_t> created_nodes;
  std::set<std::uint64_t> created_edges;
};

// Column mode collects for RETURN items; order-key mode for ORDER BY keys, which never read a created
// element's commit-time data nor a path's elements (paths order by their ids).
enum class GqlReturnReadMode : std::uint8_t { Column, OrderKey };

// The names of the existing node and edge aliases an expression reads (created, path and scalar aliases
// and unknown names are left out).
void gql_collect_alias_reads(const GqlExpr& expr, const GqlMutationAliasTable& aliases, GqlNameSet& node_aliases,
                             GqlNameSet& edge_aliases);
// The stored binding of one node or edge alias in one row, into the read set; nothing for a created alias,
// a path or scalar, or a null binding.
void gql_row_alias_read(const GqlMutationAliasTable& aliases, const GqlMutationInputRow& row, std::string_view alias,
                        GqlAliasKind kind, GqlMutationReadSet& read);
// What `alias` stands for in each chosen row (indexes beyond the rows are passed over).
void gql_return_alias_reads(const GqlMutationAliasTable& aliases, std::span<const GqlMutationInputRow> rows,
                            std::string_view alias, std::span<const std::uint64_t> chosen, GqlReturnReadMode mode,
                            GqlMutationLoadSet& load, GqlMutationReadSet& read);
// The path elements nodes(), startNode(), endNode() or relationships() of a path alias return.
void gql_return_path_function_reads(const GqlMutationAliasTable& aliases, std::span<const GqlMutationInputRow> rows,
                                    std::string_view alias, std::string_view function,
                                    std::span<const std::uint64_t> chosen, GqlMutationLoadSet& load,
                                    GqlMutationReadSet& read);
// The walk over one RETURN item or ORDER BY key that hands its aliases to the two collectors above.
void gql_collect_mutation_expr_ids(const GqlMutationPlan& plan, std::span<const GqlMutationInputRow> rows,
                                   const GqlExpr& expr, std::span<const std::uint64_t> chosen, GqlReturnReadMode mode,
                                   GqlMutationLoadSet& load, GqlMutationReadSet& read);

// ---- ORDER BY and DISTINCT keys ----

// One row's order atoms, one per ORDER BY key, in key order. Atoms reuse the graph-row order atoms: a
// number is its exact order-preserving key, so 1, 1.0 and an unsigned 1 are the same atom.
struct GqlMutationOrderEntry {
  std::uint64_t row = 0;
  std::vector<GraphSortAtom> atoms;
};

// The atom of one evaluated key: null, boolean, number, text, bytes or path; anything else (a node, edge,
// list, map or non-finite float) is the order-key error at `order_span`.
Result<GraphSortAtom> gql_mutation_order_atom(const GqlValue& value, const SourceSpan& order_span);
// Evaluates every key for one row (paths reduced to ids by the context).
Result<GqlMutationOrderEntry> gql_mutation_order_entry(std::span<const GqlMutationOrderKey> keys,
                                                       const GqlParamMap& params,
                                                       const GqlMutationReturnContext& context, std::uint64_t row);
// Nulls last in either direction; a descending key reverses the rest; equal entries tie (the caller's sort
// is stable).
std::strong_ordering gql_mutation_order_entry_compare(const GqlMutationOrderEntry& a, const GqlMutationOrderEntry& b,
                                                      std::span<const GqlMutationOrderKey> keys);

// Refuses updatedAt() of an existing alias in an ORDER BY key when the statement really changes that
// element (its stored value is replaced at the commit), plus the created-alias metadata rules.
Status gql_check_mutation_order_key_ops(const GqlMutationPlan& plan, const GqlMutationStaging& staging,
                                        const GqlExpr& key, const SourceSpan& order_span);

// An element's identity before commit: origin 0 a stored element by id, origin 1 one the statement
// created, by its index in the created list.
struct GqlDistinctIdentity {
  std::uint8_t origin = 0;
  std::uint64_t number = 0;
  friend auto operator<=>(const GqlDistinctIdentity&, const GqlDistinctIdentity&) = default;
};

// The key of one RETURN column in one row under DISTINCT.
struct GqlDistinctKeyPart;
struct GqlDistinctNodeKey {
  GqlDistinctIdentity identity;
};
struct GqlDistinctEdgeKey {
  GqlDistinctIdentity identity;
};
struct GqlDistinctPathKey {
  std::vector<GqlDistinctIdentity> nodes;
  std::vector<GqlDistinctIdentity> edges;
};
using GqlDistinctKeyList = std::vector<GqlDistinctKeyPart>;
using GqlDistinctKeyMap = std::vector<std::pair<std::string, GqlDistinctKeyPart>>;  // ascending key bytes
struct GqlDistinctKeyPart {
  std::variant<GraphCanonicalKey, GqlDistinctNodeKey, GqlDistinctEdgeKey, GqlDistinctPathKey, GqlDistinctKeyList,
               GqlDistinctKeyMap>
      value;
};

// Whether some row binds the alias to a stored element whose working copy differs from its stored side.
bool gql_mutation_alias_changed(const GqlMutationStaging& staging, std::string_view alias, GqlAliasKind kind);
// Refuses aggregates, subqueries and updatedAt() of an alias the statement changed in a DISTINCT column.
Status gql_mutation_distinct_precheck(const GqlExpr& expr, const GqlMutationPlan& plan,
                                      const GqlMutationStaging& staging);
// The key of one column for one row: identities straight from the row where the column names an alias,
// otherwise the evaluated value's key.
Result<GqlDistinctKeyPart> gql_mutation_distinct_key(const GqlExpr& expr, const GqlParamMap& params,
                                                     const GqlMutationReturnContext& context);
// The key of an evaluated value; a node or edge without a stored id cannot be told apart before the
// commit and is refused at `span`.
Result<GqlDistinctKeyPart> gql_mutation_value_distinct_key(const GqlValue& value, const SourceSpan& span);
// The byte form of a key part: equal parts, and only they, give equal bytes.
Status gql_distinct_key_write(std::vector<std::uint8_t>& out, const GqlDistinctKeyPart& part);
// The candidate rows that stand for distinct RETURN rows (the first of each key), in candidate order;
// more than `max_groups` keys fail with the max_groups limit error. `context.row` is set per row.
Result<std::vector<std::uint64_t>> gql_mutation_distinct_rows(
    std::span<const GqlMutationReturnItem> items, const GqlParamMap& params, GqlMutationReturnContext context,
    std::span<const GqlMutationInputRow> rows, std::span<const std::uint64_t> candidates, std::uint64_t max_groups);

// ---- Selection before commit ----

struct GqlMutationReturnSelection {
  GqlMutationReturnSpec spec;
  std::vector<std::uint64_t> rows;  // input row indexes in output order
  std::set<NodeId> hydrate_nodes;   // existing records the items read for the selected rows
  std::set<EdgeId> hydrate_edges;
  std::set<std::uint64_t> created_nodes;  // created elements the items read; ids known after commit
  std::set<std::uint64_t> created_edges;
  std::set<NodeId> read_nodes;  // the read set of the keys and the items
  std::set<EdgeId> read_edges;
};

// Orders, pages, makes DISTINCT and pre-evaluates the RETURN rows on the pre-commit state read from the
// transaction's snapshot. None when the statement has no RETURN.
Result<std::optional<GqlMutationReturnSelection>> gql_mutation_return_order_page(
    GqlMutationReturnSpec spec, const GqlMutationPlan& plan, const GqlParamMap& params,
    const GqlExecutionOptions& options, const GqlMutationStaging& staging, const ReadView& snapshot);

// ---- Projection after commit ----

// The records of the given ids, one batch per kind, with label names resolved. An id the view does not
// hold fails: "GQL mutation RETURN node {} was not visible in the projection view" (edge likewise).
Result<GqlMutationHydratedRecords> gql_mutation_return_materialize(const ReadView& view, const std::set<NodeId>& nodes,
                                                                   const std::set<EdgeId>& edges);

using GqlMutationReturnRows = std::vector<std::vector<GqlValue>>;

// The selected rows evaluated against the committed view, in selection order. No selection, or one without
// rows, gives no rows and needs no view.
Result<GqlMutationReturnRows> gql_mutation_return_project(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                          const GqlMutationStaging& staging,
                                                          const TxnCommitResult& commit,
                                                          const GqlMutationReturnSelection* selection,
                                                          const ReadView* committed_view,
                                                          const GqlExecutionOptions& options);

}  // namespace velvaroot
