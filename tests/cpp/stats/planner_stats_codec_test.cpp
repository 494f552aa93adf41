// The MessagePack form of planner statistics: byte-exact records, the accepted alternative forms, the
// refusal texts of the decoder, and a round trip of a fully populated record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/msgpack_writer.hpp"
#include "stats/planner_stats_codec.hpp"
#include "stats/planner_stats_wire.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hand-built MessagePack, for payloads the encoder never writes.
class Mp {
 public:
  // Appends the given bytes unchecked, so tests can place markers and truncated values that no
  // serializer call would produce.
  Mp& raw(std::initializer_list<std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Mp& arr(std::uint32_t n) {
    // Headers go through the shared serializer, so their lengths take the same shortest
    // MessagePack form that the codec itself writes.
    return write([&](MsgpackSerializer& ser) { return msgpack_try_write_array_len(ser, n); });
  }
  Mp& map(std::uint32_t n) {
    return write([&](MsgpackSerializer& ser) { return msgpack_try_write_map_len(ser, n); });
  }
  Mp& u(std::uint64_t v) {
    return write([&](MsgpackSerializer& ser) { return msgpack_try_write_uint(ser, v); });
  }
  Mp& i(std::int64_t v) {
    return write([&](MsgpackSerializer& ser) { return msgpack_try_write_sint(ser, v); });
  }
  Mp& s(std::string_view v) {
    return write([&](MsgpackSerializer& ser) { return msgpack_try_write_str(ser, v); });
  }
  Mp& nil() { return raw({0xc0}); }
  Mp& b(bool v) { return raw({static_cast<std::uint8_t>(v ? 0xc3 : 0xc2)}); }
  // Writes a bin 8 header whose single length byte is the vector size, then the bytes themselves.
  // The tests use it to feed bin values where the decoder expects sequences or keys.
  Mp& bin(const Bytes& v) {
    raw({0xc4, static_cast<std::uint8_t>(v.size())});
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  // Splices an already built fragment into the buffer, for example a build-kind encoding that is
  // chosen per loop iteration.
  Mp& append(const Bytes& v) {
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  Bytes bytes() const { return out_; }

 private:
  template <class F>
  Mp& write(F&& f) {
    // Each call makes a serializer over out_, and the chained builders depend on these writes
    // building up in out_ one after another.
    MsgpackSerializer ser(out_);
    // A failed write is recorded as a test failure, but *this is still returned so the chain and
    // the later checks keep running.
    EXPECT_TRUE(f(ser));
    return *this;
  }
  Bytes out_;
};

// Encodes one value with the codec's own writer and fails the test if the writer reports an error.
template <class T>
Bytes encode(const T& value) {
  Bytes out;
  MsgpackSerializer ser(out);
  EXPECT_TRUE(msgpack_write_value(ser, value));
  return out;
}

// Returns "<decoded>" when the decode succeeds, so one EXPECT_EQ against an error text also
// catches bytes that were wrongly accepted.
template <class T>
std::string decode_error(const Bytes& bytes) {
  auto decoded = msgpack_decode<T>(bytes);
  return decoded ? std::string("<decoded>") : decoded.error().display();
}

// Builds a zero-filled key with only its leading bytes set. The tests use it for keys whose tail
// bytes do not matter.
PlannerStatsKey key_of(std::initializer_list<std::uint8_t> head) {
  PlannerStatsKey k{};
  std::copy(head.begin(), head.end(), k.begin());
  return k;
}

// The 29-byte payload of statistics with every list empty.
const Bytes kEmptyPayload{0xdc, 0x00, 0x15, 0x02, 0x01, 0xa5, 'F',  'l',  'u',  's',  'h',  0x00, 0x00, 0x90, 0x00,
                          0x00, 0xc2, 0xc3, 0x00, 0x00, 0xc2, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

// Only segment_id is set and every other field keeps its default. RecordsEncodeToExactBytes checks
// that this record encodes to exactly kEmptyPayload.
SegmentPlannerStatsV1 empty_stats() {
  SegmentPlannerStatsV1 s;
  s.segment_id = 1;
  return s;
}

TEST(PlannerStatsCodec, RecordsEncodeToExactBytes) {
  // 300 is above 255, so it needs the uint16 form 0xcd with big-endian 0x01 0x2c, inside a
  // two-element fixarray 0x92.
  EXPECT_EQ(encode(NodeFanoutFrequency{300, 2}), (Bytes{0x92, 0xcd, 0x01, 0x2c, 0x02}));
  // 4294967296 is one more than the largest uint32, so the signed timestamp falls through to the
  // eight-byte 0xcf form.
  EXPECT_EQ(encode(TimestampBucket{4294967296, 5}),
            (Bytes{0x92, 0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05}));
  // The two unset optional fields are still written, each as nil, so the six-field array always
  // has six entries.
  EXPECT_EQ(encode(NodeLabelPlannerStats{3, 2, 10, 20, std::nullopt, std::nullopt}),
            (Bytes{0x96, 0x03, 0x02, 0x0a, 0x14, 0xc0, 0xc0}));

  // A key is a 24-element array: 0xdc 0x00 0x18 is array16 with length 24. The byte 0x80 needs
  // 0xcc because it is above the positive fixint range.
  Bytes bucket{0x92, 0xdc, 0x00, 0x18, 0x02, 0xcc, 0x80};
  bucket.insert(bucket.end(), 22, 0x00);
  bucket.push_back(0x07);
  EXPECT_EQ(encode(RangeBucket{key_of({0x02, 0x80}), 7}), bucket);
  // 1 array header + 3 key header + 1 + 2 for the two set key bytes + 22 zeros + 1 count = 30.
  EXPECT_EQ(bucket.size(), 30u);

  PlannerStatsKey all_ff;
  all_ff.fill(0xff);
  // Each 0xff byte costs two bytes (0xcc 0xff), giving 3 + 24 × 2 = 51. An all-zero key costs 3 +
  // 24 = 27.
  EXPECT_EQ(encode(all_ff).size(), 51u);
  EXPECT_EQ(encode(PlannerStatsKey{}).size(), 27u);
  // An empty encoded prefix is written as an empty array 0x90, not as an empty bin.
  EXPECT_EQ(encode(CompoundExactPrefixStat{{}, 3}), (Bytes{0x92, 0x90, 0x03}));

  DeclaredIndexStatsFingerprint declared;
  declared.index_id = 7;
  declared.target = 1;  // EdgeProperty
  declared.kind = 1;    // Range
  declared.target_label_id = 3;
  declared.prop_key = "w";
  // Seven fields, with target and kind written as their variant names rather than as indices. The
  // two trailing zeros are the default field_fingerprint and field_count.
  Bytes d{0x97, 0x07, 0xac};
  for (char c : std::string("EdgeProperty")) d.push_back(static_cast<std::uint8_t>(c));
  d.push_back(0xa5);
  for (char c : std::string("Range")) d.push_back(static_cast<std::uint8_t>(c));
  d.insert(d.end(), {0x03, 0xa1, 'w', 0x00, 0x00});
  EXPECT_EQ(encode(declared), d);

  auto payload = planner_stats_encode_payload(empty_stats());
  ASSERT_TRUE(payload);
  // The statistics payload is the bare MessagePack value with no header, so it must match
  // kEmptyPayload byte for byte.
  EXPECT_EQ(*payload, kEmptyPayload);
}

TEST(PlannerStatsCodec, IntegersTakeTheShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Each value sits at a boundary where the next wider unsigned form begins: 127/128 for
  // fixint/uint8, 255/256 for uint16, 65535/65536 for uint32, and 4294967295/4294967296 for
  // uint64.
  for (const Case& c : std::vector<Case>{{127, {0x7f}},
                                         {128, {0xcc, 0x80}},
                                         {255, {0xcc, 0xff}},
                                         {256, {0xcd, 0x01, 0x00}},
                                         {65535, {0xcd, 0xff, 0xff}},
                                         {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
                                         {4294967295, {0xce, 0xff, 0xff, 0xff, 0xff}},
                                         {4294967296, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}}}) {
    Bytes want{0x92};
    want.insert(want.end(), c.bytes.begin(), c.bytes.end());
    want.push_back(0x00);
    // The value is wrapped as the first field of a two-element record whose second field is 0,
    // which explains the 0x92 prefix and the 0x00 suffix.
    EXPECT_EQ(encode(ValueFrequency{c.value, 0}), want) << c.value;
  }
  struct SignedCase {
    std::int64_t value;
    Bytes bytes;
  };
  // Non-negative signed values use the unsigned forms (200 becomes 0xcc 0xc8). Negative values use
  // a negative fixint down to -32, then int8, int16 and int32 at each overflow.
  for (const SignedCase& c : std::vector<SignedCase>{{0, {0x00}},
                                                     {200, {0xcc, 0xc8}},
                                                     {-1, {0xff}},
                                                     {-32, {0xe0}},
                                                     {-33, {0xd0, 0xdf}},
                                                     {-128, {0xd0, 0x80}},
                                                     {-129, {0xd1, 0xff, 0x7f}},
                                                     {-32768, {0xd1, 0x80, 0x00}},
                                                     {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}}}) {
    Bytes want{0x92};
    want.insert(want.end(), c.bytes.begin(), c.bytes.end());
    want.push_back(0x00);
    EXPECT_EQ(encode(TimestampBucket{c.value, 0}), want) << c.value;
  }
  // Text and list headers at their boundaries.
  PropertyPlannerStats p;
  p.prop_key = std::string(31, 'k');
  // Byte 2 is the prop_key header, after the array header and the one-byte label_id. 31 characters
  // is the longest fixstr, 0xa0 + 31 = 0xbf.
  EXPECT_EQ(encode(p)[2], 0xbf);
  p.prop_key = std::string(32, 'k');
  // At 32 characters the codec switches to str8, 0xd9, followed by the length byte 0x20.
  EXPECT_EQ(encode(p)[2], 0xd9);
  EXPECT_EQ(encode(p)[3], 0x20);
  // 15 elements is the longest fixarray. From 16 on the array16 header 0xdc is used, with a
  // two-byte length.
  EXPECT_EQ(encode(std::vector<std::uint64_t>(15, 1))[0], 0x9f);
  const Bytes sixteen = encode(std::vector<std::uint64_t>(16, 1));
  EXPECT_EQ(Bytes(sixteen.begin(), sixteen.begin() + 3), (Bytes{0xdc, 0x00, 0x10}));
}

// A record with every section populated, so that a round trip exercises each record's codec.
SegmentPlannerStatsV1 full_stats() {
  SegmentPlannerStatsV1 s;
  s.segment_id = 9;
  s.build_kind = PlannerStatsBuildKind::Compaction;
  // Negative and above-u32 values, a non-ASCII UTF-8 key and a 1 << 40 node id push the integer
  // and string paths past their single-byte forms during the round trip.
  s.built_at_ms = -5;
  s.declaration_fingerprint = 0x1234567890abcdefULL;
  DeclaredIndexStatsFingerprint d;
  d.index_id = 4;
  d.target = 2;
  d.kind = 1;
  d.target_label_id = 3;
  d.field_fingerprint = 77;
  d.field_count = 2;
  s.declared_indexes = {d};
  s.node_count = 5;
  s.edge_count = 2;
  s.truncated = true;
  s.general_property_stats_complete = false;
  s.general_property_sampled_node_count = 4;
  s.general_property_sampled_raw_bytes = 900;
  s.general_property_budget_exhausted = true;
  // Optional node ids are filled in here, while empty_stats leaves them unset, so both the nil and
  // the value branch of the option codec get used.
  s.node_label_stats = {{3, 5, 1, 9, -10, 4000000000LL}};
  s.timestamp_stats = {{3, 5, -10, 4000000000LL, {{-10, 2}, {4000000000LL, 3}}}};
  PropertyPlannerStats p;
  p.label_id = 3;
  p.prop_key = "\xc3\xa9t\xc3\xa9";
  p.tracked_reason = PropertyStatsTrackedReason::GeneralTopProperty;
  p.present_count = 4;
  p.null_count = 1;
  p.value_kind_counts = {1, 0, 3, 0, 0, 0, 0, 0, 0};
  p.distinct_lower_bound = 4;
  p.top_values = {{11, 2}, {5, 1}};
  p.numeric_summaries = {{3, key_of({2}), key_of({2, 0x90}), {{key_of({2}), 1}, {key_of({2, 0x90}), 2}}}};
  s.property_stats = {p};
  s.equality_index_stats = {{1, 3, "a", 5, 2, 3, {{8, 3}}, false}};
  s.range_index_stats = {{2, 3, "b", 1, key_of({1}), key_of({1}), {{key_of({1}), 1}}, true}};
  s.adjacency_stats = {{PlannerStatsDirection::Incoming, 6, 1, 2, 2, 2, 2, 2, 2, {{77, 2}}}};
  s.node_id_sample = {1, 2, 3, 1ULL << 40};
  CompoundIndexPlannerStats c;
  c.index_id = 4;
  c.target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
  c.target_label_id = 3;
  c.kind = PlannerStatsDeclaredIndexKind::Range;
  c.field_fingerprint = 77;
  c.field_count = 2;
  c.total_postings = 3;
  c.distinct_full_keys = 2;
  // The prefix bytes include 0xff and 0x00 so that the byte-string path meets the values at both
  // ends of its range.
  c.prefix_stats = {{1, 1, 3, {{{0x05, 0x00, 0x01, 0xff}, 3}}}};
  c.range_stats = {{1, 1, 3, key_of({2}), key_of({2}), {{key_of({2}), 3}}}};
  // Corrupt is a non-default coverage state, so the round trip would show if coverage were dropped
  // or reset.
  c.coverage = DeclaredIndexRuntimeCoverageState::Corrupt;
  s.compound_index_stats = {c};
  return s;
}

TEST(PlannerStatsCodec, FullRecordRoundTrips) {
  const SegmentPlannerStatsV1 stats = full_stats();
  auto payload = planner_stats_encode_payload(stats);
  ASSERT_TRUE(payload);
  // The decoded record must equal the input under operator==, which checks every field from the
  // top-level scalars down to the nested buckets.
  auto decoded = planner_stats_decode_payload(*payload);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, stats);
  // Trailing bytes after the value are not looked at.
  Bytes padded = *payload;
  // 0xc1 is a byte MessagePack never assigns. Reading it would fail, so a successful decode shows
  // that parsing stops after the single top-level value.
  padded.insert(padded.end(), {0xc1, 0xc1});
  decoded = planner_stats_decode_payload(padded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, stats);
}

// The top-level decoder returns its error as a string, so no display() call is needed here, unlike
// decode_error.
std::string top_level_error(const Bytes& payload) {
  auto decoded = planner_stats_decode_payload(payload);
  return decoded ? std::string("<decoded>") : decoded.error();
}

// The empty payload with another array header and its last `drop` fields removed, or `extra` appended.
Bytes empty_payload_with(std::uint8_t count, std::size_t drop, Bytes extra = {}) {
  // Byte 2 is the low byte of the array16 length, so replacing it changes the declared field
  // count. drop removes trailing empty-list bytes, and extra adds surplus fields.
  Bytes out = kEmptyPayload;
  out[2] = count;
  out.resize(out.size() - drop);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The top-level map form with the integer keys 0..19 and values of the empty record.
Mp empty_map(std::uint32_t entries, std::uint32_t skip_key = 99) {
  Mp m;
  m.map(entries);
  const auto field = [&](std::uint32_t k, auto&& write) {
    if (k == skip_key) return;
    m.u(k);
    write();
  };
  // The values mirror empty_stats(): format version 2, segment 1, the Flush build kind by name,
  // and all counts, flags and lists empty. TopLevelFormsAndRefusals checks this equality.
  field(0, [&] { m.u(2); });
  field(1, [&] { m.u(1); });
  field(2, [&] { m.s("Flush"); });
  field(3, [&] { m.u(0); });
  field(4, [&] { m.u(0); });
  field(5, [&] { m.arr(0); });
  field(6, [&] { m.u(0); });
  field(7, [&] { m.u(0); });
  field(8, [&] { m.b(false); });
  field(9, [&] { m.b(true); });
  field(10, [&] { m.u(0); });
  field(11, [&] { m.u(0); });
  field(12, [&] { m.b(false); });
  for (std::uint32_t k = 13; k <= 19; ++k) field(k, [&] { m.arr(0); });
  return m;
}

TEST(PlannerStatsCodec, TopLevelFormsAndRefusals) {
  // A 20-element array with the final compound list removed still decodes, and that missing list
  // decodes as empty.
  EXPECT_EQ(top_level_error(empty_payload_with(0x14, 1)), "<decoded>");  // 20 fields: no compound list
  auto as_map = planner_stats_decode_payload(empty_map(20).bytes());
  ASSERT_TRUE(as_map) << as_map.error();
  EXPECT_EQ(*as_map, empty_stats());

  struct Case {
    const char* name;
    Bytes payload;
    std::string error;
  };
  Bytes cut_number = kEmptyPayload;
  cut_number.resize(3);
  // The first three bytes are the array16 header. The 0xcd marker promises two more bytes that are
  // absent, which produces the "reading data" IO error instead of the "reading marker" one.
  cut_number.push_back(0xcd);  // format_version as a u16 with its two bytes missing
  // The expected strings are the decoder's exact texts. A wording change in the decoder shows up
  // here as a test failure.
  const std::vector<Case> cases{
      {"19 fields", empty_payload_with(0x13, 2),
       "invalid length 19, expected struct SegmentPlannerStatsV1 with 21 elements"},
      {"22 fields", empty_payload_with(0x16, 0, {0x00}), "array had incorrect length, expected 21"},
      {"empty map", Mp().map(0).bytes(), "missing field `format_version`"},
      {"negative key", Mp().map(1).i(-1).u(0).bytes(), "invalid type: integer `-1`, expected field identifier"},
      {"duplicate field", Mp().map(2).u(1).u(1).s("segment_id").u(1).bytes(), "duplicate field `segment_id`"},
      {"missing build kind", empty_map(19, 2).bytes(), "missing field `build_kind`"},
      {"short bin", Mp().bin({2, 1}).bytes(),
       "invalid length 2, expected struct SegmentPlannerStatsV1 with 21 elements"},
      {"bin reaches the enum", Mp().bin({2, 1, 0}).bytes(),
       "invalid type: integer `0`, expected enum PlannerStatsBuildKind"},
      {"u32 overflow", Mp().arr(21).u(4294967296).bytes(), "invalid value: integer `4294967296`, expected u32"},
      {"nil for u64", Mp().arr(21).u(2).nil().bytes(), "invalid type: unit value, expected u64"},
      {"negative u64", Mp().arr(21).u(2).i(-1).bytes(), "invalid value: integer `-1`, expected u64"},
      {"cut number", cut_number, "IO error while reading data: failed to fill whole buffer"},
      {"cut before marker", Mp().arr(21).u(2).bytes(), "IO error while reading marker: failed to fill whole buffer"},
      {"str past end", Mp().arr(21).u(2).u(1).raw({0xa5, 'F'}).bytes(),
       "IO error while reading data: unexpected end of file"},
      {"kind lower case", Mp().arr(21).u(2).u(1).s("compaction").bytes(),
       "unknown variant `compaction`, expected one of `Flush`, `Compaction`, `SecondaryIndexRefresh`"},
      {"kind index 3", Mp().arr(21).u(2).u(1).u(3).bytes(),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"kind map of two", Mp().arr(21).u(2).u(1).map(2).bytes(), "array had incorrect length, expected 2"},
  };
  // Each payload is refused for a different reason, so the name printed with a failure identifies
  // which refusal text changed.
  for (const Case& c : cases) EXPECT_EQ(top_level_error(c.payload), c.error) << c.name;

  // The build kind by index and as a one-entry map from its name to nil.
  for (const Bytes& kind : {Mp().u(1).bytes(), Mp().map(1).s("Compaction").nil().bytes()}) {
    // The payload is built as format version 2, segment 1, then the kind under test. Offset 11 in
    // kEmptyPayload is just past its "Flush" string, so the remaining empty fields follow.
    Bytes payload = Mp().arr(21).u(2).u(1).append(kind).bytes();
    payload.insert(payload.end(), kEmptyPayload.begin() + 11, kEmptyPayload.end());
    auto decoded = planner_stats_decode_payload(payload);
    ASSERT_TRUE(decoded) << decoded.error();
    // Index 1 and the map {"Compaction": nil} both decode to Compaction, while "compaction" and
    // index 3 are refused above.
    EXPECT_EQ(decoded->build_kind, PlannerStatsBuildKind::Compaction);
  }
}

TEST(PlannerStatsCodec, SkippedEntriesShareTheNestingBudget) {
  // An unknown key whose value nests `depth` arrays, followed by the empty record's fields.
  const auto nested = [](std::size_t depth) {
    // The map declares 21 entries but writes only the 20 known keys, so the unknown "comment" key
    // is the 21st entry.
    Mp m = empty_map(21);
    m.s("comment");
    // depth - 1 one-element arrays wrap a final empty array, giving exactly depth levels of
    // nesting inside the top-level map.
    for (std::size_t i = 0; i + 1 < depth; ++i) m.arr(1);
    m.arr(0);
    return m.bytes();
  };
  // The unknown value is skipped, yet its nesting still counts against the depth limit. 1022
  // levels fit, and one more is refused with "depth limit exceeded".
  EXPECT_EQ(top_level_error(nested(1022)), "<decoded>");
  EXPECT_EQ(top_level_error(nested(1023)), "depth limit exceeded");
}

TEST(PlannerStatsCodec, DeclaredIndexDefaultsAndRefusals) {
  using D = DeclaredIndexStatsFingerprint;
  // A five-element array is accepted, and the two missing trailing fields default to zero. Target
  // and kind are accepted here by variant name.
  auto five = msgpack_decode<D>(Mp().arr(5).u(7).s("NodeProperty").s("Equality").u(3).s("name").bytes());
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(five->field_fingerprint, 0u);
  EXPECT_EQ(five->field_count, 0u);
  EXPECT_EQ(five->prop_key, "name");

  // In map form target can be left out (it defaults to index 0) and the unknown "comment" key is
  // skipped. kind is given by index 1, which is Range.
  auto no_target = msgpack_decode<D>(Mp().map(5)
                                         .s("index_id")
                                         .u(7)
                                         .s("kind")
                                         .u(1)
                                         .s("target_label_id")
                                         .u(3)
                                         .s("prop_key")
                                         .s("p")
                                         .s("comment")
                                         .u(1)
                                         .bytes());
  ASSERT_TRUE(no_target) << no_target.error().display();
  EXPECT_EQ(no_target->target, 0);
  EXPECT_EQ(no_target->kind, 1);

  const std::string len = "expected struct DeclaredIndexStatsFingerprint with 7 elements";
  // Arrays of 0, 1 and 3 elements are refused with the seven-element text, even though
  // five-element arrays are accepted.
  EXPECT_EQ(decode_error<D>(Mp().arr(0).bytes()), "invalid length 0, " + len);
  EXPECT_EQ(decode_error<D>(Mp().arr(1).u(7).bytes()), "invalid length 2, " + len);
  EXPECT_EQ(decode_error<D>(Mp().arr(3).u(7).u(0).u(0).bytes()), "invalid length 3, " + len);
  // Eight elements are refused with a different message, because the decoder reports a surplus
  // element differently from a shortage.
  EXPECT_EQ(decode_error<D>(Mp().arr(8).u(7).u(0).u(0).u(1).s("").u(0).u(0).u(0).bytes()),
            "array had incorrect length, expected 7");
  EXPECT_EQ(decode_error<D>(Mp().map(2).s("index_id").u(7).s("target_label_id").u(1).bytes()), "missing field `kind`");
  // The target enum has four variants, so index 4 is out of range. The kind names are
  // case-sensitive.
  EXPECT_EQ(decode_error<D>(Mp().arr(5).u(7).u(4).u(0).u(1).s("").bytes()),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(decode_error<D>(Mp().arr(5).u(7).u(0).s("range").u(1).s("").bytes()),
            "unknown variant `range`, expected `Equality` or `Range`");
}

TEST(PlannerStatsCodec, SectionRecordsAcceptTheirAlternativeForms) {
  // Keys: a bin of 24 or more bytes (the rest passed over); arrays must hold exactly 24 bytes.
  Bytes thirty(30, 0x11);
  // A 30-byte bin supplies the key. Only its first byte is checked, to show that the key is taken
  // from the start of the bin.
  thirty[0] = 0x02;
  auto bucket = msgpack_decode<RangeBucket>(Mp().arr(2).bin(thirty).u(4).bytes());
  ASSERT_TRUE(bucket) << bucket.error().display();
  EXPECT_EQ(bucket->upper_key[0], 0x02);
  EXPECT_EQ(bucket->count, 4u);
  // 23 zero elements are followed by u(1). The bytes after the short key are still present, so the
  // refusal comes from the key's length and not from running out of data.
  Mp short_key;
  short_key.arr(2).arr(23);
  for (int i = 0; i < 23; ++i) short_key.u(0);
  short_key.u(1);
  Mp long_key;
  long_key.arr(2).arr(25);
  for (int i = 0; i < 25; ++i) long_key.u(0);
  Mp big_byte;
  // A key element must fit in a byte, so 256 is refused even though the array length itself is
  // correct.
  big_byte.arr(2).arr(24).u(256);

  struct Case {
    const char* name;
    std::string error;
    std::string want;
  };
  // Each error is computed while the vector is being built. The loop below then compares the
  // stored texts, and c.name labels any mismatch.
  const std::vector<Case> cases{
      {"nil key", decode_error<RangeBucket>(Mp().arr(2).nil().u(1).bytes()),
       "invalid type: unit value, expected an array of length 24"},
      {"23-byte key", decode_error<RangeBucket>(short_key.bytes()),
       "invalid length 23, expected an array of length 24"},
      {"25-byte key", decode_error<RangeBucket>(long_key.bytes()), "array had incorrect length, expected 24"},
      {"key byte 256", decode_error<RangeBucket>(big_byte.bytes()), "invalid value: integer `256`, expected u8"},
      {"20-byte bin key", decode_error<RangeBucket>(Mp().arr(2).bin(Bytes(20, 0)).u(1).bytes()),
       "invalid length 20, expected an array of length 24"},
      {"short range index",
       decode_error<RangeIndexPlannerStats>(Mp().arr(7).u(1).u(1).s("").u(0).nil().nil().arr(0).bytes()),
       "invalid length 7, expected struct RangeIndexPlannerStats with 8 elements"},
      {"equality without flag", decode_error<EqualityIndexPlannerStats>(Mp().map(1).s("index_id").u(1).bytes()),
       "missing field `target_label_id`"},
      {"property of 8",
       decode_error<PropertyPlannerStats>(Mp().arr(8)
                                              .u(1)
                                              .s("k")
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .arr(9)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .u(0)
                                              .nil()
                                              .nil()
                                              .arr(0)
                                              .bytes()),
       "invalid length 8, expected struct PropertyPlannerStats with 10 elements"},
      {"kind counts bin of 8", decode_error<ValueKindCounts>(Mp().bin(Bytes(8, 1)).bytes()),
       "invalid length 8, expected struct ValueKindCounts with 9 elements"},
      {"label stats bin", decode_error<NodeLabelPlannerStats>(Mp().bin({1, 2, 3}).bytes()),
       "invalid type: integer `3`, expected option"},
      {"adjacency bin", decode_error<AdjacencyPlannerStats>(Mp().bin({9}).bytes()),
       "invalid type: integer `9`, expected enum PlannerStatsDirection"},
      {"direction lower case", decode_error<PlannerStatsDirection>(Mp().s("incoming").bytes()),
       "unknown variant `incoming`, expected `Outgoing` or `Incoming`"},
      {"reason index 4", decode_error<PropertyStatsTrackedReason>(Mp().u(4).bytes()),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"coverage lower case", decode_error<DeclaredIndexRuntimeCoverageState>(Mp().s("missing").bytes()),
       "unknown variant `missing`, expected one of `Available`, `Missing`, `Corrupt`, `Unknown`"},
      {"coverage signed", decode_error<DeclaredIndexRuntimeCoverageState>(Mp().raw({0xd0, 0x01}).bytes()),
       "invalid type: integer `1`, expected variant identifier"},
      {"compound of 10",
       decode_error<CompoundIndexPlannerStats>(
           Mp().arr(10).u(1).u(2).u(1).u(0).u(0).u(1).u(0).u(0).arr(0).arr(0).bytes()),
       "invalid length 10, expected struct CompoundIndexPlannerStats with 11 elements"},
      {"compound bin", decode_error<CompoundIndexPlannerStats>(Mp().bin({1, 2}).bytes()),
       "invalid type: integer `2`, expected enum PlannerStatsDeclaredIndexTarget"},
      {"prefix stat bin", decode_error<CompoundPrefixStats>(Mp().bin({1, 2, 3, 4}).bytes()),
       "invalid type: integer `4`, expected a sequence"},
      {"timestamps without buckets",
       decode_error<TimestampPlannerStats>(
           Mp().map(4).s("label_id").u(1).s("count").u(1).s("min_ms").u(1).s("max_ms").u(1).bytes()),
       "missing field `buckets`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.want) << c.name;

  // Accepted: optional fields left out of maps, enums by index or one-entry map, a list as an empty bin.
  auto label = msgpack_decode<NodeLabelPlannerStats>(Mp().map(2).s("label_id").u(3).s("node_count").u(2).bytes());
  ASSERT_TRUE(label);
  EXPECT_FALSE(label->min_node_id);
  // The direction is given as a one-entry map from the name to nil. edge_label_id is left out, and
  // an empty bin stands in for the top_hubs list.
  auto adjacency = msgpack_decode<AdjacencyPlannerStats>(Mp().map(9)
                                                             .s("direction")
                                                             .map(1)
                                                             .s("Incoming")
                                                             .nil()
                                                             .s("source_node_count")
                                                             .u(1)
                                                             .s("total_edges")
                                                             .u(1)
                                                             .s("min_fanout")
                                                             .u(1)
                                                             .s("max_fanout")
                                                             .u(1)
                                                             .s("p50_fanout")
                                                             .u(1)
                                                             .s("p90_fanout")
                                                             .u(1)
                                                             .s("p99_fanout")
                                                             .u(1)
                                                             .s("top_hubs")
                                                             .bin({})
                                                             .bytes());
  ASSERT_TRUE(adjacency) << adjacency.error().display();
  EXPECT_EQ(adjacency->direction, PlannerStatsDirection::Incoming);
  EXPECT_FALSE(adjacency->edge_label_id);
  // Index 1 selects the second variant, Missing. A signed int8 1 is refused above, so only
  // unsigned integers select by index.
  auto coverage = msgpack_decode<DeclaredIndexRuntimeCoverageState>(Mp().u(1).bytes());
  ASSERT_TRUE(coverage);
  EXPECT_EQ(*coverage, DeclaredIndexRuntimeCoverageState::Missing);
  // A nine-byte bin fills the nine counts in order, from null_count first to map_count last. Eight
  // bytes are refused above.
  auto counts = msgpack_decode<ValueKindCounts>(Mp().bin({1, 2, 3, 4, 5, 6, 7, 8, 9}).bytes());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->null_count, 1u);
  EXPECT_EQ(counts->map_count, 9u);
  // encoded_prefix takes the bin payload directly as its bytes.
  auto prefix = msgpack_decode<CompoundExactPrefixStat>(Mp().arr(2).bin({1, 2, 3}).u(5).bytes());
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->encoded_prefix, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace velvaroot
