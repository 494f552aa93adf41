// MessagePack writer, reader and record decoding: byte-exact forms, acceptance and refusal texts, the
// nesting budget shared by writer and reader, and a randomized robustness check of the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/msgpack_reader.hpp"
#include "common/msgpack_record.hpp"
#include "common/msgpack_writer.hpp"

namespace velvaroot {

// ---- Example wire records and enums used to exercise the record rules ----------------------------------

enum class SampleDirection : std::uint8_t { Outgoing, Incoming };
// The enumerators take the values 0, 1 and 2 in the order of kVariants below, so an integer 1 on
// the wire reads as Compaction and outcome() can find a variant's name by indexing with the enum's
// value.
enum class SampleBuildKind : std::uint8_t { Flush, Compaction, SecondaryIndexRefresh };

// Gives the reader and writer the enum's name for error texts ("expected enum SampleDirection")
// and its variant names in enumerator order. The writer emits a variant by name, and the reader
// accepts either that name or its index.
template <>
struct MsgpackEnumTraits<SampleDirection> {
  static constexpr std::string_view kName = "SampleDirection";
  static constexpr std::array<std::string_view, 2> kVariants{"Outgoing", "Incoming"};
};
// The three names are listed in this order in the "unknown variant" refusal ("expected one of
// `Flush`, `Compaction`, `SecondaryIndexRefresh`"), and an index of 3 or more is refused as out of
// range.
template <>
struct MsgpackEnumTraits<SampleBuildKind> {
  static constexpr std::string_view kName = "SampleBuildKind";
  static constexpr std::array<std::string_view, 3> kVariants{"Flush", "Compaction", "SecondaryIndexRefresh"};
};

// A two-field record whose positional wire form is a two-element array {low, count}. The defaulted
// equality lets round-trip tests compare decoded buckets whole.
struct SampleBucket {
  std::uint64_t low = 0;
  std::uint64_t count = 0;
  friend bool operator==(const SampleBucket&, const SampleBucket&) = default;
};
// The tuple order fixes each field's position: low is 0 and count is 1. Map-form keys may be these
// positions or the names. kName shows up in refusals such as "expected struct SampleBucket with 2
// elements".
template <>
struct MsgpackRecordTraits<SampleBucket> {
  static constexpr std::string_view kName = "SampleBucket";
  static constexpr auto kFields =
      std::tuple{msgpack_field("low", &SampleBucket::low), msgpack_field("count", &SampleBucket::count)};
};

// Covers every field kind the record rules handle: plain integers, optionals, fixed 24- and
// 32-byte arrays, strings, lists of integers and of records, two enums, a bool, a signed integer,
// a byte vector and a double. The defaulted equality makes a round trip checkable with one
// comparison.
struct SampleEntry {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> index_id;
  // An optional digest: in map form it may be left out or given as nil, and both read as absent.
  std::optional<MsgpackByteArray32> payload_digest;
  // A required digest: nil is refused here ("expected an array of length 32"), unlike the optional
  // one above.
  MsgpackByteArray32 content_digest{};
  std::string name;
  std::vector<std::uint64_t> samples;
  std::vector<SampleBucket> buckets;
  SampleDirection direction = SampleDirection::Outgoing;
  SampleBuildKind build = SampleBuildKind::Flush;
  bool sealed = false;
  std::int64_t delta = 0;
  std::optional<MsgpackByteArray24> min_key;
  std::vector<std::uint8_t> blob;
  std::uint16_t version = 0;
  // -0.0 compares equal to 0.0 under the defaulted equality, so the round-trip test checks the
  // sign bit separately.
  double ratio = 0.0;
  friend bool operator==(const SampleEntry&, const SampleEntry&) = default;
};
// Declaration order gives the positions 0 to 14. When several fields are missing, this order
// decides which one the "missing field" error names. Fifteen fields make the positional form a
// fixarray with marker 0x9f.
template <>
struct MsgpackRecordTraits<SampleEntry> {
  static constexpr std::string_view kName = "SampleEntry";
  static constexpr auto kFields = std::tuple{
      msgpack_field("id", &SampleEntry::id),
      msgpack_field("index_id", &SampleEntry::index_id),
      msgpack_field("payload_digest", &SampleEntry::payload_digest),
      msgpack_field("content_digest", &SampleEntry::content_digest),
      msgpack_field("name", &SampleEntry::name),
      msgpack_field("samples", &SampleEntry::samples),
      msgpack_field("buckets", &SampleEntry::buckets),
      msgpack_field("direction", &SampleEntry::direction),
      msgpack_field("build", &SampleEntry::build),
      msgpack_field("sealed", &SampleEntry::sealed),
      msgpack_field("delta", &SampleEntry::delta),
      msgpack_field("min_key", &SampleEntry::min_key),
      msgpack_field("blob", &SampleEntry::blob),
      msgpack_field("version", &SampleEntry::version),
      msgpack_field("ratio", &SampleEntry::ratio),
  };
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, so an expected wire form can be built from a header followed by a
// payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Used for payloads that repeat a single byte, such as 24 zero bytes after an array16 header.
Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }
// Gives only the raw characters with no MessagePack header; callers put the fixstr or bin header
// in front themselves.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Lowercase two-digit hex separated by spaces, for example {0x92, 0x05} becomes "92 05". Tests
// compare these strings so that a mismatch prints as readable bytes.
std::string hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, " ")); }

// Runs one write callback against a fresh serializer over an empty vector and returns whatever was
// written. A failed write counts as a non-fatal test failure, and the partial bytes are still
// returned. The streamed error text is evaluated only when the expectation fails, so error() is
// never called on a success.
template <class Write>
Bytes encode(Write&& write) {
  Bytes out;
  MsgpackSerializer ser(out);
  auto written = write(ser);
  EXPECT_TRUE(written.has_value()) << written.error().display();
  return out;
}

// Renders a read's outcome as the value's text or "error: " and the display text, so that tables can hold
// both kinds of expectation.
template <class T>
std::string outcome(const MsgpackReadResult<T>& result) {
  // Errors get a fixed prefix so that a table cell can hold an expected value or an expected
  // refusal in the same column.
  if (!result) return "error: " + result.error().display();
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + *result + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // Looks up the variant name by the enum's underlying value, which relies on the enumerators
    // being numbered 0..n-1 in kVariants order.
    return std::string(MsgpackEnumTraits<T>::kVariants[static_cast<std::size_t>(*result)]);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Numbers go through fmt's shortest form, so a double 7.0 prints as "7" and 1.5 prints as
    // "1.5", as the reader table expects.
    return fmt::format("{}", *result);
  } else if constexpr (std::is_same_v<T, SampleBucket>) {
    // Braces are doubled because fmt treats a single brace as a replacement field; {1, 2} renders
    // as "{low 1 count 2}".
    return fmt::format("{{low {} count {}}}", result->low, result->count);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    return fmt::format("[{}]", fmt::join(*result, ","));
  } else if constexpr (std::is_same_v<T, MsgpackByteArray24> || std::is_same_v<T, MsgpackByteArray32>) {
    return hex(*result);
  } else {
    // Types with no text form here, such as lists of buckets, optionals or whole entries, show
    // only "ok", so those table rows check success alone.
    return "ok";
  }
}

// Reads exactly one value from the start of the input; any bytes after it are ignored, not
// reported.
template <class T>
std::string read_as(const Bytes& input) {
  MsgpackDeserializer de(input);
  return outcome(msgpack_read_value<T>(de));
}

// ---- Writer --------------------------------------------------------------------------------------------

struct WriterCase {
  const char* what;
  // The callback returns the write result so that encode() can report a failed write alongside the
  // byte mismatch.
  std::function<MsgpackWriteResult(MsgpackSerializer&)> write;
  Bytes expected;
};

