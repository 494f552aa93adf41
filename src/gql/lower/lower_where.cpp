/*
 * Pushes WHERE conjuncts down into the node and edge patterns where the graph-row request can
 * serve them natively, and keeps the rest as residual predicates. gql_lower_where_conjunct splits
 * AND chains and hands each conjunct to lower_one. lower_one classifies the operand with
 * gql_classify_filter_operand and asks lower_equality, lower_range_bound or lower_in_predicate for
 * a Native outcome. apply then writes that outcome into a node filter, node ids or keys, an edge
 * filter, the context's edge ids, or an edge label list. If apply refuses the outcome, the
 * conjunct becomes residual, and any note recorded for it is dropped.
 */
#include "gql/lower/lower_where.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "gql/lower/lower_const.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {
namespace {

using Ids = std::vector<std::uint64_t>;

// Each outcome carries the alias it is for; apply looks that alias up in the node or edge index
// and may still refuse it.
struct NodeFilterOut {
  std::string alias;
  NodeFilter filter;
};
struct NodeIdsOut {
  std::string alias;
  Ids ids;
};
struct NodeKeysOut {
  std::string alias;
  std::vector<std::string> keys;
};
struct EdgeFilterOut {
  std::string alias;
  EdgeFilter filter;
};
struct EdgeIdsOut {
  std::string alias;
  Ids ids;
};
struct EndpointIdsOut {
  std::string alias;
  // Says which end of the edge the ids name; apply maps that end to from_alias or to_alias by the
  // edge's direction.
  GqlEndpoint endpoint = GqlEndpoint::Start;
  Ids ids;
};
struct EdgeTypesOut {
  std::string alias;
  std::vector<std::string> labels;
  // apply records the note only once the labels have been merged.
  std::string note;
};
// The operand is recognised but this value cannot be pushed down; lower_one does not retry with
// the operands swapped.
struct KeepResidual {};
// The form does not fit at all, so equality and range comparisons are retried with their operands
// swapped.
struct NotApplicable {};

using Native = std::variant<NotApplicable, KeepResidual, NodeFilterOut, NodeIdsOut, NodeKeysOut, EdgeFilterOut,
                            EdgeIdsOut, EndpointIdsOut, EdgeTypesOut>;

// Lower bound above upper bound: matches no element, and counts as an anchor for the full-scan check.
NodeFilter never_node() {
  return NodeFilter{FilterUpdatedAtBounds{1, 0}};
}
EdgeFilter never_edge() {
  return EdgeFilter{FilterUpdatedAtBounds{1, 0}};
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, the text a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + quoted_text(items[k]);
  return out + "]";
}

std::string id_list(const Ids& ids) {
  std::string out = "[";
  for (std::size_t k = 0; k < ids.size(); ++k) out += (k ? ", " : "") + std::to_string(ids[k]);
  return out + "]";
}

std::string value_list(const std::vector<PropValue>& values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) out += (k ? ", " : "") + values[k].debug_repr();
  return out + "]";
}

// "id(r) = 1" for one id, "id(r) IN [1, 2]" for several.
std::string ids_note(const std::string& target, const Ids& ids) {
  return ids.size() == 1 ? target + " = " + std::to_string(ids.front()) : target + " IN " + id_list(ids);
}

std::string metadata_target(GqlMetadataFunction function, std::string_view alias) {
  return std::string(gql_metadata_function_name(function)) + "(" + std::string(alias) + ")";
}

bool is_node_alias(std::string_view alias, const GqlAliasKinds& scope) {
  // "__node" always counts as a node alias, even when it is absent from scope.
  if (alias == "__node") return true;
  auto found = scope.find(alias);
  return found != scope.end() && found->second == GqlAliasKind::Node;
}

bool is_edge_alias(std::string_view alias, const GqlAliasKinds& scope) {
  if (alias == kGqlAnonymousEdgeAlias) return true;
  auto found = scope.find(alias);
  return found != scope.end() && found->second == GqlAliasKind::Edge;
}

bool is_number(const PropValue& v) {
  // NaN and the infinities are excluded, as is every non-numeric kind.
  return v.kind() == PropKind::Int || v.kind() == PropKind::UInt ||
         (v.kind() == PropKind::Float && std::isfinite(v.as_float()));
}

