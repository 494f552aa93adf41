/*
 * Turns stored result fields into new Python objects and renders doubles and strings as
 * representation text. Every conversion builds a fresh object, and checked_new treats a null
 * return from a constructing C API call as an interpreter failure. The float renderers share two
 * helpers: non_finite, which handles NaN and infinities before any formatting, and shortest, which
 * uses std::to_chars so the text reads back as the same double. debug_str escapes text byte by
 * byte, and debug_str_list and the representation functions in the other result files build on it.
 */
#include "results/result_fields.hpp"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "core/py_convert.hpp"

namespace velvaroot::py {

namespace {

// Only called after isfinite failed, so a value that is not NaN is an infinity, and its sign picks
// the text.
std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

std::string shortest(double value, std::chars_format format) {
  // Fixed notation of very large or very small doubles runs to several hundred characters, so the
  // buffer is sized for the longest shortest-round-trip text. A to_chars failure is treated as an
  // internal fault, not a Python error.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (error != std::errc{}) internal_fault("double does not fit its text buffer");
  return std::string(buffer, end);
}

}  // namespace

// A null result means the interpreter has already set its error, so python_api_failed reports
// that. Otherwise the new reference is taken over rather than counted again.
OwnedRef checked_new(PyObject* created) {
  if (created == nullptr) python_api_failed();
  return OwnedRef::steal(created);
}

PyResult<OwnedRef> field_to_py(const std::string& value) {
  return str_from_utf8(value);
}

PyResult<OwnedRef> field_to_py(const PropMap& props) { return props_to_py_dict(props); }

PyResult<OwnedRef> field_to_py(const std::vector<SparseEntry>& entries) {
  OwnedRef list = new_list(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // PyTuple_SetItem and PyList_SetItem steal the reference they are given, hence release(). The
    // slots are freshly created and empty, so no earlier item is dropped.
    OwnedRef pair = checked_new(PyTuple_New(2));
    PyTuple_SetItem(pair.get(), 0, checked_new(PyLong_FromUnsignedLong(entries[i].dim)).release());
    PyTuple_SetItem(pair.get(), 1, checked_new(PyFloat_FromDouble(entries[i].value)).release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

PyResult<OwnedRef> field_to_py(const std::vector<std::vector<std::uint32_t>>& lists) {
  OwnedRef list = new_list(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), u32_slice_to_py_list(lists[i]).release());
  }
  return list;
}

std::string debug_f64(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  double magnitude = std::fabs(value);
  // Example: 0.00015 stays fixed as "0.00015", while 0.00001 is below 1e-4 and takes the
  // scientific path. Both zeros go fixed, so -0.0 renders as "-0.0".
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    std::string text = shortest(value, std::chars_format::fixed);
    // Shortest fixed text of 3.0 is "3", which becomes "3.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16".
  std::string text = shortest(value, std::chars_format::scientific);
  // Trace: 1.5e-5 prints as "1.5e-05", giving mantissa "1.5" and exponent "-05". The minus sign is
  // noted and stripped, the leading zero is removed, and the result is "1.5e-5".
  std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  std::size_t first = exponent.find_first_not_of('0');
  // An exponent made only of zeros is left as a single "0".
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string display_f64(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  // Unlike debug_f64, no ".0" is appended, so 1.0 renders as "1" and 1e-7 as "0.0000001".
  return shortest(value, std::chars_format::fixed);
}

std::string fixed_f64(double value, int digits) {
  if (!std::isfinite(value)) return non_finite(value);
  // The precision comes in at run time through the nested replacement field, and fmt rounds to the
  // nearest value with that many places.
  return fmt::format("{:.{}f}", value, digits);
}

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  // Reading each byte as unsigned char keeps UTF-8 bytes of 0x80 and above out of the
  // control-character test, so they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_str_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_str(names[i]);
  }
  out += ']';
  return out;
}

}  // namespace velvaroot::py
