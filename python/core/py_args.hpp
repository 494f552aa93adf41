// Binding a call's arguments to a method's parameters, with Python's own wording for the failures.
//
// A method's ArgumentSpec is read from its text signature, the same text that Python shows as
// `__text_signature__`, so the two cannot disagree: "($self, label, key, *, props=None)" has the
// positional parameters label and key (both required) and the keyword-only parameter props (optional).
// A parameter after `*` without a default is a required keyword-only parameter; `**kwargs` collects
// unknown keywords into a dict instead of refusing them.
//
// Binding fills one slot per parameter, positional ones first, then keyword-only ones, with borrowed
// references to the caller's objects (valid for the duration of the call) or null for an absent
// optional parameter; the body applies the default of its signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

struct ArgumentSpec {
  std::string function_name;  // "upsert_node", "__new__", "scrub_path"
  std::string class_name;     // empty for a module function
  std::vector<std::string> positional;
  std::size_t required_positional = 0;
  std::vector<std::string> keyword_only;
  std::vector<bool> keyword_only_required;
  bool collects_extra_keywords = false;

  // Reads a text signature such as "($self, a, b=None, *, c, d=1)" or "(path, **kwargs)". Also
  // accepts a whole method documentation ("name(...)\n--\n\n..."): only the part in parentheses is
  // read. A malformed signature is a defect of the module and throws InternalFault.
  static ArgumentSpec from_signature(std::string_view class_name, std::string_view function_name,
                                     std::string_view signature);

  std::size_t parameter_count() const noexcept { return positional.size() + keyword_only.size(); }
  // "VelvaRoot.get_node()" or "scrub_path()": how messages name the callable.
  std::string full_name() const;
  // Name of parameter slot i (positional ones first).
  const std::string& parameter_name(std::size_t i) const {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
  }
};

// Most parameters any method has; binding writes into a fixed array so that a call allocates nothing.
inline constexpr std::size_t kMaxParameters = 48;

// The bound arguments of one call: borrowed references, null for an absent optional parameter.
struct BoundArguments {
  std::array<PyObject*, kMaxParameters> values{};  // one per parameter, in parameter order
  OwnedRef extra_keywords;  // a dict when the ArgumentSpec collects and some were given; else null
  // The tuple-and-dict convention may hand us the caller's own dict (f(**d)); Python code run while the
  // body converts an argument could change it and free a value we borrowed. We read a private copy.
  OwnedRef keyword_copy;

  PyObject* operator[](std::size_t i) const noexcept { return values[i]; }
};

// METH_FASTCALL | METH_KEYWORDS: `args` holds nargs positional values followed by one value per name
// in `kwnames` (a tuple of str, or null).
PyResult<BoundArguments> bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);

// METH_VARARGS | METH_KEYWORDS and tp_new: a tuple of positional values and a dict (or null).
PyResult<BoundArguments> bind_tuple_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace velvaroot::py
