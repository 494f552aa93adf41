/*
 * Turns property reads of one node slot into scalar row columns, reads those columns for batches
 * of node ids straight from the sources, and streams a lone-node pattern in growing chunks.
 * GraphNodeColumns gives each distinct key a scalar slot from first_scalar_ on while rewriting an
 * expression, and bind later fills a row in that same column order. GraphNodeColumnReader keeps
 * per-chunk buffers: read marks each id Read or General and fills its values.
 * graph_row_scan_lone_node lists every candidate, then calls read on each chunk before handing it
 * to on_chunk, so the callback sees only that chunk's values.
 */
#include "rows/exec/node_columns.hpp"

#include <algorithm>
#include <limits>

#include "common/interrupt.hpp"
#include "common/msgpack_property.hpp"
#include "common/msgpack_reader.hpp"
#include "engine/read/source_list.hpp"
#include "query/pattern_candidates.hpp"
#include "query/property_bytes.hpp"
#include "rows/exec/stream.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// A linear search keeps keys in first-use order: "a", "b", then "a" again give first_scalar_,
// first_scalar_ + 1 and first_scalar_.
std::uint64_t GraphNodeColumns::column_of(const std::string& key) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it != keys_.end()) return first_scalar_ + static_cast<std::uint64_t>(it - keys_.begin());
  keys_.push_back(key);
  return first_scalar_ + keys_.size() - 1;
}

// node_ is set before the walk because rewrite_at compares every Property slot with it. The result
// is nullopt as soon as any part of the expression needs more than this node's properties.
std::optional<CompiledGraphExpr> GraphNodeColumns::rewrite(const CompiledGraphExpr& expr, GraphSlotRef node) {
  node_ = node;
  return rewrite_at(expr, 0);
}

// The node is bound unloaded, with only its id. Value k goes to column first_scalar_ + k, the
// column column_of gave the k-th key.
void GraphNodeColumns::bind(GraphBindingRow& row, GraphSlotRef node, NodeId id,
                            std::span<const GraphRowValue> values) const {
  row.nodes[node.index] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(id));
  for (std::size_t k = 0; k < values.size(); ++k) {
    GraphSlot<GraphRowValue>& cell = row.scalars[first_scalar_ + k];
    cell.state = GraphSlotState::Bound;
    cell.content = values[k];
  }
}

// Copies the expression tree with only property reads replaced. Literals come back as they are,
// and every composite kind is rebuilt child by child, so one refused child refuses the whole
// expression.
std::optional<CompiledGraphExpr> GraphNodeColumns::rewrite_at(const CompiledGraphExpr& expr, std::size_t depth) {
  // Compiled expressions are already within the nesting cap; the guard keeps this walk bounded on its own.
  if (depth > kGraphMaxNesting) return std::nullopt;
  const auto sub = [&](const CompiledGraphExpr& e) { return rewrite_at(e, depth + 1); };
  const auto boxed = [&](const Box<CompiledGraphExpr>& e) -> std::optional<Box<CompiledGraphExpr>> {
    auto r = sub(*e);
    if (!r) return std::nullopt;
    return Box<CompiledGraphExpr>(std::move(*r));
  };
  using K = CompiledGraphExprKind;
  switch (expr.kind()) {
    case K::Null:
    case K::Bool:
    case K::Int:
    case K::UInt:
    case K::Float:
    case K::String:
    case K::Bytes:
      return expr;
    case K::List: {
      CompiledGraphExprList out;
      out.reserve(expr.as<CompiledGraphExprList>().size());
      for (const CompiledGraphExpr& item : expr.as<CompiledGraphExprList>()) {
        auto r = sub(item);
        if (!r) return std::nullopt;
        out.push_back(std::move(*r));
      }
      return CompiledGraphExpr(std::move(out));
    }
    case K::Map: {
      CompiledGraphExprMap out;
      for (const auto& [key, item] : expr.as<CompiledGraphExprMap>()) {
        auto r = sub(item);
        if (!r) return std::nullopt;
        out.emplace_hint(out.end(), key, std::move(*r));
      }
      return CompiledGraphExpr(std::move(out));
    }
    case K::Property: {
      const CompiledProperty& p = expr.as<CompiledProperty>();
      // A property of any other slot cannot come from this node's columns.
      if (!(p.slot == node_)) return std::nullopt;
      return CompiledGraphExpr(CompiledBinding{GraphSlotRef{column_of(p.key), GraphRowSlotKind::Scalar}});
    }
    // Whole bindings and fields read more than a property value, so these kinds are refused.
    case K::Binding:
    case K::NodeField:
    case K::EdgeField:
    case K::PathField:
      return std::nullopt;
    case K::Function: {
      const CompiledFunction& f = expr.as<CompiledFunction>();
      CompiledFunction out{f.name, {}};
      out.args.reserve(f.args.size());
      for (const CompiledGraphExpr& arg : f.args) {
        auto r = sub(arg);
        if (!r) return std::nullopt;
        out.args.push_back(std::move(*r));
      }
      return CompiledGraphExpr(std::move(out));
    }
    case K::Unary: {
      const CompiledUnary& u = expr.as<CompiledUnary>();
      auto e = boxed(u.expr);
      if (!e) return std::nullopt;
      return CompiledGraphExpr(CompiledUnary{u.op, std::move(*e)});
    }
    case K::Binary: {
      const CompiledBinary& b = expr.as<CompiledBinary>();
      auto l = boxed(b.left);
      if (!l) return std::nullopt;
      auto r = boxed(b.right);
      if (!r) return std::nullopt;
      return CompiledGraphExpr(CompiledBinary{b.op, std::move(*l), std::move(*r)});
    }
    case K::Case: {
      const CompiledCase& c = expr.as<CompiledCase>();
      CompiledCase out;
      if (c.operand) {
        auto o = boxed(*c.operand);
        if (!o) return std::nullopt;
        out.operand = std::move(*o);
      }
      out.branches.reserve(c.branches.size());
      for (const CompiledCaseBranch& branch : c.branches) {
        auto when = sub(branch.when);
        if (!when) return std::nullopt;
        auto then = sub(branch.then);
        if (!then) return std::nullopt;
        out.branches.push_back(CompiledCaseBranch{std::move(*when), std::move(*then)});
      }
      if (c.else_expr) {
        auto e = boxed(*c.else_expr);
        if (!e) return std::nullopt;
        out.else_expr = std::move(*e);
      }
      return CompiledGraphExpr(std::move(out));
    }
    case K::IsNull: {
      auto e = boxed(expr.as<CompiledIsNull>().expr);
      if (!e) return std::nullopt;
      return CompiledGraphExpr(CompiledIsNull{std::move(*e)});
    }
    case K::IsNotNull: {
      auto e = boxed(expr.as<CompiledIsNotNull>().expr);
      if (!e) return std::nullopt;
      return CompiledGraphExpr(CompiledIsNotNull{std::move(*e)});
    }
  }
  // A kind the switch does not list is refused as well.
  return std::nullopt;
}

