// The three classes Python code may build itself: TraversalCursor, PropertyRangeBound and
// PropertyRangeCursor. They carry resume points and range bounds back into the paged reads; the reads
// judge whether a cursor fits, these classes only check the types and ranges of their parts.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/values.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

struct TraversalCursorValue {
  std::uint32_t depth = 0;
  std::uint64_t last_node_id = 0;
};

// `value` is Int, UInt or a finite Float; the domain word follows from its kind.
struct PropertyRangeBoundValue {
  PropValue value;
  bool inclusive = true;
};

struct PropertyRangeCursorValue {
  PropValue value;
  std::uint64_t node_id = 0;
};

enum class RangeDomain : std::uint8_t { Int, UInt, Float };

// Exactly "int", "uint" or "float"; otherwise ValueError "Invalid range value type annotation '{}'.
// Must be 'int', 'uint', or 'float'.".
PyResult<RangeDomain> parse_range_domain(std::string_view word);

// A number for the domain: bool is refused ("property range values must be numeric, not bool"), an
// int domain takes a signed 64-bit integer, uint an unsigned one, float a finite double ("property
// range float values must be finite"); the interpreter's own type and overflow errors pass unchanged.
PyResult<PropValue> parse_range_value(PyObject* object, RangeDomain domain);

}  // namespace velvaroot::py
