/*
 * Implements the MessagePack writer: the display and debug texts for its three error kinds, the
 * serializer's slow append path, and the item encoders that pick each header form. Every encoder
 * ends in write_marker or write_data, which fall back to append_slow when capacity or the growth
 * limit is reached. write_marker_be joins a marker with a big-endian field. Nesting depth lives in
 * the serializer: begin_array and begin_map raise it and undo the rise if their header fails,
 * while byte sequences only probe it.
 */
#include "common/msgpack_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <fmt/core.h>

#include "common/byte_coding.hpp"

namespace velvaroot {

namespace {

constexpr const char* kMultiByteWriteText = "error while writing multi-byte MessagePack value";

// Big-endian bytes of the low `width` bytes of `value`.
template <std::size_t Width>
MsgpackWriteResult write_marker_be(MsgpackSerializer& ser, std::uint8_t marker, std::uint64_t value) {
  // The marker goes first: a failed marker stops before the field, but a failed field leaves the
  // marker already appended.
  if (auto m = ser.write_marker(marker); !m) return m;
  std::uint8_t bytes[Width];
  store_be_width(bytes, value, Width);
  return ser.write_data(bytes, Width);
}

}  // namespace

std::string MsgpackEncodeError::display() const {
  switch (kind_) {
    case Kind::InvalidValueWrite:
      return fmt::format("invalid value write: {}", kMultiByteWriteText);
    case Kind::DepthLimitExceeded:
      return fmt::format("depth limit exceeded: more than {} nested MessagePack containers",
                         kMsgpackMaxOpenContainers);
    case Kind::LengthOutOfRange:
      return fmt::format("length {} exceeds the MessagePack maximum of {}", length_, kMsgpackMaxLength);
  }
  // Reached only if kind_ holds a value outside the three listed kinds, since each case returns.
  internal_fault("unknown MessagePack encode error kind");
}

std::string MsgpackEncodeError::debug_repr() const {
  switch (kind_) {
    case Kind::InvalidValueWrite:
      // OutOfMemory is fixed text here, even when the serializer's growth limit, not the
      // allocator, caused the failure.
      return fmt::format("InvalidValueWrite({}(OutOfMemory))",
                         which_ == MsgpackValueWriteError::InvalidMarkerWrite ? "InvalidMarkerWrite"
                                                                              : "InvalidDataWrite");
    case Kind::DepthLimitExceeded:
      return "DepthLimitExceeded";
    case Kind::LengthOutOfRange:
      return fmt::format("LengthOutOfRange({})", length_);
  }
  internal_fault("unknown MessagePack encode error kind");
}

EngineError engine_error_from_serialization(MsgpackEncodeError&& error) {
  return EngineError::serialization(error.display());
}

void MsgpackSerializer::leave_nested() {
  if (depth_ == 0) internal_fault("MessagePack container closed that was never opened");
  --depth_;
}

MsgpackWriteResult MsgpackSerializer::append_slow(const std::uint8_t* data, std::size_t size,
                                                  MsgpackValueWriteError which) {
  const std::size_t length = out_.size();
  // The effective bound is the smaller of the caller's growth limit and what the vector can ever
  // hold.
  const std::size_t limit = std::min(growth_limit_, out_.max_size());
  // Testing length > limit first keeps limit - length from wrapping. Example: limit 10, length 8,
  // size 3 fails because 3 > 2.
  if (length > limit || size > limit - length) {
    return std::unexpected(MsgpackEncodeError::invalid_value_write(which));
  }
  const std::size_t needed = length + size;
  if (needed > out_.capacity()) {
    const std::size_t capacity = out_.capacity();
    // Above limit / 2, doubling could pass the limit or overflow, so the target jumps straight to
    // the limit.
    const std::size_t doubled = capacity > limit / 2 ? limit : capacity * 2;
    const std::size_t target = std::min(std::max({doubled, needed, std::size_t{8}}), limit);
    // Both allocation failures become InvalidValueWrite, and the buffer's contents stay as they
    // were.
    try {
      out_.reserve(target);
    } catch (const std::bad_alloc&) {
      return std::unexpected(MsgpackEncodeError::invalid_value_write(which));
    } catch (const std::length_error&) {
      return std::unexpected(MsgpackEncodeError::invalid_value_write(which));
    }
  }
  out_.insert(out_.end(), data, data + size);
  return {};
}

MsgpackWriteResult msgpack_try_write_nil(MsgpackSerializer& ser) { return ser.write_marker(0xc0); }

MsgpackWriteResult msgpack_try_write_bool(MsgpackSerializer& ser, bool value) {
  return ser.write_marker(value ? 0xc3 : 0xc2);
}

MsgpackWriteResult msgpack_try_write_uint(MsgpackSerializer& ser, std::uint64_t value) {
  // Values 0..127 are their own marker (positive fixint).
  if (value < 0x80) return ser.write_marker(static_cast<std::uint8_t>(value));
  if (value <= 0xff) return write_marker_be<1>(ser, 0xcc, value);
  if (value <= 0xffff) return write_marker_be<2>(ser, 0xcd, value);
  if (value <= 0xffff'ffff) return write_marker_be<4>(ser, 0xce, value);
  return write_marker_be<8>(ser, 0xcf, value);
}

MsgpackWriteResult msgpack_try_write_sint(MsgpackSerializer& ser, std::int64_t value) {
  if (value >= 0) return msgpack_try_write_uint(ser, static_cast<std::uint64_t>(value));
  // The two's-complement bits are used directly, because the low bytes of a negative value are its
  // signed big-endian encoding. Example: -33 fails the -32 test and becomes 0xd0 0xdf.
  const auto bits = static_cast<std::uint64_t>(value);
  // For -32..-1 the low byte is 0xe0..0xff, the negative fixint range.
  if (value >= -32) return ser.write_marker(static_cast<std::uint8_t>(bits));
  if (value >= INT8_MIN) return write_marker_be<1>(ser, 0xd0, bits);
  if (value >= INT16_MIN) return write_marker_be<2>(ser, 0xd1, bits);
  if (value >= INT32_MIN) return write_marker_be<4>(ser, 0xd2, bits);
  return write_marker_be<8>(ser, 0xd3, bits);
}

MsgpackWriteResult msgpack_try_write_f64(MsgpackSerializer& ser, double value) {
  // bit_cast keeps NaN payloads, infinities and -0.0 exactly.
  return write_marker_be<8>(ser, 0xcb, std::bit_cast<std::uint64_t>(value));
}

MsgpackWriteResult msgpack_try_write_str(MsgpackSerializer& ser, std::string_view text) {
  const std::size_t n = text.size();
  MsgpackWriteResult header;
  // Example: n = 31 gives the marker 0xbf, while n = 32 takes 0xd9 0x20.
  if (n <= 31) {
    header = ser.write_marker(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    header = write_marker_be<1>(ser, 0xd9, n);
  } else if (n <= 0xffff) {
    header = write_marker_be<2>(ser, 0xda, n);
  } else if (n <= kMsgpackMaxLength) {
    header = write_marker_be<4>(ser, 0xdb, n);
  } else {
    // An oversized string appends nothing.
    return std::unexpected(MsgpackEncodeError::length_out_of_range(n));
  }
  if (!header) return header;
  return ser.write_data(reinterpret_cast<const std::uint8_t*>(text.data()), n);
}

MsgpackWriteResult msgpack_try_write_array_len(MsgpackSerializer& ser, std::uint32_t count) {
  // Arrays have no 1-byte count form, so 16 becomes 0xdc 0x00 0x10.
  if (count <= 15) return ser.write_marker(static_cast<std::uint8_t>(0x90 | count));
  if (count <= 0xffff) return write_marker_be<2>(ser, 0xdc, count);
  return write_marker_be<4>(ser, 0xdd, count);
}

MsgpackWriteResult msgpack_try_write_map_len(MsgpackSerializer& ser, std::uint32_t count) {
  if (count <= 15) return ser.write_marker(static_cast<std::uint8_t>(0x80 | count));
  if (count <= 0xffff) return write_marker_be<2>(ser, 0xde, count);
  return write_marker_be<4>(ser, 0xdf, count);
}

MsgpackWriteResult msgpack_try_write_byte_seq(MsgpackSerializer& ser, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMsgpackMaxLength) return std::unexpected(MsgpackEncodeError::length_out_of_range(bytes.size()));
  // The byte array is itself a container on the wire; check it fits under the open ones.
  if (auto entered = ser.enter_nested(); !entered) return entered;
  ser.leave_nested();
  if (auto header = msgpack_try_write_array_len(ser, static_cast<std::uint32_t>(bytes.size())); !header) return header;
  for (std::uint8_t byte : bytes) {
    // Each byte takes one byte as a fixint, or two bytes as 0xcc b.
    auto written = byte < 0x80 ? ser.write_marker(byte) : write_marker_be<1>(ser, 0xcc, byte);
    if (!written) return written;
  }
  return {};
}

MsgpackWriteResult msgpack_try_write_variant_header(MsgpackSerializer& ser, std::string_view variant_name) {
  // 0x81 is a fixmap with one entry; the name is its key.
  if (auto m = ser.write_marker(0x81); !m) return m;
  return msgpack_try_write_str(ser, variant_name);
}

MsgpackWriteResult msgpack_begin_array(MsgpackSerializer& ser, std::uint32_t count) {
  if (auto entered = ser.enter_nested(); !entered) return entered;
  auto header = msgpack_try_write_array_len(ser, count);
  // The depth is undone on a failed header, so the caller must not call end_container after a
  // failed begin.
  if (!header) ser.leave_nested();
  return header;
}

MsgpackWriteResult msgpack_begin_map(MsgpackSerializer& ser, std::uint32_t count) {
  if (auto entered = ser.enter_nested(); !entered) return entered;
  auto header = msgpack_try_write_map_len(ser, count);
  if (!header) ser.leave_nested();
  return header;
}

}  // namespace velvaroot
