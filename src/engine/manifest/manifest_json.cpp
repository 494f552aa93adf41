/*
 * Reads and writes the manifest's JSON by hand. ManifestJsonReader moves a single position `pos_`
 * over `text_` and keeps only the first failure in `error_`, together with its line and column.
 * Callers open an object with begin_object and then call next_member with a Cursor for each
 * member. They read each value with the typed readers or pass over it with skip_value or
 * capture_value, and finish_document checks what follows. PrettyJsonWriter appends to `out_`,
 * keeping one frame per open container so it can place commas and two-space indentation. A bad
 * UTF-8 string is recorded in its `error_` and output still continues.
 */
#include "engine/manifest/manifest_json.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>

#include "common/engine_error.hpp"
#include "common/json_property.hpp"
#include "common/msgpack_reader.hpp"
#include "common/utf8.hpp"

namespace velvaroot {
namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at the front of `s` (strict: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) noexcept {
  // The cast is needed because plain char may be signed, which would make bytes at 0x80 and above
  // compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // The range allowed for the second byte; it starts as the plain continuation range and is
  // narrowed for the lead bytes that need it.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 the second byte must be at least 0xA0, which excludes overlong forms; after 0xED
    // it must be at most 0x9F, which excludes the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After 0xF0 the second byte must be at least 0x90, which excludes overlong forms; after 0xF4
    // it must be at most 0x8F, which keeps the code point at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

// The -1 result lets read_hex4 report "invalid escape".
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token that from_chars found out of the float range is huge (true) or tiny: the decimal
// exponent of its first significant digit decides, and out-of-range values are far from 10^0.
bool number_token_is_huge(std::string_view token) {
  // The sign is skipped because only the size of the number matters; read_f32 applies the sign
  // itself.
  std::size_t i = token.empty() || token[0] != '-' ? 0 : 1;
  std::int64_t int_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  // Digits are counted only from the first nonzero one, so "007" counts as a single integer digit.
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      // Zeros right after the point are counted only while no nonzero digit has been seen, whether
      // in the integer or the fraction part.
      if (!seen_nonzero && token[i] == '0') ++leading_fraction_zeros;
      if (token[i] != '0') seen_nonzero = true;
    }
  }
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size() && is_digit(token[i]); ++i) {
      // The exponent is capped at 2^40 so that a very long run of exponent digits cannot overflow.
      exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  // For example, "123e40" gives 3 - 1 + 40 = 42, so it is huge; "0.0001e-45" gives -(3 + 1) - 45 =
  // -49, so it is tiny.
  const std::int64_t magnitude = int_digits > 0 ? int_digits - 1 + exponent : -(leading_fraction_zeros + 1) + exponent;
  return magnitude > 0;
}

}  // namespace

std::string ManifestParseError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------------------------------------------------
// Reader

bool ManifestJsonReader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

bool ManifestJsonReader::fail_at(std::size_t pos, std::string message) {
  if (error_) return false;
  pos = std::min(pos, text_.size());
  const std::string_view before = text_.substr(0, pos);
  const std::size_t line_start = before.rfind('\n');
  ManifestParseError e;
  e.message = std::move(message);
  e.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  e.column = line_start == std::string_view::npos ? pos : pos - line_start - 1;
  error_ = std::move(e);
  return false;
}

void ManifestJsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Whitespace is skipped first, so `pos_` moves even though no value is taken. The cast to unsigned
// char keeps bytes at 0x80 and above positive, so they cannot be confused with -1 for end of text.
int ManifestJsonReader::peek() noexcept {
  skip_ws();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Which message is used depends on whether the text has ended.
bool ManifestJsonReader::expect_byte(char c, std::string_view eof_message, std::string_view message) {
  const int next = peek();
  if (next == static_cast<unsigned char>(c)) {
    ++pos_;
    return true;
  }
  return fail(std::string(next < 0 ? eof_message : message));
}

// Matches byte by byte from `pos_` without skipping whitespace, so callers peek before calling it.
// "nu" at the end of the text fails with the EOF message, while "nux" fails with "expected ident".
bool ManifestJsonReader::scan_literal(std::string_view word) {
  for (const char c : word) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != c) return fail("expected ident");
    ++pos_;
  }
  return true;
}