GraphNodeColumnReader::GraphNodeColumnReader(std::vector<std::string> keys) : keys_(std::move(keys)) {
  names_.assign(keys_.begin(), keys_.end());
  // One picked slot per key, reused by every row that goes through the msgpack pick.
  picked_.resize(keys_.size());
  // With no keys nothing is projected, and read then only learns which ids the sources hold.
  projection_.props = keys_.empty() ? PropertyProjection::none() : PropertyProjection::keys(keys_);
}

// Returns false only when a value cannot be converted. An absent key and a stored Null both give
// an empty value.
bool GraphNodeColumnReader::fill(GraphRowValue& out, const PropValue* value) {
  if (value == nullptr) {
    out = GraphRowValue{};
    return true;
  }
  // The scalars as a loaded node's property map holds them and an expression reads them; anything else
  // passes through those same conversions.
  switch (value->kind()) {
    case PropKind::Null:
      out = GraphRowValue{};
      return true;
    case PropKind::Bool:
      out = GraphRowValue(value->as_bool());
      return true;
    case PropKind::Int:
      out = GraphRowValue(value->as_int());
      return true;
    case PropKind::UInt:
      out = GraphRowValue(value->as_uint());
      return true;
    case PropKind::Float:
      out = GraphRowValue(value->as_float());
      return true;
    case PropKind::String:
      out = GraphRowValue(value->as_string());
      return true;
    default:
      break;
  }
  auto converted = graph_row_value_from_value(graph_value_from_prop(*value));
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

Status GraphNodeColumnReader::read(const SourceList& sources, std::span<const NodeId> ids) {
  // Every row starts General and becomes Read only once all its columns are filled, so an id the
  // sources do not return, or one with an unconvertible value, is left to the general path.
  states_.assign(ids.size(), RowState::General);
  // Grown to the largest chunk seen and reused: the values of a row are overwritten before it is read.
  if (values_.size() < ids.size() * names_.size()) values_.resize(ids.size() * names_.size());
  if (names_.empty()) {
    // Nothing to read; a row the sources do not hold still goes the general way, as a bound node would.
    return sources.visit_nodes_by_ids(
        ids, projection_,
        [&](std::size_t i, const ProjectedNode&) -> Status {
          states_[i] = RowState::Read;
          return {};
        },
        [&](std::size_t i, const NodeRowView&) -> Status {
          states_[i] = RowState::Read;
          return {};
        });
  }
  return sources.visit_nodes_by_ids(
      ids, projection_,
      [&](std::size_t i, const ProjectedNode& record) -> Status {
        std::span<GraphRowValue> out = slots(i);
        for (std::size_t k = 0; k < names_.size(); ++k) {
          // A conversion failure returns success but leaves the row General, so the general path
          // reports that value as a load would.
          if (!fill(out[k], record.props.find(names_[k]))) return {};
        }
        states_[i] = RowState::Read;
        return {};
      },
      [&](std::size_t i, const NodeRowView& row) -> Status {
        // The fast pick is tried first. Only when it gives up are the bytes decoded with the
        // general msgpack reader.
        if (!pick_properties_fast(row.props, names_, picked_)) {
          MsgpackDeserializer de(row.props);
          // Bytes the general reader refuses too go the general way, which reports them as a load does.
          if (!prop_map_msgpack_pick(de, names_, picked_)) return {};
        }
        std::span<GraphRowValue> out = slots(i);
        for (std::size_t k = 0; k < names_.size(); ++k) {
          // A key the row does not hold leaves its picked slot empty, which fills the column with
          // an empty value.
          if (!fill(out[k], picked_[k] ? &*picked_[k] : nullptr)) return {};
        }
        states_[i] = RowState::Read;
        return {};
      });
}

namespace {

// A zero-hop piece from the alias to itself, as a lone node in a pipeline is matched: it yields each seed
// once, the node being a candidate of the alias already. Caps of zero, which such a piece fails on its
// first row with texts of its own, keep the general run.
bool lone_zero_hop(const GraphRunContext& run, const ResolvedGraphPattern& pattern) {
  // Only a single step can be the lone zero-hop piece.
  if (pattern.steps.size() != 1) return false;
  const auto* piece = std::get_if<CompiledVariableLengthPiece>(&pattern.steps.front().step);
  if (piece == nullptr) return false;
  const GraphRowOptions& options = run.query.options;
  // Every hop bound must be zero, both ends must be the pattern's one alias, and no ids, path or
  // edge may be bound. Both caps must also be nonzero.
  return piece->min_hops == 0 && piece->max_hops == 0 && piece->from_alias == pattern.node_aliases[0].alias &&
         piece->to_alias == piece->from_alias && piece->explicit_ids.empty() && !piece->path_slot &&
         !piece->edge_slot && options.max_frontier > 0 && options.max_paths_per_start > 0;
}

}  // namespace

std::optional<GraphSlotRef> graph_row_lone_node_slot(const GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                     const FixedSegmentPlan& plan) {
  // A zero cap is left to the general run, so its failure keeps its own text.
  if (pattern.node_aliases.size() != 1 || run.query.options.max_intermediate_bindings == 0) return std::nullopt;
  if (!pattern.steps.empty() && !lone_zero_hop(run, pattern)) return std::nullopt;
  const std::optional<GraphSlotRef> seed = graph_row_stream_seed_slot(run, pattern, plan, false);
  // The stream must seed from the alias's own node slot; any other seed slot declines the
  // shortcut.
  if (!seed || !(*seed == pattern.node_aliases[0].slot) || seed->kind != GraphRowSlotKind::Node) return std::nullopt;
  return seed;
}

Status graph_row_scan_lone_node(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                GraphNodeColumnReader& reader,
                                FunctionRef<Result<bool>(std::span<const NodeId>, GraphNodeColumnReader&)> on_chunk) {
  const NormalizedNodeQuery query = graph_alias_node_query(pattern.node_aliases[0], std::nullopt);
  // All candidates are listed at once under an effectively unlimited limit.
  // max_intermediate_bindings is then enforced per chunk below, since each seed yields exactly one
  // row.
  auto listed = collect_pattern_node_candidates(run.ctx, std::numeric_limits<std::uint64_t>::max() - 1, query, false,
                                                run.policies, run.notices);
  if (!listed) return fail(std::move(listed.error()));
  const std::vector<NodeId>& ids = *listed;
  // The chunks the stream takes: one seed first, then twice as many each time up to a batch, since each
  // seed of a lone node yields exactly one row.
  const std::uint64_t cap = run.query.options.max_intermediate_bindings;
  // target is the batch size, lowered to the cap but at least 1. With a cap of 10 and a larger
  // batch, chunks run 1, 2, 4, 8, 10, 10 and so on.
  const std::size_t target =
      static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(kGraphRowStreamBatchRows, cap), 1));
  std::size_t at = 0;
  std::size_t chunk = 1;
  while (at < ids.size()) {
    if (Status s = check_stop(); !s) return fail(std::move(s.error()));
    const std::size_t taken = std::min(chunk, ids.size() - at);
    // The peak is raised before the cap check, so a failing chunk still shows in the counters.
    run.counters.intermediate_bindings_peak = std::max<std::uint64_t>(run.counters.intermediate_bindings_peak, taken);
    // Every chunk is at most target, which is at most the cap when the cap is 1 or more, so this
    // fires only for a cap of 0.
    if (taken > cap) return fail(graph_row_cap_exceeded_error("max_intermediate_bindings", cap));
    const std::span<const NodeId> part(ids.data() + at, taken);
    if (Status s = reader.read(run.ctx.sources, part); !s) return fail(std::move(s.error()));
    auto more = on_chunk(part, reader);
    if (!more) return fail(std::move(more.error()));
    // A false from on_chunk ends the scan early with success.
    if (!*more) break;
    at += taken;
    // The next chunk doubles the one just taken, up to target.
    chunk = std::min(taken * 2, target);
  }
  return {};
}

}  // namespace velvaroot
