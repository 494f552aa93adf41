/*
 * Parses a Python-style text signature into an ArgumentSpec and binds the arguments of a call to
 * it, raising TypeErrors worded like CPython's own. from_signature records the positional names
 * (required ones first), the keyword-only names with a required flag for each, and whether
 * **kwargs is collected. bind_fastcall (vectorcall layout) and bind_tuple_dict (tuple and dict)
 * both fill the slot array of BoundArguments: positional slots first, keyword-only slots after
 * them. Both route every keyword through bind_keyword and finish with check_required. A slot left
 * null means the parameter was not given.
 */
#include "core/py_args.hpp"

#include <fmt/core.h>

namespace velvaroot::py {

namespace {

// Strips spaces only; tabs or newlines inside a parameter stay part of it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The signature is program text, so a malformed one is an internal fault rather than a Python
// error for the caller.
[[noreturn]] void bad_signature(std::string_view function_name, std::string_view signature) {
  throw InternalFault(fmt::format("malformed text signature of {}: {}", function_name, signature));
}

// The parameter list between the outer parentheses, split at top-level commas (defaults may be
// quoted strings).
std::vector<std::string_view> split_parameters(std::string_view function_name, std::string_view signature) {
  // Cutting at the docstring separator keeps the rfind below from picking up a ')' inside the
  // docstring.
  std::size_t end_of_signature = signature.find("\n--");
  if (end_of_signature != std::string_view::npos) signature = signature.substr(0, end_of_signature);
  std::size_t open = signature.find('(');
  std::size_t close = signature.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    bad_signature(function_name, signature);
  }
  std::string_view inner = signature.substr(open + 1, close - open - 1);
  std::vector<std::string_view> parts;
  // Commas inside a quoted default do not split: "f(a, b='x,y')" gives "a" and "b='x,y'".
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      parts.push_back(trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(inner.substr(start));
  // "f()" gives no parameters, while "f(a,)" keeps a trailing empty part that from_signature then
  // refuses.
  if (!last.empty() || !parts.empty()) parts.push_back(last);
  return parts;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<const std::string*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", *names[i]);
  }
  return out;
}

PendingException missing_error(const ArgumentSpec& spec, const char* kind,
                               const std::vector<const std::string*>& names) {
  // Produces, for example, "VelvaRoot.open() missing 1 required positional argument: 'path'".
  return lazy_type_error(fmt::format("{} missing {} required {} {}: {}", spec.full_name(), names.size(), kind,
                                     names.size() == 1 ? "argument" : "arguments", quoted_name_list(names)));
}

PendingException too_many_positional(const ArgumentSpec& spec, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no optional positionals there is only one count to name. With positional a and b=1 and
  // three arguments given, the message reads "takes from 1 to 2 positional arguments but 3 were
  // given".
  if (spec.required_positional == spec.positional.size()) {
    return lazy_type_error(fmt::format("{} takes {} positional arguments but {} {} given", spec.full_name(),
                                       spec.positional.size(), given, verb));
  }
  return lazy_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", spec.full_name(),
                                     spec.required_positional, spec.positional.size(), given, verb));
}

// Stores one keyword argument; an unknown name goes to `extra` when the ArgumentSpec collects them.
PyStatus bind_keyword(const ArgumentSpec& spec, PyObject* name, PyObject* value, BoundArguments& bound) {
  if (!PyUnicode_Check(name)) return py_fail(lazy_type_error_static("keywords must be strings"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (data == nullptr) return py_fail(PendingException::fetch());
  std::string_view text(data, static_cast<std::size_t>(size));

  // parameter_count() serves as the not-found marker. Keyword-only names are searched first, and
  // positional names are tried only when none of them matched.
  std::size_t slot = spec.parameter_count();
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i] == text) slot = spec.positional.size() + i;
  }
  if (slot == spec.parameter_count()) {
    for (std::size_t i = 0; i < spec.positional.size(); ++i) {
      if (spec.positional[i] == text) slot = i;
    }
  }
  if (slot < spec.parameter_count()) {
    // A slot that is already filled, by a positional argument or an earlier keyword, is a
    // duplicate: calling f(1, a=2) for f(a) fails here.
    if (bound.values[slot] != nullptr) {
      return py_fail(lazy_type_error(fmt::format("{} got multiple values for argument '{}'", spec.full_name(), text)));
    }
    bound.values[slot] = value;
    return {};
  }
  // Only a name that matches no parameter reaches this point; without **kwargs in the signature it
  // is an error.
  if (!spec.collects_extra_keywords) {
    return py_fail(lazy_type_error(fmt::format("{} got an unexpected keyword argument '{}'", spec.full_name(), text)));
  }
  // The dict is created on the first unknown name, so extra_keywords stays null when there were
  // none.
  if (!bound.extra_keywords) {
    bound.extra_keywords = OwnedRef::steal(PyDict_New());
    if (!bound.extra_keywords) return py_fail(PendingException::fetch());
  }
  if (PyDict_SetItem(bound.extra_keywords.get(), name, value) < 0) return py_fail(PendingException::fetch());
  return {};
}

