// A Match stage of a pipeline: the stage's compiled graph-row query runs once over all rows the earlier
// stages produced (or, for a first stage, from its own anchors) and extends them; an optional stage keeps
// every incoming row, with its new bindings null where the pattern finds nothing. Also the two binders
// through which every stage writes a value into a row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "query/index_lookups.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/plan_explain.hpp"

namespace velvaroot {

class GraphNodeColumns;

struct QueryReadContext;

// Writes one value into a slot by the slot's kind: a null value binds the slot to null (it must be
// nullable and not yet bound), a node, edge or path value binds a slot of its kind, any value binds a
// scalar slot. Anything else: "graph pipeline cannot bind value to {} slot". A failed bind leaves the
// row as it was.
Status graph_pipeline_bind_value(const GraphBindingScope& schema, GraphBindingRow& row, std::uint64_t index,
                                 GraphRowSlotKind kind, GraphRowValue value);
// An unbound scalar cell takes the value; a cell holding a structurally equal value keeps it; a different
// value or a cell bound to null is refused.
Status graph_pipeline_bind_scalar_slot(std::vector<GraphSlot<GraphRowValue>>& scalars, std::uint64_t index,
                                       GraphRowSlotKind kind, GraphRowValue value);

// What a Match stage run reads of its compiled stage.
struct GraphMatchStageSpec {
  const CompiledGraphRowQuery* query = nullptr;  // its scope is the stage's binding schema
  bool optional = false;
  // The slots of the query scope that the incoming rows bring along.
  std::span<const GraphSlotRef> imported_slots;
  bool include_plan = false;  // the run also explains its graph-row query, with its figures
};

struct GraphMatchStageResult {
  std::vector<GraphBindingRow> rows;
  std::vector<SecondaryIndexFailureNotice> notices;  // in the order met
  std::vector<std::string> warnings;                 // sorted, each once
  std::uint64_t rows_kept = 0;                        // rows that passed the stage's WHERE
  std::uint64_t intermediate_peak = 0;                // most rows held at once
  std::uint64_t frontier_peak = 0;
  std::uint64_t paths_enumerated = 0;
  std::optional<GraphRowExplain> plan;  // only with include_plan
};

// `incoming` is absent when the schema entering the stage has no slots; otherwise the rows already laid out
// in the stage's binding schema (possibly none).
Result<GraphMatchStageResult> graph_pipeline_match_stage(const QueryReadContext& ctx, const GraphMatchStageSpec& spec,
                                                         std::optional<std::vector<GraphBindingRow>> incoming,
                                                         std::int64_t at_epoch);

// A required Match stage whose rows a consumer takes as they are produced (an aggregate after it, or the
// next Match stage of such a chain): each batch is loaded and filtered by the stage's WHERE, then handed
// to the sink, so the stage holds about one batch at a time. The pattern is resolved and planned once;
// run() may then be called for many sets of incoming rows (none for a first stage). With
// `order_sensitive` the batches keep the order the whole run would give its rows. finish() gives the
// counters, notices and warnings of every run together, and no rows; `rows_kept` counts every batch's.
using GraphMatchBatchSink = std::function<Status(std::vector<GraphBindingRow>& batch)>;
class GraphMatchStageStream {
 public:
  static Result<GraphMatchStageStream> open(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                            std::span<const GraphSlotRef> imported_slots, std::int64_t at_epoch,
                                            bool order_sensitive);
  GraphMatchStageStream(GraphMatchStageStream&&) noexcept;
  ~GraphMatchStageStream();

  // `incoming` already laid out in the stage's binding schema.
  Status run(std::optional<std::vector<GraphBindingRow>> incoming, const GraphMatchBatchSink& sink);
  GraphMatchStageResult finish() &&;

  // A fresh run of a stage whose pattern is one node alias, read as property columns (rows/exec/
  // node_columns.hpp) instead of bound rows: prepare_columns() answers the node's slot when the stage has
  // that shape and its WHERE reads the node only through properties (adding those to `columns`), none
  // otherwise. run_columns() then hands each row that WHERE keeps to `on_row` as its node id and the values
  // of `columns.keys()`, which must not change in between; a row the columns cannot carry goes to
  // `general` loaded and filtered, as run() hands rows on. Counters and notices are those of run().
  std::optional<GraphSlotRef> prepare_columns(GraphNodeColumns& columns);
  Status run_columns(const GraphNodeColumns& columns,
                     FunctionRef<Status(NodeId, std::span<const GraphRowValue>)> on_row,
                     const GraphMatchBatchSink& general);

 private:
  GraphMatchStageStream();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velvaroot
