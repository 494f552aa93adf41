/*
 * Reads schema maps written in GQL, either as map literals or as bound parameters, into
 * GqlSchemaValue trees that keep a source span on every value, and it rejects anything that would
 * need evaluation. gql_schema_map_fields then checks one map's keys against an allowed list and
 * indexes them, and the typed field readers pull optional integers, booleans, string lists and
 * numeric bounds out of that index. gql_schema_value_to_prop turns a tree into a PropValue,
 * reading {type: "bytes"|"uint", value: ...} maps as tagged literals. Errors stop at the first
 * failure and are GqlSemantic InvalidParameter, except a missing parameter, which is a parameter
 * error.
 */
#include "gql/ddl/schema_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace velvaroot {

EngineError gql_schema_value_error(std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidParameter, std::move(message), span);
}

namespace {

using Map = GqlSchemaValue::Map;
using List = GqlSchemaValue::List;

// The error carries the parameter name and the expected shape, so the message can say what value
// the parameter should have held.
Result<GqlSchemaValue> missing_parameter(const std::string& name, std::string_view expected, const SourceSpan& span) {
  return fail(
      EngineError::gql_parameter(name, std::string(expected), fmt::format("missing parameter '${}'", name), span));
}

// A found parameter is converted with the span of its reference, so every value nested inside it
// points at the `$name` in the query.
Result<GqlSchemaValue> from_parameter(const GqlSchemaValueContext& context, const std::string& name,
                                      std::string_view expected, const SourceSpan& span) {
  const auto it = context.params.find(name);
  if (it == context.params.end()) return missing_parameter(name, expected, span);
  return gql_schema_value_from_param(context, it->second, span);
}

// NaN and both infinities are rejected, so every float held in a schema value is finite.
Result<GqlSchemaValue> finite_float(double value, const SourceSpan& span) {
  if (!std::isfinite(value)) return fail(gql_schema_value_error("schema float literals must be finite", span));
  return GqlSchemaValue{value, span};
}

// The caller passes only an int64 or a double literal, so whatever is not an integer is a double.
// Negating the smallest int64 has no int64 result, so that one value is rejected instead of
// overflowing.
Result<GqlSchemaValue> negated_literal(const GqlLiteral& literal, const SourceSpan& span) {
  if (const auto* i = std::get_if<std::int64_t>(&literal)) {
    if (*i == std::numeric_limits<std::int64_t>::min()) {
      return fail(gql_schema_value_error("negative integer literal overflow", span));
    }
    return GqlSchemaValue{-*i, span};
  }
  return finite_float(-std::get<double>(literal), span);
}

Result<GqlSchemaValue> only_literals(const SourceSpan& span) {
  return fail(gql_schema_value_error("schema maps and OPTIONS accept only literal values and parameters", span));
}

// The tags by which a map is read as a tagged literal.
const char* const kTaggedNames[] = {"bytes", "uint"};

// "+123" and "123" up to u64 max; nothing else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // One leading plus is dropped, so "+" alone leaves empty text and fails. Leading zeros are
  // accepted, while "-1" or " 1" fail the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. With max 18446744073709551615 and out 1844674407370955161, digit
    // 5 gives (max-5)/10 = 1844674407370955161, which passes, so the result is max itself. Digit 6
    // gives 1844674407370955160, which is below out, so the text is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

Result<PropValue> tagged_literal(const GqlSchemaValue& value, const Map& map, std::string_view tag) {
  // The caller found a `type` entry, so a size of two leaves room for exactly one other entry, and
  // that entry must be `value`.
  if (map.size() != 2) {
    return fail(
        gql_schema_value_error(fmt::format("tagged {} literal must contain exactly type and value", tag), value.span));
  }
  const GqlSchemaMapEntry* payload = nullptr;
  for (const GqlSchemaMapEntry& entry : map) {
    if (entry.key == "value") payload = &entry;
  }
  if (payload == nullptr) {
    return fail(gql_schema_value_error(fmt::format("tagged {} literal requires value", tag), value.span));
  }
  const GqlSchemaValue& inner = payload->value;
  if (tag == "bytes") {
    const auto* items = std::get_if<List>(&inner.v);
    if (items == nullptr) return fail(gql_schema_value_error("tagged bytes value must be a list", inner.span));
    PropBytes bytes;
    bytes.reserve(items->size());
    for (const GqlSchemaValue& item : *items) {
      std::optional<std::uint64_t> octet;
      // Accepts a non-negative int64 or any uint64 as the octet candidate; a negative int leaves
      // it unset, so -1 and 256 both fail at the item's own span, while [1, 255] gives the bytes
      // 0x01 0xFF.
      if (const auto* i = std::get_if<std::int64_t>(&item.v); i && *i >= 0) octet = static_cast<std::uint64_t>(*i);
      if (const auto* u = std::get_if<std::uint64_t>(&item.v)) octet = *u;
      if (!octet || *octet > 255) {
        return fail(gql_schema_value_error("tagged bytes values must be integers in [0, 255]", item.span));
      }
      bytes.push_back(static_cast<std::uint8_t>(*octet));
    }
    return PropValue::bytes(std::move(bytes));
  }
  // A uint must be given as a decimal string, not as a number, e.g. {type: "uint", value: "42"}.
  const auto* text = std::get_if<std::string>(&inner.v);
  if (text == nullptr) return fail(gql_schema_value_error("tagged uint value must be a decimal string", inner.span));
  const auto parsed = parse_decimal_u64(*text);
  // Any text parse_decimal_u64 refuses, whether it has a non-digit or is above u64 max, is
  // reported at the span of the whole tagged map.
  if (!parsed) return fail(gql_schema_value_error("tagged uint value must fit in u64", value.span));
  return PropValue::uinteger(*parsed);
}

}  // namespace

