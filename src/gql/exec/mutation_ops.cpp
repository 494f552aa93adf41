// Values, SET items, staging, replacements and change counters of a mutation's operations.
#include "gql/exec/mutation_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "gql/check/check.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {
namespace {

// The smallest magnitude that rounds to infinity as a 32-bit float: FLT_MAX plus half its last step.
constexpr double kF32Overflow = 0x1.ffffffp127;

// Turns an Int, UInt or Float into a 32-bit weight. Every other kind fails with "GQL {clause}
// {field} must be a finite number". The clause and field only shape the message, for example "GQL
// SET edge weight is out of f32 range". A magnitude at or above kOverflow fails. One between
// FLT_MAX and that point clamps to ±FLT_MAX, so 3.4028235e38 is kept as FLT_MAX while 1e39 is
// refused.
Result<float> weight_to_f32(const GraphValue& value, std::string_view clause, std::string_view field) {
  double x = 0.0;
  switch (value.kind()) {
    case GraphValueKind::Int:
      x = static_cast<double>(value.as<std::int64_t>());
      break;
    case GraphValueKind::UInt:
      x = static_cast<double>(value.as<std::uint64_t>());
      break;
    case GraphValueKind::Float:
      x = value.as<double>();
      break;
    default:
      return fail(EngineError::invalid_operation(fmt::format("GQL {} {} must be a finite number", clause, field)));
  }
  // Only a Float can be NaN or infinite here, since an Int or UInt converted to double is always
  // finite.
  if (!std::isfinite(x)) {
    return fail(EngineError::invalid_operation(fmt::format("GQL {} {} must be finite", clause, field)));
  }
  if (std::fabs(x) >= kF32Overflow) {
    return fail(EngineError::invalid_operation(fmt::format("GQL {} {} is out of f32 range", clause, field)));
  }
  // Between FLT_MAX and the overflow point the nearest float is FLT_MAX; the cast itself is only defined
  // inside the float range.
  if (std::fabs(x) > static_cast<double>(FLT_MAX)) return x > 0 ? FLT_MAX : -FLT_MAX;
  // Inside the float range the cast rounds to the nearest float, so 0.1 is stored as the float
  // closest to it, not as the exact double.
  return static_cast<float>(x);
}

// Converts a graph value into a stored property, recursing through lists and maps. Depth starts at
// 0 from both callers and grows by one per nesting level, and conversion fails once it passes
// kGraphMaxNesting. Node and edge ids become plain unsigned integers and lose their id kind. A
// top-level Null never reaches here from write_property, which removes the key instead, so a Null
// arrives only nested or through gql_value_to_prop_value.
Result<PropValue> to_prop(const GraphValue& value, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (value.kind()) {
    case GraphValueKind::Null:
      return PropValue::null();
    case GraphValueKind::Bool:
      return PropValue::boolean(value.as<bool>());
    case GraphValueKind::Int:
      return PropValue::integer(value.as<std::int64_t>());
    case GraphValueKind::UInt:
      return PropValue::uinteger(value.as<std::uint64_t>());
    case GraphValueKind::NodeId:
      return PropValue::uinteger(value.as<GraphNodeIdRef>().id);
    case GraphValueKind::EdgeId:
      return PropValue::uinteger(value.as<GraphEdgeIdRef>().id);
    case GraphValueKind::Float: {
      const double x = value.as<double>();
      // The message names CREATE even when the value comes from a SET item.
      if (!std::isfinite(x)) return fail(EngineError::invalid_operation("GQL CREATE property floats must be finite"));
      return PropValue::floating(x);
    }
    case GraphValueKind::String:
      return PropValue::string(value.as<std::string>());
    case GraphValueKind::Bytes:
      return PropValue::bytes(value.as<GraphBytes>());
    // Elements are converted in order, and the first failing element's error is returned
    // unchanged.
    case GraphValueKind::List: {
      PropArray out;
      out.reserve(value.as<GraphValueList>().size());
      for (const auto& element : value.as<GraphValueList>()) {
        auto converted = to_prop(element, depth + 1);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return PropValue::array(std::move(out));
    }
    case GraphValueKind::Map: {
      PropMap out;
      for (const auto& [key, entry] : value.as<GraphValueMap>()) {
        auto converted = to_prop(entry, depth + 1);
        if (!converted) return converted;
        out.push_back_sorted(key, std::move(*converted));
      }
      return PropValue::map(std::move(out));
    }
    // Graph elements and paths fall through to the shared error after the switch, as does any kind
    // the switch does not list.
    case GraphValueKind::Node:
    case GraphValueKind::Edge:
    case GraphValueKind::Path:
      break;
  }
  return fail(EngineError::invalid_operation("GQL CREATE properties cannot store graph elements or paths"));
}

// Shared errors for a created index past the end of its list, or an existing id with no loaded
// target.
EngineError created_missing() {
  return EngineError::invalid_operation("GQL created mutation target is missing");
}
EngineError existing_missing() {
  return EngineError::invalid_operation("GQL existing mutation target is missing");
}

}  // namespace

// Returns a pointer into state, either a created node's labels or an existing target's working
// labels, that stays usable only while that vector or map is not reshaped. Any kind other than
// CreatedNode is looked up among the existing node targets by its number.
Result<std::vector<std::string>*> gql_node_target_labels(const GqlMutationTarget& target, GqlMutationState& state) {
  if (target.kind == GqlMutationTarget::Kind::CreatedNode) {
    if (target.number >= state.created_nodes.size()) return fail(created_missing());
    return &state.created_nodes[target.number].labels;
  }
  auto found = state.node_targets.find(target.number);
  if (found == state.node_targets.end()) return fail(existing_missing());
  return &found->second.working.labels;
}

namespace {

// The target number is a position in the created lists for created kinds, and a key into
// node_targets or edge_targets for existing ones.
Result<PropMap*> target_props(const GqlMutationTarget& target, GqlMutationState& state) {
  using K = GqlMutationTarget::Kind;
  switch (target.kind) {
    case K::CreatedNode:
      if (target.number >= state.created_nodes.size()) return fail(created_missing());
      return &state.created_nodes[target.number].props;
    case K::CreatedEdge:
      if (target.number >= state.created_edges.size()) return fail(created_missing());
      return &state.created_edges[target.number].props;
    case K::ExistingNode: {
      auto found = state.node_targets.find(target.number);
      if (found == state.node_targets.end()) return fail(existing_missing());
      return &found->second.working.props;
    }
    case K::ExistingEdge: {
      auto found = state.edge_targets.find(target.number);
      if (found == state.edge_targets.end()) return fail(existing_missing());
      return &found->second.working.props;
    }
  }
  return fail(existing_missing());
}

// Created elements are recorded per row. Existing targets only mark the row affected, because
// their changes are found later by comparing working against stored state.
void mark_changed(const GqlMutationTarget& target, GqlMutationInputRow& row) {
  if (target.kind == GqlMutationTarget::Kind::CreatedNode) row.touched_created_nodes.insert(target.number);
  if (target.kind == GqlMutationTarget::Kind::CreatedEdge) row.touched_created_edges.insert(target.number);
  row.affected = true;
}

// Stores `value` under `key`, a Null removing it. True when the map's content changed.
Result<bool> write_property(PropMap& props, const std::string& key, const GraphValue& value) {
  // Erase's result becomes the change flag, so removing a key that is not present reports no
  // change.
  if (value.is_null()) return props.erase(key);
  auto converted = to_prop(value, 0);
  if (!converted) return fail(std::move(converted.error()));
  const PropValue* old = props.find(key);
  // The comparison runs before set, so writing a value equal to the current one (n.x = 1 when x is
  // already 1) returns false and does not mark the row.
  const bool changed = old == nullptr || !gql_prop_value_equal(*old, *converted);
  props.set(key, std::move(*converted));
  return changed;
}

// An Int passes unchanged, negative values included. A UInt passes only up to INT64_MAX, so 2^63
// fails as out of range. A Float fails even when it is whole, like 1.0.
Result<std::int64_t> epoch_millis(const GraphValue& value, std::string_view field) {
  if (value.kind() == GraphValueKind::Int) return value.as<std::int64_t>();
  if (value.kind() == GraphValueKind::UInt) {
    const std::uint64_t v = value.as<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(EngineError::invalid_operation(fmt::format("GQL SET {} is out of i64 range", field)));
    }
    return static_cast<std::int64_t>(v);
  }
  return fail(EngineError::invalid_operation(fmt::format("GQL SET {} must be an integer epoch millis value", field)));
}

// A value must already be an expression index by the time it runs, not an inline value.
Result<std::uint64_t> item_ref(const GqlMutationValue& value) {
  if (const auto* ref = std::get_if<std::uint64_t>(&value)) return *ref;
  return fail(EngineError::invalid_operation("GQL mutation item value was not numbered before execution"));
}

Result<GraphValue> item_value(const GqlMutationValue& value, const GqlMutationPlan& plan,
                              const GqlMutationInputRow& row, const GqlMutationActionEvaluator& evaluate) {
  auto ref = item_ref(value);
  if (!ref) return fail(std::move(ref.error()));
  return gql_eval_merge_action(plan, row, *ref, evaluate);
}

// The value is evaluated before the target is resolved, so an evaluation error is reported even
// for a row whose alias is bound to null. An empty target then skips the item without error.
Status apply_property(const GqlMutationSetProperty& item, GqlMutationInputRow& row, const GqlMutationPlan& plan,
                      const GqlMutationActionEvaluator& evaluate, GqlMutationState& state) {
  auto value = item_value(item.value, plan, row, evaluate);
  if (!value) return fail(std::move(value.error()));
  auto target = gql_resolve_mutation_target_alias(row, item.target.name, item.target_kind, state.book);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return {};
  auto props = target_props(**target, state);
  if (!props) return fail(std::move(props.error()));
  auto changed = write_property(**props, item.key.name, *value);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed) mark_changed(**target, row);
  return {};
}

