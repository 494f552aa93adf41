// The value layer under graph-type schema maps and OPTIONS: a schema map written as a map literal or bound to
// a `$parameter` becomes one resolved GqlSchemaValue tree in which every value remembers where in the
// statement it came from, so that a reader far below can still point at the exact text it rejects.
//
// Nothing here evaluates expressions: a schema map holds literals, literal lists and maps, a minus sign
// directly before a number, and parameters. Every error raised here is GqlSemantic InvalidParameter at the
// span of what it rejects, except a missing parameter, which is a GqlParameter error.
//
// Recursion follows the nesting of a map literal (capped by the parser) or of a bound parameter value
// (capped by parameter binding and by the Python layer that builds it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/params.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

struct GqlSchemaMapEntry;

// One resolved value. Variant order is that of GqlParamValue: Null, Bool, Int, UInt, Float (always finite),
// String, Bytes, List, Map. A literal never yields UInt or Bytes; a parameter can.
struct GqlSchemaValue {
  using List = std::vector<GqlSchemaValue>;
  // A map literal keeps its source order and its repeated keys (the readers reject them); a parameter map
  // comes in ascending key order without repeats.
  using Map = std::vector<GqlSchemaMapEntry>;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, PropBytes, List, Map> v;
  // The literal's own span, or for anything that came from a parameter the span of the `$name` reference.
  SourceSpan span;

  bool is_null() const noexcept { return v.index() == 0; }
};

struct GqlSchemaMapEntry {
  std::string key;
  GqlSchemaValue value;
  SourceSpan key_span;
};

// The resolver's state for one graph-type statement: the parameters bound for it.
struct GqlSchemaValueContext {
  const GqlParamMap& params;
};

// The entries of one checked map by key; the map they point into must outlive the lookup.
using GqlSchemaFields = std::map<std::string, const GqlSchemaMapEntry*, std::less<>>;

// The right-hand side of a schema item or an OPTIONS clause. `expected` ("node schema", "edge schema",
// "schema OPTIONS map") is what a missing parameter error says was expected.
Result<GqlSchemaValue> gql_schema_value_resolve(const GqlSchemaValueContext& context, const GqlMapOrParameter& value,
                                                std::string_view expected);
// One expression inside a map literal.
Result<GqlSchemaValue> gql_schema_value_from_literal(const GqlSchemaValueContext& context, const GqlExpr& expr);
Result<GqlSchemaValue> gql_schema_map_from_literal(const GqlSchemaValueContext& context,
                                                   const std::vector<GqlMapEntry>& entries, const SourceSpan& span);
// One bound parameter value; every value and key inside it takes `span`.
Result<GqlSchemaValue> gql_schema_value_from_param(const GqlSchemaValueContext& context, const GqlParamValue& param,
                                                   const SourceSpan& span);

// Checks that `value` is a map whose keys are all in `allowed` and none repeated: "{context} must be a map",
// "unknown {context} field '{key}'", "duplicate {context} field '{key}'"; the first offending entry decides.
Result<GqlSchemaFields> gql_schema_map_fields(const GqlSchemaValue& value, std::string_view context,
                                              std::span<const std::string_view> allowed);

// Typed readers of one looked-up key. Absent (and, where stated, Null) gives none.
// Absent or Null: none; UInt or Int >= 0: the value; else "{key} must be a non-negative integer".
Result<std::optional<std::uint64_t>> gql_schema_opt_u64_field(const GqlSchemaFields& fields, std::string_view key);
// Absent or Null: none; Int or UInt up to i64 max; a larger UInt "{key} must fit in i64"; else
// "{key} must be an integer".
Result<std::optional<std::int64_t>> gql_schema_opt_i64_field(const GqlSchemaFields& fields, std::string_view key);
// Absent: none; a present value must be Bool ("{key} must be a boolean"; Null is refused too).
Result<std::optional<bool>> gql_schema_opt_bool_field(const GqlSchemaFields& fields, std::string_view key);
// A list of strings, duplicates kept: "{key} must be a list of strings", "{key} must be a string".
Result<std::vector<std::string>> gql_schema_string_list_field(const GqlSchemaValue& value, std::string_view key);
// Null: none; a map {value, inclusive (default true)}; any other kind "{context} must be a map".
Result<std::optional<SchemaNumericBound>> gql_numeric_bound_from_value(const GqlSchemaValue& value,
                                                                       std::string_view context);

// A data value stored in a schema (enum values, bounds). A map whose `type` is "uint" or "bytes" is a tagged
// literal for a value that a GQL literal cannot write: {type: 'uint', value: '<decimal digits>'} and
// {type: 'bytes', value: [0..255, ...]}.
Result<PropValue> gql_schema_value_to_prop(const GqlSchemaValue& value);
Result<PropArray> gql_schema_list_to_props(const GqlSchemaValue::List& values);

// The error every refusal of this layer and of the schema readers above it reports.
EngineError gql_schema_value_error(std::string message, const SourceSpan& span);

}  // namespace velvaroot