// A parameter is looked up and converted; otherwise the value is a map literal and keeps the span
// of that literal.
Result<GqlSchemaValue> gql_schema_value_resolve(const GqlSchemaValueContext& context, const GqlMapOrParameter& value,
                                                std::string_view expected) {
  if (const auto* parameter = std::get_if<GqlMapParameter>(&value)) {
    return from_parameter(context, parameter->name, expected, parameter->span);
  }
  const auto& map = std::get<GqlMapLiteral>(value);
  return gql_schema_map_from_literal(context, map.entries, map.span);
}

// Entries keep their written order and any repeated keys; duplicates are left for
// gql_schema_map_fields or gql_schema_value_to_prop to reject. The first entry that fails aborts
// the whole map.
Result<GqlSchemaValue> gql_schema_map_from_literal(const GqlSchemaValueContext& context,
                                                   const std::vector<GqlMapEntry>& entries, const SourceSpan& span) {
  Map out;
  out.reserve(entries.size());
  for (const GqlMapEntry& entry : entries) {
    auto value = gql_schema_value_from_literal(context, entry.value);
    if (!value) return fail(std::move(value.error()));
    out.push_back(GqlSchemaMapEntry{entry.key, std::move(*value), entry.key_span});
  }
  return GqlSchemaValue{std::move(out), span};
}

Result<GqlSchemaValue> gql_schema_value_from_literal(const GqlSchemaValueContext& context, const GqlExpr& expr) {
  const SourceSpan& span = expr.span;
  if (const auto* literal = std::get_if<GqlLiteralExpr>(&expr.kind)) {
    // Every literal alternative other than double is stored as it is; a double must first pass the
    // finiteness check.
    return std::visit(
        [&](const auto& v) -> Result<GqlSchemaValue> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            return finite_float(v, span);
          } else {
            return GqlSchemaValue{v, span};
          }
        },
        literal->value);
  }
  if (const auto* parameter = std::get_if<GqlParameterExpr>(&expr.kind)) {
    return from_parameter(context, parameter->name, "literal-compatible schema value", span);
  }
  if (const auto* unary = std::get_if<GqlUnaryExpr>(&expr.kind)) {
    // Only a minus written directly before a number literal is part of the literal; anything else would need
    // evaluation, which schema maps do not do.
    if (unary->op == GqlUnaryOp::Neg && unary->operand) {
      if (const auto* operand = std::get_if<GqlLiteralExpr>(&unary->operand->kind)) {
        if (std::holds_alternative<std::int64_t>(operand->value) || std::holds_alternative<double>(operand->value)) {
          return negated_literal(operand->value, span);
        }
      }
    }
    return only_literals(span);
  }
  // Items are converted recursively and in order, and the first failing item aborts the list.
  if (const auto* list = std::get_if<GqlListExpr>(&expr.kind)) {
    List items;
    items.reserve(list->items.size());
    for (const GqlExpr& item : list->items) {
      auto value = gql_schema_value_from_literal(context, item);
      if (!value) return fail(std::move(value.error()));
      items.push_back(std::move(*value));
    }
    return GqlSchemaValue{std::move(items), span};
  }
  if (const auto* map = std::get_if<GqlMapExpr>(&expr.kind)) {
    // A nested map takes the span of its own braces, not the span of the whole expression.
    return gql_schema_map_from_literal(context, map->map.entries, map->map.span);
  }
  return only_literals(span);
}