// Returns false without consuming anything when the next byte is not 'n', so the caller can go on
// to read a real value. A word that starts with 'n' but is not "null" sets the error, so callers
// check error() to tell the two cases apart.
bool ManifestJsonReader::take_null() {
  if (error_ || peek() != 'n') return false;
  return scan_literal("null");
}

// Follows the JSON number grammar: an optional minus, then either a single 0 or digits starting
// with a nonzero digit, then an optional fraction and exponent, each needing at least one digit.
// `integral` becomes false as soon as a fraction or exponent appears, so "1e3" is not integral.
// Bytes after the token are left for the caller.
bool ManifestJsonReader::scan_number(std::size_t& begin, std::size_t& end, bool& integral) {
  begin = pos_;
  integral = true;
  const auto at_end = [&] { return pos_ >= text_.size(); };
  if (!at_end() && text_[pos_] == '-') ++pos_;
  if (at_end()) return fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (!at_end() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  end = pos_;
  return true;
}

// Must be called with `pos_` on the opening quote. When `out` is null, bytes at 0x80 and above are
// passed over without the UTF-8 check. When `out` is given, each multi-byte sequence is checked
// and copied whole.
bool ManifestJsonReader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Raw control bytes are refused; inside a string they must be written as escapes.
    if (u < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      if (u >= 0x80 && out != nullptr) {
        const std::size_t len = utf8_sequence_length(text_.substr(pos_));
        if (len == 0) return fail("invalid unicode code point");
        out->append(text_.substr(pos_, len));
        pos_ += len;
      } else {
        if (out != nullptr) out->push_back(c);
        ++pos_;
      }
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    if (e != 'u') {
      if (out != nullptr) out->push_back(plain);
      continue;
    }
    const auto read_hex4 = [&](std::uint32_t& value) {
      value = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        const int h = hex_value(text_[pos_]);
        if (h < 0) return fail("invalid escape");
        value = value * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return true;
    };
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A low surrogate that does not follow a high one is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, cp);
  }
}

// Builds the "found" part of an invalid-type message, such as "integer `5`" or "string \"x\"".
// Scalars are consumed, containers are only peeked, and an empty result means scanning set the
// error.
std::string ManifestJsonReader::describe_next() {
  const int c = peek();
  if (c == '"') {
    std::string s;
    if (!scan_string(&s)) return {};
    std::string quoted;
    append_json_string(quoted, s);
    return "string " + quoted;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool integral = false;
    if (!scan_number(begin, end, integral)) return {};
    return fmt::format("{} `{}`", integral ? "integer" : "floating point", text_.substr(begin, end - begin));
  }
  if (c == 't') return scan_literal("true") ? "boolean `true`" : std::string();
  if (c == 'f') return scan_literal("false") ? "boolean `false`" : std::string();
  if (c == 'n') return scan_literal("null") ? "null" : std::string();
  if (c == '[') return "sequence";
  if (c == '{') return "map";
  return {};
}

// Checks in order: end of text, then a byte that cannot start any value, and otherwise a full
// message. For example, read_bool on 12 gives "invalid type: integer `12`, expected a boolean".
bool ManifestJsonReader::invalid_type(std::string_view expected) {
  if (error_) return false;
  const int c = peek();
  if (c < 0) return fail("EOF while parsing a value");
  if (c != '"' && c != '-' && !(c >= '0' && c <= '9') && c != 't' && c != 'f' && c != 'n' && c != '[' && c != '{') {
    return fail("expected value");
  }
  std::string found = describe_next();
  if (error_) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Anything other than a number is reported through invalid_type with `type_name` as the expected
// type.
bool ManifestJsonReader::number_token(std::string_view type_name, std::string_view& token, bool& integral) {
  if (error_) return false;
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(type_name);
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!scan_number(begin, end, integral)) return false;
  token = text_.substr(begin, end - begin);
  return true;
}

