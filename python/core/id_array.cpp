// IdArray's sequence protocol, equality and representation, and its iterator.
#include "core/id_array.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

PyResult<SharedBorrow<IdArrayValue>> borrow_array(PyObject* self) {
  return borrow_py_ref<IdArrayValue>(g_id_array_class, self);
}

const std::vector<std::uint64_t>& ids_of(const SharedBorrow<IdArrayValue>& array) { return *array->ids; }

PyResult<Py_ssize_t> id_array_len(PyObject* self) {
  auto array = borrow_array(self);
  VR_TRY(array);
  return static_cast<Py_ssize_t>(ids_of(*array).size());
}

PyResult<bool> id_array_bool(PyObject* self) {
  auto array = borrow_array(self);
  VR_TRY(array);
  return !ids_of(*array).empty();
}

// Positions only: a slice, like a float or a str, is refused as a wrongly typed index.
PyResult<OwnedRef> id_array_getitem(PyObject* self, PyObject* key) {
  auto array = borrow_array(self);
  VR_TRY(array);
  long index = PyLong_AsLong(key);
  if (index == -1 && PyErr_Occurred() != nullptr) return py_fail(argument_error("index", PendingException::fetch()));
  const auto& ids = ids_of(*array);
  auto length = static_cast<long>(ids.size());
  if (index < 0) index += length;
  if (index < 0 || index >= length) return py_fail(lazy_index_error("index out of range"));
  return field_to_py(ids[static_cast<std::size_t>(index)]);
}

// Membership asks whether the value is one of the ids, so a value that cannot be an id (not an integer,
// negative, wider than 64 bits) is simply not a member. An error raised by a value's own __index__ is a
// fault of that value and passes through.
PyResult<bool> id_array_contains(PyObject* self, PyObject* value) {
  auto array = borrow_array(self);
  VR_TRY(array);
  if (!PyLong_Check(value) && !PyIndex_Check(value)) return false;
  OwnedRef number = OwnedRef::steal(PyNumber_Index(value));
  if (!number) return py_fail(PendingException::fetch());
  const unsigned long long wanted = PyLong_AsUnsignedLongLong(number.get());
  if (wanted == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) == 0) return py_fail(PendingException::fetch());
    discard_py_error(PendingException::fetch());
    return false;
  }
  const auto& ids = ids_of(*array);
  return std::find(ids.begin(), ids.end(), static_cast<std::uint64_t>(wanted)) != ids.end();
}

// The ids of a non-IdArray operand of ==, or nothing when it is not a sequence of unsigned 64-bit
// integers. Equality never raises, so every failure here is swallowed and means "not equal".
std::optional<std::vector<std::uint64_t>> ids_of_sequence(PyObject* other) {
  if (PyUnicode_Check(other) || !PySequence_Check(other)) return std::nullopt;
  OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(other));
  if (!iterator) {
    discard_py_error(PendingException::fetch());
    return std::nullopt;
  }
  std::vector<std::uint64_t> ids;
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
    PyResult<std::uint64_t> id = extract_unsigned(item.get(), kMaxId);
    if (!id) {
      discard_py_error(std::move(id.error()));
      return std::nullopt;
    }
    ids.push_back(*id);
  }
  if (PyErr_Occurred() != nullptr) {
    discard_py_error(PendingException::fetch());
    return std::nullopt;
  }
  return ids;
}

PyResult<bool> id_array_equals(const std::vector<std::uint64_t>& ids, PyObject* other) {
  if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(class_type(g_id_array_class)))) {
    auto theirs = borrow_array(other);
    VR_TRY(theirs);
    return ids == ids_of(*theirs);
  }
  std::optional<std::vector<std::uint64_t>> theirs = ids_of_sequence(other);
  return theirs.has_value() && *theirs == ids;
}

// != is the negation of the full == comparison, so an operand whose own __eq__ answers first decides
// both.
PyResult<OwnedRef> id_array_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    OwnedRef equal = OwnedRef::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!equal) return py_fail(PendingException::fetch());
    int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return py_fail(PendingException::fetch());
    return field_to_py(truth == 0);
  }
  if (op != Py_EQ) return OwnedRef::borrow(Py_NotImplemented);
  auto array = borrow_array(self);
  VR_TRY(array);
  PyResult<bool> equal = id_array_equals(ids_of(*array), other);
  VR_TRY(equal);
  return field_to_py(*equal);
}

