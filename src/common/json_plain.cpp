#include "common/json_plain.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/engine_error.hpp"
#include "common/json_text_position.hpp"

namespace velvaroot {

namespace {

using json_detail::line_column;
using json_detail::TrackedIterator;

std::string printable_description(std::string_view text);

// Builds the value from the reader's events without an intermediate document. The stack holds one frame
// per open array or object, so its depth is the nesting depth, bounded by kPlainJsonMaxDepth.
class PlainValueBuilder {
 public:
  struct ArrayFrame {
    PropArray items;
  };
  struct ObjectFrame {
    PropMap members;
    std::string key;
  };
  using Frame = std::variant<ArrayFrame, ObjectFrame>;

  bool deliver(PropValue value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return true;
    }
    if (auto* array = std::get_if<ArrayFrame>(&stack_.back())) {
      array->items.push_back(std::move(value));
    } else {
      auto& object = std::get<ObjectFrame>(stack_.back());
      // A repeated name replaces the earlier member: the last one wins.
      object.members.set(std::move(object.key), std::move(value));
    }
    return true;
  }

  template <class F>
  bool open() {
    if (stack_.size() == kPlainJsonMaxDepth) {
      depth_exceeded_ = true;
      return false;
    }
    stack_.emplace_back(std::in_place_type<F>);
    return true;
  }

  bool key(std::string& name) {
    std::get<ObjectFrame>(stack_.back()).key = std::move(name);
    return true;
  }

  bool close_array() {
    PropArray items = std::move(std::get<ArrayFrame>(stack_.back()).items);
    stack_.pop_back();
    return deliver(PropValue::array(std::move(items)));
  }

  bool close_object() {
    PropMap members = std::move(std::get<ObjectFrame>(stack_.back()).members);
    stack_.pop_back();
    return deliver(PropValue::map(std::move(members)));
  }

  bool depth_exceeded() const noexcept { return depth_exceeded_; }
  std::optional<PropValue>& result() noexcept { return result_; }

 private:
  std::vector<Frame> stack_;
  std::optional<PropValue> result_;
  bool depth_exceeded_ = false;
};

class PlainSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PlainSax(PlainValueBuilder& builder) : b_(builder) {}

  bool null() override { return b_.deliver(PropValue::null()); }
  bool boolean(bool val) override { return b_.deliver(PropValue::boolean(val)); }
  bool number_integer(number_integer_t val) override { return b_.deliver(PropValue::integer(val)); }
  bool number_unsigned(number_unsigned_t val) override {
    if (val <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return b_.deliver(PropValue::integer(static_cast<std::int64_t>(val)));
    }
    return b_.deliver(PropValue::floating(static_cast<double>(val)));
  }
  bool number_float(number_float_t val, const string_t&) override { return b_.deliver(PropValue::floating(val)); }
  bool string(string_t& val) override { return b_.deliver(PropValue::string(std::move(val))); }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON input format
  bool start_object(std::size_t) override { return b_.open<PlainValueBuilder::ObjectFrame>(); }
  bool key(string_t& val) override { return b_.key(val); }
  bool end_object() override { return b_.close_object(); }
  bool start_array(std::size_t) override { return b_.open<PlainValueBuilder::ArrayFrame>(); }
  bool end_array() override { return b_.close_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's text starts with its own error id in brackets; the rest already names the line and
    // column.
    std::string_view text = ex.what();
    if (const std::size_t close = text.find("] "); !text.empty() && text.front() == '[' && close != text.npos) {
      text.remove_prefix(close + 2);
    }
    syntax_error_ = printable_description(text);
    return false;
  }

  const std::optional<std::string>& syntax_error() const noexcept { return syntax_error_; }

 private:
  PlainValueBuilder& b_;
  std::optional<std::string> syntax_error_;
};

// The length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t first = b(i);
  if (first < 0x80) return 1;
  std::size_t width = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + width > text.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < width; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return width;
}

