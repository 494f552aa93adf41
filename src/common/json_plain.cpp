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

}  // namespace

JsonResult<PropValue> plain_json_to_prop_value(std::string_view text) {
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
    return std::unexpected(JsonReadError{
        fmt::format("nesting deeper than {} arrays and objects", kPlainJsonMaxDepth), line, column});
  }
  internal_fault("json reader stopped without a value or a reason");
}

}  // namespace velvaroot
