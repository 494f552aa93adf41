// Cursor sort keys, base64url text and graph-row cursor tokens: byte-exact forms, round trips of random
// atoms and cursors, and every refusal of a damaged or hostile token with its message.
#include <gtest/gtest.h>

#include <random>

#include "rows/plan/cursor_codec.hpp"
#include "rows/expr/order.hpp"
#include "rows/expr/order_class.hpp"
#include "rows/plan/row_cursor.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Turns hex text into bytes, skipping spaces so cases can group a layout by field; digits are read
// in pairs, and a lone last digit is dropped.
CursorBytes hex(std::string_view text) {
  CursorBytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Encodes a whole key into a new buffer; a failed encode is reported as a test failure, and the
// bytes written so far are still returned.
CursorBytes key_bytes(std::span<const GraphSortAtom> atoms) {
  CursorBytes out;
  auto s = graph_cursor_sort_key_encode(out, atoms);
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

// A successful decode must use every byte, so each passing case also proves the key's exact
// length.
Result<std::vector<GraphSortAtom>> decode_key(const CursorBytes& bytes) {
  CursorPayloadReader reader(bytes);
  auto atoms = graph_cursor_sort_key_decode(reader);
  if (atoms && reader.remaining() != 0) ADD_FAILURE() << "key left " << reader.remaining() << " bytes unread";
  return atoms;
}

// Equality as the sort order sees it: same count, and every pair compares as 0.
bool atoms_equal(std::span<const GraphSortAtom> a, std::span<const GraphSortAtom> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (graph_sort_atom_compare(a[i], b[i]) != 0) return false;
  return true;
}

// Each case is checked both ways: encoding the values must give exactly the bytes, and decoding
// the bytes must give equal atoms. A key is a 4-byte big-endian atom count followed by each atom
// as one tag byte and its payload; node id 5, for example, is 00000001, tag 05, then 5 as eight
// big-endian bytes.
TEST(GraphCursorSortKey, ByteForms) {
  // 46 hex digits, that is 23 zero bytes: a number atom's 4-byte exponent, 16-byte significand and
  // 3 reserved bytes.
  const std::string zero23(46, '0');
  // The path case shows its layout: hop count as a u64, a u32 node count and the node ids, then a
  // u32 edge count and the edge ids. Strings and bytes carry a u32 length; a map entry is a
  // u32-length key followed by its value as a nested key, a u32 atom count and that one atom.
  const struct {
    const char* name;
    std::vector<GraphRowValue> values;
    std::string bytes;
  } cases[] = {
      {"empty key", {}, "00000000"},
      {"node id 5", {NodeRef(5)}, "00000001 05 0000000000000005"},
      {"edge id 258", {EdgeRef(258)}, "00000001 06 0000000000000102"},
      {"null and bools", {N(), B(false), B(true)}, "00000003 00 0100 0101"},
      {"path 1-9-2",
       {PathOf({1, 2}, {9})},
       "00000001 07 0000000000000001 00000002 0000000000000001 0000000000000002 00000001 0000000000000009"},
      {"map a: true", {M({{"a", B(true)}})}, "00000001 09 00000001 00000001 61 00000001 01 01"},
      {"string and bytes", {S("h\xc3\xa9"), Bytes({0, 255})}, "00000002 03 00000003 68c3a9 04 00000002 00ff"},
      {"list of null", {L({N()})}, "00000001 08 00000001 00"},
      // Zero of every kind is one number: class 1, then 23 zero bytes.
      {"zeros", {I(0), U(0), F(-0.0)}, "00000003 02 01" + zero23 + " 02 01" + zero23 + " 02 01" + zero23},
      // 1 = 2^0: class 2, exponent 0 + 2^31, significand top bit, then zeros; the 3 reserved bytes last.
      {"one", {I(1)}, "00000001 02 02 80000000 80000000000000000000000000000000 000000"},
      // -1: exponent and significand inverted, the low significand bytes 0xff, reserved bytes still 0.
      {"minus one", {F(-1.0)}, "00000001 02 00 7fffffff 7fffffffffffffffffffffffffffffff 000000"},
  };
  for (const auto& c : cases) {
    std::vector<GraphSortAtom> atoms;
    for (const auto& v : c.values) atoms.push_back(atom_of(v));
    EXPECT_EQ(key_bytes(atoms), hex(c.bytes)) << c.name;
    auto back = decode_key(hex(c.bytes));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_TRUE(atoms_equal(*back, atoms)) << c.name;
  }
}

// Draws a value from a fixed pool of scalars or, below depth 4, a list or map of up to 3 random
// children one level deeper; depth 4 always yields a scalar, so at most four containers nest.
GraphRowValue random_value(std::mt19937_64& rng, int depth) {
  // The pool holds the integer extremes, unsigned 2^63, negative zero, the smallest subnormal
  // double, empty and non-empty strings and byte strings, ids at both ends and two paths, one of
  // which revisits node 1.
  static const GraphRowValue scalars[] = {N(),         B(true),          B(false),        I(-7),   I(INT64_MIN),
                                          I(INT64_MAX), U(UINT64_MAX),   U(kTwo63),       F(-0.0), F(0.1),
                                          F(4.9e-324),  F(-1.5e300),     S(""),           S("a"),  S("\xe2\x82\xac"),
                                          Bytes({}),    Bytes({0, 0xff}), NodeRef(1),      EdgeRef(UINT64_MAX),
                                          PathOf({3}, {}), PathOf({1, 2, 1}, {7, 8})};
  switch (depth < 4 ? rng() % 6 : 0) {
    case 4: {
      GraphRowList items;
      for (std::uint64_t i = rng() % 4; i > 0; --i) items.push_back(random_value(rng, depth + 1));
      return GraphRowValue(std::move(items));
    }
    case 5: {
      GraphRowMap m;
      for (std::uint64_t i = rng() % 4; i > 0; --i)
        m.emplace(std::string(rng() % 3, static_cast<char>('a' + rng() % 3)), random_value(rng, depth + 1));
      return GraphRowValue(std::move(m));
    }
    default:
      return scalars[rng() % std::size(scalars)];
  }
}

TEST(GraphCursorSortKey, RandomKeysRoundTripAndEqualAtomsGiveEqualBytes) {
  // A fresh seed per run, printed on failure so that run can be repeated with it.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<std::vector<GraphSortAtom>> keys;
  std::vector<CursorBytes> encoded;
  // 300 keys of 0 to 3 atoms; each must decode to equal atoms and re-encode to the very same
  // bytes.
  for (int i = 0; i < 300; ++i) {
    std::vector<GraphSortAtom> key;
    for (std::uint64_t n = rng() % 4; n > 0; --n) key.push_back(atom_of(random_value(rng, 0)));
    CursorBytes bytes = key_bytes(key);
    auto back = decode_key(bytes);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(atoms_equal(*back, key));
    ASSERT_EQ(key_bytes(*back), bytes);
    keys.push_back(std::move(key));
    encoded.push_back(std::move(bytes));
  }
  // The form is canonical: equal keys, and only equal keys, share their bytes.
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < keys.size(); ++j) ASSERT_EQ(atoms_equal(keys[i], keys[j]), encoded[i] == encoded[j]);
}

TEST(GraphCursorSortKey, NumbersOfEveryKindShareOneAtomAndNonFiniteFloatsHaveNone) {
  // Integer, unsigned and float fives share one encoding, as do unsigned 2^63 and the float 2^63.
  EXPECT_EQ(key_bytes({{atom_of(I(5))}}), key_bytes({{atom_of(U(5))}}));
  EXPECT_EQ(key_bytes({{atom_of(I(5))}}), key_bytes({{atom_of(F(5.0))}}));
  EXPECT_EQ(key_bytes({{atom_of(U(kTwo63))}}), key_bytes({{atom_of(F(9223372036854775808.0))}}));
  // 2^53 + 1 has no exact double, yet its atom stays distinct from float 2^53, so the numeric form
  // keeps integer precision beyond a double's 53 bits.
  EXPECT_NE(key_bytes({{atom_of(I(kTwo53 + 1))}}), key_bytes({{atom_of(F(static_cast<double>(kTwo53)))}}));
  // NaN and both infinities have no atom even nested inside a list; the refusal comes from
  // building atoms, before any encoding.
  for (double f : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(error_text(graph_sort_atoms_from_value(L({F(f)}))),
              "graph row non-finite floats are not valid in order contexts");
  }
}

TEST(GraphCursorSortKey, MalformedKeysAreRefusedWithTheirMessages) {
  // Each damaged key is decoded alone and must fail with kind InvalidCursor and exactly its
  // message. Counts are checked against the bytes left, as in 5 atoms claimed with 2 bytes left. A
  // class 1 number must have an all-zero payload, and a class 2 number needs the significand's top
  // bit set and zero reserved bytes.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"count beyond the bytes", "00000005 00 00", "cursor sort atom count exceeds remaining payload"},
      {"missing count", "0000", "truncated cursor payload"},
      {"bool 2", "00000001 01 02", "invalid bool sort atom value 2"},
      {"bool missing", "00000001 01", "truncated cursor payload"},
      {"number class 3", "00000001 02 03" + std::string(46, '0'), "invalid numeric sort atom"},
      {"zero with payload", "00000001 02 01" + std::string(44, '0') + "01", "invalid numeric sort atom"},
      {"one with reserved byte", "00000001 02 02 80000000 80000000000000000000000000000000 000001",
       "invalid numeric sort atom"},
      {"unnormalized number", "00000001 02 02 80000000 40000000000000000000000000000000 000000",
       "invalid numeric sort atom"},
      {"number cut short", "00000001 02 02 8000", "truncated cursor payload"},
      {"string cut short", "00000001 03 00000004 6162", "truncated cursor payload"},
      {"node id cut short", "00000001 05 00000000", "truncated cursor payload"},
      {"ids beyond the bytes", "00000001 07 0000000000000000 00000002 0000000000000001",
       "cursor u64 vector length exceeds remaining payload"},
      {"path with too few nodes",
       "00000001 07 0000000000000001 00000001 0000000000000001 00000001 0000000000000009",
       "cursor path sort atom node count must equal edge count plus one"},
      {"hop count off", "00000001 07 0000000000000003 00000003 " + std::string(48, '1') + " 00000002 " +
                            std::string(32, '2'),
       "cursor path sort atom hop count does not match edge count"},
      {"map count beyond the bytes", "00000001 09 00000009 00", "cursor map sort atom count exceeds remaining payload"},
      {"map key not UTF-8", "00000001 09 00000001 00000001 ff 00000001 00", "cursor map key is not UTF-8"},
      {"map value of no atoms", "00000001 09 00000001 00000001 61 00000000",
       "cursor map value did not contain exactly one sort atom"},
      {"map value of two atoms", "00000001 09 00000001 00000001 61 00000002 00 00",
       "cursor map value did not contain exactly one sort atom"},
      {"tag 10", "00000001 0a", "invalid sort atom tag 10"},
      {"tag 255 in a list", "00000001 08 00000001 ff", "invalid sort atom tag 255"},
  };
  for (const auto& c : cases) {
    auto atoms = decode_key(hex(c.bytes));
    ASSERT_FALSE(atoms) << c.name;
    EXPECT_EQ(atoms.error().kind(), ErrorKind::InvalidCursor) << c.name;
    EXPECT_EQ(atoms.error().message(), c.message) << c.name;
  }
  // A path of two hops with three nodes is well formed.
  auto path = decode_key(hex("00000001 07 0000000000000002 00000003 " + std::string(48, '1') + " 00000002 " +
                             std::string(32, '2')));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(std::get<GraphSortAtomPath>((*path)[0].payload).node_ids.size(), 3u);
}