Status apply_map_merge(const GqlMutationSetMapMerge& item, GqlMutationInputRow& row, const GqlMutationPlan& plan,
                       const GqlMutationActionEvaluator& evaluate, GqlMutationState& state) {
  auto value = item_value(item.value, plan, row, evaluate);
  if (!value) return fail(std::move(value.error()));
  auto target = gql_resolve_mutation_target_alias(row, item.target.name, item.target_kind, state.book);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return {};
  // The map check comes after target resolution, so a non-map value against a null target is
  // silently skipped.
  if (value->kind() != GraphValueKind::Map) {
    return fail(EngineError::invalid_operation("GQL SET += requires a map value"));
  }
  auto props = target_props(**target, state);
  if (!props) return fail(std::move(props.error()));
  bool any = false;
  // Each entry goes through write_property, so a Null entry removes its key. If a later entry
  // fails, earlier entries stay written.
  for (const auto& [key, entry] : value->as<GraphValueMap>()) {
    auto changed = write_property(**props, key, entry);
    if (!changed) return fail(std::move(changed.error()));
    any = any || *changed;
  }
  if (any) mark_changed(**target, row);
  return {};
}

// Nodes accept only weight. Edges accept weight, valid_from and valid_to, with the value's type
// checked per function. The change flag compares old and new values, so setting the same weight or
// timestamp again leaves the row unmarked.
Status apply_metadata(const GqlMutationSetMetadata& item, GqlMutationInputRow& row, const GqlMutationPlan& plan,
                      const GqlMutationActionEvaluator& evaluate, GqlMutationState& state) {
  auto value = item_value(item.value, plan, row, evaluate);
  if (!value) return fail(std::move(value.error()));
  auto target = gql_resolve_mutation_target_alias(row, item.target.name, item.target_kind, state.book);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return {};
  const std::string_view field = gql_metadata_function_name(item.function);
  using K = GqlMutationTarget::Kind;
  const GqlMutationTarget& t = **target;
  bool changed = false;
  if (t.kind == K::ExistingNode || t.kind == K::CreatedNode) {
    float* weight = nullptr;
    if (t.kind == K::ExistingNode) {
      auto found = state.node_targets.find(t.number);
      if (found == state.node_targets.end()) return fail(existing_missing());
      weight = &found->second.working.weight;
    } else {
      if (t.number >= state.created_nodes.size()) return fail(created_missing());
      weight = &state.created_nodes[t.number].weight;
    }
    // This check runs only after the node target is found, so a missing target is reported before
    // a wrong function.
    if (item.function != GqlMetadataFunction::Weight) {
      return fail(
          EngineError::invalid_operation(fmt::format("GQL SET metadata {}() is not writable for nodes", field)));
    }
    auto w = gql_set_weight_to_f32(*value, "node weight");
    if (!w) return fail(std::move(w.error()));
    changed = *weight != *w;
    *weight = *w;
  } else {
    float* weight = nullptr;
    std::int64_t* valid_from = nullptr;
    std::int64_t* valid_to = nullptr;
    if (t.kind == K::ExistingEdge) {
      auto found = state.edge_targets.find(t.number);
      if (found == state.edge_targets.end()) return fail(existing_missing());
      auto& working = found->second.working;
      weight = &working.weight;
      valid_from = &working.valid_from;
      valid_to = &working.valid_to;
    } else {
      if (t.number >= state.created_edges.size()) return fail(created_missing());
      auto& created = state.created_edges[t.number];
      weight = &created.weight;
      valid_from = &created.valid_from;
      valid_to = &created.valid_to;
    }
    if (item.function == GqlMetadataFunction::Weight) {
      auto w = gql_set_weight_to_f32(*value, "edge weight");
      if (!w) return fail(std::move(w.error()));
      changed = *weight != *w;
      *weight = *w;
    } else if (item.function == GqlMetadataFunction::ValidFrom || item.function == GqlMetadataFunction::ValidTo) {
      auto millis = epoch_millis(*value, field);
      if (!millis) return fail(std::move(millis.error()));
      // Both timestamp functions share one conversion and write through the pointer that matches
      // the function.
      std::int64_t* slot = item.function == GqlMetadataFunction::ValidFrom ? valid_from : valid_to;
      changed = *slot != *millis;
      *slot = *millis;
    } else {
      return fail(
          EngineError::invalid_operation(fmt::format("GQL SET metadata {}() is not writable for edges", field)));
    }
  }
  if (changed) mark_changed(t, row);
  return {};
}

