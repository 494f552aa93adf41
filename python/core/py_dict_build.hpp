// Small builders for the plan and explain dictionaries: each new object is checked once, and a failure of
// the interpreter to make one (out of memory) leaves through python_api_failed, so the builders read as
// plain sequences of keys. Include only from .cpp files that build such dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// A new reference, or the interpreter's failure to make one.
inline OwnedRef created(PyObject* object) {
  OwnedRef ref = OwnedRef::steal(object);
  if (!ref) python_api_failed();
  return ref;
}

inline void put(PyObject* dict, const char* key, OwnedRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) python_api_failed();
}

inline OwnedRef u64(std::uint64_t value) { return created(PyLong_FromUnsignedLongLong(value)); }
inline OwnedRef boolean(bool value) { return OwnedRef::borrow(value ? Py_True : Py_False); }

inline OwnedRef text_list(const std::vector<std::string>& texts) {
  OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make_str(texts[i]).release());
  }
  return list;
}

template <class T, class Convert>
PyResult<OwnedRef> dict_list(const std::vector<T>& items, Convert convert) {
  OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyResult<OwnedRef> item = convert(items[i]);
    VR_TRY(item);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace velvaroot::py
