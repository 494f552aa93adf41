// The one catalogue of the scalar functions: each function's name in GQL and in graph-row requests, how
// many arguments it takes, and whether it reads a bound element or computes on plain values. The GQL
// parser and checks, the graph-row validation, the request conversion and the evaluators take their name
// lists and arity checks from here, so a function is added or renamed in one row.
//
// It sits in common/ because the GQL parser, which depends on nothing else, needs the names too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velvaroot {

// In catalogue order: the element functions first (Id .. Relationships), then the scalar ones.
enum class GraphScalarFunction : std::uint8_t {
  Id,
  Labels,
  Type,
  Length,
  StartNode,
  EndNode,
  Nodes,
  Relationships,
  Coalesce,
  ToString,
  ToInteger,
  ToFloat,
  Abs,
  Floor,
  Ceil,
  Round,
  Lower,
  Upper,
  Trim,
  Substring,
  Size,
  Head,
  Last
};

// Element functions read a node, edge or path binding and are answered by the evaluators themselves; scalar
// functions compute on plain values.
enum class FunctionKind : std::uint8_t { Element, Scalar };

enum class FunctionArity : std::uint8_t { ExactlyOne, AtLeastOne, TwoOrThree };

struct FunctionEntry {
  GraphScalarFunction function;
  std::string_view gql_name;      // as messages spell it; GQL matches it ignoring ASCII case
  std::string_view request_name;  // the "fn" name of a graph-row request
  FunctionArity arity;
  FunctionKind kind;
};

inline constexpr std::size_t kFunctionCount = 23;

inline constexpr std::array<FunctionEntry, kFunctionCount> kFunctionCatalogue = {{
    {GraphScalarFunction::Id, "id", "id", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::Labels, "labels", "labels", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::Type, "type", "type", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::Length, "length", "length", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::StartNode, "startNode", "start_node", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::EndNode, "endNode", "end_node", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::Nodes, "nodes", "nodes", FunctionArity::ExactlyOne, FunctionKind::Element},
    {GraphScalarFunction::Relationships, "relationships", "relationships", FunctionArity::ExactlyOne,
     FunctionKind::Element},
    {GraphScalarFunction::Coalesce, "coalesce", "coalesce", FunctionArity::AtLeastOne, FunctionKind::Scalar},
    {GraphScalarFunction::ToString, "toString", "to_string", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::ToInteger, "toInteger", "to_integer", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::ToFloat, "toFloat", "to_float", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Abs, "abs", "abs", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Floor, "floor", "floor", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Ceil, "ceil", "ceil", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Round, "round", "round", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Lower, "lower", "lower", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Upper, "upper", "upper", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Trim, "trim", "trim", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Substring, "substring", "substring", FunctionArity::TwoOrThree, FunctionKind::Scalar},
    {GraphScalarFunction::Size, "size", "size", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Head, "head", "head", FunctionArity::ExactlyOne, FunctionKind::Scalar},
    {GraphScalarFunction::Last, "last", "last", FunctionArity::ExactlyOne, FunctionKind::Scalar},
}};

static_assert(kFunctionCatalogue.size() == static_cast<std::size_t>(GraphScalarFunction::Last) + 1,
              "every GraphScalarFunction has one catalogue row");

namespace function_catalogue_detail {
consteval bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kFunctionCatalogue.size(); ++i) {
    if (static_cast<std::size_t>(kFunctionCatalogue[i].function) != i) return false;
    const bool element = i <= static_cast<std::size_t>(GraphScalarFunction::Relationships);
    if ((kFunctionCatalogue[i].kind == FunctionKind::Element) != element) return false;
  }
  return true;
}
}  // namespace function_catalogue_detail
static_assert(function_catalogue_detail::rows_in_enum_order(), "rows in enum order, element functions first");

// GQL's path functions with no graph-row form: they name the path's id lists. Spelled as messages do.
inline constexpr std::array<std::string_view, 2> kGqlPathIdFunctions = {"nodeIds", "edgeIds"};

inline constexpr const FunctionEntry& function_entry(GraphScalarFunction f) noexcept {
  return kFunctionCatalogue[static_cast<std::size_t>(f)];
}

inline constexpr bool function_arity_accepts(FunctionArity arity, std::size_t count) noexcept {
  switch (arity) {
    case FunctionArity::AtLeastOne:
      return count >= 1;
    case FunctionArity::TwoOrThree:
      return count == 2 || count == 3;
    case FunctionArity::ExactlyOne:
      break;
  }
  return count == 1;
}

// The arity as messages word it: "exactly one argument", "at least one argument", "two or three arguments".
inline constexpr std::string_view function_arity_text(FunctionArity arity) noexcept {
  switch (arity) {
    case FunctionArity::AtLeastOne:
      return "at least one argument";
    case FunctionArity::TwoOrThree:
      return "two or three arguments";
    case FunctionArity::ExactlyOne:
      break;
  }
  return "exactly one argument";
}

// The row whose GQL name equals `name` ignoring ASCII case; null when none does.
const FunctionEntry* function_by_gql_name(std::string_view name) noexcept;
// The row whose request name is `name` exactly; null when none is.
const FunctionEntry* function_by_request_name(std::string_view name) noexcept;
// Whether `name` is one of kGqlPathIdFunctions, ignoring ASCII case.
bool is_gql_path_id_function(std::string_view name) noexcept;

}  // namespace velvaroot
