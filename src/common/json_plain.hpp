// Plain JSON texts read as property values, for callers that receive properties as ordinary JSON (the
// binary batch buffers): objects become maps, arrays become arrays, and nothing is tagged.
//
//   null -> Null      true/false -> Bool      string -> String      array -> Array      object -> Map
//   an integer within signed 64 bits -> Int
//   every other number (fraction, exponent, an integer from 2^63 up or beyond 64 bits) -> Float
//
// Unsigned integers beyond the signed range become Float rather than UInt so that the same JSON number
// always lands in the same kind whatever its size would suggest to another reader.
#pragma once

#include <string_view>

#include "common/json_property.hpp"
#include "common/property_value.hpp"

namespace velvaroot {

// Deepest nesting of arrays and objects a plain JSON text may have.
inline constexpr std::size_t kPlainJsonMaxDepth = 128;

// Reads one RFC 8259 JSON text: a single value with optional space, tab, line feed or carriage return
// around it. Refuses syntax errors (with the reader's description, which names the line and column),
// invalid UTF-8 inside strings and nesting deeper than kPlainJsonMaxDepth. In an object a repeated name
// keeps its last value.
JsonResult<PropValue> plain_json_to_prop_value(std::string_view text);

}  // namespace velvaroot