// `levels` lists (or single-entry maps) nested inside each other, the innermost empty.
CursorBytes nested_key(std::size_t levels, bool maps) {
  // One atom at the top, then `levels` containers; each map level but the last holds one entry
  // with a one-byte key and a one-atom value that is the next level, and the last level is an
  // empty list or map.
  CursorBytes out = hex("00000001");
  for (std::size_t i = 0; i < levels; ++i) {
    if (maps) {
      const bool last = i + 1 == levels;
      CursorBytes entry = last ? hex("09 00000000") : hex("09 00000001 00000001 6b 00000001");
      out.insert(out.end(), entry.begin(), entry.end());
    } else {
      CursorBytes list = hex(i + 1 == levels ? "08 00000000" : "08 00000001");
      out.insert(out.end(), list.begin(), list.end());
    }
  }
  return out;
}

GraphRowValue nested_value(std::size_t levels, bool maps) {
  // Built from the inside out, so `levels` counts every container including the empty innermost
  // one, the same shape nested_key writes.
  GraphRowValue v = maps ? M({}) : L({});
  for (std::size_t i = 1; i < levels; ++i) v = maps ? M({{"k", v}}) : L({v});
  return v;
}

TEST(GraphCursorSortKey, NestingIsBoundedByTheValueNestingCap) {
  const std::string deep = "cursor sort atom nesting exceeds " + std::to_string(kGraphMaxNesting) + " levels";
  for (bool maps : {false, true}) {
    SCOPED_TRACE(maps ? "maps" : "lists");
    // The deepest value the layer walks gives the deepest atom a cursor can hold; it round-trips.
    const GraphRowValue deepest = nested_value(kGraphMaxNesting + 1, maps);
    // Encoding the deepest accepted value must give the hand-written bytes.
    const CursorBytes bytes = key_bytes({{atom_of(deepest)}});
    EXPECT_EQ(bytes, nested_key(kGraphMaxNesting + 1, maps));
    auto back = decode_key(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(graph_sort_atom_compare((*back)[0], atom_of(deepest)) == 0);
    // One level more is refused, and so is a payload that is nothing but nesting, without exhausting the stack.
    for (std::size_t levels : {kGraphMaxNesting + 2, std::size_t{200000}}) {
      auto refused = decode_key(nested_key(levels, maps));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidCursor);
      EXPECT_EQ(refused.error().message(), deep);
    }
  }
}

