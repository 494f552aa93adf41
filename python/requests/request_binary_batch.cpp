#include "requests/request_binary_batch.hpp"

#include <algorithm>
#include <atomic>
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

constexpr std::uint16_t kNodeBatchVersion = 2;
constexpr std::size_t kMaxBatchLabelBytes = 255;
constexpr std::size_t kMaxBatchNodeLabels = 10;

PendingException batch_error(std::string message) { return lazy_value_error(std::move(message)); }

// The read position over one buffer. Every read checks that enough bytes remain before it moves on.
class BinaryCursor {
 public:
  // Reads from `offset` on; the offsets and sizes in its messages count from the buffer's start.
  BinaryCursor(std::span<const std::byte> bytes, std::size_t offset) : bytes_(bytes), offset_(offset) {}

  PyStatus ensure_remaining(std::size_t n) const {
    const std::size_t have = bytes_.size() - offset_;
    if (n <= have) return {};
    return py_fail(
        batch_error(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})", offset_, n, have)));
  }

  PyResult<std::string_view> read_bytes(std::size_t n) {
    VR_TRY(ensure_remaining(n));
    std::string_view out(reinterpret_cast<const char*>(bytes_.data() + offset_), n);
    offset_ += n;
    return out;
  }

  template <class T>
  PyResult<T> read_le() {
    PyResult<std::string_view> raw = read_bytes(sizeof(T));
    VR_TRY(raw);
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
  std::size_t offset_;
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

PyResult<std::string_view> read_utf8(BinaryCursor& cursor, std::size_t length, std::string_view what) {
  PyResult<std::string_view> raw = cursor.read_bytes(length);
  VR_TRY(raw);
  if (std::optional<std::string> fault = utf8_fault(*raw)) {
    return py_fail(batch_error(fmt::format("Invalid UTF-8 in {}: {}", what, *fault)));
  }
  return *raw;
}

// The bytes of the last label that passed the checks. A buffer usually repeats a few labels record after
// record, and bytes equal to ones already checked pass again without the UTF-8 and name-rule walks.
struct CheckedLabelMemo {
  std::string_view last;
};

PyResult<std::string_view> read_label(BinaryCursor& cursor, std::string_view utf8_what, std::string_view rule_ctx,
                                      CheckedLabelMemo& memo) {
  PyResult<std::uint16_t> length = cursor.read_le<std::uint16_t>();
  VR_TRY(length);
  if (*length == 0 || *length > kMaxBatchLabelBytes) {
    return py_fail(batch_error("label length must be between 1 and 255 bytes"));
  }
  PyResult<std::string_view> raw = cursor.read_bytes(*length);
  VR_TRY(raw);
  if (*raw == memo.last) return *raw;
  if (std::optional<std::string> fault = utf8_fault(*raw)) {
    return py_fail(batch_error(fmt::format("Invalid UTF-8 in {}: {}", utf8_what, *fault)));
  }
  VR_TRY(validate_batch_label(*raw, rule_ctx));
  memo.last = *raw;
  return *raw;
}

// props_len and the bytes after it, left unparsed: the text of a JSON object, empty for no properties.
PyResult<std::string_view> read_props_text(BinaryCursor& cursor) {
  PyResult<std::uint32_t> length = cursor.read_le<std::uint32_t>();
  VR_TRY(length);
  return cursor.read_bytes(*length);
}

// The properties of one record from its JSON text, into `props` (left empty for an empty text); `kind` is
// "node" or "edge". Needs no interpreter lock.
PyStatus parse_props(PropMap& props, std::string_view text, std::string_view kind, const char* not_object) {
  if (text.empty()) return {};
  JsonResult<PropValue> value = plain_json_to_prop_value(text);
  if (!value) {
    return py_fail(batch_error(fmt::format("Invalid JSON in {} props: {}", kind, value.error().display())));
  }
  if (value->kind() != PropKind::Map) return py_fail(lazy_value_error_static(not_object));
  props = std::move(value->as_map());
  return {};
}

// Only the length fields of a record, read to find where the next record starts. Every read is
// bounds-checked and every length range the decoders check is checked here too, so that a record this
// reader passes fails a decoder, if at all, only on what its bytes say (UTF-8, label rules, duplicates,
// JSON), and a record it stops at fails a decoder too.
class LayoutCursor {
 public:
  LayoutCursor(std::span<const std::byte> bytes, std::size_t offset) : bytes_(bytes), offset_(offset) {}

  bool skip(std::size_t n) {
    if (n > bytes_.size() - offset_) return false;
    offset_ += n;
    return true;
  }

  template <class T>
  bool read_le(T& out) {
    if (sizeof(T) > bytes_.size() - offset_) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[offset_ + i])) << (8 * i);
    }
    out = static_cast<T>(value);
    offset_ += sizeof(T);
    return true;
  }

  bool skip_label() {
    std::uint16_t length = 0;
    return read_le(length) && length != 0 && length <= kMaxBatchLabelBytes && skip(length);
  }

  // u32 props_len and the props bytes.
  bool skip_props() {
    std::uint32_t length = 0;
    return read_le(length) && skip(length);
  }

  std::size_t offset() const noexcept { return offset_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t offset_;
};

