/*
 * Defines the three Python classes TraversalCursor, PropertyRangeBound and PropertyRangeCursor.
 * Each __new__ binds its arguments against a spec built from the class docstring, checks every
 * part, and wraps a value struct through create_py_object. Getters and repr reach the stored
 * struct through SharedBorrow. The range classes store only a PropValue, and they derive their
 * domain word from that value's kind whenever it is read. The ClassDef globals at the end pair
 * each name and docstring with its slot table and stored type.
 */
#include "results/range_cursors.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/core.h>

#include "core/py_args.hpp"
#include "core/py_class.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"

namespace velvaroot::py {

namespace {

// The text before the "--" line is the signature that from_signature turns into the ArgumentSpec
// for __new__. Changing the parameters here changes what the constructor binds.
constexpr const char* kTraversalCursorDoc =
    "TraversalCursor(depth, last_node_id)\n--\n\n"
    "Where a traversal page ended; pass it as cursor= to traverse() to continue.\n"
    "\n"
    "Args:\n"
    "    depth: the depth of the last node reported (int).\n"
    "    last_node_id: the last node id reported (int).\n"
    "\n"
    "Attributes:\n"
    "    depth (int), last_node_id (int)";
constexpr const char* kPropertyRangeBoundDoc =
    "PropertyRangeBound(value, *, inclusive=True, domain)\n--\n\n"
    "One end of a numeric range for find_nodes_range.\n"
    "\n"
    "Args:\n"
    "    value: the bound (int or float; not bool).\n"
    "    inclusive: bool, default True: whether the bound itself matches.\n"
    "    domain: required, \"int\", \"uint\" or \"float\": how value is read and compared.\n"
    "\n"
    "Attributes:\n"
    "    value (int | float), inclusive (bool), domain (str).\n"
    "\n"
    "Raises:\n"
    "    TypeError: value is a bool or not a number, or inclusive is not a bool.\n"
    "    ValueError: an unknown domain, or a float bound that is NaN or infinite.\n"
    "    OverflowError: value does not fit the domain";
constexpr const char* kPropertyRangeCursorDoc =
    "PropertyRangeCursor(value, node_id, *, domain)\n--\n\n"
    "Where a find_nodes_range_paged page ended; pass it as after= to continue.\n"
    "\n"
    "Args:\n"
    "    value: the property value of the last node reported.\n"
    "    node_id: the last node id reported (int).\n"
    "    domain: required, \"int\", \"uint\" or \"float\".\n"
    "\n"
    "Attributes:\n"
    "    value (int | float), node_id (int), domain (str)";

// The reprs print inclusive in lowercase, so a bound shows inclusive=true, not Python's True.
const char* bool_word(bool value) {
  return value ? "true" : "false";
}

// The domain word of a stored value; values from the constructors always have one.
PyResult<const char*> domain_word(const PropValue& value, const char* what) {
  // A non-finite Float falls through to the error, as does any kind other than Int, UInt and
  // Float. With what set to "property range bound", the message reads "property range bound must
  // use Int, UInt, or finite Float values".
  switch (value.kind()) {
    case PropKind::Int:
      return "int";
    case PropKind::UInt:
      return "uint";
    case PropKind::Float:
      if (std::isfinite(value.as_float())) return "float";
      break;
    default:
      break;
  }
  return py_fail(lazy_value_error(fmt::format("{} must use Int, UInt, or finite Float values", what)));
}

// The value text is the repr of the Python object prop_value_to_py returns, so it follows Python's
// formatting rather than fmt's.
PyResult<std::string> value_repr(const PropValue& value) {
  PyResult<OwnedRef> object = prop_value_to_py(value);
  VR_TRY(object);
  OwnedRef repr = OwnedRef::steal(PyObject_Repr(object->get()));
  // A null repr means Python raised an exception, and that pending exception is fetched and
  // returned as the failure.
  if (!repr) return py_fail(PendingException::fetch());
  PyResult<std::string_view> text = extract_str(repr.get());
  VR_TRY(text);
  return std::string(*text);
}

PyResult<OwnedRef> str_result(const std::string& text) {
  return make_str(text);
}

PyResult<OwnedRef> u64_result(std::uint64_t value) {
  OwnedRef object = OwnedRef::steal(PyLong_FromUnsignedLongLong(value));
  if (!object) python_api_failed();
  return object;
}

// An unsigned 64-bit id argument: an int, or any object through __index__; the interpreter's
// OverflowError for a negative or too large value, a TypeError carrying the parameter name.
PyResult<std::uint64_t> id_argument(PyObject* object, std::string_view param) {
  PyResult<std::uint64_t> value = extract_unsigned(object, std::numeric_limits<std::uint64_t>::max());
  // The extraction error is wrapped with the parameter name, so the message says which argument
  // was wrong.
  if (!value) return py_fail(argument_error(param, std::move(value.error())));
  return *value;
}

PyResult<std::string_view> str_argument(PyObject* object, std::string_view param) {
  PyResult<std::string_view> text = extract_str(object);
  if (!text) return py_fail(argument_error(param, std::move(text.error())));
  return *text;
}

// ---- Shared by PropertyRangeBound and PropertyRangeCursor ----

// The `value` of a range class read in the domain its `domain` argument names; the domain word is
// checked before the value, so a bad word is reported even when the value is bad too.
PyResult<PropValue> range_value_argument(PyObject* value, PyObject* domain_word_object) {
  // A non-str domain fails as an argument error naming "domain"; an unknown word then fails in
  // parse_range_domain.
  PyResult<std::string_view> word = str_argument(domain_word_object, "domain");
  VR_TRY(word);
  PyResult<RangeDomain> domain = parse_range_domain(*word);
  VR_TRY(domain);
  return parse_range_value(value, *domain);
}

// The name a range class uses for itself in the domain error of its stored value.
template <class Held>
constexpr const char* kRangeHolderName = nullptr;
// Only these two specializations exist. Using the template with any other type leaves the name
// null.
template <>
constexpr const char* kRangeHolderName<PropertyRangeBoundValue> = "property range bound";
template <>
constexpr const char* kRangeHolderName<PropertyRangeCursorValue> = "property range cursor";

// The Python value is produced again from the stored PropValue on every attribute read.
template <class Held>
PyResult<OwnedRef> range_value_getter(PyObject* self) {
  auto held = SharedBorrow<Held>::take(self);
  VR_TRY(held);
  return prop_value_to_py((*held)->value);
}

// domain has no field of its own: an Int value gives "int", a UInt gives "uint" and a finite Float
// gives "float".
template <class Held>
PyResult<OwnedRef> range_domain_getter(PyObject* self) {
  auto held = SharedBorrow<Held>::take(self);
  VR_TRY(held);
  PyResult<const char*> word = domain_word((*held)->value, kRangeHolderName<Held>);
  VR_TRY(word);
  return make_str(*word);
}

// The two parts of a range class repr that come from its stored value.
struct RangeValueRepr {
  std::string value;
  // Points to one of domain_word's string literals, so it stays valid after the struct is copied.
  const char* domain;
};

template <class Held>
PyResult<RangeValueRepr> range_value_repr(const Held& held) {
  // The domain is checked before the value is rendered, so a value of an unsupported kind fails
  // here without calling into Python.
  PyResult<const char*> word = domain_word(held.value, kRangeHolderName<Held>);
  VR_TRY(word);
  PyResult<std::string> value = value_repr(held.value);
  VR_TRY(value);
  return RangeValueRepr{std::move(*value), *word};
}

// ---- TraversalCursor ----

PyResult<OwnedRef> traversal_cursor_new(PyObject* /*type*/, PyObject* args, PyObject* kwargs) {
  // The function-local static builds the spec once, on the first construction, and reuses it
  // afterwards.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("TraversalCursor", "__new__", kTraversalCursorDoc);
  PyResult<BoundArguments> bound = bind_tuple_dict(spec, args, kwargs);
  VR_TRY(bound);

  // Read as a C long like any integer argument: bool passes as 0 or 1.
  long long depth = PyLong_AsLongLong((*bound)[0]);
  // -1 is also a valid result, so only a pending exception marks a failure. Example: depth=-1
  // passes this check and is then caught by the range check below.
  if (depth == -1 && PyErr_Occurred() != nullptr) return py_fail(argument_error("depth", PendingException::fetch()));
  // depth must fit uint32. For example, 4294967296 or -1 raises OverflowError, and unlike other
  // argument errors this one does not name the parameter. The check also keeps the static_cast
  // below lossless.
  if (depth < 0 || depth > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    return py_fail(lazy_overflow_error(kIntegralOutOfRange));
  }
  // depth is checked first, so when both arguments are bad the depth error is the one reported.
  PyResult<std::uint64_t> last_node_id = id_argument((*bound)[1], "last_node_id");
  VR_TRY(last_node_id);
  return create_py_object(g_traversal_cursor_class,
                          TraversalCursorValue{static_cast<std::uint32_t>(depth), *last_node_id});
}

PyResult<OwnedRef> traversal_cursor_depth(PyObject* self) {
  auto cursor = SharedBorrow<TraversalCursorValue>::take(self);
  VR_TRY(cursor);
  // The stored uint32 depth is widened to uint64 only to build the Python int.
  return u64_result((*cursor)->depth);
}

PyResult<OwnedRef> traversal_cursor_last_node_id(PyObject* self) {
  auto cursor = SharedBorrow<TraversalCursorValue>::take(self);
  VR_TRY(cursor);
  return u64_result((*cursor)->last_node_id);
}

PyResult<OwnedRef> traversal_cursor_repr(PyObject* self) {
  auto cursor = SharedBorrow<TraversalCursorValue>::take(self);
  VR_TRY(cursor);
  // For depth 2 and node 17 this gives TraversalCursor(depth=2, last_node_id=17).
  return str_result(
      fmt::format("TraversalCursor(depth={}, last_node_id={})", (*cursor)->depth, (*cursor)->last_node_id));
}

// Every setter is null, so Python rejects assignment to these attributes.
PyGetSetDef g_traversal_cursor_getset[] = {
    {"depth", &getter_entry<traversal_cursor_depth>, nullptr, nullptr, nullptr},
    {"last_node_id", &getter_entry<traversal_cursor_last_node_id>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A Py_tp_new slot lets Python code construct the class; the {0, nullptr} entry ends the table.
const PyType_Slot g_traversal_cursor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<traversal_cursor_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<traversal_cursor_repr>)},
    {Py_tp_getset, g_traversal_cursor_getset},
    {0, nullptr},
};

// ---- PropertyRangeBound ----

PyResult<OwnedRef> property_range_bound_new(PyObject* /*type*/, PyObject* args, PyObject* kwargs) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("PropertyRangeBound", "__new__", kPropertyRangeBoundDoc);
  PyResult<BoundArguments> bound = bind_tuple_dict(spec, args, kwargs);
  VR_TRY(bound);