TEST(GraphCursorSortKey, HandBuiltAtomsBeyondTheCapAreRefusedByTheWriterAndCompareWithoutRecursingOn) {
  // Wraps a node-id atom in `levels` one-item lists, built directly as atoms without going through
  // a value.
  auto deep_atom = [](std::size_t levels, std::uint64_t innermost) {
    GraphSortAtom a{GraphSortAtomKind::NodeId, innermost};
    for (std::size_t i = 0; i < levels; ++i) {
      GraphSortAtomList items;
      items.push_back(std::move(a));
      a = GraphSortAtom{GraphSortAtomKind::List, std::move(items)};
    }
    return a;
  };
  CursorBytes out;
  // The writer refuses an atom one level past the cap with kind InvalidOperation rather than the
  // InvalidCursor that decoding reports, and with the shared nesting error message.
  auto s = graph_cursor_sort_key_encode(out, {{deep_atom(kGraphMaxNesting + 1, 1)}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(s.error().message(), graph_nesting_error().message());
  // Differences within the cap still decide; the comparison stops at the cap instead of walking on.
  EXPECT_TRUE(graph_sort_atom_compare(deep_atom(kGraphMaxNesting, 1), deep_atom(kGraphMaxNesting, 2)) < 0);
  // At 2000 levels the differing innermost ids lie past the cap, so the two atoms compare as
  // equal.
  EXPECT_TRUE(graph_sort_atom_compare(deep_atom(2000, 1), deep_atom(2000, 2)) == 0);
}

// Bytes and their unpadded base64url text: each 3 bytes give 4 characters and a final 1 or 2 bytes
// give 2 or 3, so 5 bytes give 7; '-' and '_' take the places of '+' and '/'.
TEST(GraphCursorBase64url, TextForms) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""},           {"61", "YQ"},      {"6162", "YWI"},      {"616263", "YWJj"},
               {"ff", "_w"},       {"fbff", "-_8"},   {"fbefbe", "----"},   {"ffffff", "____"},
               {"00", "AA"},       {"000000", "AAAA"}, {"0010835187", "ABCDUYc"}};
  for (const auto& c : cases) {
    const CursorBytes bytes = hex(c.bytes);
    EXPECT_EQ(cursor_base64url_encode(bytes), c.text) << c.bytes;
    // The length helper must agree with the real encoding at every size.
    EXPECT_EQ(cursor_base64url_length(bytes.size()), c.text.size());
    auto back = cursor_base64url_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, bytes) << c.text;
  }
  // A fixed seed: 500 random byte strings of 0 to 39 bytes must round-trip.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    CursorBytes bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto back = cursor_base64url_decode(cursor_base64url_encode(bytes));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, bytes);
  }
  // UINT64_MAX bytes would need more characters than a u64 holds, and the length comes back as
  // UINT64_MAX.
  EXPECT_EQ(cursor_base64url_length(UINT64_MAX), UINT64_MAX);
  // Here the length is exact, not capped: 2^62 - 1 full groups give 2^64 - 4 characters and the
  // last 2 bytes give 3 more, which is UINT64_MAX.
  EXPECT_EQ(cursor_base64url_length((std::uint64_t{3} << 62) - 1), UINT64_MAX);
}

