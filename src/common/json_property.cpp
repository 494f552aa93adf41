/*
 * Converts property values to and from a tagged JSON form in which each value is a one-member
 * object named by its kind, such as {"Int":5}, and Null is the bare string "Null". JsonValueWriter
 * walks a value with its own stack of open containers and appends compact or indented text.
 * Reading runs nlohmann's SAX parser into SaxAdapter, which forwards each event to
 * PropValueBuilder; the builder checks the event against the innermost open frame, keeps the first
 * refusal and stops the parse. from_document reads an already parsed nlohmann document by
 * recursion instead. The string escaper and float layout are shared by the writer and by callers
 * elsewhere.
 */
#include "common/json_property.hpp"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/json_text_position.hpp"
#include "common/prop_kind_names.hpp"

namespace velvaroot {
namespace {

using json_detail::line_column;
using json_detail::TrackedIterator;

// Linear scan with exact, case-sensitive comparison. The table position is cast straight to
// PropKind, so the name table must list names in the enum's order. An unknown name gives none.
std::optional<PropKind> variant_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kPropKindNames.size(); ++i) {
    if (kPropKindNames[i] == name) return static_cast<PropKind>(i);
  }
  return std::nullopt;
}

// Reverse of variant_by_name: indexes the same table by the kind's numeric value, so the kind must
// lie within the table.
std::string_view variant_name(PropKind kind) {
  return kPropKindNames[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------------------------
// Writing. The walk keeps its own stack of open containers so that a deeply nested value cannot exhaust
// the thread's stack.

class JsonValueWriter {
 public:
  // Output is appended to the caller's string. Only the view of indent is kept, so the indent text
  // must outlive the writer.
  JsonValueWriter(std::string& out, bool pretty, std::string_view indent)
      : out_(out), pretty_(pretty), indent_(indent) {}

  // begin_value writes the root whole, or opens it and pushes a frame. Each loop pass then either
  // writes the next element of the innermost frame or closes it. Compact example, Array [Int 1]:
  // begin_value writes {"Array":[ and pushes; pass one writes {"Int":1}; pass two finds next == 1
  // == size and writes ] then }, giving {"Array":[{"Int":1}]}.
  void write(const PropValue& root, std::size_t level) {
    begin_value(root, level);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const std::size_t size = container_size(*top.container);
      if (top.next == size) {
        // These fields are copied out because pop_back destroys the frame that top refers to.
        const std::size_t bracket_level = top.bracket_level;
        const bool is_map = top.container->kind() == PropKind::Map;
        stack_.pop_back();
        newline(bracket_level);
        out_.push_back(is_map ? '}' : ']');
        // bracket_level is one deeper than the tagged object's braces, so this closes the object
        // that begin_value opened at the outer level.
        end_variant(bracket_level - 1);
        continue;
      }
      // The post-increment is stored in the frame before any nested frame is pushed, so the walk
      // resumes at the following element when the child completes.
      const std::size_t index = top.next++;
      const std::size_t element_level = top.bracket_level + 1;
      if (index > 0) out_.push_back(',');
      newline(element_level);
      const PropValue& container = *top.container;  // `top` may dangle once begin_value pushes.
      switch (container.kind()) {
        // Byte list elements are bare decimal numbers without a tag, the form the reader's
        // BytesFrame accepts.
        case PropKind::Bytes:
          fmt::format_to(std::back_inserter(out_), "{}", container.as_bytes()[index]);
          break;
        case PropKind::Array:
          begin_value(container.as_array()[index], element_level);
          break;
        // Members are written in the map's entry order. Each name is a plain JSON string and each
        // value is tagged.
        case PropKind::Map: {
          const PropMapEntry& entry = container.as_map().entries()[index];
          append_json_string(out_, entry.key);
          out_.push_back(':');
          if (pretty_) out_.push_back(' ');
          begin_value(entry.value, element_level);
          break;
        }
        // Only Bytes, Array and Map values are ever pushed, so reaching a scalar here means the
        // frame invariant is broken.
        default:
          internal_fault("json writer frame holds a scalar");
      }
    }
  }

 private:
  struct Frame {
    // Points into the value tree, not into stack_, so it stays valid while the stack grows.
    const PropValue* container;  // Bytes, Array or Map value whose payload is being written
    // Index of the element to write next; the frame closes when this equals the container's size.
    std::size_t next;
    // Indentation level of the kind-name line and of the closing bracket. Elements sit one level
    // deeper.
    std::size_t bracket_level;
  };

  static std::size_t container_size(const PropValue& v) {
    switch (v.kind()) {
      case PropKind::Bytes:
        return v.as_bytes().size();
      case PropKind::Array:
        return v.as_array().size();
      case PropKind::Map:
        return v.as_map().size();
      default:
        // Scalars count as empty. write never asks for them, since only containers get frames.
        return 0;
    }
  }

  void newline(std::size_t level) {
    // Compact output gets no whitespace at all; the space after a colon is likewise written only
    // when pretty.
    if (!pretty_) return;
    out_.push_back('\n');
    for (std::size_t i = 0; i < level; ++i) out_.append(indent_);
  }

  // Closes the one-member tagged object on its own line at the object's level.
  void end_variant(std::size_t level) {
    newline(level);
    out_.push_back('}');
  }

  // Writes the value's opening, and all of it unless it is a non-empty container, which is pushed.
  void begin_value(const PropValue& v, std::size_t level) {
    const PropKind kind = v.kind();
    // Null is the only kind written without an object, matching the reader, which accepts a bare
    // name only for Null.
    if (kind == PropKind::Null) {
      append_json_string(out_, "Null");
      return;
    }
    // Pretty example, Int 5 at level 0 with a two-space indent: {, newline, two spaces, "Int": 5,
    // newline, }.
    out_.push_back('{');
    newline(level + 1);
    append_json_string(out_, variant_name(kind));
    out_.push_back(':');
    if (pretty_) out_.push_back(' ');
    switch (kind) {
      case PropKind::Bool:
        out_.append(v.as_bool() ? "true" : "false");
        break;
      case PropKind::Int:
        fmt::format_to(std::back_inserter(out_), "{}", v.as_int());
        break;
      case PropKind::UInt:
        fmt::format_to(std::back_inserter(out_), "{}", v.as_uint());
        break;
      case PropKind::Float:
        append_json_float(out_, v.as_float());
        break;
      case PropKind::String:
        append_json_string(out_, v.as_string());
        break;
      case PropKind::Bytes:
      case PropKind::Array:
      case PropKind::Map: {
        const bool is_map = kind == PropKind::Map;
        // Empty containers are written inline as [] or {} with no frame, so they never get a line
        // break inside them.
        if (container_size(v) == 0) {
          out_.append(is_map ? "{}" : "[]");
          break;
        }
        out_.push_back(is_map ? '{' : '[');
        // The frame records &v. v is part of the root passed to write, so it outlives the frame.
        stack_.push_back(Frame{&v, 0, level + 1});
        // end_variant is skipped here. The loop in write calls it when this frame's last element
        // is done.
        return;  // closed when its frame completes
      }
      case PropKind::Null:
        break;
    }
    end_variant(level);
  }

  std::string& out_;
  bool pretty_;
  std::string_view indent_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------------------
// Reading. The SAX handler builds the value with an explicit stack of open payloads; each event is checked
// against what the innermost open payload expects next.

struct VariantFrame {
  // AwaitKey after the opening brace, AwaitPayload once the kind name was read, AwaitEnd once the
  // payload is stored. A second member or a closing brace is judged by this state.
  enum class State : std::uint8_t { AwaitKey, AwaitPayload, AwaitEnd };
  State state = State::AwaitKey;
  // A placeholder until on_key sets the kind from the member name.
  PropKind kind = PropKind::Null;
  PropValue value;  // the finished value once the payload was read
};
struct BytesFrame {
  // Collects the bare integers of a Bytes payload, each checked to be 0 to 255.
  PropBytes bytes;
};
struct ArrayFrame {
  PropArray items;
};
struct MapFrame {
  PropMap map;
  // The pending member name, moved into the map when that member's tagged value is delivered.
  std::string key;
  // True between a member name and the delivery of its value. Only then does at_value_position
  // allow a tagged value to start.
  bool has_key = false;
};
using ReadFrame = std::variant<VariantFrame, BytesFrame, ArrayFrame, MapFrame>;

// Builds one value from the reader's events; the first refusal is kept and stops the parse.
class PropValueBuilder {
 public:
  bool failed() const { return error_.has_value(); }
  // Valid only when failed() is true.
  const std::string& error() const { return *error_; }
  // Set only when the top-level tagged value closes with an empty stack.
  std::optional<PropValue>& result() { return result_; }

  // Each on_* returns false once the input is refused.
  bool on_null() {
    // Every on_* handler checks in the same order: the payload of a variant awaiting it, then an
    // element of an open byte list, then a place where only a tagged value may stand, where a bare
    // scalar or array is refused.
    if (auto* v = payload_variant()) {
      if (v->kind == PropKind::Null) return finish_payload(*v, PropValue::null());
      return payload_mismatch(*v, "null");
    }
    if (auto* b = top<BytesFrame>()) return bytes_refused(*b, "null");
    return refuse_at_value("null");
  }

  bool on_bool(bool x) {
    if (auto* v = payload_variant()) {
      if (v->kind == PropKind::Bool) return finish_payload(*v, PropValue::boolean(x));
      return payload_mismatch(*v, "a boolean");
    }
    if (auto* b = top<BytesFrame>()) return bytes_refused(*b, "a boolean");
    return refuse_at_value("a boolean");
  }

  // Integers arrive split by sign: the lexer hands out non-negative integers as unsigned and the rest as
  // signed ("-0" included, which is why the signed path accepts zero where a non-negative is wanted).
  bool on_signed(std::int64_t x) {
    if (auto* v = payload_variant()) {
      switch (v->kind) {
        case PropKind::Int:
          return finish_payload(*v, PropValue::integer(x));
        case PropKind::UInt:
          // Zero arrives here only as "-0", so a UInt payload of -0 is taken as 0 and any negative
          // is refused.
          if (x >= 0) return finish_payload(*v, PropValue::uinteger(static_cast<std::uint64_t>(x)));
          return fail(fmt::format("invalid value: integer `{}`, expected a non-negative integer for UInt", x));
        case PropKind::Float:
          // The conversion rounds to the nearest double, so integers beyond 2^53 in magnitude may
          // lose their low digits.
          return finish_payload(*v, PropValue::floating(static_cast<double>(x)));
        default:
          return payload_mismatch(*v, "an integer");
      }
    }
    if (auto* b = top<BytesFrame>()) {
      // Only "-0" and negatives come through the signed path, so of these only -0 is accepted as a
      // byte.
      if (x >= 0 && x <= 255) {
        b->bytes.push_back(static_cast<std::uint8_t>(x));
        return true;
      }
      return fail(fmt::format("invalid value: integer `{}`, expected a byte from 0 to 255", x));
    }
    return refuse_at_value("a number");
  }

  bool on_unsigned(std::uint64_t x) {
    if (auto* v = payload_variant()) {
      switch (v->kind) {
        case PropKind::Int:
          // For example 9223372036854775807 fits Int, while 9223372036854775808 is refused here.
          if (x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return finish_payload(*v, PropValue::integer(static_cast<std::int64_t>(x)));
          }
          return fail(fmt::format("invalid value: integer `{}`, expected a signed 64-bit integer for Int", x));
        case PropKind::UInt:
          return finish_payload(*v, PropValue::uinteger(x));
        case PropKind::Float:
          return finish_payload(*v, PropValue::floating(static_cast<double>(x)));
        default:
          return payload_mismatch(*v, "an integer");
      }
    }
    if (auto* b = top<BytesFrame>()) {
      // For example 255 is stored and 256 is refused.
      if (x <= 255) {
        b->bytes.push_back(static_cast<std::uint8_t>(x));
        return true;
      }
      return fail(fmt::format("invalid value: integer `{}`, expected a byte from 0 to 255", x));
    }
    return refuse_at_value("a number");
  }

  // Numbers with a fraction or exponent, and integers beyond the 64-bit ranges.
  bool on_float(double x) {
    if (auto* v = payload_variant()) {
      // Only a Float payload takes a fractional number; for Int or UInt even 1.0 is refused.
      if (v->kind == PropKind::Float) return finish_payload(*v, PropValue::floating(x));
      return payload_mismatch(*v, "a number with a fraction, an exponent or beyond 64 bits");
    }
    if (auto* b = top<BytesFrame>()) return bytes_refused(*b, "a non-integer number");
    return refuse_at_value("a number");
  }

  bool on_string(std::string& s) {
    if (auto* v = payload_variant()) {
      if (v->kind == PropKind::String) return finish_payload(*v, PropValue::string(std::move(s)));
      return payload_mismatch(*v, "a string");
    }
    if (auto* b = top<BytesFrame>()) return bytes_refused(*b, "a string");
    if (!at_value_position()) return fail("unexpected string");
    // A bare string names a variant without payload; only Null is one.
    const std::optional<PropKind> kind = variant_by_name(s);
    if (!kind) return unknown_variant(s);
    if (*kind != PropKind::Null) {
      return fail(fmt::format("invalid type: unit variant, expected a {} object holding its payload", s));
    }
    return deliver(PropValue::null());
  }

  bool on_start_object() {
    // A Map payload opens a MapFrame. Any other object must be a new tagged value, which opens a
    // VariantFrame that is not counted toward the nesting depth.
    if (auto* v = payload_variant()) {
      if (v->kind != PropKind::Map) return payload_mismatch(*v, "an object");
      return push(MapFrame{});
    }
    if (auto* b = top<BytesFrame>()) return bytes_refused(*b, "an object");
    if (!at_value_position()) return fail("unexpected object");
    return push(VariantFrame{});
  }

  bool on_key(std::string& key) {
    if (auto* v = top<VariantFrame>()) {
      // For example {"Int":1,"Bool":true} is refused at the name Bool.
      if (v->state == VariantFrame::State::AwaitEnd) {
        return fail(fmt::format("invalid length: a tagged value holds exactly one member, found a second (`{}`)", key));
      }
      const std::optional<PropKind> kind = variant_by_name(key);
      if (!kind) return unknown_variant(key);
      v->kind = *kind;
      v->state = VariantFrame::State::AwaitPayload;
      return true;
    }
    // Inside a Map payload a name only marks where the next tagged value will go.
    if (auto* m = top<MapFrame>()) {
      m->key = std::move(key);
      m->has_key = true;
      return true;
    }
    return fail("unexpected object member");
  }

  bool on_end_object() {
    if (auto* v = top<VariantFrame>()) {
      // An empty object {} ends still in AwaitKey and is refused here.
      if (v->state != VariantFrame::State::AwaitEnd) return fail("invalid length: a tagged value needs one member");
      PropValue value = std::move(v->value);
      stack_.pop_back();
      return deliver(std::move(value));
    }
    if (auto* m = top<MapFrame>()) {
      // The VariantFrame under this MapFrame takes the finished map as its payload.
      PropValue value = PropValue::map(std::move(m->map));
      stack_.pop_back();
      return finish_enclosing(std::move(value));
    }
    return fail("unexpected end of object");
  }

  // Arrays appear only as Bytes or Array payloads. A bare array elsewhere, including one inside a
  // byte list, is refused.
  bool on_start_array() {
    if (auto* v = payload_variant()) {
      if (v->kind == PropKind::Bytes) return push(BytesFrame{});
      if (v->kind == PropKind::Array) return push(ArrayFrame{});
      return payload_mismatch(*v, "an array");
    }
    if (auto* b = top<BytesFrame>()) return bytes_refused(*b, "an array");
    return refuse_at_value("an array");
  }

  bool on_end_array() {
    if (auto* b = top<BytesFrame>()) {
      PropValue value = PropValue::bytes(std::move(b->bytes));
      stack_.pop_back();
      return finish_enclosing(std::move(value));
    }
    if (auto* a = top<ArrayFrame>()) {
      PropValue value = PropValue::array(std::move(a->items));
      stack_.pop_back();
      return finish_enclosing(std::move(value));
    }
    return fail("unexpected end of array");
  }

  bool fail(std::string message) {
    // Only the first message is kept, so a later parse_error cannot replace the builder's own
    // reason.
    if (!error_) error_ = std::move(message);
    return false;
  }

 private:
  template <class F>
  F* top() {
    // Gives null on an empty stack or when the top frame is another alternative.
    return stack_.empty() ? nullptr : std::get_if<F>(&stack_.back());
  }

  VariantFrame* payload_variant() {
    VariantFrame* v = top<VariantFrame>();
    // Scalar events count as payloads only in AwaitPayload; in other states they fall through to
    // the other checks.
    return v != nullptr && v->state == VariantFrame::State::AwaitPayload ? v : nullptr;
  }

  // Where a tagged value may start: the top level, an Array element, a Map member's value.
  bool at_value_position() {
    // The top level takes exactly one value; once result_ is set, nothing more may start there.
    if (stack_.empty()) return !result_.has_value();
    if (top<ArrayFrame>() != nullptr) return true;
    if (auto* m = top<MapFrame>()) return m->has_key;
    // Inside a VariantFrame or a BytesFrame, a tagged value may not start.
    return false;
  }

  bool push(ReadFrame frame) {
    // Only Bytes, Array and Map frames count toward the limit, so the depth is the number of open
    // container payloads, whatever the number of tagged objects around them.
    if (!std::holds_alternative<VariantFrame>(frame)) {
      if (container_depth_ == kJsonMaxValueDepth) {
        return fail(fmt::format("nesting deeper than {} arrays, maps and byte lists", kJsonMaxValueDepth));
      }
      ++container_depth_;
    }
    stack_.push_back(std::move(frame));
    return true;
  }

  bool finish_payload(VariantFrame& v, PropValue value) {
    v.value = std::move(value);
    v.state = VariantFrame::State::AwaitEnd;
    return true;
  }

  // A Bytes, Array or Map payload was closed: its variant object now awaits its end.
  bool finish_enclosing(PropValue value) {
    // Pairs with the increment in push, so the depth falls as each payload closes.
    --container_depth_;
    auto* v = top<VariantFrame>();
    // Payload frames are pushed only from payload_variant, so once one is popped its VariantFrame
    // should be on top.
    if (v == nullptr) internal_fault("json payload closed outside its tagged object");
    return finish_payload(*v, std::move(value));
  }

  // A complete tagged value goes to its place.
  bool deliver(PropValue value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return true;
    }
    if (auto* a = top<ArrayFrame>()) {
      a->items.push_back(std::move(value));
      return true;
    }
    if (auto* m = top<MapFrame>()) {
      m->map.set(std::move(m->key), std::move(value));  // a repeated name replaces the earlier value
      // Clearing the name means the map's next member needs its own key before a value may start.
      m->key.clear();
      m->has_key = false;
      return true;
    }
    internal_fault("json tagged value closed in a non-value position");
  }

  bool payload_mismatch(const VariantFrame& v, std::string_view found) {
    // Indexed by the kind's numeric value, so the entries must follow the same order as the
    // kind-name table.
    static constexpr std::array<std::string_view, kPropKindCount> kExpected = {
        "null", "a boolean", "a signed 64-bit integer", "a non-negative 64-bit integer", "a number",
        "a string", "an array of bytes", "an array of values", "an object of values"};
    return fail(fmt::format("invalid type: {}, expected {} for {}", found,
                            kExpected[static_cast<std::size_t>(v.kind)], variant_name(v.kind)));
  }

  bool bytes_refused(const BytesFrame&, std::string_view found) {
    return fail(fmt::format("invalid type: {}, expected a byte from 0 to 255", found));
  }

  bool refuse_at_value(std::string_view found) {
    // The message names the tagged form only where a tagged value may start; elsewhere it only
    // reports the unexpected token.
    if (at_value_position()) {
      return fail(fmt::format("invalid type: {}, expected \"Null\" or an object with one variant member", found));
    }
    return fail(fmt::format("unexpected {}", found));
  }

  bool unknown_variant(std::string_view name) {
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `Null`, `Bool`, `Int`, `UInt`, `Float`, `String`, `Bytes`, "
        "`Array`, `Map`",
        name));
  }

  std::vector<ReadFrame> stack_;
  std::size_t container_depth_ = 0;
  std::optional<PropValue> result_;
  std::optional<std::string> error_;
};