// The u16 maximum is passed as the bound, so a value that is too large fails before the narrowing
// cast.
bool read_u16(ManifestJsonReader& reader, std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!reader.read_uint(v, std::numeric_limits<std::uint16_t>::max(), "u16")) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool read_u32(ManifestJsonReader& reader, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!reader.read_uint(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_u64(ManifestJsonReader& reader, std::uint64_t& out) {
  return reader.read_uint(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// "-0" is accepted as 0. Any other minus, an overflow past u64, or a value above `max` fails with
// "invalid value"; for example, 70000 read as u16 gives "invalid value: integer `70000`, expected
// u16".
bool ManifestJsonReader::read_uint(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
  std::string_view token;
  bool integral = false;
  if (!number_token(type_name, token, integral)) return false;
  if (!integral) return fail(fmt::format("invalid type: floating point `{}`, expected {}", token, type_name));
  if (token == "-0") {
    out = 0;
    return true;
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token[0] == '-' || ec != std::errc() || ptr != token.data() + token.size() || value > max) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", token, type_name));
  }
  out = value;
  return true;
}

// The signed from_chars accepts the leading minus; a value outside the int64 range sets `ec` and
// fails.
bool ManifestJsonReader::read_int(std::int64_t& out, std::string_view type_name) {
  std::string_view token;
  bool integral = false;
  if (!number_token(type_name, token, integral)) return false;
  if (!integral) return fail(fmt::format("invalid type: floating point `{}`, expected {}", token, type_name));
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || ptr != token.data() + token.size()) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", token, type_name));
  }
  out = value;
  return true;
}

// Integral tokens are accepted as well. A value outside the float range does not fail: it becomes
// infinity or zero with the token's sign, so "1e39" gives infinity and "-1e-50" gives -0.0.
bool ManifestJsonReader::read_f32(float& out) {
  std::string_view token;
  bool integral = false;
  if (!number_token("f32", token, integral)) return false;
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = token[0] == '-';
    value = number_token_is_huge(token) ? std::numeric_limits<float>::infinity() : 0.0f;
    if (negative) value = -value;
  } else if (ec != std::errc() || ptr != token.data() + token.size()) {
    return fail("invalid number");
  }
  out = value;
  return true;
}

bool ManifestJsonReader::read_bool(bool& out) {
  if (error_) return false;
  const int c = peek();
  if (c == 't') {
    out = true;
    return scan_literal("true");
  }
  if (c == 'f') {
    out = false;
    return scan_literal("false");
  }
  return invalid_type("a boolean");
}

// The output is cleared first, so on success it holds only the decoded string.
bool ManifestJsonReader::read_string(std::string& out) {
  if (error_) return false;
  if (peek() != '"') return invalid_type("a string");
  out.clear();
  return scan_string(&out);
}

bool ManifestJsonReader::skip_value() { return walk_value(nullptr); }

// Copies the value to `out` in compact form: no whitespace, and strings escaped again from their
// decoded text, so the input's escapes may come out spelled differently.
bool ManifestJsonReader::capture_value(std::string& out) { return walk_value(&out); }