// Always resolves the alias as a node and evaluates no value. Adding a label the node already
// carries is a no-op and does not mark the row.
Status apply_label(const GqlMutationSetLabel& item, GqlMutationInputRow& row, GqlMutationState& state) {
  auto target = gql_resolve_mutation_target_alias(row, item.target.name, GqlAliasKind::Node, state.book);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return {};
  const GqlMutationTarget& t = **target;
  auto held = gql_node_target_labels(t, state);
  if (!held) return fail(std::move(held.error()));
  std::vector<std::string>* labels = *held;
  if (std::find(labels->begin(), labels->end(), item.label.name) != labels->end()) return {};
  labels->push_back(item.label.name);
  mark_changed(t, row);
  return {};
}

// Compares label lists without regard to order, so [A, B] and [B, A] are equal. A size difference
// settles it at once.
bool label_lists_differ(const std::vector<std::string>& working, const std::vector<std::string>& stored) {
  if (working.size() != stored.size()) return true;
  return std::any_of(working.begin(), working.end(), [&](const std::string& label) {
    return std::find(stored.begin(), stored.end(), label) == stored.end();
  });
}

// Counts entries of `from` absent from `in`. It is called both ways to get added and removed
// labels, e.g. stored [A, B] and working [B, C] give one added and one removed.
std::uint64_t count_missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  return static_cast<std::uint64_t>(std::count_if(from.begin(), from.end(), [&](const std::string& label) {
    return std::find(in.begin(), in.end(), label) == in.end();
  }));
}