  bool inclusive = true;
  // A null slot means inclusive was not passed, so the default of true stays. inclusive is checked
  // before value and domain, so a non-bool inclusive is reported even when the domain is also bad.
  if (PyObject* given = (*bound)[1]) {
    PyResult<bool> flag = extract_bool(given);
    if (!flag) return py_fail(argument_error("inclusive", std::move(flag.error())));
    inclusive = *flag;
  }
  // Slot 0 is value and slot 2 is domain, as in the docstring signature.
  PyResult<PropValue> value = range_value_argument((*bound)[0], (*bound)[2]);
  VR_TRY(value);
  return create_py_object(g_property_range_bound_class, PropertyRangeBoundValue{std::move(*value), inclusive});
}

PyResult<OwnedRef> property_range_bound_inclusive(PyObject* self) {
  auto bound = SharedBorrow<PropertyRangeBoundValue>::take(self);
  VR_TRY(bound);
  // Returns one of the shared True and False singletons, so no new object is made.
  return OwnedRef::borrow((*bound)->inclusive ? Py_True : Py_False);
}

PyResult<OwnedRef> property_range_bound_repr(PyObject* self) {
  auto bound = SharedBorrow<PropertyRangeBoundValue>::take(self);
  VR_TRY(bound);
  PyResult<RangeValueRepr> parts = range_value_repr(bound->value());
  VR_TRY(parts);
  // For an Int 5 this gives PropertyRangeBound(value=5, inclusive=true, domain='int').
  return str_result(fmt::format("PropertyRangeBound(value={}, inclusive={}, domain='{}')", parts->value,
                                bool_word((*bound)->inclusive), parts->domain));
}