// Forwards each SAX event to the builder. Any false return makes sax_parse stop at once.
class SaxAdapter : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit SaxAdapter(PropValueBuilder& builder) : b_(builder) {}

  bool null() override { return b_.on_null(); }
  bool boolean(bool val) override { return b_.on_bool(val); }
  bool number_integer(number_integer_t val) override { return b_.on_signed(val); }
  bool number_unsigned(number_unsigned_t val) override { return b_.on_unsigned(val); }
  bool number_float(number_float_t val, const string_t&) override { return b_.on_float(val); }
  bool string(string_t& val) override { return b_.on_string(val); }
  // The JSON input format does not produce binary events, but the builder still refuses one.
  bool binary(binary_t&) override { return b_.fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return b_.on_start_object(); }
  bool key(string_t& val) override { return b_.on_key(val); }
  bool end_object() override { return b_.on_end_object(); }
  bool start_array(std::size_t) override { return b_.on_start_array(); }
  bool end_array() override { return b_.on_end_array(); }
  // position is the library's byte offset of the error. It is kept so the reported place is the
  // error itself, not how far the iterator had read.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's text starts with its own error id in brackets; the rest is the useful part.
    std::string_view text = ex.what();
    if (const std::size_t close = text.find("] "); !text.empty() && text.front() == '[' && close != text.npos) {
      text.remove_prefix(close + 2);
    }
    syntax_position_ = position;
    return b_.fail(std::string(text));
  }

  std::optional<std::size_t> syntax_position() const { return syntax_position_; }

 private:
  PropValueBuilder& b_;
  std::optional<std::size_t> syntax_position_;
};