// Stored {a:1, b:2} against working {a:1, b:3, c:4} adds two properties_set (b changed, c new) and
// no removal. Dropping b would instead add one properties_removed.
void count_properties(const PropMap& working, const PropMap& stored, GqlMutationChangeCounts& counts) {
  for (const auto& entry : working) {
    const PropValue* old = stored.find(entry.key);
    if (old == nullptr || !gql_prop_value_equal(*old, entry.value)) ++counts.properties_set;
  }
  for (const auto& entry : stored) {
    if (!working.contains(entry.key)) ++counts.properties_removed;
  }
}

}  // namespace

Status gql_mutation_count_op(GqlMutationState& state) {
  // The count saturates at UINT64_MAX instead of wrapping to 0, so a full counter can never pass
  // the cap check by accident.
  const std::uint64_t attempted = state.op_count == UINT64_MAX ? UINT64_MAX : state.op_count + 1;
  if (attempted > state.max_mutation_ops) {
    return fail(gql_mutation_limit_error("max_mutation_ops", attempted, state.max_mutation_ops));
  }
  state.op_count = attempted;
  return {};
}

// Produces messages like "GQL mutation max_mutation_ops exceeded: attempted 11, cap 10".
EngineError gql_mutation_limit_error(std::string_view name, std::uint64_t attempted, std::uint64_t cap) {
  return EngineError::invalid_operation(
      fmt::format("GQL mutation {} exceeded: attempted {}, cap {}", name, attempted, cap));
}

