#include "common/property_value.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/float_text.hpp"
#include "common/prop_kind_names.hpp"
#include "common/property_value_semantics.hpp"
#include "common/text_escape.hpp"

namespace velvaroot {

bool operator==(const PropValue& a, const PropValue& b) { return prop_value_structural_eq(a, b); }

bool operator==(const PropMap& a, const PropMap& b) {
  if (a.size() != b.size()) return false;
  // Both maps hold unique keys in ascending order, so walking them side by side is the same as
  // looking every key of `a` up in `b`.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const PropMapEntry& x = a.entries()[i];
    const PropMapEntry& y = b.entries()[i];
    if (x.key != y.key || !prop_value_structural_eq(x.value, y.value)) return false;
  }
  return true;
}

namespace {

template <class T>
void append_integer(std::string& out, T v) {
  std::array<char, 24> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

// The text of a finite, non-zero magnitude, from its shortest round-trip form d[.ddd]e(+|-)XX.
void append_float_layout(std::string& out, std::string_view scientific, double magnitude) {
  const std::size_t e_pos = scientific.find('e');
  std::array<char, 24> digits;
  std::size_t n = 0;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (scientific[i] != '.') digits[n++] = scientific[i];
  }
  int exp10 = 0;
  const char* exp_begin = scientific.data() + e_pos + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, scientific.data() + scientific.size(), exp10);

  const bool positional = magnitude >= 1e-4 && magnitude < 1e16;
  if (!positional) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.data() + 1, n - 1);
    }
    out.push_back('e');
    append_integer(out, exp10);
    return;
  }
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits.data(), n);
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exp10) + 1;
  if (n <= int_digits) {
    out.append(digits.data(), n);
    out.append(int_digits - n, '0');
    out += ".0";
  } else {
    out.append(digits.data(), int_digits);
    out.push_back('.');
    out.append(digits.data() + int_digits, n - int_digits);
  }
}

// The digits are those of the value at its own width: a float is not widened first, or its text would
// carry the double's digits.
template <class F>
void append_any_float_debug(std::string& out, F x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  const F magnitude = std::fabs(x);
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  // Scientific with no precision is the shortest round-trip digit string.
  std::array<char, 48> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  append_float_layout(out, std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())),
                      static_cast<double>(magnitude));
}

// Compact: Name(payload), elements joined by ", ". Alternate: the payload, each element and each entry
// on a line of its own, indented four spaces per level and followed by a comma, closing brackets on
// their own lines; empty lists stay "[]" and "{}".
// Recurses as deep as the value nests, which the value's builders bound (see property_value_semantics.hpp).
class DebugWriter {
 public:
  DebugWriter(std::string& out, bool alternate) : out_(out), alternate_(alternate) {}

  void value(const PropValue& v, std::size_t level) {
    out_ += kPropKindNames[static_cast<std::size_t>(v.kind())];
    if (v.kind() == PropKind::Null) return;
    out_.push_back('(');
    if (alternate_) {
      newline(level + 1);
      payload(v, level + 1);
      out_.push_back(',');
      newline(level);
    } else {
      payload(v, level);
    }
    out_.push_back(')');
  }

 private:
  void payload(const PropValue& v, std::size_t level) {
    switch (v.kind()) {
      case PropKind::Null:
        break;
      case PropKind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case PropKind::Int:
        append_integer(out_, v.as_int());
        break;
      case PropKind::UInt:
        append_integer(out_, v.as_uint());
        break;
      case PropKind::Float:
        append_float_debug(out_, v.as_float());
        break;
      case PropKind::String:
        append_debug_quoted(out_, v.as_string());
        break;
      case PropKind::Bytes:
        list('[', ']', v.as_bytes().size(), level, [&](std::size_t i) { append_integer(out_, v.as_bytes()[i]); });
        break;
      case PropKind::Array:
        list('[', ']', v.as_array().size(), level, [&](std::size_t i) { value(v.as_array()[i], level + 1); });
        break;
      case PropKind::Map: {
        const auto& entries = v.as_map().entries();
        list('{', '}', entries.size(), level, [&](std::size_t i) {
          append_debug_quoted(out_, entries[i].key);
          out_ += ": ";
          value(entries[i].value, level + 1);
        });
        break;
      }
    }
  }

  template <class Item>
  void list(char open, char close, std::size_t count, std::size_t level, Item&& item) {
    out_.push_back(open);
    for (std::size_t i = 0; i < count; ++i) {
      if (alternate_) {
        newline(level + 1);
        item(i);
        out_.push_back(',');
      } else {
        if (i != 0) out_ += ", ";
        item(i);
      }
    }
    if (alternate_ && count != 0) newline(level);
    out_.push_back(close);
  }

  void newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 4, ' ');
  }

  std::string& out_;
  bool alternate_;
};

}  // namespace

void append_float_debug(std::string& out, double x) { append_any_float_debug(out, x); }
void append_float32_debug(std::string& out, float x) { append_any_float_debug(out, x); }

void PropValue::debug_repr_to(std::string& out, bool alternate) const { DebugWriter(out, alternate).value(*this, 0); }

std::string PropValue::debug_repr(bool alternate) const {
  std::string out;
  debug_repr_to(out, alternate);
  return out;
}

}  // namespace velvaroot