template <class Filter>
void and_merge(std::optional<Filter>& slot, Filter filter) {
  // The first merge stores the filter as it is, and each later merge wraps the slot in a two-child
  // And: a, b, c give And(And(a, b), c).
  if (!slot) {
    slot = std::move(filter);
    return;
  }
  std::vector<Filter> children;
  children.push_back(std::move(*slot));
  children.push_back(std::move(filter));
  slot = Filter{FilterAnd<Filter>{std::move(children)}};
}

// A note is kept only with the push-down it describes.
void keep_residual(GqlLoweringContext& context, const GqlExpr& conjunct, std::size_t note_count) {
  // note_count is the note count from before this conjunct was lowered, so notes pushed for an
  // outcome that apply refused are cut.
  context.notes.resize(note_count);
  context.residual.push_back(gql_clone(conjunct));
}

Result<Native> lower_equality(GqlLoweringContext& context, const GqlExpr& left, const GqlExpr& right) {
  const GqlFilterOperand op = gql_classify_filter_operand(left, context.scope);
  // The right side is evaluated before the left side's kind is checked, so an evaluation error
  // there fails even when the left side is not a filter operand.
  auto constant = gql_const_prop_value(right, context.params);
  if (!constant) return std::unexpected(std::move(constant.error()));
  // A non-constant or null right side gives NotApplicable, so lower_one retries with the operands
  // swapped; for example, `5 = n.x` is read as n.x = 5.
  if (op.kind == GqlOperandKind::Other || !*constant || (*constant)->is_null()) return Native(NotApplicable{});
  const PropValue& v = **constant;
  const std::string& a = op.alias;
  switch (op.kind) {
    case GqlOperandKind::NodeProperty:
      context.notes.push_back({a, a + "." + op.key + " = " + v.debug_repr(), 0});
      return Native(NodeFilterOut{a, NodeFilter{FilterPropertyEquals{op.key, v}}});
    case GqlOperandKind::EdgeProperty:
      context.notes.push_back({a, a + "." + op.key + " = " + v.debug_repr(), 1});
      return Native(EdgeFilterOut{a, EdgeFilter{FilterPropertyEquals{op.key, v}}});
    case GqlOperandKind::NodeMetadata:
      // No note is added here, because a key is pushed only if the node has a single label, and
      // apply writes the note.
      if (op.function == GqlMetadataFunction::ElementKey && v.kind() == PropKind::String) {
        return Native(NodeKeysOut{a, {v.as_string()}});
      }
      if (op.function == GqlMetadataFunction::UpdatedAt) {
        if (auto ms = gql_exact_millis(v)) {
          context.notes.push_back({a, metadata_target(op.function, a) + " = " + std::to_string(*ms), 0});
          return Native(NodeFilterOut{a, NodeFilter{FilterUpdatedAtBounds{*ms, *ms}}});
        }
      }
      return Native(KeepResidual{});
    case GqlOperandKind::EdgeMetadata: {
      std::optional<EdgeFilter> filter;
      if (op.function == GqlMetadataFunction::Weight) {
        if (auto w = gql_exact_weight(v)) filter = EdgeFilter{FilterEdgeWeightBounds{*w, *w}};
      } else if (auto ms = gql_exact_millis(v)) {
        if (op.function == GqlMetadataFunction::UpdatedAt) filter = EdgeFilter{FilterUpdatedAtBounds{*ms, *ms}};
        if (op.function == GqlMetadataFunction::ValidFrom) filter = EdgeFilter{FilterValidFromBounds{*ms, *ms}};
        if (op.function == GqlMetadataFunction::ValidTo) filter = EdgeFilter{FilterValidToBounds{*ms, *ms}};
      }
      if (!filter) return Native(KeepResidual{});
      context.notes.push_back({a, metadata_target(op.function, a) + " = " + v.debug_repr(), 1});
      return Native(EdgeFilterOut{a, std::move(*filter)});
    }
    case GqlOperandKind::NodeId:
    case GqlOperandKind::EdgeId:
    case GqlOperandKind::EdgeEndpointId: {
      const char* what = op.kind == GqlOperandKind::NodeId   ? "node id"
                         : op.kind == GqlOperandKind::EdgeId ? "edge id"
                                                             : "edge endpoint id";
      auto id = gql_id_from_value(v, what, right);
      if (!id) return std::unexpected(std::move(id.error()));
      if (std::holds_alternative<GqlIdNotApplicable>(*id)) return Native(KeepResidual{});
      // An id that can never match becomes a filter that matches nothing, with no note.
      if (std::holds_alternative<GqlIdNeverMatches>(*id)) {
        if (op.kind == GqlOperandKind::NodeId) return Native(NodeFilterOut{a, never_node()});
        return Native(EdgeFilterOut{a, never_edge()});
      }
      const std::uint64_t value = std::get<std::uint64_t>(*id);
      if (op.kind == GqlOperandKind::NodeId) {
        context.notes.push_back({a, "id(" + a + ") = " + std::to_string(value), 0});
        return Native(NodeIdsOut{a, {value}});
      }
      // The note for edge ids is written by apply, once the ids have been accepted.
      if (op.kind == GqlOperandKind::EdgeId) return Native(EdgeIdsOut{a, {value}});
      return Native(EndpointIdsOut{a, op.endpoint, {value}});
    }
    case GqlOperandKind::EdgeType:
      // An empty or non-string type value stays residual.
      if (v.kind() == PropKind::String && !v.as_string().empty()) {
        return Native(EdgeTypesOut{a, {v.as_string()}, "type() = " + quoted_text(v.as_string())});
      }
      return Native(KeepResidual{});
    case GqlOperandKind::Other:
      break;
  }
  return Native(NotApplicable{});
}

