/*
 * Reads request dictionaries from Python into C++ values and checks their keys. Each get_*_field
 * function takes the same path: py_dict_get_str looks the key up, get_optional_field turns both a
 * missing key and None into an empty reference, and an extract_* function converts whatever is
 * left. The result is an absent field, a converted value or a pending Python error. The reject_*
 * functions refuse unknown keys, the uppercase filter names and the retired label, where and
 * predicates keys, stopping at the first offending key. resolve_request_dict accepts either a dict
 * or an object whose to_dict() returns one.
 */
#include "requests/request_dict.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace velvaroot::py {

namespace {

// These are the filter names that check_not_uppercase refuses as keys. Each begins with an ASCII
// capital, which lets that check pass at once any key whose first byte is not one.
inline constexpr std::array<std::string_view, 7> kUppercaseFilterFields = {"AND", "OR",     "NOT",    "Eq",
                                                                           "In",  "Exists", "Missing"};

// Calls `visit` with the text of each key in the dictionary's order, stopping at the first failure.
// Each key is held while it is read; reading a str's text runs no Python code, so the dictionary
// cannot change under the walk.
template <class Visit>
PyStatus for_each_key_text(PyObject* dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    // A key that extract_str refuses ends the walk with that failure, and visit never sees any
    // later key.
    PyResult<std::string_view> text = extract_str(key.get());
    VR_TRY(text);
    if (PyStatus ok = visit(*text); !ok) return ok;
  }
  return {};
}

}  // namespace

// The text is copied out, so the result can outlive the Python object it came from.
PyResult<std::string> extract_request_string(PyObject* object) {
  PyResult<std::string_view> text = extract_str(object);
  VR_TRY(text);
  return std::string(*text);
}

PyResult<bool> extract_request_bool(PyObject* object) {
  // Python's True and False are told apart by identity. Anything else must pass is_numpy_bool, or
  // it fails with conversion_type_error.
  if (PyBool_Check(object)) return object == Py_True;
  if (!is_numpy_bool(object)) return py_fail(conversion_type_error(object, "bool"));
  // Without __bool__ the interpreter's truth test would fall back to __len__ or to True; the value
  // must come from the scalar's own conversion or not at all.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  int has_bool = PyObject_HasAttrString(type, "__bool__");
  if (has_bool == 0) {
    return py_fail(lazy_type_error(
        fmt::format("object of type '{}' does not define a '__bool__' conversion", type_name_of(object))));
  }
  // PyObject_IsTrue gives -1 with an exception set, otherwise 0 or 1.
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return py_fail(PendingException::fetch());
  return truth != 0;
}

PyStatus require_list(PyObject* object) {
  if (!PyList_Check(object)) return py_fail(conversion_type_error(object, "list"));
  return {};
}

PyStatus require_dict(PyObject* object) {
  if (!PyDict_Check(object)) return py_fail(conversion_type_error(object, "dict"));
  return {};
}

PyResult<std::vector<std::string>> extract_string_list(PyObject* object) {
  // A str is refused first because it is itself a sequence of one-character strs, so "ab" would
  // otherwise become ["a", "b"].
  if (PyUnicode_Check(object)) {
    return py_fail(lazy_type_error_static("a str is not accepted as a sequence of str"));
  }
  if (!PySequence_Check(object)) return py_fail(conversion_type_error(object, "Sequence"));
  std::vector<std::string> texts;
  // A sequence reports its own length, which user code can make anything: the length is read again each
  // round (reading an item can run code that changes it) and held to a bound, and room grows only as
  // strings actually arrive.
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return py_fail(PendingException::fetch());
    if (static_cast<std::size_t>(size) > kMaxStringsPerList) {
      return py_fail(lazy_value_error(fmt::format("too many strings: the sequence holds {}, at most {} are accepted",
                                                  size, kMaxStringsPerList)));
    }
    // The bound is checked before each item. A sequence that shrinks while it is read ends the
    // list early, and one that grows past kMaxStringsPerList fails even midway through.
    if (i >= size) return texts;
    // PySequence_GetItem returns a new reference, hence steal. An IndexError or any other failure
    // is fetched and returned as the result.
    OwnedRef item = OwnedRef::steal(PySequence_GetItem(object, i));
    if (!item) return py_fail(PendingException::fetch());
    PyResult<std::string> text = extract_request_string(item.get());
    VR_TRY(text);
    texts.push_back(std::move(*text));
  }
}