// With `node`, also gives its label list and key the capacity the record's lengths ask for.
bool skip_node_record(LayoutCursor& cursor, NodeInput* node = nullptr) {
  std::uint8_t label_count = 0;
  if (!cursor.read_le(label_count) || label_count < 1 || label_count > kMaxBatchNodeLabels) return false;
  if (node != nullptr) node->labels.reserve(label_count);
  for (std::uint8_t i = 0; i < label_count; ++i) {
    if (!cursor.skip_label()) return false;
  }
  std::uint16_t key_length = 0;
  if (!cursor.skip(sizeof(float)) || !cursor.read_le(key_length)) return false;
  if (node != nullptr) node->key.reserve(key_length);
  return cursor.skip(key_length) && cursor.skip_props();
}

// The engine reads a batch's node labels and keys in list order and frees them there, and it does so
// markedly faster when their storage was taken in that order on one thread than when each came from
// whichever worker decoded its record. So before the records are decoded side by side, one more walk over
// the length fields of the whole records gives every node's label list and key their capacity here, and
// the decoders fill it.
void reserve_node_storage(std::span<const std::byte> buffer, std::size_t offset, std::span<NodeInput> nodes) {
  LayoutCursor cursor(buffer, offset);
  for (NodeInput& node : nodes) {
    // The layout pass read these records whole, so none fails; a failure would only end the walk early.
    if (!skip_node_record(cursor, &node)) return;
  }
}

void reserve_no_storage(std::span<const std::byte>, std::size_t, std::span<EdgeInput>) {}

bool skip_edge_record(LayoutCursor& cursor) {
  constexpr std::size_t kEndpointBytes = 16;           // from, to
  constexpr std::size_t kWeightAndValidityBytes = 20;  // weight, valid_from, valid_to
  return cursor.skip(kEndpointBytes) && cursor.skip_label() && cursor.skip(kWeightAndValidityBytes) &&
         cursor.skip_props();
}

// Where the records of a buffer lie, found by one pass over their length fields: the offset of every
// `records_per_range`-th record, so that ranges of records can be decoded side by side.
struct BatchLayout {
  std::vector<std::size_t> range_starts;
  std::size_t sound = 0;  // records whose layout is whole, from the first on
  bool broken = false;    // record `sound` stops the pass: it runs past the buffer or has a length out of range
  std::size_t end = 0;    // the offset after record `sound - 1`, when nothing is broken
  std::size_t records() const noexcept { return sound + (broken ? 1 : 0); }
};

// How far ahead of the record being read the layout pass asks for the buffer's bytes: each record's
// offset depends on the lengths read from the one before, so without this every record waits for
// its own cache line.
constexpr std::size_t kLayoutPrefetchBytes = 2048;

// The offsets list grows with the records found, never with the count the buffer claims.
template <class SkipRecord>
BatchLayout scan_layout(std::span<const std::byte> buffer, std::size_t offset, std::uint32_t count,
                        std::size_t records_per_range, SkipRecord&& skip_record) {
  BatchLayout layout;
  LayoutCursor cursor(buffer, offset);
  std::size_t until_next_range = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (until_next_range == 0) {
      layout.range_starts.push_back(cursor.offset());
      until_next_range = records_per_range;
    }
    --until_next_range;
    __builtin_prefetch(buffer.data() + std::min(buffer.size(), cursor.offset() + kLayoutPrefetchBytes));
    if (!skip_record(cursor)) {
      layout.broken = true;
      return layout;
    }
    ++layout.sound;
  }
  layout.end = cursor.offset();
  return layout;
}