const char* bound_label(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Lt:
      return "< upper-bound";
    case GqlBinaryOp::Le:
      return "<= upper-bound";
    case GqlBinaryOp::Gt:
      return "> lower-bound";
    default:
      return ">= lower-bound";
  }
}

Result<Native> lower_range_bound(GqlLoweringContext& context, GqlBinaryOp op, const GqlExpr& left,
                                 const GqlExpr& right) {
  const GqlFilterOperand operand = gql_classify_filter_operand(left, context.scope);
  auto constant = gql_const_prop_value(right, context.params);
  if (!constant) return std::unexpected(std::move(constant.error()));
  if (!*constant) return Native(NotApplicable{});
  const PropValue& v = **constant;
  const std::string& a = operand.alias;
  // Lt is a strict upper bound, Le an inclusive upper bound, Gt a strict lower bound and Ge an
  // inclusive lower bound.
  const bool upper = op == GqlBinaryOp::Lt || op == GqlBinaryOp::Le;
  const bool strict = op == GqlBinaryOp::Lt || op == GqlBinaryOp::Gt;
  const std::string label = bound_label(op);

  if (operand.kind == GqlOperandKind::NodeProperty || operand.kind == GqlOperandKind::EdgeProperty) {
    // A non-numeric bound, such as a string, gives NotApplicable, so the swapped form is tried as
    // well.
    if (!is_number(v)) return Native(NotApplicable{});
    FilterPropertyRange range{operand.key, std::nullopt, std::nullopt};
    RangeBound bound = strict ? RangeBound::excluded(v) : RangeBound::included(v);
    (upper ? range.upper : range.lower) = std::move(bound);
    const bool node = operand.kind == GqlOperandKind::NodeProperty;
    context.notes.push_back({a, a + "." + operand.key + " " + label, static_cast<std::uint8_t>(node ? 0 : 1)});
    if (node) return Native(NodeFilterOut{a, NodeFilter{std::move(range)}});
    return Native(EdgeFilterOut{a, EdgeFilter{std::move(range)}});
  }

  const bool node_time =
      operand.kind == GqlOperandKind::NodeMetadata && operand.function == GqlMetadataFunction::UpdatedAt;
  const bool edge_time =
      operand.kind == GqlOperandKind::EdgeMetadata &&
      (operand.function == GqlMetadataFunction::UpdatedAt || operand.function == GqlMetadataFunction::ValidFrom ||
       operand.function == GqlMetadataFunction::ValidTo);
  if (node_time || edge_time) {
    // A float constant never becomes a time bound, even when its value is integral.
    auto ms = v.kind() == PropKind::Float ? std::nullopt : gql_exact_millis(v);
    if (!ms) return Native(NotApplicable{});
    // Strict bounds become inclusive ones a millisecond inside; none exists past either end.
    std::int64_t at = *ms;
    // For example, updatedAt(n) < 100 becomes upper 99, and updatedAt(n) > 100 becomes lower 101.
    if (strict && upper) {
      if (at == std::numeric_limits<std::int64_t>::min()) return Native(KeepResidual{});
      --at;
    } else if (strict) {
      if (at == std::numeric_limits<std::int64_t>::max()) return Native(KeepResidual{});
      ++at;
    }
    // Only one side of the bounds is set; the other side stays open.
    std::optional<std::int64_t> lower_ms = upper ? std::nullopt : std::optional<std::int64_t>(at);
    std::optional<std::int64_t> upper_ms = upper ? std::optional<std::int64_t>(at) : std::nullopt;
    context.notes.push_back(
        {a, metadata_target(operand.function, a) + " " + label, static_cast<std::uint8_t>(node_time ? 0 : 1)});
    if (node_time) return Native(NodeFilterOut{a, NodeFilter{FilterUpdatedAtBounds{lower_ms, upper_ms}}});
    if (operand.function == GqlMetadataFunction::UpdatedAt) {
      return Native(EdgeFilterOut{a, EdgeFilter{FilterUpdatedAtBounds{lower_ms, upper_ms}}});
    }
    if (operand.function == GqlMetadataFunction::ValidFrom) {
      return Native(EdgeFilterOut{a, EdgeFilter{FilterValidFromBounds{lower_ms, upper_ms}}});
    }
    return Native(EdgeFilterOut{a, EdgeFilter{FilterValidToBounds{lower_ms, upper_ms}}});
  }

  if (operand.kind == GqlOperandKind::EdgeMetadata && operand.function == GqlMetadataFunction::Weight) {
    auto w = gql_exact_weight(v);
    if (!w) return Native(NotApplicable{});
    float at = *w;
    constexpr float kMax = std::numeric_limits<float>::max();
    if (strict && upper) {
      // For example, weight(r) > 1.0 becomes lower = the next float above 1.0. At ±max, nextafter
      // would step to infinity, so the conjunct stays residual.
      if (at == -kMax) return Native(KeepResidual{});
      at = std::nextafter(at, -std::numeric_limits<float>::infinity());
    } else if (strict) {
      if (at == kMax) return Native(KeepResidual{});
      at = std::nextafter(at, std::numeric_limits<float>::infinity());
    }
    FilterEdgeWeightBounds bounds;
    (upper ? bounds.upper : bounds.lower) = at;
    context.notes.push_back({a, metadata_target(operand.function, a) + " " + label, 1});
    return Native(EdgeFilterOut{a, EdgeFilter{bounds}});
  }
  return Native(NotApplicable{});
}

