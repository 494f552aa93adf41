// Parameters of one GQL call: the values the caller passed for `$name`s, and the check that the names a
// statement references are all present and together stay inside the call's size limits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"

namespace velvaroot {

struct GqlParamValue;
struct GqlParamEntry;

struct GqlParamBytes {
  std::string bytes;
  friend bool operator==(const GqlParamBytes&, const GqlParamBytes&) = default;
};
using GqlParamList = std::vector<GqlParamValue>;
// Entries ordered by the bytes of their keys, keys distinct.
using GqlParamMapEntries = std::vector<GqlParamEntry>;

// One parameter value. Variant order is the tag order: Null, Bool, Int (below zero), UInt, Float (finite),
// String, Bytes, List, Map. Values are built by the Python layer, which bounds their nesting before they
// get here, so the recursive destructor and comparison stay shallow.
struct GqlParamValue {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, GqlParamBytes, GqlParamList,
               GqlParamMapEntries>
      v;
  friend bool operator==(const GqlParamValue&, const GqlParamValue&) = default;
};

struct GqlParamEntry {
  std::string key;
  GqlParamValue value;
  friend bool operator==(const GqlParamEntry&, const GqlParamEntry&) = default;
};

// Parameter name (without "$") to value, ordered by the bytes of the name.
using GqlParamMap = std::map<std::string, GqlParamValue, std::less<>>;

struct GqlExecutionOptions;

// Every referenced name must be in `params`; the referenced values together must stay within
// max_param_bytes (string, byte string and map key lengths), max_literal_items (list and map entries) and
// max_ast_depth (list/map nesting). Errors are GqlParameter errors naming the parameter being walked and
// its span (`spans`; a name without one reports line 1, column 1). Nothing is copied or changed.
Result<void> gql_bind_parameters(const std::vector<std::string>& referenced,
                                 const std::map<std::string, SourceSpan, std::less<>>& spans, const GqlParamMap& params,
                                 const GqlExecutionOptions& options);

// One length of `what` ("string", "bytes" or "map key"), added to the running byte total.
Result<void> gql_check_param_bytes_limit(std::string_view name, const SourceSpan& span, std::uint64_t count,
                                         std::string_view what, std::uint64_t& total,
                                         const GqlExecutionOptions& options);
// The nesting depth of one list or map.
Result<void> gql_check_param_depth_limit(std::string_view name, const SourceSpan& span, std::uint64_t depth,
                                         const GqlExecutionOptions& options);
// The item count of one `what` ("list" or "map"), added to the running item total.
Result<void> gql_check_param_items_limit(std::string_view name, const SourceSpan& span, std::uint64_t count,
                                         std::string_view what, std::uint64_t& total,
                                         const GqlExecutionOptions& options);

}  // namespace velvaroot