// Reads a parsed document. Recursion is bounded by kJsonMaxValueDepth payload levels.
JsonResult<PropValue> from_document(const nlohmann::json& doc, std::size_t depth) {
  auto refuse = [](std::string message) { return std::unexpected(JsonReadError{std::move(message), 0, 0}); };
  if (doc.is_string()) {
    const std::string& name = doc.get_ref<const std::string&>();
    const std::optional<PropKind> kind = variant_by_name(name);
    if (!kind) return refuse(fmt::format("unknown variant `{}`", name));
    if (*kind != PropKind::Null) {
      return refuse(fmt::format("invalid type: unit variant, expected a {} object holding its payload", name));
    }
    return PropValue::null();
  }
  if (!doc.is_object()) {
    return refuse(fmt::format("invalid type: {}, expected \"Null\" or an object with one variant member",
                              doc.type_name()));
  }
  // Rejects both {} and objects with several members; a tagged value has exactly one.
  if (doc.size() != 1) return refuse("invalid length: a tagged value holds exactly one member");
  const auto member = doc.items().begin();
  const std::optional<PropKind> kind = variant_by_name(member.key());
  if (!kind) return refuse(fmt::format("unknown variant `{}`", member.key()));
  const nlohmann::json& p = member.value();
  auto mismatch = [&] {
    return refuse(fmt::format("invalid type: {}, expected the payload of {}", p.type_name(), member.key()));
  };
  // The check comes before the payload is looked at, so only container kinds count. depth rises by
  // one per Array or Map level, from 0 at the root.
  if ((*kind == PropKind::Bytes || *kind == PropKind::Array || *kind == PropKind::Map) &&
      depth == kJsonMaxValueDepth) {
    return refuse(fmt::format("nesting deeper than {} arrays, maps and byte lists", kJsonMaxValueDepth));
  }
  switch (*kind) {
    case PropKind::Null:
      if (!p.is_null()) return mismatch();
      return PropValue::null();
    case PropKind::Bool:
      if (!p.is_boolean()) return mismatch();
      return PropValue::boolean(p.get<bool>());
    case PropKind::Int:
      // nlohmann stores non-negative integers as unsigned and negative ones as signed, so both
      // branches are needed.
      if (p.is_number_unsigned()) {
        const auto x = p.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return refuse(fmt::format("invalid value: integer `{}`, expected a signed 64-bit integer for Int", x));
        }
        return PropValue::integer(static_cast<std::int64_t>(x));
      }
      if (p.is_number_integer()) return PropValue::integer(p.get<std::int64_t>());
      return mismatch();
    case PropKind::UInt:
      if (p.is_number_unsigned()) return PropValue::uinteger(p.get<std::uint64_t>());
      if (p.is_number_integer() && p.get<std::int64_t>() == 0) return PropValue::uinteger(0);  // "-0"
      return mismatch();
    case PropKind::Float:
      if (p.is_number_unsigned()) return PropValue::floating(static_cast<double>(p.get<std::uint64_t>()));
      if (p.is_number_integer()) return PropValue::floating(static_cast<double>(p.get<std::int64_t>()));
      if (p.is_number_float()) return PropValue::floating(p.get<double>());
      return mismatch();
    case PropKind::String:
      if (!p.is_string()) return mismatch();
      return PropValue::string(p.get<std::string>());
    case PropKind::Bytes: {
      if (!p.is_array()) return mismatch();
      PropBytes bytes;
      bytes.reserve(p.size());  // bounded by the parsed document, not by a count in the input
      for (const nlohmann::json& e : p) {
        // Accepted: unsigned up to 255, or a signed zero from "-0". Negative, larger and
        // fractional numbers are refused, with the element's dump in the message.
        const bool in_range = (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) ||
                              (e.is_number_integer() && e.get<std::int64_t>() == 0);
        if (!in_range) return refuse(fmt::format("invalid value: {}, expected a byte from 0 to 255", e.dump()));
        bytes.push_back(static_cast<std::uint8_t>(e.is_number_unsigned() ? e.get<std::uint64_t>() : 0));
      }
      return PropValue::bytes(std::move(bytes));
    }
    case PropKind::Array: {
      if (!p.is_array()) return mismatch();
      PropArray items;
      items.reserve(p.size());
      for (const nlohmann::json& e : p) {
        JsonResult<PropValue> item = from_document(e, depth + 1);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return PropValue::array(std::move(items));
    }
    case PropKind::Map: {
      if (!p.is_object()) return mismatch();
      PropMap map;
      map.reserve(p.size());
      // nlohmann::json keeps objects in a std::map, so members are inserted in sorted name order,
      // not text order, and the parser has already merged repeated names.
      for (const auto& [key, e] : p.items()) {
        JsonResult<PropValue> item = from_document(e, depth + 1);
        if (!item) return item;
        map.set(key, std::move(*item));
      }
      return PropValue::map(std::move(map));
    }
  }
  internal_fault("unreachable property kind");
}

}  // namespace