Result<Native> lower_in_predicate(GqlLoweringContext& context, const GqlExpr& left, const GqlExpr& right) {
  const GqlFilterOperand op = gql_classify_filter_operand(left, context.scope);
  // IN over edge metadata or over a non-operand is never pushed down, and IN gets no swapped
  // retry.
  if (op.kind == GqlOperandKind::Other || op.kind == GqlOperandKind::EdgeMetadata) return Native(NotApplicable{});
  auto list = gql_lower_in_list(right, context.params);
  if (!list) return std::unexpected(std::move(list.error()));
  // A non-constant list, an empty list or any null element leaves the conjunct residual.
  if (!*list || (*list)->empty()) return Native(NotApplicable{});
  const std::vector<PropValue>& values = **list;
  for (const PropValue& v : values) {
    if (v.is_null()) return Native(NotApplicable{});
  }
  const std::string& a = op.alias;
  switch (op.kind) {
    case GqlOperandKind::NodeProperty:
      context.notes.push_back({a, a + "." + op.key + " IN " + value_list(values), 0});
      return Native(NodeFilterOut{a, NodeFilter{FilterPropertyValues{op.key, values}}});
    case GqlOperandKind::EdgeProperty:
      context.notes.push_back({a, a + "." + op.key + " IN " + value_list(values), 1});
      return Native(EdgeFilterOut{a, EdgeFilter{FilterPropertyValues{op.key, values}}});
    case GqlOperandKind::NodeMetadata: {
      if (op.function != GqlMetadataFunction::ElementKey) return Native(KeepResidual{});
      auto keys = gql_strings_from_values(values);
      if (!keys) return Native(KeepResidual{});
      return Native(NodeKeysOut{a, std::move(*keys)});
    }
    case GqlOperandKind::NodeId:
    case GqlOperandKind::EdgeId:
    case GqlOperandKind::EdgeEndpointId: {
      GqlIdsOutcome ids = gql_ids_from_values(values);
      // An invalid id list stays residual, while an empty outcome becomes a filter that matches
      // nothing.
      if (std::holds_alternative<GqlIdsInvalid>(ids)) return Native(KeepResidual{});
      if (std::holds_alternative<GqlIdsEmpty>(ids)) {
        if (op.kind == GqlOperandKind::NodeId) return Native(NodeFilterOut{a, never_node()});
        return Native(EdgeFilterOut{a, never_edge()});
      }
      Ids list_ids = std::move(std::get<Ids>(ids));
      if (op.kind == GqlOperandKind::NodeId) {
        context.notes.push_back({a, "id(" + a + ") IN " + id_list(list_ids), 0});
        return Native(NodeIdsOut{a, std::move(list_ids)});
      }
      if (op.kind == GqlOperandKind::EdgeId) return Native(EdgeIdsOut{a, std::move(list_ids)});
      return Native(EndpointIdsOut{a, op.endpoint, std::move(list_ids)});
    }
    case GqlOperandKind::EdgeType: {
      auto labels = gql_strings_from_values(values);
      if (!labels) return Native(KeepResidual{});
      std::string note = "type() IN " + quoted_list(*labels);
      return Native(EdgeTypesOut{a, std::move(*labels), std::move(note)});
    }
    default:
      break;
  }
  return Native(NotApplicable{});
}