// The length is checked first, since 4k + 1 characters fit no byte count; then characters are read
// in order and the first bad one picks the message, so '*' before '=' is an invalid byte while '='
// first means padding. The last character's unused low bits must be zero: "YWJ" fails, while "YWI"
// encodes the same two bytes in the table above.
TEST(GraphCursorBase64url, RefusalsNameTheFirstOffendingCharacter) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"A", "malformed base64url cursor"},
      {"AAAAA", "malformed base64url cursor"},
      {"=A==A", "malformed base64url cursor"},  // the length is checked before any character
      {"YQ==", "padded base64 is not valid for graph row cursors"},
      {"YWI=", "padded base64 is not valid for graph row cursors"},
      {"=AAA", "padded base64 is not valid for graph row cursors"},
      {"ab+/", "invalid base64url cursor byte"},
      {"ab/c", "invalid base64url cursor byte"},
      {"a b", "invalid base64url cursor byte"},
      {"a*=", "invalid base64url cursor byte"},
      {"a=*", "padded base64 is not valid for graph row cursors"},
      {"_x", "non-zero trailing base64 cursor bits"},
      {"YWJ", "non-zero trailing base64 cursor bits"},
  };
  for (const auto& c : cases) {
    auto r = cursor_base64url_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCursor);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Fills every field with extreme or mixed values: fingerprints with both 64-bit halves set, only