std::string JsonReadError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {}, column {}", message, line, column);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        // u is the unsigned byte, so bytes from 0x80 up are not taken for control characters.
        if (u < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// One layout for every float width: the shortest round-trip digits of the value at its own width (a float
// is not widened first, or its digits would be the double's), then laid out by the exponent.
template <class Float>
void append_json_floating(std::string& out, Float value) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Scientific form first ("-1.2345e+06"): it gives the digits and the exponent apart.
  char buf[64];
  // With no precision given, to_chars gives the shortest digits that read back to the same value
  // of this type.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) internal_fault("shortest float digits do not fit 64 bytes");
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e_pos = sci.find('e');
  char digits[32];
  std::size_t n = 0;
  // Mantissa digits without the point: "-1.2345e+06" gives "12345", n = 5, after the sign has been
  // written.
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exponent = 0;
  const char* exp_begin = sci.data() + e_pos + 1;
  // from_chars does not accept a leading plus, so it is skipped first.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);

  const std::string_view d(digits, n);
  // Plain form. 1.2345e+06: int_digits 7 > n 5, giving "1234500.0". 1.5e+00: int_digits 1 < n 2,
  // giving "1.5".
  if (exponent >= 0 && exponent <= 15) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
      out.append(d);
      out.append(int_digits - n, '0');
      out.append(".0");
    } else {
      out.append(d.substr(0, int_digits));
      out.push_back('.');
      out.append(d.substr(int_digits));
    }
  } else if (exponent < 0 && exponent >= -5) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  }
}

}  // namespace