PyStatus check_required(const ArgumentSpec& spec, std::size_t given_positional, const BoundArguments& bound) {
  // When at least the required count was passed positionally, every required positional slot is
  // already filled, so the scan is skipped.
  if (given_positional < spec.required_positional) {
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < spec.required_positional; ++i) {
      if (bound.values[i] == nullptr) missing.push_back(&spec.positional[i]);
    }
    if (!missing.empty()) return py_fail(missing_error(spec, "positional", missing));
  }
  std::vector<const std::string*> missing;
  // Keyword-only parameters are checked on every call, since only keywords can fill them.
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only_required[i] && bound.values[spec.positional.size() + i] == nullptr) {
      missing.push_back(&spec.keyword_only[i]);
    }
  }
  if (!missing.empty()) return py_fail(missing_error(spec, "keyword", missing));
  return {};
}

}  // namespace

ArgumentSpec ArgumentSpec::from_signature(std::string_view class_name, std::string_view function_name,
                                          std::string_view signature) {
  ArgumentSpec spec;
  spec.function_name = function_name;
  spec.class_name = class_name;
  bool keyword_only = false;
  for (std::string_view part : split_parameters(function_name, signature)) {
    if (part.empty()) bad_signature(function_name, signature);
    // A leading $ marks the receiver, as in "$self", which gets no slot.
    if (part.front() == '$') continue;  // the receiver
    if (part == "*") {
      // A second bare * is refused.
      if (keyword_only) bad_signature(function_name, signature);
      keyword_only = true;
      continue;
    }
    if (part.starts_with("**")) {
      spec.collects_extra_keywords = true;
      continue;
    }
    // No named parameter may follow **kwargs.
    if (spec.collects_extra_keywords) bad_signature(function_name, signature);
    std::size_t equals = part.find('=');
    bool has_default = equals != std::string_view::npos;
    // The default after = is not kept, only whether there is one.
    std::string name(trim(part.substr(0, equals)));
    if (name.empty()) bad_signature(function_name, signature);
    if (keyword_only) {
      spec.keyword_only.push_back(std::move(name));
      spec.keyword_only_required.push_back(!has_default);
    } else {
      // A required positional parameter may not follow an optional one.
      if (!has_default && spec.required_positional != spec.positional.size()) bad_signature(function_name, signature);
      spec.positional.push_back(std::move(name));
      if (!has_default) ++spec.required_positional;
    }
  }
  // Every slot index the binders use is below parameter_count, so this cap keeps every index below
  // kMaxParameters.
  if (spec.parameter_count() > kMaxParameters) bad_signature(function_name, signature);
  return spec;
}

std::string ArgumentSpec::full_name() const {
  // Gives "scrub_path()" for a module function and "VelvaRoot.open()" for a method.
  if (class_name.empty()) return fmt::format("{}()", function_name);
  return fmt::format("{}.{}()", class_name, function_name);
}

PyResult<BoundArguments> bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  BoundArguments bound;
  auto given = static_cast<std::size_t>(nargs);
  // Too many positional arguments are refused before any slot is written.
  if (given > spec.positional.size()) return py_fail(too_many_positional(spec, given));
  for (std::size_t i = 0; i < given; ++i) bound.values[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // In the vectorcall layout, the keyword values follow the nargs positional values, in the
      // order of kwnames.
      VR_TRY(bind_keyword(spec, PyTuple_GetItem(kwnames, k), args[nargs + k], bound));
    }
  }
  VR_TRY(check_required(spec, given, bound));
  return bound;
}

PyResult<BoundArguments> bind_tuple_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  // A null tuple counts as no positional arguments; a negative size means PyTuple_Size raised.
  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) return py_fail(PendingException::fetch());
  auto given = static_cast<std::size_t>(nargs);
  if (given > spec.positional.size()) return py_fail(too_many_positional(spec, given));
  for (std::size_t i = 0; i < given; ++i) bound.values[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    // The copy is kept in bound, so the values taken from it stay referenced as long as the bound
    // arguments live, whatever the caller later does to its own dict.
    bound.keyword_copy = OwnedRef::steal(PyDict_Copy(kwargs));
    if (!bound.keyword_copy) return py_fail(PendingException::fetch());
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(bound.keyword_copy.get(), &pos, &name, &value)) {
      VR_TRY(bind_keyword(spec, name, value, bound));
    }
  }
  VR_TRY(check_required(spec, given, bound));
  return bound;
}

}  // namespace velvaroot::py