// The failure of the lowest-numbered record among those decoded side by side: the one a decode in buffer
// order would meet first.
class FirstFault {
 public:
  explicit FirstFault(std::size_t records) : index_(records) {}

  // Whether a record before `index` has failed already, so that nothing from `index` on can be the answer.
  bool known_before(std::size_t index) const noexcept { return index_.load(std::memory_order_relaxed) < index; }

  void offer(std::size_t index, PendingException&& error) {
    std::lock_guard lock(mutex_);
    if (index >= index_.load(std::memory_order_relaxed)) return;
    index_.store(index, std::memory_order_relaxed);
    error_ = std::move(error);
  }

  std::optional<PendingException>& error() noexcept { return error_; }

 private:
  std::mutex mutex_;
  std::atomic<std::size_t> index_;
  std::optional<PendingException> error_;
};

// Decodes every record `layout` found into its own slot of a list built once at its final length, ranges
// of records side by side on the CPU pool when there are two ranges or more. A record is decoded and then
// has its properties parsed, so the first failing check of the first failing record is the answer, as
// in a decode in buffer order; a record the layout pass stopped at always fails, and later records are
// never read. A whole buffer then must end with its last record.
template <class Input, class ReserveStorage, class DecodeRecord>
PyResult<std::vector<Input>> decode_records(std::span<const std::byte> buffer, const BatchLayout& layout,
                                            std::size_t records_per_range, ReserveStorage&& reserve_storage,
                                            DecodeRecord&& decode_record, std::string_view kind, const char* not_object,
                                            std::string_view noun, std::uint32_t count) {
  const std::size_t records = layout.records();
  std::vector<Input> inputs(records);
  if (!layout.range_starts.empty()) {
    reserve_storage(buffer, layout.range_starts.front(), std::span<Input>(inputs).first(layout.sound));
  }
  FirstFault first(records);
  const auto decode_ranges = [&](std::size_t begin, std::size_t end) {
    for (std::size_t range = begin; range < end; ++range) {
      const std::size_t first_record = range * records_per_range;
      if (first.known_before(first_record)) return;  // later ranges start later still
      const std::size_t last_record = std::min(records, first_record + records_per_range);
      BinaryCursor cursor(buffer, layout.range_starts[range]);
      CheckedLabelMemo memo;
      for (std::size_t i = first_record; i < last_record; ++i) {
        std::string_view text;
        PyStatus ok = decode_record(cursor, inputs[i], text, memo);
        if (ok) ok = parse_props(inputs[i].props, text, kind, not_object);
        if (!ok) {
          first.offer(i, std::move(ok.error()));
          return;  // later records of this call cannot fail earlier
        }
      }
    }
  };
  const std::size_t ranges = layout.range_starts.size();
  if (ranges <= 1) {
    decode_ranges(0, ranges);
  } else {
    cpu_thread_pool().parallel_for(ranges, decode_ranges);
  }
  if (first.error()) return py_fail(std::move(*first.error()));
  if (layout.broken) throw InternalFault("a binary batch record the layout pass refused decoded without a fault");
  if (const std::size_t trailing = buffer.size() - layout.end; trailing != 0) {
    return py_fail(
        batch_error(fmt::format("Binary buffer has {} trailing bytes after decoding {} {}", trailing, count, noun)));
  }
  return inputs;
}