// Swapping the operands flips the direction: 5 < n.x means n.x > 5. The default case maps Ge to
// Le.
GqlBinaryOp mirrored(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Lt:
      return GqlBinaryOp::Gt;
    case GqlBinaryOp::Le:
      return GqlBinaryOp::Ge;
    case GqlBinaryOp::Gt:
      return GqlBinaryOp::Lt;
    default:
      return GqlBinaryOp::Le;
  }
}

GraphNodePattern* node_of(std::vector<GraphNodePattern>& nodes, const GqlAliasIndex& index, std::string_view alias) {
  auto found = index.find(alias);
  // Null when the alias is not indexed or its index is past the end of nodes.
  return found == index.end() || found->second >= nodes.size() ? nullptr : &nodes[found->second];
}

GraphEdgePattern* edge_of(std::vector<GraphPatternPiece>& pieces, const GqlAliasIndex& index, std::string_view alias) {
  auto found = index.find(alias);
  if (found == index.end() || found->second >= pieces.size()) return nullptr;
  // Also null when the indexed piece is not an edge pattern.
  return std::get_if<GraphEdgePattern>(&pieces[found->second].piece);
}

// Applies one outcome; false when the conjunct must stay residual.
bool apply(GqlLoweringContext& context, Native native, std::vector<GraphNodePattern>& nodes,
           const GqlAliasIndex& node_index, std::vector<GraphPatternPiece>& pieces, const GqlAliasIndex& edge_index) {
  if (auto* out = std::get_if<NodeFilterOut>(&native)) {
    GraphNodePattern* node = node_of(nodes, node_index, out->alias);
    if (node == nullptr) return false;
    and_merge(node->filter, std::move(out->filter));
    return true;
  }
  if (auto* out = std::get_if<NodeIdsOut>(&native)) {
    GraphNodePattern* node = node_of(nodes, node_index, out->alias);
    // Only the first id conjunct for a node lands in ids; a later one, as in id(n) = 1 AND id(n) =
    // 2, stays residual.
    if (node == nullptr || !node->ids.empty()) return false;
    node->ids = std::move(out->ids);
    return true;
  }
  if (auto* out = std::get_if<NodeKeysOut>(&native)) {
    GraphNodePattern* node = node_of(nodes, node_index, out->alias);
    // A key names a node only within one label.
    if (node == nullptr || !node->label_filter || node->label_filter->mode != LabelFilterMode::All ||
        node->label_filter->labels.size() != 1 || !node->keys.empty()) {
      return false;
    }
    const std::string target = "elementKey(" + out->alias + ")";
    context.notes.push_back({out->alias,
                             out->keys.size() == 1 ? target + " = " + quoted_text(out->keys.front())
                                                   : target + " IN " + quoted_list(out->keys),
                             0});
    // Each key is paired with the node's single label.
    for (auto& key : out->keys) node->keys.push_back(NodeKeyQuery{node->label_filter->labels.front(), std::move(key)});
    return true;
  }
  if (auto* out = std::get_if<EdgeFilterOut>(&native)) {
    GraphEdgePattern* edge = edge_of(pieces, edge_index, out->alias);
    if (edge == nullptr) return false;
    and_merge(edge->filter, std::move(out->filter));
    return true;
  }
  if (auto* out = std::get_if<EdgeIdsOut>(&native)) {
    // The edge must be in the pattern, and only the first id set for an alias is taken.
    if (edge_of(pieces, edge_index, out->alias) == nullptr || context.edge_ids.contains(out->alias)) return false;
    context.notes.push_back({out->alias, ids_note("id(" + out->alias + ")", out->ids), 1});
    context.edge_ids.emplace(out->alias, std::move(out->ids));
    return true;
  }
  if (auto* out = std::get_if<EndpointIdsOut>(&native)) {
    const std::string target =
        std::string(out->endpoint == GqlEndpoint::Start ? "id(startNode(" : "id(endNode(") + out->alias + "))";
    const std::string note = ids_note(target, out->ids);
    GraphEdgePattern* edge = edge_of(pieces, edge_index, out->alias);
    // An undirected edge has no fixed start node, so endpoint ids stay residual.
    if (edge == nullptr || edge->direction == Direction::Both) return false;
    const bool start = out->endpoint == GqlEndpoint::Start;
    const bool outgoing = edge->direction == Direction::Outgoing;
    // Outgoing with start, or incoming with end, picks from_alias; the other two cases pick
    // to_alias.
    const std::string& node_alias = start == outgoing ? edge->from_alias : edge->to_alias;
    GraphNodePattern* node = node_of(nodes, node_index, node_alias);
    if (node == nullptr || !node->ids.empty()) return false;
    node->ids = std::move(out->ids);
    context.notes.push_back({out->alias, note, 1});
    return true;
  }
  if (auto* out = std::get_if<EdgeTypesOut>(&native)) {
    GraphEdgePattern* edge = edge_of(pieces, edge_index, out->alias);
    if (edge == nullptr) return false;
    if (edge->label_filter.empty()) {
      edge->label_filter = std::move(out->labels);
    } else {
      // The intersection keeps the existing label order; an empty intersection leaves the conjunct
      // residual rather than adding a filter that matches nothing.
      std::vector<std::string> kept;
      for (const auto& label : edge->label_filter) {
        if (std::ranges::find(out->labels, label) != out->labels.end()) kept.push_back(label);
      }
      if (kept.empty()) return false;
      edge->label_filter = std::move(kept);
    }
    context.notes.push_back({out->alias, std::move(out->note), 1});
    return true;
  }
  // NotApplicable and KeepResidual both reach this line and keep the conjunct residual.
  return false;
}