// Each case lists the exact bytes expected, with cases on both sides of every size boundary, so a
// change to the choice of shortest form fails here byte for byte.
TEST(MsgpackWriterTest, WritesShortestFormsByteExact) {
  using S = MsgpackSerializer;
  // Each factory captures its argument by value in the closure it returns, so the case table owns
  // its inputs after the factories return.
  auto u = [](std::uint64_t v) { return [v](S& s) { return msgpack_try_write_uint(s, v); }; };
  auto i = [](std::int64_t v) { return [v](S& s) { return msgpack_try_write_sint(s, v); }; };
  auto f = [](double v) { return [v](S& s) { return msgpack_try_write_f64(s, v); }; };
  auto arr = [](std::uint32_t n) { return [n](S& s) { return msgpack_try_write_array_len(s, n); }; };
  auto map = [](std::uint32_t n) { return [n](S& s) { return msgpack_try_write_map_len(s, n); }; };
  // A byte sequence is written as a MessagePack array of integers, not as bin: 0xff becomes "cc
  // ff" inside the array, as the cases below show.
  auto seq = [](Bytes b) { return [b](S& s) { return msgpack_try_write_byte_seq(s, b); }; };
  // Positive signed values use the unsigned forms (i 200 is cc c8). Negatives from -1 to -32 take
  // one fixneg byte, and below that int8, int16, int32 or int64. Doubles are always written as f64
  // with their bits unchanged, including -0.0 and a NaN payload.
  const std::vector<WriterCase> cases = {
      {"u 0", u(0), {0x00}},
      {"u 127", u(127), {0x7f}},
      {"u 128", u(128), {0xcc, 0x80}},
      {"u 255", u(255), {0xcc, 0xff}},
      {"u 256", u(256), {0xcd, 0x01, 0x00}},
      {"u 65535", u(65535), {0xcd, 0xff, 0xff}},
      {"u 65536", u(65536), {0xce, 0x00, 0x01, 0x00, 0x00}},
      {"u 2^32-1", u(0xffffffff), {0xce, 0xff, 0xff, 0xff, 0xff}},
      {"u 2^32", u(0x100000000), {0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"u max", u(UINT64_MAX), {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"i 0", i(0), {0x00}},
      {"i 200 takes the unsigned form", i(200), {0xcc, 0xc8}},
      {"i 2^63-1", i(INT64_MAX), {0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"i -1", i(-1), {0xff}},
      {"i -32", i(-32), {0xe0}},
      {"i -33", i(-33), {0xd0, 0xdf}},
      {"i -128", i(-128), {0xd0, 0x80}},
      {"i -129", i(-129), {0xd1, 0xff, 0x7f}},
      {"i -32768", i(-32768), {0xd1, 0x80, 0x00}},
      {"i -32769", i(-32769), {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {"i -2^31", i(INT32_MIN), {0xd2, 0x80, 0x00, 0x00, 0x00}},
      {"i -2^31-1", i(std::int64_t{INT32_MIN} - 1), {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
      {"i -2^63", i(INT64_MIN), {0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"f 1.0", f(1.0), {0xcb, 0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"f -0.0", f(-0.0), {0xcb, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"f inf", f(std::numeric_limits<double>::infinity()), {0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"f NaN payload bit for bit", f(std::bit_cast<double>(0x7ff8000000000abcULL)),
       {0xcb, 0x7f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x0a, 0xbc}},
      {"nil", [](S& s) { return msgpack_try_write_nil(s); }, {0xc0}},
      {"false", [](S& s) { return msgpack_try_write_bool(s, false); }, {0xc2}},
      {"true", [](S& s) { return msgpack_try_write_bool(s, true); }, {0xc3}},
      {"array 0", arr(0), {0x90}},
      {"array 15", arr(15), {0x9f}},
      {"array 16", arr(16), {0xdc, 0x00, 0x10}},
      {"array 65535", arr(65535), {0xdc, 0xff, 0xff}},
      {"array 65536", arr(65536), {0xdd, 0x00, 0x01, 0x00, 0x00}},
      {"array 2^32-1", arr(0xffffffff), {0xdd, 0xff, 0xff, 0xff, 0xff}},
      {"map 0", map(0), {0x80}},
      {"map 15", map(15), {0x8f}},
      {"map 16", map(16), {0xde, 0x00, 0x10}},
      {"map 65536", map(65536), {0xdf, 0x00, 0x01, 0x00, 0x00}},
      {"bytes 01 ff", seq({0x01, 0xff}), {0x92, 0x01, 0xcc, 0xff}},
      {"bytes empty", seq({}), {0x90}},
      {"24 zero bytes", seq(repeat(24, 0)), cat({{0xdc, 0x00, 0x18}, repeat(24, 0)})},
      {"24 ff bytes", seq(repeat(24, 0xff)),
       [] {
         // An array16 header for 24 elements, then two bytes per element, because 0xff is above
         // 127 and needs the 0xcc form: 3 + 48 bytes in all.
         Bytes b{0xdc, 0x00, 0x18};
         for (int k = 0; k < 24; ++k) b.insert(b.end(), {0xcc, 0xff});
         return b;
       }()},
      {"32-byte array", seq(repeat(32, 7)), cat({{0xdc, 0x00, 0x20}, repeat(32, 7)})},
      {"absent optional", [](S& s) { return msgpack_try_write_field_opt_uint(s, std::nullopt); }, {0xc0}},
      {"record {5, true}",
       [](S& s) -> MsgpackWriteResult {
         if (auto h = msgpack_try_write_array_len(s, 2); !h) return h;
         if (auto a = msgpack_try_write_field_uint(s, 5); !a) return a;
         return msgpack_try_write_field_bool(s, true);
       },
       {0x92, 0x05, 0xc3}},
      {"variant with data", [](S& s) { return msgpack_try_write_variant_header(s, "Ab"); }, {0x81, 0xa2, 'A', 'b'}},
  };
  // The case description is streamed so a failure names the case, not only the differing hex.
  for (const WriterCase& c : cases) {
    EXPECT_EQ(hex(encode(c.write)), hex(c.expected)) << c.what;
  }
}

// Checks each boundary: fixstr up to 31 bytes, str8 up to 255, str16 up to 65535, and str32 from
// 65536 on.
TEST(MsgpackWriterTest, StringHeadersAtEverySizeBoundary) {
  const std::vector<std::pair<std::size_t, Bytes>> cases = {
      {0, {0xa0}},
      {31, {0xbf}},
      {32, {0xd9, 0x20}},
      {255, {0xd9, 0xff}},
      {256, {0xda, 0x01, 0x00}},
      {65535, {0xda, 0xff, 0xff}},
      {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& [length, header] : cases) {
    const std::string text(length, 'x');
    const Bytes out = encode([&](MsgpackSerializer& s) { return msgpack_try_write_str(s, text); });
    // ASSERT stops this test on a size mismatch, so the header span and the substring taken below
    // always stay inside the output.
    ASSERT_EQ(out.size(), header.size() + length) << length;
    EXPECT_EQ(hex(std::span(out).first(header.size())), hex(header)) << length;
    EXPECT_EQ(std::string(out.begin() + static_cast<std::ptrdiff_t>(header.size()), out.end()), text) << length;
    // And the reader takes it back.
    MsgpackDeserializer de(out);
    // value_or turns a read error into a sentinel that can never equal a string of x characters,
    // so an error shows up as a mismatch.
    EXPECT_EQ(msgpack_read_string(de).value_or("<error>"), text) << length;
  }
}

// With a two-byte limit on the output, these checks show which write a failure is reported for and
// that the bytes already written remain.
TEST(MsgpackWriterTest, FailedGrowthKeepsWrittenPrefixAndReportsWhichWrite) {
  // The third item of a record does not fit: the two bytes before it stay.
  Bytes out;
  // The second argument limits the output here: after "92 05" no room is left for the bool marker.
  MsgpackSerializer ser(out, 2);
  ASSERT_TRUE(msgpack_try_write_array_len(ser, 2));
  ASSERT_TRUE(msgpack_try_write_field_uint(ser, 5));
  // The failing write is the marker itself, so it is reported as a marker write and nothing of it
  // reaches the output.
  auto failed = msgpack_try_write_field_bool(ser, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), MsgpackEncodeError::invalid_value_write(MsgpackValueWriteError::InvalidMarkerWrite));
  EXPECT_EQ(hex(out), "92 05");

  // A payload that does not fit after its marker fails as a data write.
  Bytes out2;
  MsgpackSerializer ser2(out2, 2);
  // 300 needs cd plus two data bytes, three in all. The marker fits in the two allowed bytes but
  // the data does not, so "cd" stays and the error is a data write.
  auto data_failed = msgpack_try_write_uint(ser2, 300);
  ASSERT_FALSE(data_failed);
  EXPECT_EQ(data_failed.error().value_write(), MsgpackValueWriteError::InvalidDataWrite);
  EXPECT_EQ(hex(out2), "cd");
  // The debug form nests the error kinds from outside in, ending with the out-of-memory cause.
  EXPECT_EQ(data_failed.error().debug_repr(), "InvalidValueWrite(InvalidDataWrite(OutOfMemory))");

  // Converting to the engine error keeps the write details in its display text, under the
  // serialization-error kind.
  EngineError engine = engine_error_from_serialization(std::move(data_failed.error()));
  EXPECT_EQ(engine.kind(), ErrorKind::SerializationError);
  EXPECT_EQ(engine.display(),
            "serialization error: invalid value write: error while writing multi-byte MessagePack value");
}

// Traces the growth rule. The first one-byte write reserves 8 bytes. The ninth nil makes the size
// 9, so the capacity doubles to 16. The string then needs 9 + 2 (d9 64) + 100 = 111 bytes, which
// is more than double 16, so the capacity becomes exactly 111.
TEST(MsgpackWriterTest, GrowthDoublesCapacityFromAtLeastEightBytes) {
  Bytes out;
  MsgpackSerializer ser(out);
  ASSERT_TRUE(msgpack_try_write_nil(ser));
  EXPECT_EQ(out.capacity(), 8u);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(msgpack_try_write_nil(ser));
  EXPECT_EQ(out.capacity(), 16u);
  const std::string big(100, 'x');  // needs more than double: grows to exactly what is needed
  ASSERT_TRUE(msgpack_try_write_str(ser, big));
  EXPECT_EQ(out.capacity(), 9u + 2u + 100u);
}

// The writer refuses exactly the nesting that the reader would refuse, so everything it writes reads back.
TEST(MsgpackWriterTest, NestingLimitMatchesReaderBudget) {
  // Opens `levels` one-element arrays and writes one innermost value, then closes them all. On a
  // refusal it returns the bytes written so far, so the test can check that the refused header
  // left no trace.
  auto nested = [](std::uint32_t levels, bool innermost_bytes) -> std::pair<MsgpackWriteResult, Bytes> {
    Bytes out;
    MsgpackSerializer ser(out);
    for (std::uint32_t k = 0; k < levels; ++k) {
      if (auto begun = msgpack_begin_array(ser, 1); !begun) return {begun, out};
    }
    auto inner = innermost_bytes ? msgpack_try_write_byte_seq(ser, Bytes{1}) : msgpack_try_write_uint(ser, 7);
    if (!inner) return {inner, out};
    for (std::uint32_t k = 0; k < levels; ++k) msgpack_end_container(ser);
    // Every successful begin is matched by one end, so the serializer's open-container count must
    // be back at zero.
    EXPECT_EQ(ser.depth(), 0u);
    return {MsgpackWriteResult{}, out};
  };
  // Skipping walks the whole value under the reader's nesting budget, so "ok" means the reader
  // would accept this shape.
  auto skip_all = [](const Bytes& bytes) {
    MsgpackDeserializer de(bytes);
    auto skipped = msgpack_skip_value(de);
    return skipped ? std::string("ok") : skipped.error().display();
  };

  // 1023 open arrays with a plain integer inside is the deepest shape the writer accepts.
  auto [ok1023, bytes1023] = nested(1023, false);
  ASSERT_TRUE(ok1023);
  EXPECT_EQ(skip_all(bytes1023), "ok");

  // The 1024th begin is refused, so only 1023 bytes of 0x91 headers are present.
  auto [fail1024, partial] = nested(1024, false);
  ASSERT_FALSE(fail1024);
  EXPECT_EQ(fail1024.error().kind(), MsgpackEncodeError::Kind::DepthLimitExceeded);
  EXPECT_EQ(partial.size(), 1023u);  // the refused header was not written

  // A byte string is an array on the wire: at 1022 open containers it still fits, at 1023 it does not.
  auto [bytes_ok, bytes_ok_out] = nested(1022, true);
  ASSERT_TRUE(bytes_ok);
  EXPECT_EQ(skip_all(bytes_ok_out), "ok");
  auto [bytes_fail, unused] = nested(1023, true);
  ASSERT_FALSE(bytes_fail);
  EXPECT_EQ(bytes_fail.error().display(), "depth limit exceeded: more than 1023 nested MessagePack containers");

  // The same 1024-deep shape written with bare headers is exactly what the reader refuses.
  Bytes forged(1024, 0x91);
  forged.push_back(0x07);
  EXPECT_EQ(skip_all(forged), "depth limit exceeded");
}

// A fixed seed makes every run draw the same 5000 values; the trace prints it for any failure.
TEST(MsgpackWriterTest, RandomIntegersRoundTripInShortestForm) {
  const std::uint64_t seed = 0x5eed'0001;
  SCOPED_TRACE(fmt::format("seed {:#x}", seed));
  std::mt19937_64 rng(seed);
  for (int k = 0; k < 5000; ++k) {
    // Spread values over every magnitude.
    const std::uint64_t raw = rng() >> (rng() % 64);
    // Complementing gives negatives for most raw values, for example raw 5 gives ~5 = -6, so the
    // signed forms are exercised as often as the positive ones.
    const auto sv = static_cast<std::int64_t>(rng() % 2 ? raw : ~raw);
    Bytes u_bytes = encode([&](MsgpackSerializer& s) { return msgpack_try_write_uint(s, raw); });
    Bytes i_bytes = encode([&](MsgpackSerializer& s) { return msgpack_try_write_sint(s, sv); });
    // Expected unsigned sizes: 1 byte below 128, 2 up to 0xff, 3 up to 0xffff, 5 up to 0xffffffff,
    // and 9 above.
    const std::size_t expected_u = raw < 128 ? 1 : raw <= 0xff ? 2 : raw <= 0xffff ? 3 : raw <= 0xffffffff ? 5 : 9;
    ASSERT_EQ(u_bytes.size(), expected_u) << raw;
    MsgpackDeserializer du(u_bytes), di(i_bytes);
    ASSERT_EQ(msgpack_read_uint64(du).value(), raw);
    ASSERT_EQ(msgpack_read_int64(di).value(), sv);
    if (sv < 0) {
      // A negative value must use the fixneg range 0xe0..0xff or one of the int8..int64 markers
      // 0xd0..0xd3, never an unsigned form.
      ASSERT_TRUE(i_bytes[0] >= 0xe0 || (i_bytes[0] >= 0xd0 && i_bytes[0] <= 0xd3)) << sv;
    }
  }
}

// ---- Reader --------------------------------------------------------------------------------------------

struct ReadCase {
  Bytes input;
  // Maps the raw input to outcome() text, so one table can mix target types.
  std::function<std::string(const Bytes&)> read;
  std::string expected;
};

// Each name is an instantiation of read_as for one target type, used as the reader column of the
// case tables.
const auto kU8 = read_as<std::uint8_t>;
const auto kU16 = read_as<std::uint16_t>;
const auto kU32 = read_as<std::uint32_t>;
const auto kU64 = read_as<std::uint64_t>;
const auto kI64 = read_as<std::int64_t>;
const auto kBool = read_as<bool>;
const auto kF64 = read_as<double>;
const auto kStr = read_as<std::string>;

TEST(MsgpackReaderTest, ScalarTargetsAcceptByValueAndRefuseWithExactTexts) {
  // The refusal when a fixed-width payload is cut short after its marker, as opposed to a marker
  // missing or a length-prefixed payload cut short.
  const std::string fill = "error: IO error while reading data: failed to fill whole buffer";
  // An integer is accepted by its value whatever width it arrives in, and refused with the value
  // and the target type when out of range. Floats never convert to integers, and their shown text
  // keeps forms such as "1.0", "NaN" and "-inf". A string is taken from str or from bin if valid
  // UTF-8, and UTF-8 errors give the length of the bad sequence and its index.
  const std::vector<ReadCase> cases = {
      // 7 in every width reads as 7 for every integer target.
      {{0x07}, kU8, "7"},
      {{0xcc, 0x07}, kU16, "7"},
      {{0xcf, 0, 0, 0, 0, 0, 0, 0, 0x07}, kU32, "7"},
      {{0xd0, 0x07}, kU64, "7"},
      {{0xcf, 0, 0, 0, 0, 0, 0, 0, 0x07}, kI64, "7"},
      {{0xd0, 0x05}, kU8, "5"},
      {{0xcd, 0x01, 0x2c}, kU8, "error: invalid value: integer `300`, expected u8"},
      {{0xce, 0x00, 0x01, 0x00, 0x00}, kU16, "error: invalid value: integer `65536`, expected u16"},
      {{0xcf, 0, 0, 0, 1, 0, 0, 0, 0}, kU32, "error: invalid value: integer `4294967296`, expected u32"},
      {{0xff}, kU64, "error: invalid value: integer `-1`, expected u64"},
      {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, kI64, "-9223372036854775808"},
      {{0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}, kI64, "error: invalid value: integer `9223372036854775808`, expected i64"},
      {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kU64, "18446744073709551615"},
      {{0xd1, 0xff, 0x7f}, kI64, "-129"},
      {{0xca, 0x3d, 0xcc, 0xcc, 0xcd}, kU32,
       "error: invalid type: floating point `0.10000000149011612`, expected u32"},
      {{0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, kU8, "error: invalid type: floating point `1.0`, expected u8"},
      {{0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, kU8, "error: invalid type: floating point `NaN`, expected u8"},
      {{0xcb, 0xff, 0xf0, 0, 0, 0, 0, 0, 0}, kU8, "error: invalid type: floating point `-inf`, expected u8"},
      {{0xcb, 0x44, 0x4b, 0x1a, 0xe4, 0xd6, 0xe2, 0xef, 0x50}, kU8,
       "error: invalid type: floating point `1000000000000000000000.0`, expected u8"},
      {{0xcb, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, kU8,
       "error: invalid type: floating point `0." + std::string(323, '0') + "5`, expected u8"},
      {{0xc0}, kU64, "error: invalid type: unit value, expected u64"},
      {{0xc2}, kI64, "error: invalid type: boolean `false`, expected i64"},
      {{0xa1, 0x78}, kU64, "error: wrong msgpack marker FixStr(1)"},
      {{0x93, 1, 2, 3}, kU8, "error: wrong msgpack marker FixArray(3)"},
      {{0xe0}, kBool, "error: invalid type: integer `-32`, expected a boolean"},
      {{0xc1}, kU8, "error: wrong msgpack marker Reserved"},
      {{0xc1}, kStr, "error: wrong msgpack marker Reserved"},
      {{0xc4, 0x00}, kU64, "error: wrong msgpack marker Bin8"},
      {{0xc3}, kBool, "true"},
      {{0x01}, kBool, "error: invalid type: integer `1`, expected a boolean"},
      {{0xca, 0x3f, 0xc0, 0x00, 0x00}, kF64, "1.5"},
      {{0x07}, kF64, "7"},
      {{0xc3}, kF64, "error: invalid type: boolean `true`, expected f64"},
      // Short input.
      {{}, kU8, "error: IO error while reading marker: failed to fill whole buffer"},
      {{}, kStr, "error: IO error while reading marker: failed to fill whole buffer"},
      {{0xcd, 0x01}, kU16, fill},
      {{0xcb, 0x3f}, kU8, fill},
      {{0xd9}, kStr, fill},
      {{0xd9, 0x05, 'a', 'b'}, kStr, "error: IO error while reading data: unexpected end of file"},
      {{0xc5, 0x00, 0x03, 'a'}, kStr, "error: IO error while reading data: unexpected end of file"},
      // Strings.
      {{0xa0}, kStr, "\"\""},
      {{0xa2, 'h', 'i', 0xff}, kStr, "\"hi\""},  // bytes after the value are not an error
      {{0xc4, 0x02, 'h', 'i'}, kStr, "\"hi\""},
      {{0xc4, 0x01, 0xff}, kStr, "error: invalid value: byte array, expected a string"},
      {{0xa1, 0xff}, kStr, "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xa1, 0xc3}, kStr, "error: string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {{0xa4, 'a', 0xe2, 0x82, 'x'}, kStr,
       "error: string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {{0xa3, 0xed, 0xa0, 0x80}, kStr,  // a surrogate is not UTF-8
       "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x05}, kStr, "error: invalid type: integer `5`, expected a string"},
      {{0x90}, kStr, "error: invalid type: sequence, expected a string"},
      {{0x80}, kStr, "error: invalid type: map, expected a string"},
      {{0xd4, 0x01, 0xaa}, kStr, "error: invalid type: newtype struct, expected a string"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << hex(c.input);
}

// Two different amounts of input are consumed on failure, which callers that inspect rest() after
// an error depend on.
TEST(MsgpackReaderTest, ShortInputLeavesTheDocumentedRest) {
  // A cut-short number consumes the rest of the input.
  const Bytes number{0xcd, 0x01};
  MsgpackDeserializer de(number);
  // 0xcd announces two data bytes but only one follows; the read fails and leaves nothing.
  ASSERT_FALSE(msgpack_read_uint16(de));
  EXPECT_TRUE(de.rest().empty());
  // A payload longer than the input consumes only its marker and length.
  const Bytes str{0xd9, 0x05, 'a', 'b'};
  MsgpackDeserializer de2(str);
  // 0xd9 0x05 announces five bytes but two remain; marker and length are consumed and the two
  // payload bytes stay unread.
  ASSERT_FALSE(msgpack_read_string(de2));
  EXPECT_EQ(de2.rest().size(), 2u);
}

// Each read is followed by a trailing 0x09 so the remaining count shows that exactly one value was
// consumed.
TEST(MsgpackReaderTest, OptionReadsNilAsAbsentAndTakesThePresentMarkerOnce) {
  auto read_opt = [](const Bytes& bytes) {
    MsgpackDeserializer de(bytes);
    auto v = msgpack_read_value<std::optional<std::uint64_t>>(de);
    return std::make_pair(v, de.rest().size());
  };
  // nil reads as a successful empty optional and consumes only its one byte.
  auto [absent, rest0] = read_opt({0xc0, 0x09});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(rest0, 1u);
  // A non-nil marker is read once as the inner integer; it is not consumed twice.
  auto [present, rest1] = read_opt({0x05, 0x09});
  ASSERT_TRUE(present);
  EXPECT_EQ(present->value_or(0), 5u);
  EXPECT_EQ(rest1, 1u);
  // The present case reads the value as the inner type, so a string is refused as that type would
  // refuse it.
  EXPECT_EQ(outcome(read_opt({0xa1, 'x'}).first), "error: wrong msgpack marker FixStr(1)");
  EXPECT_EQ(outcome(read_opt({}).first), "error: IO error while reading marker: failed to fill whole buffer");
}

// Skipping must step over exactly one complete value, including nested, ext and unchecked string
// payloads, and fail on truncation rather than stop early.
TEST(MsgpackReaderTest, SkipConsumesExactlyOneValue) {
  struct SkipCase {
    Bytes input;
    std::string expected;  // "rest N" or the error text
  };
  // The cases cover a map holding an array; a non-UTF-8 str; fixext1 as one type byte plus one
  // data byte; ext8 with a 3-byte length; and an array16 whose last element is missing. A bin32
  // claiming 0xffffffff bytes fails as end of file, and a reserved marker inside an array is
  // refused.
  const std::vector<SkipCase> cases = {
      {{0x81, 0xa1, 'a', 0x93, 0x01, 0x02, 0x03, 0x2a}, "rest 1"},
      {{0xa2, 0xff, 0xfe, 0x2a}, "rest 1"},  // not UTF-8, skipped unchecked
      {{0xd4, 0x01, 0xaa, 0x2a}, "rest 1"},
      {{0xc7, 0x03, 0x01, 0xaa, 0xbb, 0xcc}, "rest 0"},
      {{0xc7, 0x03, 0x01, 0xaa}, "IO error while reading data: unexpected end of file"},
      {{0xd8, 0x01}, "IO error while reading data: unexpected end of file"},
      {{0xd4}, "IO error while reading data: failed to fill whole buffer"},
      {{0xcb, 1, 2, 3, 4, 5, 6, 7, 8, 0x2a}, "rest 1"},
      {{0xca, 1, 2}, "IO error while reading data: failed to fill whole buffer"},
      {{0xdc, 0x00, 0x02, 0xc0, 0xc3}, "rest 0"},
      {{0xdc, 0x00, 0x03, 0xc0, 0xc3}, "IO error while reading marker: failed to fill whole buffer"},
      {{0xdf, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02}, "rest 0"},
      {{0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}, "IO error while reading data: unexpected end of file"},
      {{0x92, 0xc1, 0x00}, "wrong msgpack marker Reserved"},
  };
  for (const SkipCase& c : cases) {
    MsgpackDeserializer de(c.input);
    auto skipped = msgpack_skip_value(de);
    // Success is shown as the number of bytes left, so a skip that consumed too much or too little
    // fails the match.
    EXPECT_EQ(skipped ? fmt::format("rest {}", de.rest().size()) : skipped.error().display(), c.expected)
        << hex(c.input);
  }
}

// The same budget holds for arrays and for maps: 1023 open containers pass and 1024 are refused.
TEST(MsgpackReaderTest, NestingBudgetAllows1023OpenContainers) {
  for (std::uint8_t opener : {std::uint8_t{0x91}, std::uint8_t{0x81}}) {
    auto nest = [&](std::size_t levels) {
      Bytes b;
      for (std::size_t k = 0; k < levels; ++k) {
        b.push_back(opener);
        // A fixmap-1 needs a key before its value, so 0x00 is the key and the next opener is the
        // value.
        if (opener == 0x81) b.push_back(0x00);  // the map's key; the nested value follows
      }
      b.push_back(0x07);
      return b;
    };
    const Bytes ok = nest(1023);
    MsgpackDeserializer de(ok);
    ASSERT_TRUE(msgpack_skip_value(de)) << int(opener);
    EXPECT_TRUE(de.rest().empty());
    // After a successful skip the budget is back at its starting value, so later reads on the same
    // deserializer get the full depth.
    EXPECT_EQ(de.depth_budget(), kMsgpackDepthBudget);  // given back after success

    const Bytes deep = nest(1024);
    MsgpackDeserializer de2(deep);
    auto failed = msgpack_skip_value(de2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), MsgpackDecodeError::Kind::DepthLimitExceeded);
    EXPECT_EQ(failed.error().display(), "depth limit exceeded");
  }
  // Deep values hidden in an unknown record field are bounded the same way.
  Bytes record{0x83, 0xa1, 'z'};
  record.insert(record.end(), 1023, 0x91);
  record.push_back(0x07);
  record.insert(record.end(), {0x00, 0x01, 0x01, 0x02});
  EXPECT_EQ(read_as<SampleBucket>(record), "error: depth limit exceeded");
  // 1022 inside the record's own map is 1023 open: accepted.
  Bytes shallower{0x83, 0xa1, 'z'};
  shallower.insert(shallower.end(), 1022, 0x91);
  shallower.push_back(0x07);
  shallower.insert(shallower.end(), {0x00, 0x01, 0x01, 0x02});
  EXPECT_EQ(read_as<SampleBucket>(shallower), "{low 1 count 2}");
}

// Also checks that field identifiers map a key to a slot index, with names.size() as the slot for
// keys to ignore.
TEST(MsgpackReaderTest, MarkerDebugFormsAndFieldIdentifiers) {
  EXPECT_EQ(MsgpackMarker::from_byte(0xfd).debug_repr(), "FixNeg(-3)");
  EXPECT_EQ(MsgpackMarker::from_byte(0x8f).debug_repr(), "FixMap(15)");
  EXPECT_EQ(MsgpackMarker::from_byte(0x7f).debug_repr(), "FixPos(127)");
  EXPECT_EQ(MsgpackMarker::from_byte(0xde).debug_repr(), "Map16");

  // 21 names, so indices 0..20 are real fields and 21 is the ignore slot.
  std::array<std::string_view, 21> names{};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = "f";
  names[0] = "first";
  auto ident = [&](const Bytes& bytes) {
    MsgpackDeserializer de(bytes);
    auto r = msgpack_read_field_identifier(de, names);
    return r ? fmt::format("{}", *r) : "error: " + r.error().display();
  };
  // A position larger than any field, here 2^40, maps to the ignore slot rather than failing.
  EXPECT_EQ(ident({0xcf, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0}), "21");  // 2^40: the ignored slot
  // 0x14 is 20, the last real position.
  EXPECT_EQ(ident({0x14}), "20");
  // 0x15 is 21, one past the end, so it maps to the ignore slot as well.
  EXPECT_EQ(ident({0x15}), "21");
  EXPECT_EQ(ident({0xa5, 'f', 'i', 'r', 's', 't'}), "0");
  EXPECT_EQ(ident({0xc4, 0x05, 'f', 'i', 'r', 's', 't'}), "0");
  // Name matching is case-sensitive: "First" is not "first" and is ignored.
  EXPECT_EQ(ident({0xa5, 'F', 'i', 'r', 's', 't'}), "21");
  // A key that is not valid UTF-8 is ignored as unknown, unlike a string read, which refuses it.
  EXPECT_EQ(ident({0xa1, 0xff}), "21");
  // The int8 form is refused as an identifier even when its value would be a valid position.
  EXPECT_EQ(ident({0xd0, 0x05}), "error: invalid type: integer `5`, expected field identifier");
  EXPECT_EQ(ident({0xc0}), "error: invalid type: unit value, expected field identifier");
  EXPECT_EQ(ident({0x90}), "error: invalid type: sequence, expected field identifier");
}

// ---- Records -------------------------------------------------------------------------------------------

const auto kBucket = read_as<SampleBucket>;

// A record is read in array form (exact count), map form (by name or position, unknown keys
// skipped), or bin form (bytes as field values); any other value is refused with the record's
// name.
TEST(MsgpackRecordTest, RecordFormsAndRefusals) {
  // A map holding an array, used as the value of an unknown key to show that nested values are
  // skipped whole.
  const Bytes deep_value{0x81, 0xa1, 'q', 0x92, 0x01, 0x02};
  // An array that is too short gives "invalid length", one that is too long gives "array had
  // incorrect length". In map form a key seen twice, by name and by position, is a duplicate, and
  // absent required fields are reported by name. A bin record ignores bytes past the field count.
  const std::vector<ReadCase> cases = {
      {{0x92, 0x01, 0x02}, kBucket, "{low 1 count 2}"},
      {{0x91, 0x01}, kBucket, "error: invalid length 1, expected struct SampleBucket with 2 elements"},
      {{0x90}, kBucket, "error: invalid length 0, expected struct SampleBucket with 2 elements"},
      {{0x93, 0x01, 0x02, 0x03}, kBucket, "error: array had incorrect length, expected 2"},
      {{0x92, 0xa1, 'a', 0x02}, kBucket, "error: wrong msgpack marker FixStr(1)"},
      {{0x92, 0x01, 0xff}, kBucket, "error: invalid value: integer `-1`, expected u64"},
      // Map form: any order, names or positions, unknown keys skipped with their values.
      {cat({{0x82, 0xa5}, text_bytes("count"), {0x02, 0xa3}, text_bytes("low"), {0x01}}), kBucket,
       "{low 1 count 2}"},
      {{0x82, 0x01, 0x02, 0x00, 0x01}, kBucket, "{low 1 count 2}"},
      {cat({{0x83, 0xa3}, text_bytes("zzz"), deep_value, {0x00, 0x01, 0x01, 0x02}}), kBucket, "{low 1 count 2}"},
      {{0x83, 0x02, 0xc3, 0x00, 0x01, 0x01, 0x02}, kBucket, "{low 1 count 2}"},
      {cat({{0x83, 0xa3}, text_bytes("LOW"), {0x09, 0x00, 0x01, 0x01, 0x02}}), kBucket, "{low 1 count 2}"},
      {{0x83, 0xa1, 0xff, 0x09, 0x00, 0x01, 0x01, 0x02}, kBucket, "{low 1 count 2}"},
      {cat({{0x82, 0xc4, 0x03}, text_bytes("low"), {0x01, 0x01, 0x02}}), kBucket, "{low 1 count 2}"},
      {cat({{0x83, 0x00, 0x01, 0xa3}, text_bytes("low"), {0x01, 0x01, 0x02}}), kBucket,
       "error: duplicate field `low`"},
      {{0x81, 0x00, 0x01}, kBucket, "error: missing field `count`"},
      {{0x80}, kBucket, "error: missing field `low`"},
      {{0x82, 0x00, 0x01}, kBucket, "error: IO error while reading marker: failed to fill whole buffer"},
      {{0x81, 0xd0, 0x00, 0x01}, kBucket, "error: invalid type: integer `0`, expected field identifier"},
      // Bin form: the bytes are the field values; extra bytes ignored.
      {{0xc4, 0x03, 0x01, 0x02, 0x03}, kBucket, "{low 1 count 2}"},
      {{0xc4, 0x01, 0x01}, kBucket, "error: invalid length 1, expected struct SampleBucket with 2 elements"},
      // Other values.
      {{0xc0}, kBucket, "error: invalid type: unit value, expected struct SampleBucket"},
      {{0x05}, kBucket, "error: invalid type: integer `5`, expected struct SampleBucket"},
      {{0xa1, 'x'}, kBucket, "error: invalid type: string \"x\", expected struct SampleBucket"},
      {{0xa1, 0xff}, kBucket,
       "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xd4, 0x01, 0xaa}, kBucket, "error: invalid type: newtype struct, expected struct SampleBucket"},
      {{0xc1}, kBucket, "error: wrong msgpack marker Reserved"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << hex(c.input);
}

// Encodes a SampleEntry in map form with the given (name, value bytes) entries.
Bytes entry_map(const std::vector<std::pair<std::string, Bytes>>& entries) {
  // Keys are written through the serializer, but each value's bytes are appended directly to the
  // same vector, so a test can supply any hand-made bytes, including ones the writer would never
  // produce.
  Bytes out;
  MsgpackSerializer ser(out);
  EXPECT_TRUE(msgpack_try_write_map_len(ser, static_cast<std::uint32_t>(entries.size())));
  for (const auto& [name, value] : entries) {
    EXPECT_TRUE(msgpack_try_write_str(ser, name));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Lists every non-optional field of SampleEntry in declaration order, leaving out index_id,
// payload_digest and min_key. The values mix forms: a 32-byte digest as bin8, direction by index 1
// (Incoming), build by name, delta as fixneg -1, and ratio as the integer 0 read into a double.
std::vector<std::pair<std::string, Bytes>> required_entry_fields() {
  const Bytes digest = cat({{0xc4, 0x20}, repeat(32, 0xab)});
  return {{"id", {0x07}},         {"content_digest", digest}, {"name", {0xa1, 'n'}}, {"samples", {0x90}},
          {"buckets", {0x90}},    {"direction", {0x01}},      {"build", {0xa5, 'F', 'l', 'u', 's', 'h'}},
          {"sealed", {0xc3}},     {"delta", {0xff}},          {"blob", {0xc4, 0x00}},
          {"version", {0x02}},    {"ratio", {0x00}}};
}

TEST(MsgpackRecordTest, OptionalFieldsMayBeAbsentFromTheMapFormOnly) {
  auto fields = required_entry_fields();
  // The three optional fields are absent from the map, so this decode succeeding shows that
  // absence in map form is allowed.
  auto decoded = msgpack_decode<SampleEntry>(entry_map(fields));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_FALSE(decoded->index_id.has_value());
  EXPECT_FALSE(decoded->payload_digest.has_value());
  EXPECT_FALSE(decoded->min_key.has_value());
  EXPECT_EQ(decoded->content_digest, MsgpackByteArray32{[] {
              MsgpackByteArray32 a;
              a.fill(0xab);
              return a;
            }()});
  EXPECT_EQ(decoded->direction, SampleDirection::Incoming);
  EXPECT_EQ(decoded->delta, -1);

  // A missing required field is named; the first missing one in declaration order.
  auto without = [&](std::initializer_list<std::string_view> drop) {
    auto kept = fields;
    std::erase_if(kept, [&](const auto& e) { return std::ranges::find(drop, e.first) != drop.end(); });
    return outcome(msgpack_decode<SampleEntry>(entry_map(kept)));
  };
  EXPECT_EQ(without({"content_digest"}), "error: missing field `content_digest`");
  // name (position 4) comes before ratio (position 14) in declaration order, so name is the field
  // reported.
  EXPECT_EQ(without({"ratio", "name"}), "error: missing field `name`");

  // nil is absent for an optional byte array and refused for a required one.
  auto with_nil = fields;
  with_nil.push_back({"payload_digest", {0xc0}});
  EXPECT_EQ(outcome(msgpack_decode<SampleEntry>(entry_map(with_nil))), "ok");
  // Index 1 of required_entry_fields() is content_digest; replacing its value with nil must be
  // refused.
  with_nil[1].second = {0xc0};  // content_digest
  EXPECT_EQ(outcome(msgpack_decode<SampleEntry>(entry_map(with_nil))),
            "error: invalid type: unit value, expected an array of length 32");
}

// Every field holds a value at an edge: a 2^40 optional, UINT64_MAX in a list, INT64_MIN, the
// maximum u16, a quote in the name and -0.0. The writer's positional array must then decode back
// to an equal entry.
TEST(MsgpackRecordTest, RecordsRoundTripThroughTheWriterAsPositionalArrays) {
  SampleEntry entry;
  entry.id = 70000;
  entry.index_id = 1ULL << 40;
  entry.payload_digest = MsgpackByteArray32{};
  entry.payload_digest->fill(0x80);
  entry.name = "na\"me";
  entry.samples = {0, 1, 300, UINT64_MAX};
  entry.buckets = {{1, 2}, {3, 4}};
  entry.direction = SampleDirection::Incoming;
  entry.build = SampleBuildKind::SecondaryIndexRefresh;
  entry.sealed = true;
  entry.delta = INT64_MIN;
  entry.min_key = MsgpackByteArray24{};
  entry.blob = {0x00, 0xff};
  entry.version = 65535;
  entry.ratio = -0.0;
  Bytes out = encode([&](MsgpackSerializer& s) { return msgpack_write_value(s, entry); });
  // The writer uses the positional form, so the first byte is the fixarray header for 15 elements.
  EXPECT_EQ(out[0], 0x9f);  // an array of the 15 fields
  auto back = msgpack_decode<SampleEntry>(out);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, entry);
  // -0.0 == 0.0 holds, so only signbit shows the sign survived the f64 round trip.
  EXPECT_TRUE(std::signbit(back->ratio));

  // A record that fits in a bin: only integer fields take bytes.
  EXPECT_EQ(read_as<SampleEntry>({0xc4, 0x01, 0x07}),
            "error: invalid length 1, expected struct SampleEntry with 15 elements");
  // With two bytes, 0x08 reaches index_id, and an integer from a bin cannot fill an optional, so
  // the refusal names that field's type rather than the length.
  EXPECT_EQ(read_as<SampleEntry>({0xc4, 0x02, 0x07, 0x08}), "error: invalid type: integer `8`, expected option");
}

// A list accepts an array, or a bin whose bytes become its elements. A fixed byte array needs
// exactly its length from an array, and takes its first N bytes from a longer bin.
TEST(MsgpackRecordTest, ListsAndByteArrays) {
  using U64s = std::vector<std::uint64_t>;
  using Buckets = std::vector<SampleBucket>;
  // Builds n bytes of k * 11, cut to 8 bits, for example 0, 11, 22, ..., so values above 127
  // appear once n exceeds 12.
  auto raw = [](std::size_t n) {
    Bytes b;
    for (std::size_t k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(k * 11));
    return b;
  };
  // An array of n integers 0..255 (the ones above 127 in the 0xcc form).
  auto ints = [&](std::size_t n) {
    // The header is always array16, with the count in the low byte only, so n must stay below 256.
    Bytes b{0xdc, 0x00, static_cast<std::uint8_t>(n)};
    for (std::uint8_t v : raw(n)) {
      // Values of 0x80 and above need the uint8 marker to read back as positive integers.
      if (v >= 0x80) b.push_back(0xcc);
      b.push_back(v);
    }
    return b;
  };
  // An empty bin reads as an empty list. Bin bytes become integer elements, so a bin of a record,
  // string, list, enum or fixed-array element is refused with that element's expectation. Fixed
  // arrays refuse a count of 23 or 25, elements out of u8 range, and bins shorter than N; a
  // 30-byte bin fills a 24-byte array from its first 24 bytes.
  const std::vector<ReadCase> cases = {
      {{0x90}, read_as<Buckets>, "ok"},
      {{0xc4, 0x00}, read_as<Buckets>, "ok"},
      {{0xc4, 0x01, 0x07}, read_as<Buckets>, "error: invalid type: integer `7`, expected struct SampleBucket"},
      {{0xc0}, read_as<Buckets>, "error: invalid type: unit value, expected a sequence"},
      {{0x80}, read_as<Buckets>, "error: invalid type: map, expected a sequence"},
      {{0xa1, 'x'}, read_as<Buckets>, "error: invalid type: string \"x\", expected a sequence"},
      {{0xc7, 0x01, 0x05}, read_as<Buckets>, "error: invalid type: newtype struct, expected a sequence"},
      {{0x91, 0x91, 0x01}, read_as<Buckets>,
       "error: invalid length 1, expected struct SampleBucket with 2 elements"},
      {{0xc4, 0x03, 0x01, 0x02, 0xff}, read_as<U64s>, "[1,2,255]"},
      {{0x93, 0x01, 0xcd, 0x01, 0x00, 0x03}, read_as<U64s>, "[1,256,3]"},
      {{0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}, read_as<U64s>,  // a forged count costs nothing up front
       "error: IO error while reading marker: failed to fill whole buffer"},
      {{0xc4, 0x02, 0x09, 0x08}, read_as<std::vector<std::uint8_t>>, "[9,8]"},
      {{0xc4, 0x01, 0x07}, read_as<std::vector<std::string>>, "error: invalid type: integer `7`, expected a string"},
      {{0xc4, 0x01, 0x07}, read_as<std::vector<U64s>>, "error: invalid type: integer `7`, expected a sequence"},
      {{0xc4, 0x01, 0x07}, read_as<std::vector<SampleDirection>>,
       "error: invalid type: integer `7`, expected enum SampleDirection"},
      {{0xc4, 0x01, 0x07}, read_as<std::vector<MsgpackByteArray24>>,
       "error: invalid type: integer `7`, expected an array of length 24"},
      // Fixed byte arrays.
      {ints(24), read_as<MsgpackByteArray24>, hex(raw(24))},
      {ints(23), read_as<MsgpackByteArray24>, "error: invalid length 23, expected an array of length 24"},
      {ints(25), read_as<MsgpackByteArray24>, "error: array had incorrect length, expected 24"},
      {cat({{0xdc, 0x00, 0x18, 0xcd, 0x01, 0x00}, repeat(23, 0)}), read_as<MsgpackByteArray24>,
       "error: invalid value: integer `256`, expected u8"},
      {cat({{0xdc, 0x00, 0x18, 0xc0}, repeat(23, 0)}), read_as<MsgpackByteArray24>,
       "error: invalid type: unit value, expected u8"},
      {cat({{0xc4, 30}, raw(30)}), read_as<MsgpackByteArray24>, hex(raw(24))},
      {cat({{0xc4, 24}, raw(24)}), read_as<std::vector<std::uint8_t>>, fmt::format("[{}]", fmt::join(raw(24), ","))},
      {cat({{0xc4, 32}, raw(32)}), read_as<MsgpackByteArray32>, hex(raw(32))},
      {cat({{0xc4, 10}, repeat(10, 1)}), read_as<MsgpackByteArray24>,
       "error: invalid length 10, expected an array of length 24"},
      {{0xc0}, read_as<MsgpackByteArray32>, "error: invalid type: unit value, expected an array of length 32"},
      {{0x80}, read_as<MsgpackByteArray32>, "error: invalid type: map, expected an array of length 32"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << hex(c.input);
}

// A unit variant is read by name from str or bin, by index from a positive fixint or uint8, or in
// map form as a one-entry map of name or index to nil. The loop further down shows that the map
// form does not count against the nesting budget.
TEST(MsgpackRecordTest, UnitEnumIdentifiersAndMapForm) {
  const auto kKind = read_as<SampleBuildKind>;
  const auto kDir = read_as<SampleDirection>;
  // The shared tail of the unknown-variant refusal, listing every variant in kVariants order.
  const std::string unknown3 = "expected one of `Flush`, `Compaction`, `SecondaryIndexRefresh`";
  // In map form the value must be nil and the map must hold exactly one entry. An int8 index is
  // refused. A bin name with an invalid byte is reported with that byte replaced, whereas a str
  // name with one is refused as invalid UTF-8.
  const std::vector<ReadCase> cases = {
      {cat({{0xaa}, text_bytes("Compaction")}), kKind, "Compaction"},
      {{0x01}, kKind, "Compaction"},
      {{0xcc, 0x01}, kKind, "Compaction"},
      {cat({{0x81, 0xaa}, text_bytes("Compaction"), {0xc0}}), kKind, "Compaction"},
      {cat({{0xde, 0x00, 0x01, 0x02, 0xc0}}), kKind, "SecondaryIndexRefresh"},
      {{0x03}, kKind, "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {{0xd0, 0x01}, kKind, "error: invalid type: integer `1`, expected variant identifier"},
      {cat({{0xaa}, text_bytes("compaction")}), kKind, "error: unknown variant `compaction`, " + unknown3},
      {cat({{0x81, 0xaa}, text_bytes("Compaction"), {0x00}}), kKind, "error: wrong msgpack marker FixPos(0)"},
      {cat({{0x81, 0xaa}, text_bytes("Compaction")}), kKind,
       "error: IO error while reading marker: failed to fill whole buffer"},
      {{0x82, 0x00, 0xc0, 0x01, 0xc0}, kKind, "error: array had incorrect length, expected 2"},
      {{0x80}, kKind, "error: array had incorrect length, expected 0"},
      {{0xde, 0x00}, kKind, "error: IO error while reading data: failed to fill whole buffer"},
      {{0xc0}, kKind, "error: invalid type: unit value, expected variant identifier"},
      {{0xc3}, kKind, "error: invalid type: boolean `true`, expected variant identifier"},
      {{0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, kKind,
       "error: invalid type: floating point `1.0`, expected variant identifier"},
      {{0x91, 0x00}, kKind, "error: invalid type: sequence, expected variant identifier"},
      {{0xd4, 0x01, 0x00}, kKind, "error: invalid type: newtype struct, expected variant identifier"},
      {{0xc1}, kKind, "error: wrong msgpack marker Reserved"},
      {{0xa4, 'B', 'o', 't', 'h'}, kDir, "error: unknown variant `Both`, expected `Outgoing` or `Incoming`"},
      {cat({{0xc4, 0x08}, text_bytes("Incoming")}), kDir, "Incoming"},
      {{0xc4, 0x03, 'I', 0xff, 'n'}, kDir,
       "error: unknown variant `I\xEF\xBF\xBDn`, expected `Outgoing` or `Incoming`"},
      {{0xa2, 'I', 0xff}, kDir,
       "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << hex(c.input);

  // The map form takes no nesting budget: one enum fits at the innermost allowed level.
  Bytes nested(1022, 0x91);
  nested.insert(nested.end(), {0x81, 0x00, 0xc0});
  MsgpackDeserializer de(nested);
  // Opens one array per level through the sequence-head reader until level 1022, then reads the
  // enum, which must come back as Flush (index 0).
  std::function<MsgpackReadStatus(int)> open = [&](int level) -> MsgpackReadStatus {
    if (level == 1022) {
      auto kind = msgpack_read_value<SampleBuildKind>(de);
      if (!kind) return std::unexpected(kind.error());
      EXPECT_EQ(*kind, SampleBuildKind::Flush);
      return {};
    }
    auto head = msgpack_read_seq_head(de, {"a sequence", {}}, false);
    if (!head) return std::unexpected(head.error());
    auto inner = open(level + 1);
    // Each opened container is left only after its inner read succeeded, so the budget is given
    // back in reverse order of opening.
    if (inner) de.leave_container();
    return inner;
  };
  auto read = open(0);
  EXPECT_TRUE(read) << read.error().display();

  // Written by name.
  EXPECT_EQ(hex(encode([](MsgpackSerializer& s) { return msgpack_write_value(s, SampleDirection::Incoming); })),
            hex(cat({{0xa8}, text_bytes("Incoming")})));
}

// ---- Randomized robustness -----------------------------------------------------------------------------

std::uint64_t fuzz_seed() {
  // Base 0 lets the seed be given in decimal or with a 0x prefix; text that does not parse gives 0
  // rather than an error.
  if (const char* env = std::getenv("VELVAROOT_FUZZ_SEED")) return std::strtoull(env, nullptr, 0);
  // The fixed default makes unattended runs repeat the same inputs.
  return 0xC0FFEE'2024;
}

// Fills every field from the generator, covering absent and present optionals, empty and non-empty
// lists, and all enum variants, so the writer's output takes many different shapes.
SampleEntry random_entry(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  SampleEntry e;
  // Shifting by 0 to 32 bits before narrowing to 32 bits varies the size of the id's value.
  e.id = static_cast<std::uint32_t>(rng() >> pick(33));
  if (pick(2)) e.index_id = rng() >> pick(64);
  if (pick(2)) {
    e.payload_digest.emplace();
    for (auto& b : *e.payload_digest) b = static_cast<std::uint8_t>(rng());
  }
  for (auto& b : e.content_digest) b = static_cast<std::uint8_t>(rng());
  for (std::uint64_t k = pick(40); k > 0; --k) e.name.push_back(static_cast<char>('a' + pick(26)));
  // A quarter of the names get fixed non-ASCII bytes, so the string reader's UTF-8 check sees
  // multi-byte text too.
  if (pick(4) == 0) e.name += "\xC3\xA9\xE2\x82\xAC";
  for (std::uint64_t k = pick(20); k > 0; --k) e.samples.push_back(rng() >> pick(64));
  for (std::uint64_t k = pick(5); k > 0; --k) e.buckets.push_back({rng() >> pick(64), rng() % 1000});
  e.direction = static_cast<SampleDirection>(pick(2));
  e.build = static_cast<SampleBuildKind>(pick(3));
  e.sealed = pick(2);
  // The arithmetic shift keeps the sign, so delta spans negative and positive values of every
  // size.
  e.delta = static_cast<std::int64_t>(rng()) >> pick(64);
  if (pick(2)) e.min_key.emplace();
  for (std::uint64_t k = pick(30); k > 0; --k) e.blob.push_back(static_cast<std::uint8_t>(rng()));
  e.version = static_cast<std::uint16_t>(rng());
  // k / 7 for k below 100000 gives finite, non-negative doubles, most with long fractions, so the
  // f64 bits are checked beyond simple values.
  e.ratio = static_cast<double>(rng() % 100000) / 7.0;
  return e;
}

// Applies one to four random edits: a bit flip, a marker-like byte, an inserted byte, a deleted
// byte, or truncation at a random point.
Bytes mutate(Bytes bytes, std::mt19937_64& rng) {
  // Marker bytes that start containers, length-prefixed payloads, ext forms, nil, the reserved
  // byte, the widest integers and the fixint edges. Dropping them into a value makes length and
  // nesting errors likely.
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x7f, 0x80, 0x90, 0x9f, 0xa0, 0xc0, 0xc1, 0xc4, 0xc6,
                                                  0xc7, 0xc9, 0xcf, 0xd3, 0xd4, 0xd8, 0xd9, 0xdb, 0xdc, 0xdd,
                                                  0xde, 0xdf, 0xff};
  const int edits = 1 + static_cast<int>(rng() % 4);
  // Stopping once the bytes are empty keeps the modulo below from dividing by zero after an erase
  // or a truncation to nothing.
  for (int k = 0; k < edits && !bytes.empty(); ++k) {
    const std::size_t at = rng() % bytes.size();
    switch (rng() % 5) {
      case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: bytes[at] = kInteresting[rng() % std::size(kInteresting)]; break;
      case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      case 3: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 4: bytes.resize(at); break;
    }
  }
  return bytes;
}

// Decodes `input` every way the suite knows; returns a description of any broken invariant.
std::string check_decoders(const Bytes& input) {
  // Exact-size heap copy so that AddressSanitizer sees any read past the end.
  auto owned = std::make_unique<std::uint8_t[]>(input.size());
  // The copy has exactly the input's length, with no spare capacity past the end.
  std::copy(input.begin(), input.end(), owned.get());
  const std::span<const std::uint8_t> view(owned.get(), input.size());

  // The skip and the record read start on separate deserializers over the same bytes, so each
  // one's consumed length can be compared.
  MsgpackDeserializer skipper(view);
  auto skipped = msgpack_skip_value(skipper);
  MsgpackDeserializer de(view);
  auto entry = msgpack_read_record<SampleEntry>(de);
  if (entry) {
    // Anything the record reader accepts must also be skippable and consume the same number of
    // bytes, and the depth budget must be back in full.
    if (!skipped) return "a decodable value was not skippable: " + skipped.error().display();
    if (skipper.rest().size() != de.rest().size()) return "decode and skip consumed different lengths";
    if (de.depth_budget() != kMsgpackDepthBudget) return "depth budget not restored";
  } else if (entry.error().display().empty()) {
    return "empty error text";
  }
  // Other targets over the same bytes: only errors or values, never a crash.
  MsgpackDeserializer d1(view), d2(view), d3(view), d4(view), d5(view);
  (void)msgpack_read_string(d1);
  (void)msgpack_read_list<SampleBucket>(d2);
  (void)msgpack_read_value<SampleBuildKind>(d3);
  (void)msgpack_read_byte_array32(d4);
  (void)msgpack_read_list<std::vector<std::uint64_t>>(d5);
  // An empty string means every invariant held; callers compare against "".
  return {};
}

// Each round checks that the writer's output round trips, then that truncated and mutated copies
// only yield errors, and that the other decoders hold their invariants on them.
TEST(MsgpackFuzzTest, MutatedAndTruncatedInputsGiveErrorsNeverFaults) {
  const std::uint64_t seed = fuzz_seed();
  SCOPED_TRACE(fmt::format("seed {:#x} (rerun with VELVAROOT_FUZZ_SEED)", seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 400; ++round) {
    const SampleEntry entry = random_entry(rng);
    // Written in positional form, the same way the round-trip test writes.
    const Bytes encoded = encode([&](MsgpackSerializer& s) { return msgpack_write_value(s, entry); });
    auto back = msgpack_decode<SampleEntry>(encoded);
    ASSERT_TRUE(back) << back.error().display() << " for " << hex(encoded);
    ASSERT_EQ(*back, entry) << hex(encoded);

    // Every strict prefix fails with a short-input error: the value needs all its bytes.
    for (std::size_t cut = 0; cut < encoded.size(); cut += 1 + rng() % 3) {
      const Bytes prefix(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(cut));
      auto truncated = msgpack_decode<SampleEntry>(prefix);
      ASSERT_FALSE(truncated) << "cut " << cut << " of " << hex(encoded);
      const auto kind = truncated.error().kind();
      // A cut-short value may fail only as a missing marker or as missing data, never as a type or
      // value refusal.
      ASSERT_TRUE(kind == MsgpackDecodeError::Kind::MarkerReadFailed ||
                  kind == MsgpackDecodeError::Kind::DataReadFailed)
          << truncated.error().display() << " at cut " << cut;
      ASSERT_EQ(check_decoders(prefix), "") << hex(prefix);
    }
    // Twenty mutated copies per entry go through every decoder; only the invariants are checked,
    // since many mutations still decode.
    for (int m = 0; m < 20; ++m) {
      const Bytes mutated = mutate(encoded, rng);
      ASSERT_EQ(check_decoders(mutated), "") << hex(mutated);
    }
  }
  // Pure noise, including deep nesting openers.
  for (int round = 0; round < 2000; ++round) {
    // Random inputs of 0 to 63 bytes, not derived from any written value.
    Bytes noise(rng() % 64);
    // About a third of the bytes are 0x91 or 0x92, which open one- or two-element arrays, so deep
    // nesting and depth-limit paths appear often in short inputs.
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0x91 + rng() % 2 : rng());
    ASSERT_EQ(check_decoders(noise), "") << hex(noise);
  }
}

}  // namespace
}  // namespace velvaroot