// the top bit, zero and all ones, a negative epoch, the largest page sequence, and keys that cover
// many atom kinds, a path and a nested map among them.
GraphRowCursor sample_cursor() {
  GraphRowCursor c;
  c.query_fingerprint = (static_cast<GraphFingerprint>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  c.order_fingerprint = static_cast<GraphFingerprint>(1) << 127;
  c.output_fingerprint = 0;
  c.params_fingerprint = ~static_cast<GraphFingerprint>(0);
  c.effective_at_epoch = -1700000000123;
  c.original_skip = 40;
  c.page_sequence = UINT64_MAX;
  c.rows_emitted_after_skip = 77;
  c.order_key = {atom_of(F(2.5)), atom_of(N()), atom_of(S("z"))};
  c.logical_row_key = {atom_of(NodeRef(3)), atom_of(EdgeRef(4)), atom_of(PathOf({1, 2}, {5})),
                       atom_of(M({{"k", L({I(1), Bytes({9})})}}))};
  return c;
}

// Compares field by field, the keys through atoms_equal.
void expect_same_cursor(const GraphRowCursor& a, const GraphRowCursor& b) {
  EXPECT_TRUE(a.query_fingerprint == b.query_fingerprint);
  EXPECT_TRUE(a.order_fingerprint == b.order_fingerprint);
  EXPECT_TRUE(a.output_fingerprint == b.output_fingerprint);
  EXPECT_TRUE(a.params_fingerprint == b.params_fingerprint);
  EXPECT_EQ(a.effective_at_epoch, b.effective_at_epoch);
  EXPECT_EQ(a.original_skip, b.original_skip);
  EXPECT_EQ(a.page_sequence, b.page_sequence);
  EXPECT_EQ(a.rows_emitted_after_skip, b.rows_emitted_after_skip);
  EXPECT_TRUE(atoms_equal(a.order_key, b.order_key));
  EXPECT_TRUE(atoms_equal(a.logical_row_key, b.logical_row_key));
}

// A cursor with empty keys gives the minimum payload: a 109-byte header, two zero atom counts of 4
// bytes each, and an 8-byte checksum, 125 bytes in all.
TEST(GraphRowCursorToken, HeaderLayoutAndRoundTrip) {
  GraphRowCursor empty;
  empty.effective_at_epoch = 1;
  empty.original_skip = 2;
  empty.page_sequence = 3;
  empty.rows_emitted_after_skip = 4;
  empty.query_fingerprint = 5;
  empty.params_fingerprint = static_cast<GraphFingerprint>(6) << 120;
  auto payload = graph_row_cursor_payload(empty);
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), kGraphRowCursorMinPayload);
  // 8 magic bytes, version byte 1, u16 semantic version 2, u16 flags 0, then epoch, original skip,
  // page sequence and rows emitted as big-endian u64s, then the query, order, output and params
  // fingerprints as 16 big-endian bytes each, ending at byte 109; params 6 << 120 therefore starts
  // with byte 06.
  const CursorBytes head = hex(
      "5652523332435552 01 0002 0000 0000000000000001 0000000000000002 0000000000000003 0000000000000004"
      " 00000000000000000000000000000005 00000000000000000000000000000000 00000000000000000000000000000000"
      " 06000000000000000000000000000000 00000000 00000000");
  ASSERT_EQ(CursorBytes(payload->begin(), payload->end() - 8), head);
  // The checksum covers every byte before it and fills the last 8 bytes big-endian.
  const std::uint64_t sum = cursor_checksum(head);
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*payload)[head.size() + i], static_cast<std::uint8_t>(sum >> (56 - 8 * i)));

  for (const GraphRowCursor& c : {empty, sample_cursor()}) {
    auto token = graph_row_cursor_encode(c, 4096);
    ASSERT_TRUE(token) << token.error().message();
    // A token is the prefix followed only by base64url characters.
    EXPECT_TRUE(token->starts_with("vrr32c1_"));
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 8),
              std::string::npos);
    auto back = graph_row_cursor_decode(std::string_view(*token), 4096);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->has_value());
    expect_same_cursor(**back, c);
  }
  // No token decodes to no cursor even with a bound of 0.
  auto none = graph_row_cursor_decode(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The bound is inclusive: a payload of exactly max_cursor_bytes encodes and decodes, and one byte
// less fails.
TEST(GraphRowCursorToken, MaxCursorBytesAdmitsExactlyItsValue) {
  const GraphRowCursor c = sample_cursor();
  auto payload = graph_row_cursor_payload(c);
  ASSERT_TRUE(payload);
  const std::uint64_t size = payload->size();
  auto token = graph_row_cursor_encode(c, size);
  ASSERT_TRUE(token);
  EXPECT_TRUE(graph_row_cursor_decode(std::string_view(*token), size));

  auto too_big = graph_row_cursor_encode(c, size - 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_EQ(too_big.error().message(), "emitted graph row cursor payload is " + std::to_string(size) +
                                           " bytes, exceeding max_cursor_bytes " + std::to_string(size - 1));
  // A request bound below the token's payload: the text is measured before decoding...
  auto refused = graph_row_cursor_decode(std::string_view(*token), size - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "encoded graph row cursor is too large to decode within max_cursor_bytes " + std::to_string(size - 1));
  // ...and the payload again after it.
  auto decoded = graph_row_cursor_decode_token(*token, size - 1);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "decoded graph row cursor is " + std::to_string(size) +
                                           " bytes, exceeding max_cursor_bytes " + std::to_string(size - 1));
  // Huge bounds measure nothing; the prefix's own length is never counted against the bound.
  EXPECT_TRUE(graph_row_cursor_check_text_size(std::string(100, 'A'), std::uint64_t{3} << 62));
  EXPECT_TRUE(graph_row_cursor_check_text_size(std::string(100, 'A'), (std::uint64_t{3} << 62) - 1));
  EXPECT_TRUE(graph_row_cursor_check_text_size("vrr32c1_", 0));
  EXPECT_FALSE(graph_row_cursor_check_text_size("vrr32c1_AA", 0));
}

// Reseals a hand-edited body with its own checksum and the prefix, so damage in the body gets past
// the checksum and reaches the later checks.
std::string token_of(CursorBytes body) {
  cursor_put_u64(body, cursor_checksum(body));
  return "vrr32c1_" + cursor_base64url_encode(body);
}

// The payload without its trailing 8-byte checksum.
CursorBytes body_of(const GraphRowCursor& c) {
  auto payload = graph_row_cursor_payload(c);
  EXPECT_TRUE(payload);
  return CursorBytes(payload->begin(), payload->end() - 8);
}

// Decodes with a 1 MiB bound so size limits never decide, and requires kind InvalidCursor for each
// refusal.
std::string decode_error(std::string_view token) {
  auto r = graph_row_cursor_decode(token, 1 << 20);
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCursor) << r.error().message();
  return r.error().message();
}