// Both overloads share one layout; the float overload keeps the float's own shortest digits.
void append_json_float(std::string& out, double value) { append_json_floating(out, value); }

void append_json_f32(std::string& out, float value) { append_json_floating(out, value); }

// Compact text starting at level 0, appended to out.
void prop_value_to_json(const PropValue& value, std::string& out) { JsonValueWriter(out, false, {}).write(value, 0); }

std::string prop_value_to_json(const PropValue& value) {
  std::string out;
  prop_value_to_json(value, out);
  return out;
}

// level sets the indentation of the inner lines and closing brace, for nesting inside larger
// pretty text; the first brace itself gets no indent.
void prop_value_to_json_pretty(const PropValue& value, std::string& out, std::size_t level, std::string_view indent) {
  JsonValueWriter(out, true, indent).write(value, level);
}

JsonResult<PropValue> prop_value_from_json(std::string_view text) {
  PropValueBuilder builder;
  SaxAdapter sax(builder);
  const char* reached = text.data();
  const TrackedIterator first(text.data(), &reached);
  const TrackedIterator last(text.data() + text.size(), &reached);
  // The final true makes the parse strict, so anything but space after the single value is a
  // syntax error.
  const bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || builder.failed()) {
    // A syntax error uses the library's position. A builder refusal uses the offset the iterators
    // report through reached, that is, how far reading had got.
    const std::size_t offset = sax.syntax_position().value_or(static_cast<std::size_t>(reached - text.data()));
    const auto [line, column] = line_column(text, offset);
    // The fallback message covers a parse that failed with no message recorded.
    return std::unexpected(JsonReadError{builder.failed() ? builder.error() : "invalid JSON", line, column});
  }
  // A successful parse with no failure must have delivered the top-level value.
  if (!builder.result()) internal_fault("json reader finished without a value");
  return std::move(*builder.result());
}

JsonResult<PropValue> prop_value_from_json_value(const nlohmann::json& document) {
  // Starts the recursion at depth 0; the document is already parsed, so errors carry no line or
  // column.
  return from_document(document, 0);
}

}  // namespace velvaroot