// Any conversion failure is reported with a CREATE-worded message, whatever clause produced the
// value.
Result<GraphValue> gql_mutation_value_to_graph_value(GqlValue value) {
  auto converted = gql_value_to_graph(value);
  if (!converted) {
    return fail(EngineError::invalid_operation("GQL CREATE operation expression cannot produce graph elements"));
  }
  return std::move(*converted);
}

// Stops at the first entry that cannot be converted, returning no partial map.
Result<GraphValueMap> gql_mutation_map_entries_to_graph_value(GqlValueMap entries) {
  GraphValueMap out;
  for (auto& [key, entry] : entries) {
    auto converted = gql_mutation_value_to_graph_value(std::move(entry));
    if (!converted) return fail(std::move(converted.error()));
    out.emplace_hint(out.end(), key, std::move(*converted));
  }
  return out;
}

// This and the CREATE variant differ only in the clause word used in error messages.
Result<float> gql_set_weight_to_f32(const GraphValue& value, std::string_view field) {
  return weight_to_f32(value, "SET", field);
}

Result<float> gql_create_weight_to_f32(const GraphValue& value, std::string_view field) {
  return weight_to_f32(value, "CREATE", field);
}

Result<PropValue> gql_value_to_prop_value(const GraphValue& value) {
  return to_prop(value, 0);
}

// An Int 1 and a UInt 1 differ because kinds are compared first. Lists are compared element by
// element, and maps by entry position, so two maps are equal only when their entries appear in the
// same order with equal keys and values.
bool gql_prop_value_equal(const PropValue& a, const PropValue& b) {
  // Stored values may nest deeper than any fixed stack allows, so the walk keeps its own.
  std::vector<std::pair<const PropValue*, const PropValue*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case PropKind::Null:
        break;
      case PropKind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case PropKind::Int:
        if (x->as_int() != y->as_int()) return false;
        break;
      case PropKind::UInt:
        if (x->as_uint() != y->as_uint()) return false;
        break;
      case PropKind::Float:
        // Written with == so a NaN is never equal to itself, while 0.0 and -0.0 compare equal.
        if (!(x->as_float() == y->as_float())) return false;
        break;
      case PropKind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case PropKind::Bytes:
        if (x->as_bytes() != y->as_bytes()) return false;
        break;
      case PropKind::Array: {
        const auto& xs = x->as_array();
        const auto& ys = y->as_array();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case PropKind::Map: {
        const auto& xs = x->as_map().entries();
        const auto& ys = y->as_map().entries();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (xs[i].key != ys[i].key) return false;
          pending.emplace_back(&xs[i].value, &ys[i].value);
        }
        break;
      }
    }
  }
  return true;
}

// Uses the same positional comparison as the nested case, at the top level.
bool gql_prop_map_equal(const PropMap& a, const PropMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a.entries()[i];
    const auto& y = b.entries()[i];
    if (x.key != y.key || !gql_prop_value_equal(x.value, y.value)) return false;
  }
  return true;
}