TEST(GraphRowCursorToken, DamagedTokensAreRefusedWithTheirMessages) {
  const CursorBytes body = body_of(sample_cursor());
  // Patches bytes at a header offset and reseals: offset 0 is the magic, 8 the version, 9 the
  // semantic version, 11 the flags, so flags 0100 read as 256.
  auto with = [&](std::size_t offset, std::string_view bytes) {
    CursorBytes b = body;
    const CursorBytes patch = hex(bytes);
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return token_of(b);
  };
  const std::string good = token_of(body);
  CursorBytes trailing = body;
  trailing.push_back(0);
  // The last atom's last byte missing.
  CursorBytes cut(body.begin(), body.end() - 1);
  // A cursor with empty keys, whose last 4 bytes are the logical row key's atom count.
  const CursorBytes empty_keys = body_of(GraphRowCursor{});
  // The logical row key claims 4 atoms and nothing follows.
  CursorBytes claims = empty_keys;
  // Sets the low byte of that count, so the key claims 4 atoms with nothing after them.
  claims.back() = 4;
  // The first 40 bytes end inside the u64 fields that follow the 13 bytes of magic, version and
  // flags.
  CursorBytes header_only(empty_keys.begin(), empty_keys.begin() + 40);

  // Offset 109 + 4 is the tag of the first order key atom, right after the header and the order
  // key's count. The padded case appends enough '=' to reach a multiple of 4, or four when already
  // there, so the length check passes and the padding is what gets refused.
  const struct {
    std::string name;
    std::string token;
    std::string message;
  } cases[] = {
      {"no underscore", "vrr32c1", "invalid graph row cursor prefix"},
      {"other prefix", "vrr34p1_" + good.substr(8), "invalid graph row cursor prefix"},
      {"empty", "", "invalid graph row cursor prefix"},
      {"prefix only", "vrr32c1_", "cursor payload is too short"},
      {"20 bytes", "vrr32c1_" + cursor_base64url_encode(CursorBytes(20, 0)), "cursor payload is too short"},
      {"padded", good + std::string(good.size() % 4 == 0 ? 4 : 4 - good.size() % 4, '='),
       "padded base64 is not valid for graph row cursors"},
      {"plus", good.substr(0, 12) + "+" + good.substr(13), "invalid base64url cursor byte"},
      {"slash", good.substr(0, 12) + "/" + good.substr(13), "invalid base64url cursor byte"},
      {"length 4k + 1", "vrr32c1_AAAAA", "malformed base64url cursor"},
      {"magic", with(0, "5652523334504c31"), "cursor magic mismatch"},
      {"version 2", with(8, "02"), "unsupported cursor version 2"},
      {"semantic version 3", with(9, "0003"), "unsupported cursor semantic version 3"},
      {"flags", with(11, "0100"), "unsupported cursor flags 256"},
      {"trailing byte", token_of(trailing), "cursor payload has trailing bytes"},
      {"cut key", token_of(cut), "truncated cursor payload"},
      {"claimed atoms", token_of(claims), "cursor sort atom count exceeds remaining payload"},
      {"cut header", token_of(header_only), "truncated cursor payload"},
      {"bad atom tag", with(109 + 4, "0b"), "invalid sort atom tag 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.token), c.message) << c.name;

  // Any changed byte before the checksum, or in it, is caught by the checksum first.
  CursorBytes payload = body;
  cursor_put_u64(payload, cursor_checksum(body));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    CursorBytes damaged = payload;
    // One bit changed per trial, one byte at a time, across the body and the checksum.
    damaged[i] ^= 0x10;
    ASSERT_EQ(decode_error("vrr32c1_" + cursor_base64url_encode(damaged)), "cursor checksum mismatch") << "byte " << i;
  }
}

TEST(GraphRowCursorToken, NestingBombInsideATokenIsAnInvalidCursor) {
  CursorBytes body = body_of(GraphRowCursor{});
  body.resize(109);  // the header; the keys follow
  // nested_key begins with a count of 1, so it serves as the order key's count and its single
  // atom, 50000 lists deep.
  const CursorBytes bomb = nested_key(50000, false);
  body.insert(body.end(), bomb.begin(), bomb.end());
  // An empty logical row key after it.
  cursor_put_u32(body, 0);
  EXPECT_EQ(decode_error(token_of(body)),
            "cursor sort atom nesting exceeds " + std::to_string(kGraphMaxNesting) + " levels");
}

// Each compiled expression gets an order atom class from the scope, and the class decides which
// atoms a resumed cursor may carry at that position.
TEST(GraphCursorOrderClass, ClassesOfCompiledExpressionsAndTheAtomsTheyAdmit) {
  GraphBindingScope scope;
  const GraphSlotRef n = *scope.assign_alias("n", GraphRowSlotKind::Node, false);
  const GraphSlotRef e = *scope.assign_alias("e", GraphRowSlotKind::Edge, true);
  const GraphSlotRef p = *scope.assign_alias("p", GraphRowSlotKind::Path, false);
  const GraphSlotRef s = *scope.assign_alias("s", GraphRowSlotKind::Scalar, false);
  // The hidden occurrence slot is non-null and, per the cases below, admits edges and paths.
  const GraphSlotRef h = *scope.assign_hidden("__hidden_edge_occurrence_0", false);
  auto bind = [](GraphSlotRef r) { return CompiledGraphExpr(CompiledBinding{r}); };
  auto fn = [](GraphScalarFunction f) { return CompiledGraphExpr(CompiledFunction{f, {}}); };
  auto unary = [](GraphUnaryOp op) { return CompiledGraphExpr(CompiledUnary{op, Box(CompiledGraphExpr())}); };
  auto binary = [](GraphBinaryOp op) {
    return CompiledGraphExpr(CompiledBinary{op, Box(CompiledGraphExpr()), Box(CompiledGraphExpr())});
  };

  // One atom of each kind, in the order `letters` names them.
  const GraphSortAtom null_atom{};
  const GraphSortAtom b = atom_of(B(true));
  const GraphSortAtom num = atom_of(I(1));
  const GraphSortAtom str = atom_of(S("x"));
  const GraphSortAtom bytes = atom_of(Bytes({1}));
  const GraphSortAtom node = atom_of(NodeRef(1));
  const GraphSortAtom edge = atom_of(EdgeRef(1));
  const GraphSortAtom path = atom_of(PathOf({1}, {}));
  const GraphSortAtom list = atom_of(L({}));
  const GraphSortAtom map = atom_of(M({}));
  const GraphSortAtom* all[] = {&null_atom, &b, &num, &str, &bytes, &node, &edge, &path, &list, &map};
  // One letter per atom above, in order: the atoms the class admits.
  const struct {
    const char* name;
    CompiledGraphExpr expr;
    const char* admits;
  } cases[] = {
      {"null literal", CompiledGraphExpr(), "0bnsyNEPLM"},
      {"case", CompiledGraphExpr(CompiledCase{}), "0bnsyNEPLM"},
      {"coalesce", fn(GraphScalarFunction::Coalesce), "0bnsyNEPLM"},
      {"bool literal", CompiledGraphExpr(true), "0b"},
      {"not", unary(GraphUnaryOp::Not), "0b"},
      {"is null", CompiledGraphExpr(CompiledIsNull{Box(CompiledGraphExpr())}), "0b"},
      {"equality", binary(GraphBinaryOp::Eq), "0b"},
      {"starts with", binary(GraphBinaryOp::StartsWith), "0b"},
      {"int literal", CompiledGraphExpr(std::int64_t{1}), "0n"},
      {"float literal", CompiledGraphExpr(1.5), "0n"},
      {"negation", unary(GraphUnaryOp::Neg), "0n"},
      {"division", binary(GraphBinaryOp::Div), "0n"},
      {"size", fn(GraphScalarFunction::Size), "0n"},
      {"node weight", CompiledGraphExpr(CompiledNodeField{n, GraphNodeField::Weight}), "0n"},
      {"edge valid_to", CompiledGraphExpr(CompiledEdgeField{e, GraphEdgeField::ValidTo}), "0n"},
      {"path length", CompiledGraphExpr(CompiledPathField{p, GraphPathField::Length}), "0n"},
      {"string literal", CompiledGraphExpr(std::string("a")), "0s"},
      {"node key", CompiledGraphExpr(CompiledNodeField{n, GraphNodeField::Key}), "0s"},
      {"edge label", CompiledGraphExpr(CompiledEdgeField{e, GraphEdgeField::Label}), "0s"},
      {"substring", fn(GraphScalarFunction::Substring), "0s"},
      {"bytes literal", CompiledGraphExpr(GraphBytes{1}), "0y"},
      {"property", CompiledGraphExpr(CompiledProperty{n, "k"}), "0bnsy"},
      {"end node", fn(GraphScalarFunction::EndNode), "0N"},
      {"list literal", CompiledGraphExpr(CompiledGraphExprList{}), "0"},
      {"node labels", CompiledGraphExpr(CompiledNodeField{n, GraphNodeField::Labels}), "0"},
      {"path node ids", CompiledGraphExpr(CompiledPathField{p, GraphPathField::NodeIds}), "0"},
      {"relationships", fn(GraphScalarFunction::Relationships), "0"},
      {"node binding", bind(n), "N"},
      {"nullable edge binding", bind(e), "0E"},
      {"path binding", bind(p), "P"},
      {"scalar binding", bind(s), "bnsyLM"},
      {"hidden occurrence", bind(h), "EP"},
  };
  const std::string letters = "0bnsyNEPLM";
  for (const auto& c : cases) {
    // Classes are looked up against this scope, so a slot must be assigned for its class to exist.
    auto cls = graph_order_atom_class(&c.expr, scope);
    ASSERT_TRUE(cls) << c.name;
    std::string admitted;
    for (std::size_t i = 0; i < std::size(all); ++i)
      if (graph_order_atom_fits_class(*all[i], *cls)) admitted.push_back(letters[i]);
    EXPECT_EQ(admitted, c.admits) << c.name;
  }
  // No expression at all gets a class admitting only the null atom.
  auto star = graph_order_atom_class(nullptr, scope);
  ASSERT_TRUE(star);
  EXPECT_TRUE(graph_order_atom_fits_class(null_atom, *star));
  EXPECT_FALSE(graph_order_atom_fits_class(num, *star));

  // Slot 1 of the node and scalar kinds and slot 7 of the hidden kind are unassigned, since each
  // of those kinds here holds only slot 0.
  for (GraphSlotRef missing : {GraphSlotRef{1, GraphRowSlotKind::Node}, GraphSlotRef{1, GraphRowSlotKind::Scalar},
                               GraphSlotRef{7, GraphRowSlotKind::HiddenOccurrence}}) {
    ASSERT_FALSE(scope.resolve(missing));
    const CompiledGraphExpr expr = bind(missing);
    auto cls = graph_order_atom_class(&expr, scope);
    // An unassigned slot fails the class lookup itself with kind InvalidCursor and the same
    // message the sort key check gives.
    ASSERT_FALSE(cls);
    EXPECT_EQ(cls.error().kind(), ErrorKind::InvalidCursor);
    EXPECT_EQ(cls.error().message(), "cursor order binding slot is not in schema");
  }
}

}  // namespace
}  // namespace velvaroot
