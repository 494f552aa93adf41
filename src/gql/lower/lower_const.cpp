/*
 * Folds GQL expressions that are constant after parameter binding into property values, and
 * converts bound parameter values into the property and graph-parameter value forms. const_value
 * recursively folds literals, parameters, and list and map literals. It returns an empty optional
 * when any part is not constant, and an error when a parameter is missing or the nesting cap is
 * exceeded. The id, weight and millisecond helpers then read folded values exactly: they accept a
 * value only when it converts without loss and report the other cases as distinct outcomes. IN
 * lists and string lists are built on the same folding.
 */
#include "gql/lower/lower_const.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <variant>

namespace velvaroot {
namespace {

// List and map literals nest no deeper than the parser allows expressions to; this bound only protects
// against hand-built trees.
constexpr std::size_t kConstNestingCap = 512;

// depth counts list and map levels below the root, which gql_const_prop_value passes as 0.
Result<std::optional<PropValue>> const_value(const GqlExpr& expr, const GqlParamMap& params, std::size_t depth) {
  if (depth > kConstNestingCap) {
    return std::unexpected(EngineError::invalid_operation("GQL constant nesting exceeds the lowering depth cap"));
  }
  if (const auto* lit = std::get_if<GqlLiteralExpr>(&expr.kind)) {
    return std::optional<PropValue>(std::visit(
        [](const auto& v) -> PropValue {
          using T = std::decay_t<decltype(v)>;
          // The literal variant's last alternative is taken as the string case.
          if constexpr (std::is_same_v<T, std::monostate>)
            return PropValue::null();
          else if constexpr (std::is_same_v<T, bool>)
            return PropValue::boolean(v);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return PropValue::integer(v);
          else if constexpr (std::is_same_v<T, double>)
            return PropValue::floating(v);
          else
            return PropValue::string(v);
        },
        lit->value));
  }
  // A parameter is constant whenever it is bound; a missing name is an error, not a non-constant
  // result.
  if (const auto* param = std::get_if<GqlParameterExpr>(&expr.kind)) {
    auto found = params.find(param->name);
    if (found == params.end()) {
      return std::unexpected(EngineError::gql_parameter(param->name, "GqlParamValue",
                                                        "missing parameter '$" + param->name + "'", expr.span));
    }
    return std::optional<PropValue>(gql_param_to_prop_value(found->second));
  }
  if (const auto* list = std::get_if<GqlListExpr>(&expr.kind)) {
    PropArray items;
    bool constant = true;
    for (const GqlExpr& item : list->items) {
      auto value = const_value(item, params, depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) {
        constant = false;
        // Later elements are still folded, so [x, $missing] reports the missing parameter rather
        // than returning non-constant.
        continue;  // later elements may still hold a failure that must be reported
      }
      if (constant) items.push_back(std::move(**value));
    }
    if (!constant) return std::optional<PropValue>();
    return std::optional<PropValue>(PropValue::array(std::move(items)));
  }
  if (const auto* map = std::get_if<GqlMapExpr>(&expr.kind)) {
    PropMap entries;
    bool constant = true;
    for (const GqlMapEntry& entry : map->map.entries) {
      auto value = const_value(entry.value, params, depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) {
        constant = false;
        continue;
      }
      // Entries are set in written order, so for a duplicate key the last value is the one kept.
      if (constant) entries.set(entry.key, std::move(**value));
    }
    if (!constant) return std::optional<PropValue>();
    return std::optional<PropValue>(PropValue::map(std::move(entries)));
  }
  // Variables, property reads, calls and every other kind are not constant.
  return std::optional<PropValue>();
}

// A float read as an id: the id, or none when no id can equal it. Only called on finite values.
std::optional<std::uint64_t> float_id(double d) {
  // 0.0 and -0.0 both compare equal to 0 and give id 0.
  if (d == 0) return 0;  // either sign
  // The bound is 2^64; for example 3.0 gives 3, while 2.5, -1.0 and 2^64 give none.
  if (d < 0 || std::trunc(d) != d || d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

}  // namespace

GraphParamValue gql_param_to_graph_value(const GqlParamValue& param) {
  // Recursion follows the value's nesting, which the parameter depth limit bounded when it was bound.
  return std::visit(
      [](const auto& v) -> GraphParamValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GqlParamBytes>) {
          // Bytes are copied into a GraphBytes.
          return GraphParamValue(GraphBytes(v.bytes.begin(), v.bytes.end()));
        } else if constexpr (std::is_same_v<T, GqlParamList>) {
          GraphParamList list;
          list.reserve(v.size());
          for (const auto& item : v) list.push_back(gql_param_to_graph_value(item));
          return GraphParamValue(std::move(list));
        } else if constexpr (std::is_same_v<T, GqlParamMapEntries>) {
          GraphParamMap map;
          // insert_or_assign means that when a key repeats, the last entry wins.
          for (const auto& entry : v) map.insert_or_assign(entry.key, gql_param_to_graph_value(entry.value));
          return GraphParamValue(std::move(map));
        } else {
          // Scalars pass through unchanged into the matching GraphParamValue alternative.
          return GraphParamValue(v);
        }
      },
      param.v);
}

// emplace keeps the first value for a repeated name, although the source map should not hold
// duplicates.
GraphParamMap gql_params_to_graph_values(const GqlParamMap& params) {
  GraphParamMap out;
  for (const auto& [name, value] : params) out.emplace(name, gql_param_to_graph_value(value));
  return out;
}

Result<GqlIdOutcome> gql_id_from_value(const PropValue& value, std::string_view what, const GqlExpr& operand) {
  switch (value.kind()) {
    case PropKind::Int:
      // A negative integer can equal no id, so it gives NeverMatches rather than an error.
      if (value.as_int() < 0) return GqlIdOutcome(GqlIdNeverMatches{});
      return GqlIdOutcome(static_cast<std::uint64_t>(value.as_int()));
    case PropKind::UInt:
      return GqlIdOutcome(value.as_uint());
    case PropKind::Float: {
      // NaN and infinities, like null, give NotApplicable, not an error.
      if (!std::isfinite(value.as_float())) return GqlIdOutcome(GqlIdNotApplicable{});
      auto id = float_id(value.as_float());
      if (!id) return GqlIdOutcome(GqlIdNeverMatches{});
      return GqlIdOutcome(*id);
    }
    case PropKind::Null:
      return GqlIdOutcome(GqlIdNotApplicable{});
    default:
      break;
  }
  // Strings, booleans, lists and the other kinds fall through to here; the error names the
  // parameter when the operand is a named parameter, and otherwise is a semantic
  // ParameterTypeMismatch.
  std::string message = std::string(what) + " must be a non-negative integer";
  const auto* param = std::get_if<GqlParameterExpr>(&operand.kind);
  if (param != nullptr && !param->name.empty()) {
    return std::unexpected(
        EngineError::gql_parameter(param->name, "compatible scalar", std::move(message), operand.span));
  }
  return std::unexpected(
      EngineError::gql_semantic(GqlSemanticCode::ParameterTypeMismatch, std::move(message), operand.span));
}

GqlIdsOutcome gql_ids_from_values(const std::vector<PropValue>& values) {
  std::vector<std::uint64_t> ids;
  for (const PropValue& value : values) {
    switch (value.kind()) {
      case PropKind::Int:
        // Negative integers and non-integral finite floats are dropped silently, because they can
        // match no id.
        if (value.as_int() >= 0) ids.push_back(static_cast<std::uint64_t>(value.as_int()));
        break;
      case PropKind::UInt:
        ids.push_back(value.as_uint());
        break;
      case PropKind::Float:
        // A single non-finite float or a value of another kind makes the whole list invalid.
        if (!std::isfinite(value.as_float())) return GqlIdsInvalid{};
        if (auto id = float_id(value.as_float())) ids.push_back(*id);
        break;
      default:
        return GqlIdsInvalid{};
    }
  }
  // For example [-1, 2.5] leaves no ids and gives Empty, while [1, "a"] gives Invalid.
  if (ids.empty()) return GqlIdsEmpty{};
  return ids;
}

PropValue gql_param_to_prop_value(const GqlParamValue& param) {
  // Lists are converted with an explicit stack; map values recurse, which the depth limit every bound
  // parameter was measured against keeps shallow.
  struct Frame {
    const GqlParamValue* source;
    PropValue* target;
  };
  PropValue root;
  // Each frame pairs a source value with the slot it fills; root is the first slot.
  std::vector<Frame> work{{&param, &root}};
  // Lists are filled in place: their elements exist before any child frame points at them.
  while (!work.empty()) {
    Frame frame = work.back();
    work.pop_back();
    const auto& v = frame.source->v;
    if (std::holds_alternative<std::monostate>(v)) {
      *frame.target = PropValue::null();
    } else if (const auto* b = std::get_if<bool>(&v)) {
      *frame.target = PropValue::boolean(*b);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      *frame.target = PropValue::integer(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      *frame.target = PropValue::uinteger(*u);
    } else if (const auto* f = std::get_if<double>(&v)) {
      *frame.target = PropValue::floating(*f);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      *frame.target = PropValue::string(*s);
    } else if (const auto* bytes = std::get_if<GqlParamBytes>(&v)) {
      *frame.target = PropValue::bytes(PropBytes(bytes->bytes.begin(), bytes->bytes.end()));
    } else if (const auto* list = std::get_if<GqlParamList>(&v)) {
      *frame.target = PropValue::array(PropArray(list->size()));
      // The array is sized before any child frame is pushed and is never resized afterwards, so
      // the element pointers held by the frames stay valid.
      PropArray& items = frame.target->as_array();
      for (std::size_t k = 0; k < list->size(); ++k) work.push_back({&(*list)[k], &items[k]});
    } else {
      // Maps are converted child by child first, then assembled, because a PropMap re-sorts on insertion.
      const auto& entries = std::get<GqlParamMapEntries>(v);
      PropMap map;
      // Recursion here uses a fresh work stack for each map value.
      for (const GqlParamEntry& entry : entries) map.set(entry.key, gql_param_to_prop_value(entry.value));
      *frame.target = PropValue::map(std::move(map));
    }
  }
  return root;
}

std::optional<float> gql_exact_weight(const PropValue& value) {
  double d = 0;
  switch (value.kind()) {
    case PropKind::Int: {
      float f = static_cast<float>(value.as_int());
      // The round trip rejects integers that float cannot hold; for example 16777217 (2^24+1)
      // becomes 16777216.0f and is refused.
      if (!std::isfinite(f) || static_cast<double>(f) != static_cast<double>(value.as_int())) return std::nullopt;
      // Compare as integers too: a double cannot hold every 64-bit integer.
      if (f >= 9.2233720368547758e18F || static_cast<std::int64_t>(f) != value.as_int()) return std::nullopt;
      return f;
    }
    case PropKind::UInt: {
      float f = static_cast<float>(value.as_uint());
      // The same guard at 2^64 protects the cast to uint64.
      if (f >= 1.8446744073709552e19F || static_cast<std::uint64_t>(f) != value.as_uint()) return std::nullopt;
      return f;
    }
    case PropKind::Float:
      d = value.as_float();
      break;
    default:
      return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  // The range is checked before the narrowing cast, so out-of-range doubles never reach it.
  if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  float f = static_cast<float>(d);
  // Only doubles that float holds exactly pass; for example 0.5 passes and 0.1 is refused.
  if (static_cast<double>(f) != d) return std::nullopt;
  return f;
}

std::optional<std::int64_t> gql_exact_millis(const PropValue& value) {
  // Only integers count as milliseconds; floats and every other kind give none.
  if (value.kind() == PropKind::Int) return value.as_int();
  if (value.kind() == PropKind::UInt &&
      value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.as_uint());
  }
  return std::nullopt;
}

Result<std::optional<PropValue>> gql_const_prop_value(const GqlExpr& expr, const GqlParamMap& params) {
  return const_value(expr, params, 0);
}

Result<std::optional<std::vector<PropValue>>> gql_lower_in_list(const GqlExpr& expr, const GqlParamMap& params) {
  using Out = std::optional<std::vector<PropValue>>;
  if (const auto* param = std::get_if<GqlParameterExpr>(&expr.kind)) {
    auto found = params.find(param->name);
    if (found == params.end()) {
      return std::unexpected(
          EngineError::gql_parameter(param->name, "list", "missing parameter '$" + param->name + "'", expr.span));
    }
    // A bound parameter must itself be a list; its elements are converted without any constancy
    // check.
    const auto* list = std::get_if<GqlParamList>(&found->second.v);
    if (list == nullptr) {
      return std::unexpected(EngineError::gql_parameter(
          param->name, "list", "parameter '$" + param->name + "' must be a list for IN", expr.span));
    }
    std::vector<PropValue> values;
    values.reserve(list->size());
    for (const GqlParamValue& item : *list) values.push_back(gql_param_to_prop_value(item));
    return Out(std::move(values));
  }
  const auto* list = std::get_if<GqlListExpr>(&expr.kind);
  // Neither a parameter nor a list literal: the caller must treat the IN operand as non-constant.
  if (list == nullptr) return Out();
  std::vector<PropValue> values;
  bool constant = true;
  for (const GqlExpr& item : list->items) {
    auto value = gql_const_prop_value(item, params);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
      constant = false;
      continue;
    }
    // As in const_value, folding continues after a non-constant element so that later errors still
    // surface.
    if (constant) values.push_back(std::move(**value));
  }
  if (!constant) return Out();
  return Out(std::move(values));
}

std::optional<std::vector<std::string>> gql_strings_from_values(const std::vector<PropValue>& values) {
  // An empty input, or any element that is not a string, gives none.
  if (values.empty()) return std::nullopt;
  std::vector<std::string> out;
  // The views point into values, which outlive the loop; only the first occurrence is kept, so
  // ["a","b","a"] gives ["a","b"].
  std::set<std::string_view> seen;
  for (const PropValue& value : values) {
    if (value.kind() != PropKind::String) return std::nullopt;
    if (seen.insert(value.as_string()).second) out.push_back(value.as_string());
  }
  return out;
}

}  // namespace velvaroot