// value and domain use the same templated getters as PropertyRangeCursor; only inclusive is
// specific to this class.
PyGetSetDef g_property_range_bound_getset[] = {
    {"value", &getter_entry<range_value_getter<PropertyRangeBoundValue>>, nullptr, nullptr, nullptr},
    {"inclusive", &getter_entry<property_range_bound_inclusive>, nullptr, nullptr, nullptr},
    {"domain", &getter_entry<range_domain_getter<PropertyRangeBoundValue>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_property_range_bound_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<property_range_bound_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<property_range_bound_repr>)},
    {Py_tp_getset, g_property_range_bound_getset},
    {0, nullptr},
};

// ---- PropertyRangeCursor ----

PyResult<OwnedRef> property_range_cursor_new(PyObject* /*type*/, PyObject* args, PyObject* kwargs) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("PropertyRangeCursor", "__new__", kPropertyRangeCursorDoc);
  PyResult<BoundArguments> bound = bind_tuple_dict(spec, args, kwargs);
  VR_TRY(bound);

  // Here node_id is checked before value and domain, so a bad node_id is reported first even
  // though value comes first in the signature.
  PyResult<std::uint64_t> node_id = id_argument((*bound)[1], "node_id");
  VR_TRY(node_id);
  PyResult<PropValue> value = range_value_argument((*bound)[0], (*bound)[2]);
  VR_TRY(value);
  return create_py_object(g_property_range_cursor_class, PropertyRangeCursorValue{std::move(*value), *node_id});
}