PyResult<std::uint64_t> extract_strict_u64(PyObject* object, std::string_view ctx) {
  // The bool check runs before extract_unsigned because Python's bool is a subclass of int.
  VR_TRY(reject_bool_for_int(object, ctx));
  return extract_unsigned(object, UINT64_MAX);
}

PyResult<OwnedRef> py_dict_get_str(PyObject* dict, std::string_view key) {
  OwnedRef key_obj = py_key_str(key);
  // The value is a borrowed reference. nullptr with no error set means the key is absent, which
  // comes back as an empty reference rather than a failure.
  PyObject* value = PyDict_GetItemWithError(dict, key_obj.get());
  if (value == nullptr && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return OwnedRef::borrow(value);
}

PyResult<OwnedRef> get_optional_field(PyObject* dict, std::string_view key) {
  PyResult<OwnedRef> value = py_dict_get_str(dict, key);
  VR_TRY(value);
  // None and absence both become an empty reference, so a caller cannot tell {"k": None} from {}.
  if (value->get() == Py_None) return OwnedRef();
  return value;
}

PyResult<std::optional<std::string>> get_optional_string_field(PyObject* dict, std::string_view key) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  if (!*value) return std::nullopt;
  PyResult<std::string> text = extract_request_string(value->get());
  VR_TRY(text);
  return std::move(*text);
}

PyResult<std::string> get_required_string_field(PyObject* dict, std::string_view key) {
  PyResult<std::optional<std::string>> text = get_optional_string_field(dict, key);
  VR_TRY(text);
  // An explicit None counts as missing too: {"name": None} fails with "name is required".
  if (!*text) return py_fail(lazy_value_error(fmt::format("{} is required", key)));
  return std::move(**text);
}

PyResult<std::optional<bool>> get_optional_bool_field(PyObject* dict, std::string_view key) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  if (!*value) return std::nullopt;
  PyResult<bool> flag = extract_request_bool(value->get());
  VR_TRY(flag);
  return *flag;
}

PyResult<std::optional<std::vector<std::string>>> get_optional_string_list_field(PyObject* dict,
                                                                                 std::string_view key) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  if (!*value) return std::nullopt;
  PyResult<std::vector<std::string>> texts = extract_string_list(value->get());
  VR_TRY(texts);
  return std::move(*texts);
}

PyResult<std::optional<std::uint64_t>> get_optional_u64_field(PyObject* dict, std::string_view key) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  if (!*value) return std::nullopt;
  PyResult<std::uint64_t> number = extract_unsigned(value->get(), UINT64_MAX);
  VR_TRY(number);
  return *number;
}

PyResult<std::optional<std::int64_t>> get_optional_i64_field(PyObject* dict, std::string_view key) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  if (!*value) return std::nullopt;
  long long number = PyLong_AsLongLong(value->get());
  // -1 is a valid result, so only -1 with an exception set is a failure. For example, an int
  // outside the 64-bit range sets OverflowError and lands here.
  if (number == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return static_cast<std::int64_t>(number);
}

namespace {

PyStatus check_known(std::string_view key, std::span<const std::string_view> allowed, std::string_view ctx) {
  for (std::string_view name : allowed) {
    // The loop stops at the first allowed name that same_field_name matches. An empty `allowed`
    // refuses every key.
    if (same_field_name(name, key)) return {};
  }
  return py_fail(lazy_value_error(fmt::format("{} does not accept field '{}'", ctx, key)));
}

PyStatus check_not_uppercase(std::string_view key, std::string_view ctx) {
  // Every refused name starts with a capital: the usual lowercase key is let through at its first byte.
  if (key.empty() || key.front() < 'A' || key.front() > 'Z') return {};
  if (std::find(kUppercaseFilterFields.begin(), kUppercaseFilterFields.end(), key) == kUppercaseFilterFields.end()) {
    return {};
  }
  return py_fail(lazy_value_error(fmt::format("{} uses unsupported uppercase filter field '{}'", ctx, key)));
}

}  // namespace

PyStatus reject_unknown_fields(PyObject* dict, std::span<const std::string_view> allowed, std::string_view ctx) {
  // Keys are checked in the dictionary's insertion order, so the error names the first unknown key
  // in the order the caller wrote them.
  return for_each_key_text(dict, [&](std::string_view key) { return check_known(key, allowed, ctx); });
}