// One value of any shape, walked with an explicit stack of open containers so that nesting in the input
// never turns into recursion here.
bool ManifestJsonReader::walk_value(std::string* compact) {
  if (error_) return false;
  // Empty containers are closed on the spot and never pushed, so they do not count toward the
  // depth limit.
  std::vector<char> open;  // '{' or '[' per open container
  std::string scratch;
  const auto emit = [&](std::string_view text) {
    if (compact != nullptr) compact->append(text);
  };
  const auto string_token = [&]() {
    if (compact == nullptr) return scan_string(nullptr);
    scratch.clear();
    if (!scan_string(&scratch)) return false;
    append_json_string(*compact, scratch);
    return true;
  };
  // Reads a member name and its ':' and appends both to the compact output.
  const auto member_name = [&]() {
    const int c = peek();
    if (c < 0) return fail("EOF while parsing an object");
    if (c != '"') return fail("key must be a string");
    if (!string_token()) return false;
    if (!expect_byte(':', "EOF while parsing an object", "expected `:`")) return false;
    emit(":");
    return true;
  };
  const auto push = [&](char bracket) {
    // The limit applies to open non-empty containers and stops deep input from growing the stack
    // without bound.
    if (open.size() >= kManifestJsonMaxDepth) return fail("recursion limit exceeded");
    open.push_back(bracket);
    return true;
  };

  while (true) {
    // A value is expected here.
    const int c = peek();
    // Set to false when a non-empty container has just opened; its first element, or its first
    // member's value, is then read on the next pass.
    bool value_done = true;
    if (c < 0) return fail("EOF while parsing a value");
    if (c == '{') {
      ++pos_;
      emit("{");
      if (peek() == '}') {
        ++pos_;
        emit("}");
      } else {
        if (!push('{') || !member_name()) return false;
        value_done = false;
      }
    } else if (c == '[') {
      ++pos_;
      emit("[");
      if (peek() == ']') {
        ++pos_;
        emit("]");
      } else {
        if (!push('[')) return false;
        value_done = false;
      }
    } else if (c == '"') {
      if (!string_token()) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t begin = 0;
      std::size_t end = 0;
      bool integral = false;
      if (!scan_number(begin, end, integral)) return false;
      emit(text_.substr(begin, end - begin));
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!scan_literal(word)) return false;
      emit(word);
    } else {
      return fail("expected value");
    }
    if (!value_done) continue;

    // After a complete value: close containers until one continues with another element.
    while (true) {
      // An empty stack means the outermost value is complete and `pos_` is just past it.
      if (open.empty()) return true;
      const int next = peek();
      const bool in_object = open.back() == '{';
      const char close = in_object ? '}' : ']';
      if (next == ',') {
        ++pos_;
        emit(",");
        // The check peeks for the closing bracket right after a comma, so "[1,]" and "{\"a\":1,}"
        // fail here.
        if (peek() == static_cast<unsigned char>(close)) return fail("trailing comma");
        // Inside an object the next member's name and ':' are read now, so the outer loop
        // continues straight to its value.
        if (in_object && !member_name()) return false;
        break;
      }
      if (next == static_cast<unsigned char>(close)) {
        ++pos_;
        emit(in_object ? "}" : "]");
        open.pop_back();
        continue;
      }
      if (next < 0) return fail(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
      return fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

// Only the '{' is consumed; the members are then read with next_member.
bool ManifestJsonReader::begin_object(std::string_view expected) {
  if (error_) return false;
  if (peek() != '{') return invalid_type(expected);
  ++pos_;
  return true;
}

// A fresh Cursor means no comma is expected before the first member; after that, a comma or '}'
// must come first. The caller must consume each member's value before the next call. For {} the
// first call consumes the '}' and sets `done`.
bool ManifestJsonReader::next_member(Cursor& cursor, std::string& key, bool& done) {
  if (error_) return false;
  done = false;
  int c = peek();
  if (cursor.first) {
    cursor.first = false;
  } else if (c == ',') {
    ++pos_;
    c = peek();
    if (c == '}') return fail("trailing comma");
  } else if (c != '}') {
    return fail(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
  }
  if (c == '}') {
    ++pos_;
    done = true;
    return true;
  }
  if (c < 0) return fail("EOF while parsing an object");
  if (c != '"') return fail("key must be a string");
  key.clear();
  if (!scan_string(&key)) return false;
  return expect_byte(':', "EOF while parsing an object", "expected `:`");
}

bool ManifestJsonReader::begin_array(std::string_view expected) {
  if (error_) return false;
  if (peek() != '[') return invalid_type(expected);
  ++pos_;
  return true;
}

// On a comma it returns without consuming the element, which the caller then reads. On the first
// call with no ']', the element is likewise left to the caller, and at end of text the element
// read reports the EOF.
bool ManifestJsonReader::next_element(Cursor& cursor, bool& done) {
  if (error_) return false;
  done = false;
  int c = peek();
  if (cursor.first) {
    cursor.first = false;
  } else if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail("trailing comma");
    return true;
  } else if (c != ']') {
    return fail(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
  }
  if (c == ']') {
    ++pos_;
    done = true;
  }
  return true;
}

// One name gives `A`; two give `A` or `B`; three give one of `A`, `B`, `C`.
std::string expected_variants_text(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

namespace {

std::optional<std::size_t> variant_index(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// Like scan_string, it must start with `pos_` on the quote, so callers peek first.
bool ManifestJsonReader::scan_variant_name(std::span<const std::string_view> names, std::size_t& index) {
  std::string name;
  if (!scan_string(&name)) return false;
  const std::optional<std::size_t> found = variant_index(names, name);
  if (!found) return fail(fmt::format("unknown variant `{}`, expected {}", name, expected_variants_text(names)));
  index = *found;
  return true;
}

// Accepts the bare string "Name" or the object {"Name": null}. `index` is set as soon as the name
// is known, before the object is closed.
bool ManifestJsonReader::read_unit_variant(std::span<const std::string_view> names, std::string_view enum_name,
                                           std::size_t& index) {
  if (error_) return false;
  const int c = peek();
  if (c != '"' && c != '{') return invalid_type(fmt::format("enum {}", enum_name));
  const bool tagged_object = c == '{';
  if (tagged_object) {
    ++pos_;
    const int k = peek();
    if (k < 0) return fail("EOF while parsing an object");
    if (k != '"') return fail("expected value");
  }
  if (!scan_variant_name(names, index)) return false;
  if (!tagged_object) return true;
  if (!expect_byte(':', "EOF while parsing an object", "expected `:`")) return false;
  // A failed take_null either already set the error, on a malformed 'n' word, or left a value of
  // the wrong type, which is reported here.
  if (!take_null()) return error_ ? false : invalid_type("unit variant");
  return expect_byte('}', "EOF while parsing an object", "expected `}`");
}

// Only {"Name": ...} is accepted. A bare string has its name checked first, so an unknown name
// fails as "unknown variant" rather than as a type error. After this call the caller reads the
// variant's data and then calls end_data_variant.
bool ManifestJsonReader::begin_data_variant(std::span<const std::string_view> names, std::string_view enum_name,
                                            std::size_t& index) {
  if (error_) return false;
  const int c = peek();
  if (c == '"') {
    std::size_t named = 0;
    if (!scan_variant_name(names, named)) return false;
    return fail("invalid type: unit variant, expected struct variant");
  }
  if (c != '{') return invalid_type(fmt::format("enum {}", enum_name));
  ++pos_;
  const int k = peek();
  if (k < 0) return fail("EOF while parsing an object");
  if (k != '"') return fail("expected value");
  if (!scan_variant_name(names, index)) return false;
  return expect_byte(':', "EOF while parsing an object", "expected `:`");
}

bool ManifestJsonReader::end_data_variant() {
  if (error_) return false;
  return expect_byte('}', "EOF while parsing an object", "expected `}`");
}

// Only whitespace may follow the top-level value.
bool ManifestJsonReader::finish_document() {
  if (error_) return false;
  skip_ws();
  if (pos_ < text_.size()) return fail("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Writer

void PrettyJsonWriter::newline(std::size_t level) {
  // Indentation is two spaces per open container.
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

// A value that follows a key stays on the key's line. A top-level value gets no separator. Any
// other value gets a comma unless it is first in its container, then a newline at the current
// depth.
void PrettyJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline(stack_.size());
}

// A failure is only recorded; the string is still appended, and the caller finds the failure
// through error().
bool PrettyJsonWriter::check_utf8(std::string_view text) {
  if (error_) return false;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (const auto bad = msgpack_check_utf8(bytes)) {
    error_ = fmt::format("string is not valid UTF-8: {}", bad->display());
    return false;
  }
  return true;
}

void PrettyJsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Each new frame starts empty, so its first element gets no leading comma.
  stack_.push_back({true, true});
}

void PrettyJsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, true});
}

// An empty container closes on the same line as "{}". A non-empty one puts its closing brace on a
// new line at the parent's indent, as in "{\n  \"a\": 1\n}".
void PrettyJsonWriter::end_object() {
  const Frame top = stack_.back();
  stack_.pop_back();
  if (!top.empty) newline(stack_.size());
  out_.push_back('}');
}

void PrettyJsonWriter::end_array() {
  const Frame top = stack_.back();
  stack_.pop_back();
  if (!top.empty) newline(stack_.size());
  out_.push_back(']');
}

// Writes its own comma and indentation and then sets `after_key_`, so the before_value call for
// the following value adds nothing.
void PrettyJsonWriter::key(std::string_view name) {
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline(stack_.size());
  check_utf8(name);
  append_json_string(out_, name);
  out_.append(": ");
  after_key_ = true;
}

void PrettyJsonWriter::value_uint(std::uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void PrettyJsonWriter::value_int(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void PrettyJsonWriter::value_f32(float v) {
  before_value();
  append_json_f32(out_, v);
}

void PrettyJsonWriter::value_bool(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void PrettyJsonWriter::value_null() {
  before_value();
  out_.append("null");
}

void PrettyJsonWriter::value_string(std::string_view v) {
  before_value();
  check_utf8(v);
  append_json_string(out_, v);
}

// Lays out a compact text, such as one from capture_value, through the same frames. At top level,
// {"a":[1,2]} becomes "{\n  \"a\": [\n    1,\n    2\n  ]\n}".
void PrettyJsonWriter::value_compact(std::string_view compact) {
  if (!check_utf8(compact)) return;
  // Token by token through the same placement as every other value; `open` mirrors which of the value's
  // own containers are objects, so that a string after '{' or ',' inside one is placed as a member name.
  std::vector<bool> open;
  bool expect_name = false;
  std::size_t i = 0;
  // Skips an escaped character two bytes at a time, so an escaped quote does not end the string.
  const auto string_end = [&](std::size_t start) {
    std::size_t k = start + 1;
    while (k < compact.size() && compact[k] != '"') k += compact[k] == '\\' ? 2 : 1;
    return std::min(k + 1, compact.size());
  };
  while (i < compact.size()) {
    const char c = compact[i];
    if (expect_name) {
      const std::size_t end = string_end(i);
      Frame& top = stack_.back();
      if (!top.empty) out_.push_back(',');
      top.empty = false;
      newline(stack_.size());
      out_.append(compact.substr(i, end - i));
      out_.append(": ");
      after_key_ = true;
      // Jumping over the ':' relies on the compact form putting it right after the name, with no
      // whitespace.
      i = end + 1;  // past the ':'
      expect_name = false;
      continue;
    }
    switch (c) {
      case '{':
        begin_object();
        open.push_back(true);
        ++i;
        // A name is expected only when the object is not empty at once; {} goes straight to
        // end_object.
        expect_name = i < compact.size() && compact[i] != '}';
        break;
      case '[':
        begin_array();
        open.push_back(false);
        ++i;
        break;
      case '}':
        end_object();
        open.pop_back();
        ++i;
        break;
      case ']':
        end_array();
        open.pop_back();
        ++i;
        break;
      case ',':
        ++i;
        expect_name = !open.empty() && open.back();
        break;
      case '"': {
        const std::size_t end = string_end(i);
        before_value();
        out_.append(compact.substr(i, end - i));
        i = end;
        break;
      }
      // Numbers and the literals true, false and null run up to the next separator.
      default: {
        std::size_t end = i;
        while (end < compact.size() && compact[end] != ',' && compact[end] != '}' && compact[end] != ']') ++end;
        before_value();
        out_.append(compact.substr(i, end - i));
        i = end;
        break;
      }
    }
  }
}

// The first `required` entries of `fields` must be present. Unknown members are skipped, and a
// repeated known member fails. `read_field` receives the member's index in `fields` and reads its
// value.
bool read_manifest_record(ManifestJsonReader& reader, std::string_view expected,
                          std::span<const std::string_view> fields, std::size_t required,
                          FunctionRef<bool(std::size_t)> read_field) {
  constexpr std::size_t kMaxFields = 64;
  // Checked before any input is read, because `seen` holds at most 64 entries.
  if (fields.size() > kMaxFields || required > fields.size()) internal_fault("manifest record field table too large");
  if (!reader.begin_object(expected)) return false;
  std::bitset<kMaxFields> seen;
  ManifestJsonReader::Cursor cursor;
  std::string key;
  while (true) {
    bool done = false;
    if (!reader.next_member(cursor, key, done)) return false;
    if (done) break;
    const auto found = std::find(fields.begin(), fields.end(), key);
    if (found == fields.end()) {
      if (!reader.skip_value()) return false;
      continue;
    }
    const auto index = static_cast<std::size_t>(found - fields.begin());
    if (seen[index]) return reader.fail(fmt::format("duplicate field `{}`", key));
    seen.set(index);
    if (!read_field(index)) return false;
  }
  // Missing fields are detected only after the closing brace, so the reported position is just
  // past it.
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) return reader.fail(fmt::format("missing field `{}`", fields[i]));
  }
  return true;
}

}  // namespace velvaroot
