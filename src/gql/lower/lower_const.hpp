// Values known while a read is lowered, before any row exists: literals, bound parameters and list or map
// literals of them become stored property values, so that pattern maps and WHERE predicates can turn into
// native filters. An expression that is not a constant is no error; the caller keeps it as a predicate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/params.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// Kind for kind; maps get their keys in ascending byte order (a later duplicate key replaces an earlier one).
PropValue gql_param_to_prop_value(const GqlParamValue& param);

// The value of a literal, a bound `$parameter`, or a list or map literal of constants; none for anything
// else. An unbound parameter is a GqlParameter error. Nesting of list and map literals is bounded by the
// parser's depth cap; deeper hand-built trees are refused rather than walked without bound.
Result<std::optional<PropValue>> gql_const_prop_value(const GqlExpr& expr, const GqlParamMap& params);

// The right side of IN as values: a List parameter's elements or a list literal of constants; none when
// the side is neither (or a literal element is not a constant). A parameter that is unbound or not a list
// is a GqlParameter error.
Result<std::optional<std::vector<PropValue>>> gql_lower_in_list(const GqlExpr& expr, const GqlParamMap& params);

// Every distinct string once, at its first occurrence; none when the list is empty or holds a non-string.
std::optional<std::vector<std::string>> gql_strings_from_values(const std::vector<PropValue>& values);

// An integer, unsigned or finite float that a 32-bit float holds exactly (edge weights are 32-bit); none
// for any other value.
std::optional<float> gql_exact_weight(const PropValue& value);
// An integer, or an unsigned integer no larger than the largest signed 64-bit value (timestamps).
std::optional<std::int64_t> gql_exact_millis(const PropValue& value);

// The request parameters of a lowered query: every bound parameter converted kind for kind.
GraphParamValue gql_param_to_graph_value(const GqlParamValue& param);
GraphParamMap gql_params_to_graph_values(const GqlParamMap& params);

// An element id read from a constant: an id, a number no id can equal (negative, fractional, 2^64 or
// more), or not applicable (null, a non-finite float). A non-numeric value is an error naming `what`
// ("node id", "edge id", "edge endpoint id"): GqlParameter when `operand` is a parameter, else GqlSemantic.
struct GqlIdNeverMatches {};
struct GqlIdNotApplicable {};
using GqlIdOutcome = std::variant<std::uint64_t, GqlIdNeverMatches, GqlIdNotApplicable>;
Result<GqlIdOutcome> gql_id_from_value(const PropValue& value, std::string_view what, const GqlExpr& operand);

// The ids of an IN list: values no id can equal are skipped; a non-numeric or non-finite value makes the
// whole list invalid; nothing left is empty. Repeats stay.
struct GqlIdsEmpty {};
struct GqlIdsInvalid {};
using GqlIdsOutcome = std::variant<std::vector<std::uint64_t>, GqlIdsEmpty, GqlIdsInvalid>;
GqlIdsOutcome gql_ids_from_values(const std::vector<PropValue>& values);

}  // namespace velvaroot
