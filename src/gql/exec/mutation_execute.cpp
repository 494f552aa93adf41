/*
 * Runs one GQL mutation statement inside a single write transaction. gql_execute_mutation checks
 * the RETURN first, then opens the transaction and takes its snapshot. It builds the input rows
 * from one page of the read part, or a single empty row, and applies the operations to a staging.
 * It then chooses the RETURN rows, checks CREATE targets, records what the RETURN reads, stages
 * and commits, projects the RETURN from the committed view and fills in the statistics. Each
 * failure before the commit returns before anything is staged, while a failure while projecting
 * leaves the writes committed. gql_check_mutation_prefix compiles the read part the way its page
 * would, without running it.
 */
#include "gql/exec/mutation_execute.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/txn/write_txn.hpp"
#include "gql/lower/lower_const.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/explain/mutation_explain.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/exec/mutation_return.hpp"
#include "gql/exec/mutation_staging.hpp"
#include "gql/lower/read.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_execute_request.hpp"
#include "pipeline/pipeline_graph_row_query.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/exec/page.hpp"

namespace velvaroot {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Tests `b > kMaxU64 - a` so the sum is never computed when it would wrap. For example, a =
// kMaxU64 - 1 and b = 5 gives kMaxU64 rather than 3.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept { return b > kMaxU64 - a ? kMaxU64 : a + b; }


// What one page of the read part hands the operations.
struct PrefixPage {
  std::vector<std::vector<GraphValue>> rows;
  bool more = false;         // the page stopped with rows still to come
  std::uint64_t db_hits = 0;  // the read part's share under profile
};

// The read part runs as exactly one page over the transaction's snapshot: its lowering asked for one row
// more than max_mutation_rows (and configured a graph-row read for it), so one page tells whether the cap
// is exceeded.
Result<PrefixPage> run_prefix_page(DatabaseEngine& engine, const ReadView& snapshot, const GqlLoweredRead& lowered) {
  // Both read roads read at the snapshot's published sequence, so the read part sees exactly the
  // state the transaction began from.
  const QueryReadContext ctx(snapshot, snapshot.published_seq());
  std::vector<SecondaryIndexFailureNotice> failed_page_notices;
  PrefixPage out;
  if (const auto* query = std::get_if<GraphPipelineQuery>(&lowered.target)) {
    auto page = graph_pipeline_execute_on_view(ctx, *query, failed_page_notices);
    // Index failures are reported whether or not the page succeeded: from the page on success,
    // from the out-parameter on failure.
    report_index_failures(engine, page ? page->index_failures : failed_page_notices);
    if (!page) return std::unexpected(gql_wrap_execution_error(std::move(page.error()), lowered));
    const GraphPipelineStats& s = page->stats;
    // Under profile the read part counts as the largest of its counters, so a read that returned
    // rows never reports fewer hits than rows.
    out.db_hits = std::max({s.db_hits, s.rows_returned, s.rows_after_filter, s.intermediate_rows});
    // A next cursor means the page did not hold the whole result. No second page is fetched:
    // mutation_input_rows turns this into a limit error.
    out.more = page->next_cursor.has_value();
    out.rows = std::move(page->rows);
    return out;
  }
  auto page = gql_run_graph_row_page(ctx, lowered, &failed_page_notices);
  report_index_failures(engine, page ? page->index_failures : failed_page_notices);
  if (!page) return fail(std::move(page.error()));
  const GraphRowStats& s = page->stats;
  out.db_hits = std::max({s.db_hits, s.rows_returned, s.rows_after_filter, s.intermediate_bindings_peak});
  out.more = page->next_cursor.has_value();
  out.rows = std::move(page->rows);
  return out;
}

// The statement's input rows: one empty row without a read part, else the read part's page converted.
Result<std::vector<GqlMutationInputRow>> mutation_input_rows(DatabaseEngine& engine, const ReadView& snapshot,
                                                             const GqlMutationPlan& plan, const GqlParamMap& params,
                                                             const GqlExecutionOptions& options,
                                                             std::uint64_t& prefix_db_hits) {
  // Computed once here and shared by every row, so row-independent values and compiled expressions
  // are reused across rows.
  const GqlMutationRowExprNeeds needs = gql_mutation_row_expr_needs(plan);
  const GraphParamMap graph_params = gql_params_to_graph_values(params);
  const auto slot_count = static_cast<std::uint64_t>(plan.expressions.size());
  const GqlMutationReadPrefix* prefix = plan.read_prefix ? &*plan.read_prefix : nullptr;
  // A missing or unlowered read part yields one row. A cap of zero still refuses it, reporting 1
  // row wanted against a limit of 0.
  if (prefix == nullptr || !prefix->lowered) {
    if (options.max_mutation_rows == 0) return fail(gql_mutation_limit_error("max_mutation_rows", 1, 0));
    auto row = gql_mutation_empty_input_row(slot_count, plan.expressions, needs, graph_params);
    if (!row) return fail(std::move(row.error()));
    std::vector<GqlMutationInputRow> rows;
    rows.push_back(std::move(*row));
    return rows;
  }
  auto page = run_prefix_page(engine, snapshot, *prefix->lowered);
  if (!page) return fail(std::move(page.error()));
  prefix_db_hits = page->db_hits;
  // The page can hold up to max_mutation_rows + 1 rows, so one extra row is enough to detect the
  // overflow.
  const auto n = static_cast<std::uint64_t>(page->rows.size());
  if (n > options.max_mutation_rows) {
    return fail(gql_mutation_limit_error("max_mutation_rows", n, options.max_mutation_rows));
  }
  if (page->more) {
    // Names whichever cap stopped the page: the row cap only when it is strictly smaller. With
    // rows 100 and bindings 50, the error names max_intermediate_bindings, with limit 50 and count
    // n + 1. Equal caps also name bindings.
    const bool rows_cap = options.max_intermediate_bindings > options.max_mutation_rows;
    return fail(gql_mutation_limit_error(rows_cap ? "max_mutation_rows" : "max_intermediate_bindings",
                                         add_saturating(n, 1),
                                         std::min(options.max_mutation_rows, options.max_intermediate_bindings)));
  }
  // Conversion stops at the first row that fails, so the operations never receive a partial set of
  // rows.
  return gql_mutation_prefix_rows(page->rows, plan, slot_count, needs, graph_params);
}

// Milliseconds since the Unix epoch, once per statement: every record it writes carries this stamp.
std::int64_t statement_clock_ms() noexcept {
  const std::uint64_t ms = now_millis();
  // Clamps to the int64 maximum so the signed cast can never become negative.
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

// rows_matched comes from the caller (the count of input rows), and every other counter is copied
// from the staging.
GqlMutationStats mutation_stats_of(const GqlMutationStaging& staging, std::uint64_t rows_matched) {
  const GqlMutationChangeCounts& c = staging.counts;
  GqlMutationStats stats;
  stats.rows_matched = rows_matched;
  stats.mutation_rows = staging.mutation_rows;
  stats.mutation_ops = staging.mutation_ops;
  stats.nodes_created = c.nodes_created;
  stats.nodes_updated = c.nodes_updated;
  stats.nodes_deleted = c.nodes_deleted;
  stats.edges_created = c.edges_created;
  stats.edges_updated = c.edges_updated;
  stats.edges_deleted = c.edges_deleted;
  stats.labels_added = c.labels_added;
  stats.labels_removed = c.labels_removed;
  stats.properties_set = c.properties_set;
  stats.properties_removed = c.properties_removed;
  stats.skipped_null_targets = c.skipped_null_targets;
  stats.duplicate_targets = c.duplicate_targets;
  return stats;
}

// The RETURN's column names as the plan lists them.
std::vector<std::string> return_columns(const GqlMutationPlan& plan) {
  // A plan without a RETURN gives no columns.
  return plan.return_output ? plan.return_output->columns : std::vector<std::string>{};
}

// The warnings the plan carries: those of its read part's lowering.
std::vector<std::string> plan_warnings(const GqlMutationPlan& plan) {
  if (plan.read_prefix && plan.read_prefix->lowered) return plan.read_prefix->lowered->warnings;
  return {};
}

}  // namespace

Status gql_check_mutation_prefix(const GqlMutationPlan& plan) {
  // Without a lowered read part there is nothing to compile.
  if (!plan.read_prefix || !plan.read_prefix->lowered) return {};
  const GqlLoweredRead& lowered = *plan.read_prefix->lowered;
  if (const auto* query = std::get_if<GraphPipelineQuery>(&lowered.target)) {
    // Compiled the way its page compiles it: a pipeline the graph-row executor runs whole is compiled as
    // a graph-row query.
    Status compiled = [&]() -> Status {
      // The compile results are discarded, and only their errors matter here.
      if (graph_pipeline_takes_graph_row_road(*query)) {
        auto start = graph_pipeline_graph_row_road_start(*query);
        if (!start) return fail(std::move(start.error()));
        auto rows = graph_row_compile_standalone(start->query);
        if (!rows) return fail(std::move(rows.error()));
        return {};
      }
      auto whole = graph_pipeline_compile(*query);
      if (!whole) return fail(std::move(whole.error()));
      return {};
    }();
    if (!compiled) return std::unexpected(gql_wrap_execution_error(std::move(compiled.error()), lowered));
    return {};
  }
  // A target that is not a pipeline is checked by normalizing its graph-row target.
  auto normalized = gql_normalize_graph_row_target(lowered);
  if (!normalized) return fail(std::move(normalized.error()));
  return {};
}

Result<GqlExecutionResult> gql_execute_mutation(Database& db, const GqlMutationPlan& plan, const GqlParamMap& params,
                                                const GqlExecutionOptions& options,
                                                std::chrono::steady_clock::time_point start) {
  // 1. The RETURN's checks: no transaction is open yet.
  auto spec = gql_mutation_return_spec(plan, params, options);
  if (!spec) return fail(std::move(spec.error()));

  // 2. The transaction and its snapshot.
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto txn = WriteTxn::begin(db);
  if (!txn) return fail(std::move(txn.error()));
  // A transaction that is already closed is refused before anything is read.
  if (txn->is_closed()) return fail(EngineError::txn_closed());
  // This one snapshot serves the plan, the input rows, the RETURN selection and the CREATE checks,
  // so they all see the same state.
  const std::shared_ptr<const ReadView> snapshot = txn->snapshot();
  const bool edge_uniqueness = txn->edge_uniqueness();

  GqlExecutionResult result;
  result.kind = GqlStatementKind::Mutation;
  result.columns = return_columns(plan);
  // 3. The plan, over the snapshot the statement reads.
  if (options.include_plan) {
    const QueryReadContext ctx(*snapshot, snapshot->published_seq());
    // EXPLAIN output is built only on request and before any operation runs, so it describes the
    // statement, not its effects.
    auto explained = gql_explain_mutation(ctx, plan, params, options);
    if (!explained) return fail(std::move(explained.error()));
    result.plan = std::move(*explained);
  }

  // 4. Input rows.
  std::uint64_t prefix_db_hits = 0;
  // prefix_db_hits stays 0 when there is no read part.
  auto rows = mutation_input_rows(*engine, *snapshot, plan, params, options, prefix_db_hits);
  if (!rows) return fail(std::move(rows.error()));
  // Taken before the rows are moved into the operations below.
  const auto input_rows = static_cast<std::uint64_t>(rows->size());

  // 5-6. The operations, all rows, one statement clock.
  auto staging = gql_apply_mutation_ops(plan, params, std::move(*rows), *txn, edge_uniqueness,
                                        options.max_mutation_ops, statement_clock_ms(), {});
  if (!staging) return fail(std::move(staging.error()));

  // 7. The RETURN rows chosen and pre-evaluated before anything is staged.
  auto selection = gql_mutation_return_order_page(std::move(*spec), plan, params, options, *staging, *snapshot);
  if (!selection) return fail(std::move(selection.error()));

  // 8. CREATE targets against the stored graph.
  if (Status checked = gql_check_create_targets(*snapshot, txn->is_closed(), *staging, edge_uniqueness); !checked) {
    return fail(std::move(checked.error()));
  }
  // 9. What the RETURN reads must not change before the commit.
  if (*selection) {
    // Only a chosen selection adds a read set, and nothing is added when the statement has no
    // RETURN rows to choose.
    if (Status st = txn->add_read_set((*selection)->read_nodes, (*selection)->read_edges); !st) {
      return fail(std::move(st.error()));
    }
  }
  // 10-12. Stage under the operation budget.
  if (txn->is_closed()) return fail(EngineError::txn_closed());
  // The limit is set before staging, so the staged operations count against max_mutation_ops.
  if (Status st = txn->set_op_limit({"GQL mutation", "max_mutation_ops", options.max_mutation_ops}); !st) return fail(std::move(st.error()));
  if (Status st = txn->stage(std::move(staging->staged_ops)); !st) return fail(std::move(st.error()));
  if (Status st = txn->append_record_updates(std::move(staging->updates)); !st) return fail(std::move(st.error()));
  // 13. Commit; the RETURN's rows are read from the view this very commit published.
  const GqlMutationReturnSelection* chosen = *selection ? &**selection : nullptr;
  TxnCommitResult commit;
  std::shared_ptr<const ReadView> committed_view;
  // Without chosen rows a plain commit suffices and committed_view stays null. Otherwise the view
  // published by this commit is kept for projection.
  if (chosen == nullptr || chosen->rows.empty()) {
    auto committed = txn->commit();
    if (!committed) return fail(std::move(committed.error()));
    commit = std::move(*committed);
  } else {
    auto committed = txn->commit_with_read_view();
    if (!committed) return fail(std::move(committed.error()));
    commit = std::move(committed->first);
    committed_view = std::move(committed->second);
  }

  // 14. The RETURN rows. The writes stay committed if this fails.
  if (chosen != nullptr) {
    // committed_view is null here when the selection has no rows, and only then.
    auto projected =
        gql_mutation_return_project(plan, params, *staging, commit, chosen, committed_view.get(), options);
    if (!projected) return fail(std::move(projected.error()));
    result.rows = std::move(*projected);
  }

  // 15. Statistics.
  std::uint64_t db_hits = 0;
  if (options.profile) {
    // The read part's share plus the staging's share, then one hit per element in each of the
    // selection's six sets, all saturating. For example, 10 + 4 plus sets of sizes 2, 0, 3, 0, 1,
    // 0 gives 20.
    db_hits = add_saturating(prefix_db_hits, staging->db_hits);
    if (chosen != nullptr) {
      for (const std::size_t n : {chosen->read_nodes.size(), chosen->read_edges.size(), chosen->hydrate_nodes.size(),
                                  chosen->hydrate_edges.size(), chosen->created_nodes.size(),
                                  chosen->created_edges.size()}) {
        db_hits = add_saturating(db_hits, n);
      }
    }
  }
  GqlExecutionStats& stats = result.stats;
  stats.rows_returned = result.rows.size();
  // With a single read page, matched, filtered and intermediate counts all equal the input row
  // count.
  stats.rows_matched = input_rows;
  stats.rows_after_filter = input_rows;
  stats.intermediate_bindings = input_rows;
  stats.db_hits = db_hits;
  // elapsed_us keeps its default unless profiling.
  if (options.profile) stats.elapsed_us = gql_elapsed_us(start);
  stats.warnings = plan_warnings(plan);
  GqlMutationStats mutation = mutation_stats_of(*staging, input_rows);
  // The mutation stats repeat the general stats' hits, time and warnings so either view reports
  // the same values.
  mutation.db_hits = stats.db_hits;
  mutation.elapsed_us = stats.elapsed_us;
  mutation.warnings = stats.warnings;
  result.mutation_stats = std::move(mutation);
  return result;
}

}  // namespace velvaroot