PyResult<OwnedRef> id_array_iter(PyObject* self) {
  auto array = borrow_array(self);
  VR_TRY(array);
  return create_py_object(g_id_array_iter_class, IdArrayIterValue{(*array)->ids, 0});
}

PyResult<OwnedRef> id_array_to_list(PyObject* self) {
  auto array = borrow_array(self);
  VR_TRY(array);
  return u64_slice_to_py_list(ids_of(*array));
}

PyResult<OwnedRef> id_array_repr(PyObject* self) {
  auto array = borrow_array(self);
  VR_TRY(array);
  return repr_result(fmt::format("IdArray(len={})", ids_of(*array).size()));
}

PyMethodDef g_id_array_methods[] = {
    {"to_list", reinterpret_cast<PyCFunction>(&noargs_entry<id_array_to_list>), METH_NOARGS,
     "Materialize as a plain Python list."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot g_id_array_slots[] = {
    {Py_mp_length, reinterpret_cast<void*>(&length_entry<id_array_len>)},
    {Py_sq_length, reinterpret_cast<void*>(&length_entry<id_array_len>)},
    {Py_nb_bool, reinterpret_cast<void*>(&truth_entry<id_array_bool>)},
    {Py_mp_subscript, reinterpret_cast<void*>(&binary_entry<id_array_getitem>)},
    {Py_sq_contains, reinterpret_cast<void*>(&contains_entry<id_array_contains>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_entry<id_array_richcompare>)},
    {Py_tp_iter, reinterpret_cast<void*>(&unary_entry<id_array_iter>)},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<id_array_repr>)},
    {Py_tp_methods, g_id_array_methods},
    {0, nullptr},
};

// ---- IdArrayIter ----

PyResult<OwnedRef> id_array_iter_self(PyObject* self) { return OwnedRef::borrow(self); }

// An exhausted iterator answers an empty reference: the end of iteration without an exception.
PyResult<OwnedRef> id_array_iter_next(PyObject* self) {
  auto iterator = ExclusiveBorrow<IdArrayIterValue>::take(g_id_array_iter_class, self);
  VR_TRY(iterator);
  IdArrayIterValue& state = iterator->value();
  if (state.position >= state.ids->size()) return OwnedRef();
  return field_to_py((*state.ids)[state.position++]);
}

const PyType_Slot g_id_array_iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&unary_entry<id_array_iter_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&unary_entry<id_array_iter_next>)},
    {0, nullptr},
};

}  // namespace

IdBuffer make_id_buffer(std::vector<std::uint64_t>&& ids) {
  return std::make_shared<const std::vector<std::uint64_t>>(std::move(ids));
}

PyResult<OwnedRef> id_array_to_py(const IdBuffer& ids) { return create_py_object(g_id_array_class, IdArrayValue{ids}); }

PyResult<std::optional<IdBuffer>> id_array_buffer(PyObject* object) {
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(class_type(g_id_array_class)))) {
    return std::optional<IdBuffer>{};
  }
  auto array = borrow_array(object);
  VR_TRY(array);
  return std::optional<IdBuffer>{(*array)->ids};
}

// Instances are made only by the module, so the three-line docstring is the whole public face of the
// class besides its sequence methods.
// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kIdArrayIterClassDoc =
    "Iterator over an IdArray, yielding ints";

ClassDef g_id_array_class = make_class_def<IdArrayValue>(
    "IdArray",
    "Lazy sequence over a native vector of unsigned 64-bit ids whose data stays in native memory;\n"
    "individual elements are only converted to Python ints on access.\n"
    "One Python object regardless of result set size.",
    g_id_array_slots);
ClassDef g_id_array_iter_class = make_class_def<IdArrayIterValue>("IdArrayIter", kIdArrayIterClassDoc, g_id_array_iter_slots);

}  // namespace velvaroot::py