PyStatus reject_uppercase_filter_fields(PyObject* dict, std::string_view ctx) {
  return for_each_key_text(dict, [&](std::string_view key) { return check_not_uppercase(key, ctx); });
}

// This applies the same check as reject_unknown_fields, but to names already held as text instead
// of to a dict's keys.
PyStatus reject_unknown_field_names(std::span<const std::string_view> keys, std::span<const std::string_view> allowed,
                                    std::string_view ctx) {
  for (std::string_view key : keys) {
    if (PyStatus ok = check_known(key, allowed, ctx); !ok) return ok;
  }
  return {};
}

PyStatus reject_uppercase_filter_field_names(std::span<const std::string_view> keys, std::string_view ctx) {
  for (std::string_view key : keys) {
    if (PyStatus ok = check_not_uppercase(key, ctx); !ok) return ok;
  }
  return {};
}

// Each name is looked up on its own, so a name listed twice counts twice. For example, names {"a",
// "b"} over {"a": 1} give 1.
PyResult<std::size_t> count_present_keys(PyObject* dict, std::span<const std::string_view> names) {
  std::size_t count = 0;
  for (std::string_view name : names) {
    PyResult<bool> present = py_dict_contains_str(dict, name);
    VR_TRY(present);
    if (*present) ++count;
  }
  return count;
}

PyStatus reject_retired_label(bool label_present, std::string_view ctx) {
  if (label_present) {
    return py_fail(lazy_value_error(fmt::format("{} label is no longer supported; use label_filter", ctx)));
  }
  return {};
}

PyStatus reject_retired_where(bool where_present, bool predicates_present, std::string_view ctx) {
  // where is reported before predicates, so a request holding both gets a message that names only
  // where.
  if (where_present) return py_fail(lazy_value_error(fmt::format("{} where is no longer supported; use filter", ctx)));
  if (predicates_present) {
    return py_fail(lazy_value_error(fmt::format("{} predicates are no longer supported; use filter", ctx)));
  }
  return {};
}

PyStatus reject_retired_label_field(PyObject* dict, std::string_view ctx) {
  PyResult<bool> present = py_dict_contains_str(dict, "label");
  VR_TRY(present);
  return reject_retired_label(*present, ctx);
}

PyStatus reject_retired_where_fields(PyObject* dict, std::string_view ctx) {
  PyResult<bool> where = py_dict_contains_str(dict, "where");
  VR_TRY(where);
  // predicates is looked up only when where is absent, which keeps the same reporting order as
  // reject_retired_where.
  if (*where) return reject_retired_where(true, false, ctx);
  PyResult<bool> predicates = py_dict_contains_str(dict, "predicates");
  VR_TRY(predicates);
  return reject_retired_where(false, *predicates, ctx);
}

PyResult<OwnedRef> call_to_dict(PyObject* object) {
  // to_dict is called with no arguments, and an exception it raises comes back as the fetched
  // error. Unlike resolve_request_dict, this function does not check that the result is a dict.
  OwnedRef result = OwnedRef::steal(PyObject_CallMethod(object, "to_dict", nullptr));
  if (!result) return py_fail(PendingException::fetch());
  return result;
}

PyResult<OwnedRef> resolve_request_dict(PyObject* request, std::string_view request_kind) {
  // A dict is returned as itself, not copied.
  if (PyDict_Check(request)) return OwnedRef::borrow(request);
  // The attribute is read once and the bound method called: reading it again through call_to_dict
  // would run a property getter twice.
  OwnedRef method = OwnedRef::steal(PyObject_GetAttrString(request, "to_dict"));
  if (!method) {
    // Only AttributeError means the object has no to_dict. Any other exception from the lookup,
    // such as one raised inside a property getter, passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_fail(PendingException::fetch());
    PyErr_Clear();
    return py_fail(lazy_type_error(fmt::format("{} request must be a dict or expose to_dict()", request_kind)));
  }
  OwnedRef result = OwnedRef::steal(PyObject_CallNoArgs(method.get()));
  if (!result) return py_fail(PendingException::fetch());
  // If to_dict() returns anything other than a dict, the call fails with conversion_type_error
  // naming dict.
  VR_TRY(require_dict(result.get()));
  return result;
}

}  // namespace velvaroot::py