// The reader quotes the bytes it stopped at, which need not be UTF-8; a description must be text, so such
// bytes are written as \xNN.
std::string printable_description(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Reads a text of the shape most property texts have, a flat object whose names and values are short
// and plain, without the general reader: an object of members whose names and string values are
// printable ASCII without escapes, and whose values are such strings, integers of at most 18 digits (so
// within signed 64 bits), true, false or null. Gives up (none) at the first byte outside that shape, well
// formed or not: the general reader then reads the text from the start and gives its answer, value or
// refusal. What it does read lands where the general reader puts it, a repeated name keeping its last
// value.
class FlatObjectReader {
 public:
  explicit FlatObjectReader(std::string_view text) : text_(text) {}

  std::optional<PropMap> read() {
    skip_space();
    if (!take('{')) return std::nullopt;
    PropMap members;
    skip_space();
    if (take('}')) return finish(std::move(members));
    for (;;) {
      std::optional<std::string_view> name = plain_string();
      if (!name) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      std::optional<PropValue> value = scalar();
      if (!value) return std::nullopt;
      members.set(std::string(*name), std::move(*value));
      skip_space();
      if (take('}')) return finish(std::move(members));
      if (!take(',')) return std::nullopt;
      skip_space();
    }
  }

 private:
  static constexpr std::size_t kMaxPlainDigits = 18;

  bool at_end() const noexcept { return at_ == text_.size(); }
  char peek() const noexcept { return text_[at_]; }
  bool take(char c) noexcept {
    if (at_end() || peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_space() noexcept {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  std::optional<PropMap> finish(PropMap&& members) {
    skip_space();
    if (!at_end()) return std::nullopt;
    return std::move(members);
  }

  // A string of printable ASCII other than the quote and the backslash.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const std::size_t begin = at_;
    for (; !at_end(); ++at_) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        const std::string_view out = text_.substr(begin, at_ - begin);
        ++at_;
        return out;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  bool take_word(std::string_view word) noexcept {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<PropValue> scalar() {
    if (at_end()) return std::nullopt;
    const char c = peek();
    if (c == '"') {
      std::optional<std::string_view> s = plain_string();
      if (!s) return std::nullopt;
      return PropValue::string(std::string(*s));
    }
    if (c == 't') return take_word("true") ? std::optional(PropValue::boolean(true)) : std::nullopt;
    if (c == 'f') return take_word("false") ? std::optional(PropValue::boolean(false)) : std::nullopt;
    if (c == 'n') return take_word("null") ? std::optional(PropValue::null()) : std::nullopt;
    const bool negative = take('-');
    const std::size_t begin = at_;
    std::int64_t magnitude = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // A longer run is the general reader's to judge; stopping here keeps the sum within 64 bits.
      if (at_ - begin == kMaxPlainDigits) return std::nullopt;
      magnitude = magnitude * 10 + (peek() - '0');
      ++at_;
    }
    const std::size_t digits = at_ - begin;
    // So are a leading zero, a fraction and an exponent.
    if (digits == 0 || (digits > 1 && text_[begin] == '0')) return std::nullopt;
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return std::nullopt;
    return PropValue::integer(negative ? -magnitude : magnitude);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

JsonResult<PropValue> plain_json_to_prop_value(std::string_view text) {
  if (std::optional<PropMap> flat = FlatObjectReader(text).read()) return PropValue::map(std::move(*flat));
  PlainValueBuilder builder;
  PlainSax sax(builder);
  const char* reached = text.data();
  const TrackedIterator first(text.data(), &reached);
  const TrackedIterator last(text.data() + text.size(), &reached);
  const bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true);
  if (ok && builder.result()) return std::move(*builder.result());
  if (sax.syntax_error()) return std::unexpected(JsonReadError{*sax.syntax_error(), 0, 0});
  if (builder.depth_exceeded()) {
    const auto [line, column] = line_column(text, static_cast<std::size_t>(reached - text.data()));
    return std::unexpected(
        JsonReadError{fmt::format("nesting deeper than {} arrays and objects", kPlainJsonMaxDepth), line, column});
  }
  internal_fault("json reader stopped without a value or a reason");
}

}  // namespace velvaroot
