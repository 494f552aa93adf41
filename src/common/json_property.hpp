// JSON form of property values, as the database manifest stores them (numeric bounds and enumerated
// values of schema property rules).
//
// A value is written externally tagged: Null as the JSON string "Null", every other variant as an object
// with exactly one member named after the variant and holding the payload:
//   {"Bool":true} {"Int":-5} {"UInt":5} {"Float":1.0} {"String":"x"} {"Bytes":[1,255]}
//   {"Array":[...values...]} {"Map":{"key":value,...}}
// Map members follow the map's ascending byte order of keys. A NaN or infinite Float is written as
// {"Float":null}; that form is refused when read, so such a value does not survive the round trip.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/property_value.hpp"

namespace velvaroot {

// A refused JSON text. `line` and `column` are 1-based and point at (or just past) the offending token;
// both are 0 when the input was an already parsed document and no position is known.
struct JsonReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "{message} at line {line}, column {column}", or the message alone when no position is known.
  std::string display() const;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

// Deepest nesting of Array, Map and Bytes payloads that the readers accept. Bounding it keeps the
// built value's destruction and every walk over it within a small, fixed stack.
inline constexpr std::size_t kJsonMaxValueDepth = 1024;

// Appends the compact form (no white space anywhere) to `out`.
void prop_value_to_json(const PropValue& value, std::string& out);
std::string prop_value_to_json(const PropValue& value);

// Appends the pretty form to `out` as if the value started at nesting `level` of an enclosing document
// indented with `indent` per level: every member and element on its own line one level deeper than its
// bracket, the closing bracket back at the bracket's level, "name": value with one space, [] and {} for
// empty containers. Nothing is written before the value's first character or after its last.
void prop_value_to_json_pretty(const PropValue& value, std::string& out, std::size_t level = 0,
                               std::string_view indent = "  ");

// The pieces of the form, for writers of enclosing documents that must follow the same rules.
// A JSON string: quote and backslash escaped, \b \t \n \f \r, other controls as \u00xx, the rest as is.
void append_json_string(std::string& out, std::string_view text);
// A finite double as its shortest round-trip digits: positional with at least one fraction digit when the
// first significant digit's decimal exponent is within -5..15 (1.0, 0.00001, -0.0), otherwise scientific
// (1e+16, 1.5e-7). NaN and infinities are written as null.
void append_json_float(std::string& out, double value);
// A 32-bit float by the same rules, from the shortest digits that read back to the float itself (not to
// its widened double).
void append_json_f32(std::string& out, float value);

// Reads a whole JSON text holding exactly one value in the form above (white space around it allowed).
// Refuses syntax errors, unknown or payload-less variant names, a tagged object with other than one
// member, payloads of the wrong JSON type or out of range (Int outside signed 64-bit, UInt negative or
// beyond unsigned 64-bit, Bytes elements beyond 255, Float null) and nesting beyond kJsonMaxValueDepth.
// In a Map payload a repeated name keeps the later member's value.
JsonResult<PropValue> prop_value_from_json(std::string_view text);

// The same rules over an already parsed document (the manifest loader's). The document cannot show a
// tagged object's repeated member name, so {"Int":1,"Int":2} arrives, and is accepted, as {"Int":2}.
JsonResult<PropValue> prop_value_from_json_value(const nlohmann::json& document);

}  // namespace velvaroot
