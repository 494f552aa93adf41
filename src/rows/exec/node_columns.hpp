// Property columns of a lone node alias. A run over a whole label that filters, orders or groups by a few
// properties reads those properties from each record's bytes into reused buffers, instead of building a
// node value (labels, a map of every loaded property, a shared owner) per row only to read one or two of
// them. The expressions then read the columns: each property read of the node becomes a read of a scalar
// slot past the scope's own, which a scratch row reused from row to row carries. Whole node values are
// built only for the rows that reach the output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/property_value.hpp"
#include "engine/read/projected_lookups.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/expr/compiled_expr.hpp"

namespace velvaroot {

class SourceList;

// The properties of one node that a set of expressions reads, and where each is carried: key i in scalar
// slot first_scalar + i of the rows the expressions run on (past the scalars of their scopes).
class GraphNodeColumns {
 public:
  explicit GraphNodeColumns(std::uint64_t first_scalar) : first_scalar_(first_scalar) {}

  // `expr` with every property read of the node slot `node` turned into a read of its column (new keys
  // are added); none when it reads the node in another way (the node itself, a field, an element function)
  // or reads any other slot: such an expression needs the bound node. Keys already added stay on failure.
  std::optional<CompiledGraphExpr> rewrite(const CompiledGraphExpr& expr, GraphSlotRef node);

  std::uint64_t first_scalar() const noexcept { return first_scalar_; }
  const std::vector<std::string>& keys() const noexcept { return keys_; }

  // Binds `row`'s node slot `node` to `id` and copies one row's values into its columns; `row` holds
  // first_scalar() + keys().size() scalar slots.
  void bind(GraphBindingRow& row, GraphSlotRef node, NodeId id, std::span<const GraphRowValue> values) const;

 private:
  std::optional<CompiledGraphExpr> rewrite_at(const CompiledGraphExpr& expr, std::size_t depth);
  std::uint64_t column_of(const std::string& key);

  GraphSlotRef node_;
  std::uint64_t first_scalar_ = 0;
  std::vector<std::string> keys_;
};

// Reads the columns of a chunk of ids: a memtable version's projected properties as they are, a segment
// row's property map straight from its bytes, decoding only the wanted values. The buffers are reused
// from chunk to chunk.
class GraphNodeColumnReader {
 public:
  // Read: the row's values are ready. General: the row must go the general way (no visible record, bytes
  // the readers refuse, a value the row values refuse), which also gives the error those cases raise.
  enum class RowState : std::uint8_t { General, Read };

  explicit GraphNodeColumnReader(std::vector<std::string> keys);

  // Read and decoding errors of the sources other than a record's property bytes are returned unchanged.
  Status read(const SourceList& sources, std::span<const NodeId> ids);

  RowState state(std::size_t row) const noexcept { return states_[row]; }
  // The row's values, one per key in key order; absent properties are null.
  std::span<const GraphRowValue> values(std::size_t row) const noexcept {
    return {values_.data() + row * names_.size(), names_.size()};
  }

 private:
  // `out` takes the row value of a stored property (none: absent, null); false when the row values
  // refuse it, and the row then goes the general way.
  static bool fill(GraphRowValue& out, const PropValue* value);
  std::span<GraphRowValue> slots(std::size_t row) noexcept {
    return {values_.data() + row * names_.size(), names_.size()};
  }

  std::vector<std::string> keys_;
  std::vector<std::string_view> names_;
  NodeRecordProjection projection_;
  std::vector<std::optional<PropValue>> picked_;
  std::vector<GraphRowValue> values_;
  std::vector<RowState> states_;
};

// The slot of the one node alias of a pattern with no steps (or only the zero-hop piece of a lone node),
// when a fresh run of it would stream in seed chunks (graph_row_stream_physical_plan): each row is then
// that node alone, bound to one candidate (and, with the piece, its hidden occurrence).
std::optional<GraphSlotRef> graph_row_lone_node_slot(const GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                     const FixedSegmentPlan& plan);

// The streamed run of such a pattern, made of columns: the alias's candidates are listed as the stream
// lists them and taken in the chunks it takes (so the run's counters and caps come out the same), each
// chunk's columns are read, and `on_chunk(ids, reader)` sees them; it answers false to end the run. The
// per-call stop flag is polled between chunks.
Status graph_row_scan_lone_node(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                GraphNodeColumnReader& reader,
                                FunctionRef<Result<bool>(std::span<const NodeId>, GraphNodeColumnReader&)> on_chunk);

}  // namespace velvaroot
