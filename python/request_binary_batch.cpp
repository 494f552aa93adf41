#include "request_binary_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "api/database_writes.hpp"

namespace velvaroot::py {

namespace {

constexpr std::size_t kNodeHeaderBytes = 10;
constexpr std::size_t kMinNodeRecordBytes = 14;
constexpr std::size_t kEdgeHeaderBytes = 4;
constexpr std::size_t kMinEdgeRecordBytes = 43;
constexpr std::uint16_t kNodeBatchVersion = 2;
constexpr std::size_t kMaxBatchLabelBytes = 255;
constexpr std::size_t kMaxBatchNodeLabels = 10;

PendingException batch_error(std::string message) { return lazy_value_error(std::move(message)); }

// The read position over one buffer. Every read checks that enough bytes remain before it moves on.
class BinaryCursor {
 public:
  explicit BinaryCursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

  PyStatus ensure_remaining(std::size_t n) const {
    const std::size_t have = bytes_.size() - offset_;
    if (n <= have) return {};
    return py_fail(
        batch_error(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})", offset_, n, have)));
  }

  PyResult<std::string_view> read_bytes(std::size_t n) {
    if (PyStatus ok = ensure_remaining(n); !ok) return py_fail(std::move(ok.error()));
    std::string_view out(reinterpret_cast<const char*>(bytes_.data() + offset_), n);
    offset_ += n;
    return out;
  }

  template <class T>
  PyResult<T> read_le() {
    PyResult<std::string_view> raw = read_bytes(sizeof(T));
    if (!raw) return py_fail(std::move(raw.error()));
    // Assembled byte by byte: the format is little-endian whatever the machine is.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>((*raw)[i])) << (8 * i);
    }
    if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<float>(static_cast<std::uint32_t>(value));
    } else {
      return static_cast<T>(value);
    }
  }

  std::size_t offset() const noexcept { return offset_; }
  std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t offset_ = 0;
};

// The first UTF-8 fault in `text`, described with the offending run's length from where it starts, or
// none when the whole text is valid. An unfinished sequence at the end is "incomplete".
std::optional<std::string> utf8_fault(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = byte(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const auto invalid = [&](std::size_t length) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, start);
    };
    const auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    const auto continuation = [](std::uint8_t b) { return b >= 0x80 && b <= 0xBF; };
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    const std::uint8_t second = byte(i + 1);
    bool second_ok = continuation(second);
    if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
    if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
    if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
    if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!continuation(byte(i + k))) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