Result<void> lower_one(GqlLoweringContext& context, const GqlExpr& conjunct, std::vector<GraphNodePattern>& nodes,
                       const GqlAliasIndex& node_index, std::vector<GraphPatternPiece>& pieces,
                       const GqlAliasIndex& edge_index) {
  const std::size_t note_count = context.notes.size();
  const auto* bin = std::get_if<GqlBinaryExpr>(&conjunct.kind);
  // Non-binary conjuncts and operators other than these stay KeepResidual.
  Result<Native> native = Native(KeepResidual{});
  if (bin != nullptr) {
    switch (bin->op) {
      case GqlBinaryOp::Eq:
        native = lower_equality(context, *bin->left, *bin->right);
        // Only NotApplicable triggers the swapped retry; KeepResidual and errors do not.
        if (native && std::holds_alternative<NotApplicable>(*native)) {
          native = lower_equality(context, *bin->right, *bin->left);
        }
        break;
      case GqlBinaryOp::Lt:
      case GqlBinaryOp::Le:
      case GqlBinaryOp::Gt:
      case GqlBinaryOp::Ge:
        native = lower_range_bound(context, bin->op, *bin->left, *bin->right);
        if (native && std::holds_alternative<NotApplicable>(*native)) {
          native = lower_range_bound(context, mirrored(bin->op), *bin->right, *bin->left);
        }
        break;
      case GqlBinaryOp::In:
        native = lower_in_predicate(context, *bin->left, *bin->right);
        break;
      default:
        break;
    }
  }
  // An error returns before apply, so no pattern changes for this conjunct.
  if (!native) return std::unexpected(std::move(native.error()));
  if (!apply(context, std::move(*native), nodes, node_index, pieces, edge_index)) {
    keep_residual(context, conjunct, note_count);
  }
  return {};
}

}  // namespace