// Fetches the value of expression `ref` for one row. The ref must exist in the plan. An expression
// that reads no created alias, or any expression when no evaluator is given, uses the value
// precomputed in the row. Otherwise the evaluator runs against the row, so it sees the aliases
// MERGE and CREATE have bound. Nodes, edges and paths are refused with a semantic error at the
// expression's span.
Result<GraphValue> gql_eval_merge_action(const GqlMutationPlan& plan, const GqlMutationInputRow& row, std::uint64_t ref,
                                         const GqlMutationActionEvaluator& evaluate) {
  if (ref >= plan.expressions.size()) {
    return fail(EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} is missing from the execution plan", ref)));
  }
  const GqlMutationExpr& entry = plan.expressions[ref];
  // An expression that reads a created alias still needs a precomputed row value when no evaluator
  // is supplied.
  if (!entry.reads_created_alias || !evaluate) {
    if (ref >= row.values.size() || !row.values[ref]) {
      return fail(EngineError::invalid_operation(
          fmt::format("GQL mutation expression ref #{} is missing from execution row", ref)));
    }
    return *row.values[ref];
  }
  auto value = evaluate(entry, row);
  if (!value) return fail(std::move(value.error()));
  switch (value->kind()) {
    case GqlValueKind::Node:
    case GqlValueKind::Edge:
    case GqlValueKind::Path:
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          "GQL MERGE action expression must produce a scalar, list, map, or null value", entry.source.span));
    default:
      break;
  }
  return gql_mutation_value_to_graph_value(std::move(*value));
}

// Applies items in order. The first failure stops the loop, and changes already made by earlier
// items stay in row and state.
Status gql_apply_set_items(const std::vector<GqlMutationSetItem>& items, GqlMutationInputRow& row,
                           const GqlMutationPlan& plan, const GqlMutationActionEvaluator& evaluate,
                           GqlMutationState& state) {
  for (const auto& item : items) {
    Status status = std::visit(
        [&](const auto& i) -> Status {
          using I = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<I, GqlMutationSetProperty>) {
            return apply_property(i, row, plan, evaluate, state);
          } else if constexpr (std::is_same_v<I, GqlMutationSetMapMerge>) {
            return apply_map_merge(i, row, plan, evaluate, state);
          } else if constexpr (std::is_same_v<I, GqlMutationSetMetadata>) {
            return apply_metadata(i, row, plan, evaluate, state);
          } else {
            return apply_label(i, row, state);
          }
        },
        item);
    if (!status) return status;
  }
  return {};
}

// Created aliases are checked before matched ones. A matched alias bound to null yields an empty
// optional, which relationship MERGE treats as a skipped row. An alias in neither map fails with
// the alias in the message.
Result<std::optional<TxnNodeRef>> gql_resolve_create_endpoint(const GqlMutationInputRow& row, std::string_view alias,
                                                              const std::vector<GqlCreatedNode>& created_nodes) {
  if (auto created = row.created_node_aliases.find(alias); created != row.created_node_aliases.end()) {
    if (created->second >= created_nodes.size()) return fail(created_missing());
    return std::optional<TxnNodeRef>(TxnNodeRef::local(created_nodes[created->second].local));
  }
  if (auto bound = row.matched_nodes.find(alias); bound != row.matched_nodes.end()) {
    if (!bound->second) return std::optional<TxnNodeRef>{};
    return std::optional<TxnNodeRef>(TxnNodeRef::id(*bound->second));
  }
  return fail(
      EngineError::invalid_operation(fmt::format("GQL CREATE endpoint alias '{}' was not materialized", alias)));
}