// The code point starting at `i` of valid UTF-8.
char32_t decode_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[k])); };
  const char32_t first = b(i);
  if (first < 0x80) return first;
  if (first < 0xE0) return ((first & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (first < 0xF0) return ((first & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  return ((first & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

PyResult<std::string> read_utf8(BinaryCursor& cursor, std::size_t length, std::string_view what) {
  PyResult<std::string_view> raw = cursor.read_bytes(length);
  if (!raw) return py_fail(std::move(raw.error()));
  if (std::optional<std::string> fault = utf8_fault(*raw)) {
    return py_fail(batch_error(fmt::format("Invalid UTF-8 in {}: {}", what, *fault)));
  }
  return std::string(*raw);
}

// The bytes of the last label that passed the checks. A buffer usually repeats a few labels record after
// record, and bytes equal to ones already checked pass again without the UTF-8 and name-rule walks.
struct CheckedLabelMemo {
  std::string_view last;
};

PyResult<std::string> read_label(BinaryCursor& cursor, std::string_view utf8_what, std::string_view rule_ctx,
                                 CheckedLabelMemo& memo) {
  PyResult<std::uint16_t> length = cursor.read_le<std::uint16_t>();
  if (!length) return py_fail(std::move(length.error()));
  if (*length == 0 || *length > kMaxBatchLabelBytes) {
    return py_fail(batch_error("label length must be between 1 and 255 bytes"));
  }
  PyResult<std::string_view> raw = cursor.read_bytes(*length);
  if (!raw) return py_fail(std::move(raw.error()));
  if (*raw == memo.last) return std::string(*raw);
  if (std::optional<std::string> fault = utf8_fault(*raw)) {
    return py_fail(batch_error(fmt::format("Invalid UTF-8 in {}: {}", utf8_what, *fault)));
  }
  std::string label(*raw);
  if (PyStatus ok = validate_batch_label(label, rule_ctx); !ok) return py_fail(std::move(ok.error()));
  memo.last = *raw;
  return label;
}

// props_len and the bytes after it, left unparsed: the text of a JSON object, empty for no properties.
PyResult<std::string_view> read_props_text(BinaryCursor& cursor) {
  PyResult<std::uint32_t> length = cursor.read_le<std::uint32_t>();
  if (!length) return py_fail(std::move(length.error()));
  return cursor.read_bytes(*length);
}

// The properties of one record from its JSON text; `kind` is "node" or "edge". Needs no interpreter lock.
PyResult<PropMap> parse_props(std::string_view text, std::string_view kind, const char* not_object) {
  if (text.empty()) return PropMap{};
  JsonResult<PropValue> value = plain_json_to_prop_value(text);
  if (!value) {
    return py_fail(batch_error(fmt::format("Invalid JSON in {} props: {}", kind, value.error().display())));
  }
  if (value->kind() != PropKind::Map) return py_fail(lazy_value_error_static(not_object));
  return std::move(value->as_map());
}

// Batches below this many records parse their properties on the calling thread: handing work to the
// pool costs more than it saves there.
constexpr std::size_t kParallelPropsMinRecords = 2048;

// Parses the properties of every input from its text, in parallel for a large batch. The answer is the
// failure of the lowest-numbered record, which is the one a parse in list order would meet first.
template <class Input>
PyStatus parse_all_props(std::vector<Input>& inputs, std::span<const std::string_view> texts,
                         std::string_view kind, const char* not_object) {
  std::mutex failure_mutex;
  std::size_t failed_at = inputs.size();
  std::optional<PendingException> failure;
  const auto parse_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PyResult<PropMap> props = parse_props(texts[i], kind, not_object);
      if (props) {
        inputs[i].props = std::move(*props);
        continue;
      }
      std::lock_guard lock(failure_mutex);
      if (i < failed_at) {
        failed_at = i;
        failure = std::move(props.error());
      }
      return;  // later records of this range cannot fail earlier
    }
  };
  if (inputs.size() < kParallelPropsMinRecords) {
    parse_range(0, inputs.size());
  } else {
    cpu_thread_pool().parallel_for(inputs.size(), parse_range);
  }
  if (failure) return py_fail(std::move(*failure));
  return {};
}

// Decodes `count` records with `decode_record`, which reads one record except for parsing its properties
// and hands back their text, then parses all properties. The first fault in buffer order wins: a record
// whose properties fail to parse comes before any later record, so its failure is reported when it
// precedes the first malformed record, and the malformed record's otherwise.
template <class Input, class DecodeRecord>
PyResult<std::vector<Input>> decode_records(BinaryCursor& cursor, std::uint32_t count, std::size_t reserve,
                                            DecodeRecord&& decode_record, std::string_view kind,
                                            const char* not_object, std::string_view noun) {
  std::vector<Input> inputs;
  std::vector<std::string_view> texts;
  inputs.reserve(reserve);
  texts.reserve(reserve);
  std::optional<PendingException> malformed;
  CheckedLabelMemo memo;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view text;
    PyResult<Input> input = decode_record(cursor, text, memo);
    if (!input) {
      malformed = std::move(input.error());
      break;
    }
    inputs.push_back(std::move(*input));
    texts.push_back(text);
  }
  if (PyStatus parsed = parse_all_props(inputs, texts, kind, not_object); !parsed) {
    return py_fail(std::move(parsed.error()));
  }
  if (malformed) return py_fail(std::move(*malformed));
  if (cursor.remaining() != 0) {
    return py_fail(batch_error(fmt::format("Binary buffer has {} trailing bytes after decoding {} {}",
                                           cursor.remaining(), count, noun)));
  }
  return inputs;
}

PyResult<NodeInput> decode_node_record(BinaryCursor& cursor, std::string_view& props_text, CheckedLabelMemo& memo) {
  NodeInput node;
  PyResult<std::uint8_t> label_count = cursor.read_le<std::uint8_t>();
  if (!label_count) return py_fail(std::move(label_count.error()));
  if (*label_count < 1 || *label_count > kMaxBatchNodeLabels) {
    return py_fail(batch_error("node binary label_count must be between 1 and 10"));
  }
  node.labels.reserve(*label_count);
  for (std::uint8_t i = 0; i < *label_count; ++i) {
    PyResult<std::string> label = read_label(cursor, "node label", "node label", memo);
    if (!label) return py_fail(std::move(label.error()));
    if (std::find(node.labels.begin(), node.labels.end(), *label) != node.labels.end()) {
      return py_fail(batch_error(fmt::format("node binary labels contain duplicate label '{}'", *label)));
    }
    node.labels.push_back(std::move(*label));
  }
  PyResult<float> weight = cursor.read_le<float>();
  if (!weight) return py_fail(std::move(weight.error()));
  node.weight = *weight;
  PyResult<std::uint16_t> key_length = cursor.read_le<std::uint16_t>();
  if (!key_length) return py_fail(std::move(key_length.error()));
  PyResult<std::string> key = read_utf8(cursor, *key_length, "node key");
  if (!key) return py_fail(std::move(key.error()));
  node.key = std::move(*key);
  PyResult<std::string_view> props = read_props_text(cursor);
  if (!props) return py_fail(std::move(props.error()));
  props_text = *props;
  return node;
}

PyResult<EdgeInput> decode_edge_record(BinaryCursor& cursor, std::string_view& props_text, CheckedLabelMemo& memo) {
  EdgeInput edge;
  PyResult<std::uint64_t> from = cursor.read_le<std::uint64_t>();
  if (!from) return py_fail(std::move(from.error()));
  edge.from = *from;
  PyResult<std::uint64_t> to = cursor.read_le<std::uint64_t>();
  if (!to) return py_fail(std::move(to.error()));
  edge.to = *to;
  PyResult<std::string> label = read_label(cursor, "edge label", "edge label", memo);
  if (!label) return py_fail(std::move(label.error()));
  edge.label = std::move(*label);
  PyResult<float> weight = cursor.read_le<float>();
  if (!weight) return py_fail(std::move(weight.error()));
  edge.weight = *weight;
  PyResult<std::int64_t> valid_from = cursor.read_le<std::int64_t>();
  if (!valid_from) return py_fail(std::move(valid_from.error()));
  if (*valid_from != 0) edge.valid_from = *valid_from;
  PyResult<std::int64_t> valid_to = cursor.read_le<std::int64_t>();
  if (!valid_to) return py_fail(std::move(valid_to.error()));
  if (*valid_to != 0) edge.valid_to = *valid_to;
  PyResult<std::string_view> props = read_props_text(cursor);
  if (!props) return py_fail(std::move(props.error()));
  props_text = *props;
  return edge;
}

}  // namespace

PyStatus validate_batch_label(std::string_view text, std::string_view ctx) {
  if (text.empty()) return py_fail(batch_error(fmt::format("{} must not be empty", ctx)));
  if (text.size() > kMaxBatchLabelBytes) {
    return py_fail(batch_error(fmt::format("{} must be at most 255 UTF-8 bytes", ctx)));
  }
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<std::uint8_t>(text[last]) & 0xC0) == 0x80) --last;
  if (is_white_space(decode_at(text, 0)) || is_white_space(decode_at(text, last))) {
    return py_fail(batch_error(fmt::format("{} must not contain leading or trailing whitespace", ctx)));
  }
  // In UTF-8 these bytes only ever stand for themselves.
  const bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b < 0x20 || b == 0x7F;
  });
  if (has_control) {
    return py_fail(batch_error(fmt::format("{} must not contain ASCII control characters or NUL", ctx)));
  }
  return {};
}