PyStatus decode_node_record(BinaryCursor& cursor, NodeInput& node, std::string_view& props_text,
                            CheckedLabelMemo& memo) {
  PyResult<std::uint8_t> label_count = cursor.read_le<std::uint8_t>();
  VR_TRY(label_count);
  if (*label_count < 1 || *label_count > kMaxBatchNodeLabels) {
    return py_fail(batch_error("node binary label_count must be between 1 and 10"));
  }
  node.labels.reserve(*label_count);
  for (std::uint8_t i = 0; i < *label_count; ++i) {
    PyResult<std::string_view> label = read_label(cursor, "node label", "node label", memo);
    VR_TRY(label);
    if (std::find(node.labels.begin(), node.labels.end(), *label) != node.labels.end()) {
      return py_fail(batch_error(fmt::format("node binary labels contain duplicate label '{}'", *label)));
    }
    node.labels.emplace_back(*label);
  }
  PyResult<float> weight = cursor.read_le<float>();
  VR_TRY(weight);
  node.weight = *weight;
  PyResult<std::uint16_t> key_length = cursor.read_le<std::uint16_t>();
  VR_TRY(key_length);
  PyResult<std::string_view> key = read_utf8(cursor, *key_length, "node key");
  VR_TRY(key);
  node.key.assign(*key);
  PyResult<std::string_view> props = read_props_text(cursor);
  VR_TRY(props);
  props_text = *props;
  return {};
}

PyStatus decode_edge_record(BinaryCursor& cursor, EdgeInput& edge, std::string_view& props_text,
                            CheckedLabelMemo& memo) {
  PyResult<std::uint64_t> from = cursor.read_le<std::uint64_t>();
  VR_TRY(from);
  edge.from = *from;
  PyResult<std::uint64_t> to = cursor.read_le<std::uint64_t>();
  VR_TRY(to);
  edge.to = *to;
  PyResult<std::string_view> label = read_label(cursor, "edge label", "edge label", memo);
  VR_TRY(label);
  edge.label.assign(*label);
  PyResult<float> weight = cursor.read_le<float>();
  VR_TRY(weight);
  edge.weight = *weight;
  PyResult<std::int64_t> valid_from = cursor.read_le<std::int64_t>();
  VR_TRY(valid_from);
  if (*valid_from != 0) edge.valid_from = *valid_from;
  PyResult<std::int64_t> valid_to = cursor.read_le<std::int64_t>();
  VR_TRY(valid_to);
  if (*valid_to != 0) edge.valid_to = *valid_to;
  PyResult<std::string_view> props = read_props_text(cursor);
  VR_TRY(props);
  props_text = *props;
  return {};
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

PyResult<std::vector<NodeInput>> decode_node_batch(std::span<const std::byte> buffer, std::size_t records_per_range) {
  BinaryCursor cursor(buffer, 0);
  PyResult<std::string_view> magic = cursor.read_bytes(4);
  VR_TRY(magic);
  if (*magic != "VRNB") {
    return py_fail(batch_error(
        "Unsupported node binary batch format: expected VRNB version 2 header; old version 1 buffers are not "
        "supported"));
  }
  PyResult<std::uint16_t> version = cursor.read_le<std::uint16_t>();
  VR_TRY(version);
  if (*version != kNodeBatchVersion) {
    return py_fail(
        batch_error(fmt::format("Unsupported node binary batch version {}; expected version 2", *version)));
  }
  PyResult<std::uint32_t> count = cursor.read_le<std::uint32_t>();
  VR_TRY(count);
  records_per_range = std::max<std::size_t>(records_per_range, 1);
  const BatchLayout layout = scan_layout(buffer, cursor.offset(), *count, records_per_range,
                                         [](LayoutCursor& c) { return skip_node_record(c); });
  return decode_records<NodeInput>(buffer, layout, records_per_range, reserve_node_storage, decode_node_record, "node",
                                   "Node props must be a JSON object", "nodes", *count);
}

PyResult<std::vector<EdgeInput>> decode_edge_batch(std::span<const std::byte> buffer, std::size_t records_per_range) {
  BinaryCursor cursor(buffer, 0);
  PyResult<std::uint32_t> count = cursor.read_le<std::uint32_t>();
  VR_TRY(count);
  records_per_range = std::max<std::size_t>(records_per_range, 1);
  const BatchLayout layout = scan_layout(buffer, cursor.offset(), *count, records_per_range, skip_edge_record);
  return decode_records<EdgeInput>(buffer, layout, records_per_range, reserve_no_storage, decode_edge_record, "edge",
                                   "Edge props must be a JSON object", "edges", *count);
}

}  // namespace velvaroot::py