// Bound parameters have no source text, so every nested value and every map key from a parameter
// takes the span of the parameter reference.
Result<GqlSchemaValue> gql_schema_value_from_param(const GqlSchemaValueContext& context, const GqlParamValue& param,
                                                   const SourceSpan& span) {
  return std::visit(
      [&](const auto& v) -> Result<GqlSchemaValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return fail(gql_schema_value_error("schema parameter floats must be finite", span));
          return GqlSchemaValue{v, span};
        } else if constexpr (std::is_same_v<T, GqlParamBytes>) {
          // Parameter bytes are copied into a PropBytes, so they become a bytes value directly,
          // without the tagged form.
          return GqlSchemaValue{PropBytes(v.bytes.begin(), v.bytes.end()), span};
        } else if constexpr (std::is_same_v<T, GqlParamList>) {
          List items;
          items.reserve(v.size());
          for (const GqlParamValue& item : v) {
            auto value = gql_schema_value_from_param(context, item, span);
            if (!value) return fail(std::move(value.error()));
            items.push_back(std::move(*value));
          }
          return GqlSchemaValue{std::move(items), span};
        } else if constexpr (std::is_same_v<T, GqlParamMapEntries>) {
          Map entries;
          entries.reserve(v.size());
          for (const GqlParamEntry& entry : v) {
            auto value = gql_schema_value_from_param(context, entry.value, span);
            if (!value) return fail(std::move(value.error()));
            entries.push_back(GqlSchemaMapEntry{entry.key, std::move(*value), span});
          }
          return GqlSchemaValue{std::move(entries), span};
        } else {
          return GqlSchemaValue{v, span};
        }
      },
      param.v);
}

// The returned index maps each key to a pointer to its entry inside `value`, so it is only usable
// while `value` lives. Keys are checked against `allowed` in the map's order, so the first unknown
// or repeated key is reported at its key span.
Result<GqlSchemaFields> gql_schema_map_fields(const GqlSchemaValue& value, std::string_view context,
                                              std::span<const std::string_view> allowed) {
  const auto* map = std::get_if<Map>(&value.v);
  if (map == nullptr) return fail(gql_schema_value_error(fmt::format("{} must be a map", context), value.span));
  GqlSchemaFields fields;
  for (const GqlSchemaMapEntry& entry : *map) {
    bool known = false;
    for (const std::string_view key : allowed) known = known || key == entry.key;
    if (!known) {
      return fail(gql_schema_value_error(fmt::format("unknown {} field '{}'", context, entry.key), entry.key_span));
    }
    if (!fields.emplace(entry.key, &entry).second) {
      return fail(gql_schema_value_error(fmt::format("duplicate {} field '{}'", context, entry.key), entry.key_span));
    }
  }
  return fields;
}

namespace {

// Returns null for an absent key, and also for a key whose entry holds no value; a present key
// with a Null value gives a pointer to that Null.
const GqlSchemaValue* lookup(const GqlSchemaFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second->value;
}

}  // namespace

// An absent key and an explicit Null both mean unset. A uint, or an int of 0 or more, is accepted;
// -1, 1.5 or "3" fail at the value's span.
Result<std::optional<std::uint64_t>> gql_schema_opt_u64_field(const GqlSchemaFields& fields, std::string_view key) {
  const GqlSchemaValue* value = lookup(fields, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  if (const auto* u = std::get_if<std::uint64_t>(&value->v)) return std::optional<std::uint64_t>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&value->v); i && *i >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i));
  }
  return fail(gql_schema_value_error(fmt::format("{} must be a non-negative integer", key), value->span));
}

// A uint is accepted only up to int64 max, so 9223372036854775808 fails with "must fit in i64".
Result<std::optional<std::int64_t>> gql_schema_opt_i64_field(const GqlSchemaFields& fields, std::string_view key) {
  const GqlSchemaValue* value = lookup(fields, key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  if (const auto* i = std::get_if<std::int64_t>(&value->v)) return std::optional<std::int64_t>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value->v)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(gql_schema_value_error(fmt::format("{} must fit in i64", key), value->span));
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*u));
  }
  return fail(gql_schema_value_error(fmt::format("{} must be an integer", key), value->span));
}

// Unlike the integer readers, an explicit Null here is not treated as unset; it fails as "must be
// a boolean".
Result<std::optional<bool>> gql_schema_opt_bool_field(const GqlSchemaFields& fields, std::string_view key) {
  const GqlSchemaValue* value = lookup(fields, key);
  if (value == nullptr) return std::optional<bool>();
  if (const auto* b = std::get_if<bool>(&value->v)) return std::optional<bool>(*b);
  return fail(gql_schema_value_error(fmt::format("{} must be a boolean", key), value->span));
}