PyResult<std::vector<NodeInput>> decode_node_batch(std::span<const std::byte> buffer) {
  BinaryCursor cursor(buffer);
  PyResult<std::string_view> magic = cursor.read_bytes(4);
  if (!magic) return py_fail(std::move(magic.error()));
  if (*magic != "VRNB") {
    return py_fail(batch_error(
        "Unsupported node binary batch format: expected VRNB version 2 header; old version 1 buffers are not "
        "supported"));
  }
  PyResult<std::uint16_t> version = cursor.read_le<std::uint16_t>();
  if (!version) return py_fail(std::move(version.error()));
  if (*version != kNodeBatchVersion) {
    return py_fail(
        batch_error(fmt::format("Unsupported node binary batch version {}; expected version 2", *version)));
  }
  PyResult<std::uint32_t> count = cursor.read_le<std::uint32_t>();
  if (!count) return py_fail(std::move(count.error()));

  // A count larger than the buffer could hold reserves only what the buffer could hold.
  const std::size_t reserve =
      std::min<std::size_t>(*count, (buffer.size() - kNodeHeaderBytes) / kMinNodeRecordBytes);
  return decode_records<NodeInput>(cursor, *count, reserve, decode_node_record, "node",
                                   "Node props must be a JSON object", "nodes");
}

PyResult<std::vector<EdgeInput>> decode_edge_batch(std::span<const std::byte> buffer) {
  BinaryCursor cursor(buffer);
  PyResult<std::uint32_t> count = cursor.read_le<std::uint32_t>();
  if (!count) return py_fail(std::move(count.error()));

  const std::size_t reserve =
      std::min<std::size_t>(*count, (buffer.size() - kEdgeHeaderBytes) / kMinEdgeRecordBytes);
  return decode_records<EdgeInput>(cursor, *count, reserve, decode_edge_record, "edge",
                                   "Edge props must be a JSON object", "edges");
}

}  // namespace velvaroot::py