// Builds one upsert per created node, then one per created edge, so every node op precedes every
// edge op. Only alias locals carry over as op aliases. Records later deleted are staged here too,
// and gql_stage_deletes removes them by their locals.
std::vector<TxnOp> gql_stage_created_records(const std::vector<GqlCreatedNode>& nodes,
                                             const std::vector<GqlCreatedEdge>& edges) {
  std::vector<TxnOp> ops;
  ops.reserve(nodes.size() + edges.size());
  for (const auto& node : nodes) {
    txn_op::UpsertNode op;
    op.labels = node.labels;
    op.key = node.key;
    if (node.local.is_alias()) op.alias = node.local.alias;
    op.props = node.props;
    op.weight = node.weight;
    ops.emplace_back(std::move(op));
  }
  for (const auto& edge : edges) {
    txn_op::UpsertEdge op;
    op.from = edge.from;
    op.to = edge.to;
    op.label = edge.label;
    if (edge.local && edge.local->is_alias()) op.alias = edge.local->alias;
    op.props = edge.props;
    op.weight = edge.weight;
    op.valid_from = edge.valid_from;
    op.valid_to = edge.valid_to;
    ops.emplace_back(std::move(op));
  }
  return ops;
}

// Stages edge deletions (existing, then created) before node deletions (existing, then created).
// Edges in the detached sets are left out. A created edge with no local fails, since it could not
// be referred to.
Result<std::vector<TxnOp>> gql_stage_deletes(const std::vector<GqlCreatedNode>& nodes,
                                             const std::vector<GqlCreatedEdge>& edges,
                                             const GqlMutationDeleteSets& deletes) {
  std::vector<TxnOp> ops;
  for (const EdgeId id : deletes.existing_edges) {
    if (deletes.detached_existing_edges.contains(id)) continue;
    ops.emplace_back(txn_op::DeleteEdge{TxnEdgeRef::id(id)});
  }
  for (const std::uint64_t index : deletes.created_edges) {
    if (deletes.detached_created_edges.contains(index)) continue;
    if (index >= edges.size()) return fail(created_missing());
    if (!edges[index].local) {
      return fail(EngineError::invalid_operation("GQL DELETE of a created edge requires an aliased transaction local"));
    }
    ops.emplace_back(txn_op::DeleteEdge{TxnEdgeRef::local(*edges[index].local)});
  }
  for (const NodeId id : deletes.existing_nodes) ops.emplace_back(txn_op::DeleteNode{TxnNodeRef::id(id)});
  for (const std::uint64_t index : deletes.created_nodes) {
    if (index >= nodes.size()) return fail(created_missing());
    ops.emplace_back(txn_op::DeleteNode{TxnNodeRef::local(nodes[index].local)});
  }
  return ops;
}

// Compares properties, weight, dense vector presence and content, sparse vector entries by dim and
// value, then labels ignoring order. Key and created_at are not compared and are carried over from
// the stored record.
bool gql_node_target_changed(const GqlNodeTargetState& state) {
  const GqlNodeWorking& w = state.working;
  const NodeRecord& s = state.stored;
  if (!gql_prop_map_equal(w.props, s.props)) return true;
  if (w.weight != s.weight) return true;
  if (w.dense_vector.has_value() != s.dense_vector.has_value()) return true;
  if (w.dense_vector && *w.dense_vector != *s.dense_vector) return true;
  if (w.sparse_vector.has_value() != s.sparse_vector.has_value()) return true;
  if (w.sparse_vector) {
    const auto& a = *w.sparse_vector;
    const auto& b = *s.sparse_vector;
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].dim != b[i].dim || a[i].value != b[i].value) return true;
    }
  }
  return label_lists_differ(w.labels, state.stored_labels);
}

// Only properties, weight and the validity interval count as changes for edges. Label and
// endpoints are not compared.
bool gql_edge_target_changed(const GqlEdgeTargetState& state) {
  const GqlEdgeWorking& w = state.working;
  const EdgeRecord& s = state.stored;
  return !gql_prop_map_equal(w.props, s.props) || w.weight != s.weight || w.valid_from != s.valid_from ||
         w.valid_to != s.valid_to;
}