// Takes the value itself rather than a field index; the first item that is not a string fails at
// that item's span.
Result<std::vector<std::string>> gql_schema_string_list_field(const GqlSchemaValue& value, std::string_view key) {
  const auto* items = std::get_if<List>(&value.v);
  if (items == nullptr) {
    return fail(gql_schema_value_error(fmt::format("{} must be a list of strings", key), value.span));
  }
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const GqlSchemaValue& item : *items) {
    const auto* text = std::get_if<std::string>(&item.v);
    if (text == nullptr) return fail(gql_schema_value_error(fmt::format("{} must be a string", key), item.span));
    out.push_back(*text);
  }
  return out;
}

// Null means no bound. The map may hold only `value` and `inclusive`, `value` is required, and a
// missing `inclusive` counts as true. The bound value goes through gql_schema_value_to_prop, so a
// tagged uint such as {type: "uint", value: "7"} is accepted.
Result<std::optional<SchemaNumericBound>> gql_numeric_bound_from_value(const GqlSchemaValue& value,
                                                                       std::string_view context) {
  if (value.is_null()) return std::optional<SchemaNumericBound>();
  if (!std::holds_alternative<Map>(value.v)) {
    return fail(gql_schema_value_error(fmt::format("{} must be a map", context), value.span));
  }
  static constexpr std::string_view kKeys[] = {"value", "inclusive"};
  auto fields = gql_schema_map_fields(value, "numeric bound", kKeys);
  if (!fields) return fail(std::move(fields.error()));
  const GqlSchemaValue* bound = lookup(*fields, "value");
  if (bound == nullptr) return fail(gql_schema_value_error("numeric bound requires value", value.span));
  auto inclusive = gql_schema_opt_bool_field(*fields, "inclusive");
  if (!inclusive) return fail(std::move(inclusive.error()));
  auto prop = gql_schema_value_to_prop(*bound);
  if (!prop) return fail(std::move(prop.error()));
  return std::optional<SchemaNumericBound>(SchemaNumericBound{std::move(*prop), inclusive->value_or(true)});
}

// Each alternative maps to its PropValue kind. Only floats are checked again here, and lists and
// maps convert recursively.
Result<PropValue> gql_schema_value_to_prop(const GqlSchemaValue& value) {
  return std::visit(
      [&](const auto& v) -> Result<PropValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return PropValue::null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return PropValue::boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return PropValue::integer(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return PropValue::uinteger(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) {
            return fail(gql_schema_value_error("schema property float values must be finite", value.span));
          }
          return PropValue::floating(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return PropValue::string(v);
        } else if constexpr (std::is_same_v<T, PropBytes>) {
          return PropValue::bytes(v);
        } else if constexpr (std::is_same_v<T, List>) {
          auto items = gql_schema_list_to_props(v);
          if (!items) return fail(std::move(items.error()));
          return PropValue::array(std::move(*items));
        } else {
          // The first `type` entry decides whether this is a tagged literal; any other shape of `type` leaves
          // a plain map.
          for (const GqlSchemaMapEntry& entry : v) {
            if (entry.key != "type") continue;
            if (const auto* tag = std::get_if<std::string>(&entry.value.v)) {
              for (const char* name : kTaggedNames) {
                if (*tag == name) return tagged_literal(value, v, name);
              }
            }
            break;
          }
          PropMap out;
          // Repeated keys are rejected at the second key's span, since the earlier key is already
          // in `out`.
          for (const GqlSchemaMapEntry& entry : v) {
            if (out.contains(entry.key)) {
              return fail(
                  gql_schema_value_error(fmt::format("duplicate map literal field '{}'", entry.key), entry.key_span));
            }
            auto converted = gql_schema_value_to_prop(entry.value);
            if (!converted) return fail(std::move(converted.error()));
            out.set(entry.key, std::move(*converted));
          }
          return PropValue::map(std::move(out));
        }
      },
      value.v);
}

// Items convert in order; the first item that fails aborts the whole list, and nothing that was
// built is returned.
Result<PropArray> gql_schema_list_to_props(const GqlSchemaValue::List& values) {
  PropArray out;
  out.reserve(values.size());
  for (const GqlSchemaValue& item : values) {
    auto converted = gql_schema_value_to_prop(item);
    if (!converted) return fail(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace velvaroot
