// Property values between Python and the engine, and the strict argument readers.
//
// These are the only routes between Python objects and PropValue. Python to engine tries, in order:
// None, bool (a NumPy boolean too), signed 64-bit integer, float (which also takes integers beyond the
// signed range that a double can hold), str, bytes, list, dict (str keys). Nothing becomes UInt; a map's
// entries are kept in ascending byte order of their keys whatever the dict's order.
//
// All functions run with the interpreter lock held, touch only their arguments and keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/values.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// Deepest nesting of lists and dicts inside one property value. The engine's stored form cannot hold
// more (a property map keeps values of at most this many nested Array/Map levels), and bounding it here
// keeps the conversion's recursion off the end of the stack, also for a list that contains itself.
inline constexpr std::size_t kMaxPropValueNesting = 1022;

// Refused: TypeError "Unsupported property value type: {}" (the type's __name__), TypeError for a dict
// key that is not a str, ValueError for nesting beyond kMaxPropValueNesting, RuntimeError for a dict
// changed while it is read. No partial value is returned.
PyResult<PropValue> py_to_prop_value(PyObject* object);

// An absent dict (null or None) gives an empty map. The caller has checked that a given object is a dict.
PyResult<PropMap> py_dict_to_props(PyObject* dict);

// A new object for the value: None, bool, int (signed or unsigned), float, str, bytes, list, dict with
// keys in ascending order. Fails only when the interpreter refuses (a stored string that is not UTF-8
// raises the interpreter's UnicodeDecodeError).
PyResult<OwnedRef> prop_value_to_py(const PropValue& value);
PyResult<OwnedRef> props_to_py_dict(const PropMap& props);

// TypeError "{} must be an integer, not bool" when the object is a bool: bool is a subclass of int, and
// every strict integer reader refuses it first.
PyStatus reject_bool_for_int(PyObject* object, std::string_view name);

// The interpreter's own errors (wrong type, overflow) pass through unchanged.
PyResult<std::int64_t> extract_strict_i64(PyObject* object, std::string_view name);
// 0 to 255, else OverflowError "out of range integral type conversion attempted".
PyResult<std::uint8_t> extract_strict_narrow_int(PyObject* object, std::string_view name);
// ValueError "{} must be a number" for a non-number, "{} must be a finite f32 number" for NaN, an
// infinity or a magnitude beyond the largest 32-bit float (which itself is accepted).
PyResult<float> extract_strict_f32(PyObject* object, std::string_view name);

// A Python string of `key` for dict lookups: kept and shared for short field names (new reference).
OwnedRef py_key_str(std::string_view key);

// True when the dict has an entry under the key, whatever its value.
PyResult<bool> py_dict_contains_str(PyObject* dict, std::string_view key);

// Exactly "outgoing", "incoming" or "both"; anything else is ValueError "Invalid direction '{}'. Must
// be 'outgoing', 'incoming', or 'both'.".
PyResult<Direction> parse_direction(std::string_view text);

// The UTF-8 text of a str (or subclass); TypeError "'{}' object cannot be converted to 'str'" for any
// other type. The view lives as long as the object.
PyResult<std::string_view> extract_str(PyObject* object);

// A file system path: a str, or an os.PathLike whose __fspath__ gives a str or bytes, as the bytes the
// operating system sees (a str encoded the way os.fsencode does). Anything else, plain bytes included, is
// TypeError "'{}' object cannot be converted to 'str'"; an error of __fspath__ itself passes through.
// A path holding a NUL byte is ValueError "embedded null character in path", as the os functions refuse it.
PyResult<std::string> extract_path(PyObject* object);

// True for NumPy's boolean scalar (a type named "bool_" or "bool" in the module "numpy"). It is not an
// int and has no __index__, but it has __float__: without this test it would be read as 1.0 or 0.0
// instead of a bool. Never fails; a lookup error is cleared.
bool is_numpy_bool(PyObject* object);

// A bool (exactly True or False); TypeError "'{}' object cannot be converted to 'bool'" otherwise.
PyResult<bool> extract_bool(PyObject* object);

// An int (or an object with __index__) within [0, max]: OverflowError from the interpreter for a
// negative value or one beyond 64 bits, OverflowError "out of range integral type conversion
// attempted" beyond `max`, TypeError from the interpreter for a non-integer.
PyResult<std::uint64_t> extract_unsigned(PyObject* object, std::uint64_t max);

// A str from UTF-8 bytes held by the engine; the interpreter's UnicodeDecodeError for invalid bytes.
PyResult<OwnedRef> str_from_utf8(std::string_view text);

}  // namespace velvaroot::py