GqlFilterOperand gql_classify_filter_operand(const GqlExpr& expr, const GqlAliasKinds& scope) {
  GqlFilterOperand out;
  if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&expr.kind)) {
    // Only a property of a bare variable that is a node or edge alias qualifies; anything else
    // returns the default operand.
    const auto* var = std::get_if<GqlVariableExpr>(&access->object->kind);
    if (var == nullptr) return out;
    if (is_node_alias(var->name, scope)) {
      out.kind = GqlOperandKind::NodeProperty;
    } else if (is_edge_alias(var->name, scope)) {
      out.kind = GqlOperandKind::EdgeProperty;
    } else {
      return out;
    }
    out.alias = var->name;
    out.key = access->key.name;
    return out;
  }
  const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind);
  if (call == nullptr) return out;
  // Endpoint calls are checked first. A call that matches this form but does not name an edge
  // alias returns the default operand without trying other functions.
  if (auto endpoint = gql_match_endpoint_id_call(call->name, call->args)) {
    if (is_edge_alias(endpoint->variable, scope)) {
      out.kind = GqlOperandKind::EdgeEndpointId;
      out.alias = endpoint->variable;
      out.endpoint = endpoint->endpoint;
    }
    return out;
  }
  if (call->args.size() != 1) return out;
  const auto* var = std::get_if<GqlVariableExpr>(&call->args.front().kind);
  if (var == nullptr) return out;
  // Function names match case-insensitively, so TYPE(r) counts as type.
  const std::string name = gql_ascii_lower(call->name);
  const bool node = is_node_alias(var->name, scope);
  // The node check takes priority, so a name counts as an edge only when it is not a node.
  const bool edge = !node && is_edge_alias(var->name, scope);
  out.alias = var->name;
  // The kind is set whatever the alias is; for a non-edge alias, apply finds no edge and the
  // conjunct stays residual.
  if (name == "type") {
    out.kind = GqlOperandKind::EdgeType;
    return out;
  }
  if (name == "labels") {
    if (node) {
      out.kind = GqlOperandKind::NodeMetadata;
      out.labels = true;
    }
    return out;
  }
  // The function is recorded even when neither alias kind accepts it, in which case the kind is
  // left unchanged.
  const GqlMetadataFunction function = gql_metadata_function_from_name(name);
  out.function = function;
  switch (function) {
    case GqlMetadataFunction::Id:
      if (node) out.kind = GqlOperandKind::NodeId;
      if (edge) out.kind = GqlOperandKind::EdgeId;
      break;
    case GqlMetadataFunction::ElementKey:
      if (node) out.kind = GqlOperandKind::NodeMetadata;
      break;
    case GqlMetadataFunction::Weight:
    case GqlMetadataFunction::CreatedAt:
    case GqlMetadataFunction::UpdatedAt:
      if (node) out.kind = GqlOperandKind::NodeMetadata;
      if (edge) out.kind = GqlOperandKind::EdgeMetadata;
      break;
    case GqlMetadataFunction::ValidFrom:
    // validFrom and validTo exist only for edges.
    case GqlMetadataFunction::ValidTo:
      if (edge) out.kind = GqlOperandKind::EdgeMetadata;
      break;
    case GqlMetadataFunction::Other:
      break;
  }
  return out;
}

Result<void> gql_lower_where_conjunct(GqlLoweringContext& context, const GqlExpr& conjunct,
                                      std::vector<GraphNodePattern>& nodes, const GqlAliasIndex& node_index,
                                      std::vector<GraphPatternPiece>& pieces, const GqlAliasIndex& edge_index) {
  // AND operands are conjuncts of their own, taken left first; a work list keeps long chains off the stack.
  std::vector<const GqlExpr*> work{&conjunct};
  while (!work.empty()) {
    const GqlExpr* e = work.back();
    work.pop_back();
    const auto* bin = std::get_if<GqlBinaryExpr>(&e->kind);
    if (bin != nullptr && bin->op == GqlBinaryOp::And) {
      // The right operand is pushed before the left, so the left is popped first and conjuncts are
      // handled in source order.
      work.push_back(bin->right.get());
      work.push_back(bin->left.get());
      continue;
    }
    // An error returns at once, and the push-downs from earlier conjuncts stay in nodes, pieces
    // and context.
    if (auto ok = lower_one(context, *e, nodes, node_index, pieces, edge_index); !ok) return ok;
  }
  return {};
}

}  // namespace velvaroot
