// Reading request dictionaries: the shared access rules of every request parser (queries, graph rows,
// pipelines, schemas, filters, expressions).
//
// A request dictionary is a `dict` or an instance of a `dict` subclass, read with the dictionary's own
// lookup (a subclass's `__getitem__` or `__contains__` is never called). A key is present when the
// dictionary holds it, whatever its value: the optional getters treat a present None like an absent
// key, while presence tests (retired fields, count_present_keys) do not.
//
// Every message raised for an object begins with its context text (`ctx`), which the caller builds and
// passes down: the request kind ("node query"), then " " and a field name ("node query filter"), then
// "[i]" for a list element ("node query ids[3]").
//
// All functions run on the caller's thread with the interpreter lock held, keep no state, never change
// the dictionaries they read and never touch the database. A failure is a PendingException of a
// standard class whose only argument is the message; an exception raised by the user's Python code
// (to_dict(), key equality, __index__, __bool__) is passed on unchanged unless a function says it
// replaces it. The callers stop at the first failure, so the first one met is the one the user sees.
//
// The strict number conversions (reject_bool_for_int, extract_strict_i64, extract_strict_narrow_int,
// extract_strict_f32) and py_dict_contains_str live in py_convert.hpp and are used from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_convert.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// --- Value conversions ---------------------------------------------------------------------------
// A value of the wrong Python type raises conversion_type_error: "'{}' object cannot be converted to
// '{}'" with the type's qualified name and the expected kind spelled "str", "bool", "list", "dict" or
// "Sequence".

// The UTF-8 text of a str (or subclass), copied. A lone surrogate raises the interpreter's
// UnicodeEncodeError unchanged.
PyResult<std::string> extract_request_string(PyObject* object);

// A bool, or NumPy's boolean scalar read through its type's __bool__ (TypeError "object of type '{}'
// does not define a '__bool__' conversion" when the type has none). Integers are refused.
PyResult<bool> extract_request_bool(PyObject* object);

// Succeeds for a list (or subclass) only; a tuple is refused like any other type.
PyStatus require_list(PyObject* object);

// Succeeds for a dict (or subclass) only.
PyStatus require_dict(PyObject* object);

// The most strings extract_string_list reads: no list of names the engine takes (labels, fields) comes near
// it, and a sequence claiming more is refused before its items are read instead of being read until
// memory runs out.
inline constexpr std::size_t kMaxStringsPerList = std::size_t{1} << 20;

// A str is refused first (a text is not taken as a sequence of its characters); otherwise the object
// must pass the interpreter's sequence check (lists and tuples do, sets and iterators do not) and its
// items are read in order as strings. More than kMaxStringsPerList is ValueError "too many strings: the
// sequence holds {}, at most {} are accepted".
PyResult<std::vector<std::string>> extract_string_list(PyObject* object);

// The strict unsigned form: reject_bool_for_int, then the interpreter's unsigned conversion (an int or
// an object with __index__; its TypeError or OverflowError passed on).
PyResult<std::uint64_t> extract_strict_u64(PyObject* object, std::string_view ctx);

// --- Dictionary access ---------------------------------------------------------------------------
// `dict` must be a dict (or subclass); the caller has checked. A lookup error is passed on.

// The value under `key` (None included), or a null OwnedRef when the key is absent. The reference is
// owned so that user code run later cannot free the value under the caller.
PyResult<OwnedRef> py_dict_get_str(PyObject* dict, std::string_view key);

// The value under `key`, or a null OwnedRef when the key is absent or holds None.
PyResult<OwnedRef> get_optional_field(PyObject* dict, std::string_view key);

// Absent or None gives nullopt; a present value goes through the conversion named.
PyResult<std::optional<std::string>> get_optional_string_field(PyObject* dict, std::string_view key);
PyResult<std::optional<bool>> get_optional_bool_field(PyObject* dict, std::string_view key);
PyResult<std::optional<std::vector<std::string>>> get_optional_string_list_field(PyObject* dict,
                                                                                 std::string_view key);
// The interpreter's own integer conversions, without the bool refusal of the strict forms: a field
// read this way takes True as 1.
PyResult<std::optional<std::uint64_t>> get_optional_u64_field(PyObject* dict, std::string_view key);
PyResult<std::optional<std::int64_t>> get_optional_i64_field(PyObject* dict, std::string_view key);

// ValueError "{} is required" naming only the key (not the context) when absent or None.
PyResult<std::string> get_required_string_field(PyObject* dict, std::string_view key);

// --- Rules on whole dictionaries -------------------------------------------------------------------

// Visits the keys in the dictionary's order; a key that is not a str raises the string conversion's
// TypeError when it is reached, and the first key that is not byte for byte one of `allowed` raises
// ValueError "{} does not accept field '{}'" (ctx, key). Later keys are not looked at.
PyStatus reject_unknown_fields(PyObject* dict, std::span<const std::string_view> allowed, std::string_view ctx);

// Visits the keys as reject_unknown_fields does and raises ValueError "{} uses unsupported uppercase
// filter field '{}'" for the first key that is exactly "AND", "OR", "NOT", "Eq", "In", "Exists" or
// "Missing". Other spellings ("And", "EQ") are left to the unknown-field rule.
PyStatus reject_uppercase_filter_fields(PyObject* dict, std::string_view ctx);

// Whether two field names are the same text. Request field names are short and mostly differ in their
// first byte or their length, which are compared before the bytes.
inline bool same_field_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a.substr(1) == b.substr(1)));
}

// The two checks above over key texts already read from a dict of str keys, in the dict's order: the same
// errors, without walking the dict again.
PyStatus reject_unknown_field_names(std::span<const std::string_view> keys, std::span<const std::string_view> allowed,
                                    std::string_view ctx);
PyStatus reject_uppercase_filter_field_names(std::span<const std::string_view> keys, std::string_view ctx);

// How many of `names` are present (a None value counts), looked up in order. Callers that need
// exactly one key of a family compare the count with 1 and raise their own message.
PyResult<std::size_t> count_present_keys(PyObject* dict, std::span<const std::string_view> names);

// Retired fields, tested by presence (None is refused too).
// "label": ValueError "{} label is no longer supported; use label_filter".
PyStatus reject_retired_label_field(PyObject* dict, std::string_view ctx);
// "where" first, then "predicates": ValueError "{} where is no longer supported; use filter" or
// "{} predicates are no longer supported; use filter".
PyStatus reject_retired_where_fields(PyObject* dict, std::string_view ctx);
// The same two refusals on presence a caller has already found (a request read in one pass).
PyStatus reject_retired_label(bool label_present, std::string_view ctx);
PyStatus reject_retired_where(bool where_present, bool predicates_present, std::string_view ctx);

// --- Request objects -------------------------------------------------------------------------------

// obj.to_dict() called with no arguments; its result (of any type) or its exception, unchanged.
PyResult<OwnedRef> call_to_dict(PyObject* object);

// The dictionary a request argument stands for. A dict (or subclass) is itself. Otherwise its
// `to_dict` attribute is looked up: an AttributeError means it has none, which raises TypeError "{}
// request must be a dict or expose to_dict()" with `request_kind` ("node query", "edge query", "graph
// row", "graph pipeline"); any other lookup error passes on. With to_dict, the call's exception passes
// on and a result that is not a dict raises the wrong-type TypeError with "dict". The object itself is
// not consulted again.
PyResult<OwnedRef> resolve_request_dict(PyObject* request, std::string_view request_kind);

}  // namespace velvaroot::py