PyResult<OwnedRef> property_range_cursor_node_id(PyObject* self) {
  auto cursor = SharedBorrow<PropertyRangeCursorValue>::take(self);
  VR_TRY(cursor);
  return u64_result((*cursor)->node_id);
}

PyResult<OwnedRef> property_range_cursor_repr(PyObject* self) {
  auto cursor = SharedBorrow<PropertyRangeCursorValue>::take(self);
  VR_TRY(cursor);
  PyResult<RangeValueRepr> parts = range_value_repr(cursor->value());
  VR_TRY(parts);
  // For a UInt 7 on node 3 this gives PropertyRangeCursor(value=7, node_id=3, domain='uint').
  return str_result(fmt::format("PropertyRangeCursor(value={}, node_id={}, domain='{}')", parts->value,
                                (*cursor)->node_id, parts->domain));
}

PyGetSetDef g_property_range_cursor_getset[] = {
    {"value", &getter_entry<range_value_getter<PropertyRangeCursorValue>>, nullptr, nullptr, nullptr},
    {"node_id", &getter_entry<property_range_cursor_node_id>, nullptr, nullptr, nullptr},
    {"domain", &getter_entry<range_domain_getter<PropertyRangeCursorValue>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_property_range_cursor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<property_range_cursor_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<property_range_cursor_repr>)},
    {Py_tp_getset, g_property_range_cursor_getset},
    {0, nullptr},
};

}  // namespace

// The match is exact and case-sensitive, so "Int" or " int" is rejected.
PyResult<RangeDomain> parse_range_domain(std::string_view word) {
  if (word == "int") return RangeDomain::Int;
  if (word == "uint") return RangeDomain::UInt;
  if (word == "float") return RangeDomain::Float;
  return py_fail(lazy_value_error(
      fmt::format("Invalid range value type annotation '{}'. Must be 'int', 'uint', or 'float'.", word)));
}

PyResult<PropValue> parse_range_value(PyObject* object, RangeDomain domain) {
  // bool is refused before any domain, because in Python bool is an int subclass and would
  // otherwise be read as 0 or 1.
  if (PyBool_Check(object)) return py_fail(lazy_type_error_static("property range values must be numeric, not bool"));
  switch (domain) {
    case RangeDomain::Int: {
      long long value = PyLong_AsLongLong(object);
      // A value outside the signed 64-bit range leaves the interpreter's OverflowError pending,
      // and that error is returned unchanged.
      if (value == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
      return PropValue::integer(value);
    }
    case RangeDomain::UInt: {
      // The uint64 maximum is the upper limit, so any value up to 2**64 - 1 is accepted.
      PyResult<std::uint64_t> value = extract_unsigned(object, std::numeric_limits<std::uint64_t>::max());
      VR_TRY(value);
      return PropValue::uinteger(*value);
    }
    case RangeDomain::Float: {
      // PyFloat_AsDouble also takes a Python int, so an int value becomes a double. Example:
      // float('inf') converts without error and is then refused by the finiteness check.
      double value = PyFloat_AsDouble(object);
      if (value == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
      if (!std::isfinite(value)) return py_fail(lazy_value_error_static("property range float values must be finite"));
      return PropValue::floating(value);
    }
  }
  // Reached only if domain holds a value that is none of the three enumerators.
  internal_fault("range domain out of range");
}

// Each ClassDef ties the Python name, the docstring, the slot table and the stored value type
// together.
ClassDef g_property_range_bound_class =
    make_class_def<PropertyRangeBoundValue>("PropertyRangeBound", kPropertyRangeBoundDoc, g_property_range_bound_slots);
ClassDef g_property_range_cursor_class = make_class_def<PropertyRangeCursorValue>(
    "PropertyRangeCursor", kPropertyRangeCursorDoc, g_property_range_cursor_slots);
ClassDef g_traversal_cursor_class =
    make_class_def<TraversalCursorValue>("TraversalCursor", kTraversalCursorDoc, g_traversal_cursor_slots);

}  // namespace velvaroot::py