// Considers only touched ids that are not deleted and whose working state differs from the stored
// one. Each replacement costs one op against max_mutation_ops, so rewriting identical values costs
// nothing. Nodes keep their stored key and created_at. Edges keep their stored label, endpoints
// and created_at. Node replacements come before edge replacements.
Result<std::vector<TxnReplacement>> gql_collect_target_replacements(GqlMutationState& state) {
  std::vector<TxnReplacement> out;
  for (const NodeId id : state.book.touched_nodes) {
    if (state.deletes.existing_nodes.contains(id)) continue;
    auto found = state.node_targets.find(id);
    if (found == state.node_targets.end() || !gql_node_target_changed(found->second)) continue;
    if (auto counted = gql_mutation_count_op(state); !counted) return fail(std::move(counted.error()));
    const GqlNodeTargetState& node = found->second;
    txn_replacement::Node replacement;
    replacement.labels = node.working.labels;
    replacement.key = node.stored.key;
    replacement.dense_vector = node.working.dense_vector;
    replacement.sparse_vector = node.working.sparse_vector;
    replacement.node_id = id;
    replacement.props = node.working.props;
    replacement.created_at = node.stored.created_at;
    replacement.weight = node.working.weight;
    out.emplace_back(std::move(replacement));
  }
  for (const EdgeId id : state.book.touched_edges) {
    if (state.deletes.existing_edges.contains(id)) continue;
    auto found = state.edge_targets.find(id);
    if (found == state.edge_targets.end() || !gql_edge_target_changed(found->second)) continue;
    if (auto counted = gql_mutation_count_op(state); !counted) return fail(std::move(counted.error()));
    const GqlEdgeTargetState& edge = found->second;
    txn_replacement::Edge replacement;
    replacement.label = edge.stored_label;
    replacement.edge_id = id;
    replacement.from = edge.stored.from;
    replacement.to = edge.stored.to;
    replacement.props = edge.working.props;
    replacement.created_at = edge.stored.created_at;
    replacement.valid_from = edge.working.valid_from;
    replacement.valid_to = edge.working.valid_to;
    replacement.weight = edge.working.weight;
    out.emplace_back(std::move(replacement));
  }
  return out;
}

GqlMutationChangeCounts gql_mutation_change_counts(const GqlMutationState& state) {
  GqlMutationChangeCounts counts;
  const auto& deletes = state.deletes;
  // Clamps at zero instead of wrapping if the deleted set were larger than the list.
  const auto live = [](std::size_t total, std::size_t gone) -> std::uint64_t {
    return total > gone ? total - gone : 0;
  };
  counts.nodes_created = live(state.created_nodes.size(), deletes.created_nodes.size());
  counts.edges_created = live(state.created_edges.size(), deletes.created_edges.size());
  counts.nodes_deleted = deletes.existing_nodes.size();
  counts.edges_deleted = deletes.existing_edges.size();
  counts.skipped_null_targets = state.book.null_targets;
  // A target referenced three times adds two duplicates, and one referenced once adds none.
  for (const auto& [target, count] : state.book.reference_counts) counts.duplicate_targets += count - 1;
  // Created records that were deleted again count toward neither labels_added nor properties_set.
  for (std::size_t i = 0; i < state.created_nodes.size(); ++i) {
    if (deletes.created_nodes.contains(i)) continue;
    counts.labels_added += state.created_nodes[i].labels.size();
    counts.properties_set += state.created_nodes[i].props.size();
  }
  for (std::size_t i = 0; i < state.created_edges.size(); ++i) {
    if (deletes.created_edges.contains(i)) continue;
    counts.properties_set += state.created_edges[i].props.size();
  }
  // An existing node adds to nodes_updated only when its working state differs from the stored
  // one, but label and property deltas are counted for every loaded target that was not deleted.
  for (const auto& [id, node] : state.node_targets) {
    if (deletes.existing_nodes.contains(id)) continue;
    if (gql_node_target_changed(node)) ++counts.nodes_updated;
    counts.labels_added += count_missing(node.working.labels, node.stored_labels);
    counts.labels_removed += count_missing(node.stored_labels, node.working.labels);
    count_properties(node.working.props, node.stored.props, counts);
  }
  for (const auto& [id, edge] : state.edge_targets) {
    if (deletes.existing_edges.contains(id)) continue;
    if (gql_edge_target_changed(edge)) ++counts.edges_updated;
    count_properties(edge.working.props, edge.stored.props, counts);
  }
  return counts;
}

}  // namespace velvaroot
