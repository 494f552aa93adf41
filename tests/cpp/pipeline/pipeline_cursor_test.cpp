// Pipeline cursor tokens of both forms: byte-exact payloads, round trips, the size bounds at their edges,
// every refusal of a damaged or foreign token with its message, and the checks that tie a resumed cursor
// to the page that resumes it.
#include <gtest/gtest.h>

#include <random>

#include "pipeline/pipeline_cursor.hpp"
#include "rows/plan/cursor_codec.hpp"
#include "rows/plan/row_cursor.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Parses hex digit pairs with spaces ignored, so layouts can be written grouped by field; a lone
// last digit is dropped, and a non-hex pair makes std::stoi throw.
CursorBytes hex(std::string_view text) {
  CursorBytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Atoms are compared element by element through graph_sort_atom_compare rather than ==; lists of
// different lengths are unequal.
bool atoms_equal(std::span<const GraphSortAtom> a, std::span<const GraphSortAtom> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (graph_sort_atom_compare(a[i], b[i]) != 0) return false;
  return true;
}

// Fills every header field with an edge value (a fingerprint with both 64-bit halves set, one with
// only bit 127, zero, all ones, a negative epoch, UINT64_MAX rows) plus keys of many atom kinds,
// so a round trip exercises sign, width and nested values; tie_ordinal keeps its default.
GraphPipelineCursor sample_cursor() {
  GraphPipelineCursor c;
  c.query_fingerprint = (static_cast<GraphFingerprint>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  c.order_fingerprint = static_cast<GraphFingerprint>(1) << 127;
  c.output_fingerprint = 0;
  c.params_fingerprint = ~static_cast<GraphFingerprint>(0);
  c.effective_at_epoch = -1700000000123;
  c.original_skip = 40;
  c.rows_emitted_after_skip = UINT64_MAX;
  c.order_key = {atom_of(F(2.5)), atom_of(N()), atom_of(S("z"))};
  c.logical_row_key = {atom_of(NodeRef(3)), atom_of(EdgeRef(4)), atom_of(PathOf({1, 2}, {5})),
                       atom_of(M({{"k", L({I(1), Bytes({9})})}}))};
  return c;
}

void expect_same_cursor(const GraphPipelineCursor& a, const GraphPipelineCursor& b) {
  EXPECT_TRUE(a.query_fingerprint == b.query_fingerprint);
  EXPECT_TRUE(a.order_fingerprint == b.order_fingerprint);
  EXPECT_TRUE(a.output_fingerprint == b.output_fingerprint);
  EXPECT_TRUE(a.params_fingerprint == b.params_fingerprint);
  EXPECT_EQ(a.effective_at_epoch, b.effective_at_epoch);
  EXPECT_EQ(a.original_skip, b.original_skip);
  EXPECT_EQ(a.rows_emitted_after_skip, b.rows_emitted_after_skip);
  EXPECT_TRUE(atoms_equal(a.order_key, b.order_key));
  EXPECT_TRUE(atoms_equal(a.logical_row_key, b.logical_row_key));
  // tie_ordinal is compared too, so a decode that drops or invents the ordinal fails here.
  EXPECT_EQ(a.tie_ordinal, b.tie_ordinal);
}

// The payload of a token, checksum included.
CursorBytes payload_of(std::string_view token) {
  // Skips the 8-character prefix before decoding; a failed decode records a test failure and
  // yields an empty payload.
  auto bytes = cursor_base64url_decode(token.substr(8));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : CursorBytes{};
}

std::string token_of(CursorBytes body) {
  // Appends the checksum of the body as a u64, so hand-built or damaged bodies still pass the
  // checksum and reach the field readers.
  cursor_put_u64(body, cursor_checksum(body));
  return "vrr34p1_" + cursor_base64url_encode(body);
}

CursorBytes body_of(const GraphPipelineCursor& c) {
  auto token = graph_pipeline_cursor_encode(c, 1 << 20);
  EXPECT_TRUE(token);
  CursorBytes payload = payload_of(*token);
  // Drops the last 8 bytes, the checksum, leaving the body from which token_of can rebuild a
  // token.
  return CursorBytes(payload.begin(), payload.end() - 8);
}

const std::string kInner = "vrr32c1_AAAA";

// The claimed length may differ from the real inner size. The magic and version take 9 bytes and
// the length 4; with the 8-byte checksum a wrapper payload is 21 bytes plus the inner text, 33 for
// kInner.
CursorBytes wrap_body(std::string_view inner, std::uint32_t claimed) {
  CursorBytes b = hex("5652523334504331 01");
  cursor_put_u32(b, claimed);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

TEST(GraphPipelineCursorToken, PayloadLayoutAndRoundTrip) {
  GraphPipelineCursor header;
  header.effective_at_epoch = -2;
  header.original_skip = 3;
  header.rows_emitted_after_skip = 4;
  header.query_fingerprint = 5;
  header.params_fingerprint = static_cast<GraphFingerprint>(6) << 120;
  // After the magic and version 1, the groups trace the header fields big-endian: epoch -2 in
  // two's complement, skip 3, rows 4, four 16-byte fingerprints with query 5 first and params 6 in
  // the top byte last, then two empty key counts.
  const CursorBytes expected = hex(
      "5652523334504c31 01 fffffffffffffffe 0000000000000003 0000000000000004"
      " 00000000000000000000000000000005 00000000000000000000000000000000 00000000000000000000000000000000"
      " 06000000000000000000000000000000 00000000 00000000");
  auto token = graph_pipeline_cursor_encode(header, 4096);
  ASSERT_TRUE(token) << token.error().message();
  const CursorBytes payload = payload_of(*token);
  ASSERT_EQ(payload.size(), expected.size() + 8);
  EXPECT_EQ(CursorBytes(payload.begin(), payload.end() - 8), expected);
  const std::uint64_t sum = cursor_checksum(expected);
  // The checksum is stored big-endian: payload byte i after the body holds bits 56-8i to 63-8i of
  // the sum.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(payload[expected.size() + i], static_cast<std::uint8_t>(sum >> (56 - 8 * i)));

  for (const GraphPipelineCursor& c : {header, sample_cursor()}) {
    auto t = graph_pipeline_cursor_encode(c, 4096);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->starts_with("vrr34p1_"));
    // After the prefix only base64url characters may appear, and '=' is not among them, so tokens
    // carry no padding.
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 8),
              std::string::npos);
    auto back = graph_pipeline_cursor_decode(*t, 4096);
    ASSERT_TRUE(back) << back.error().message();
    expect_same_cursor(*back, c);
  }

  // A tie ordinal rides after the logical row key only when it is not 0: every cursor without a tie keeps
  // the layout above, and a present zero is refused as a token nobody wrote.
  GraphPipelineCursor tied = sample_cursor();
  tied.tie_ordinal = 0x0102030405060708ULL;
  // Appending the ordinal as a u64 to an untied body must reproduce the encoder's tied body
  // exactly.
  CursorBytes with_ordinal = body_of(sample_cursor());
  cursor_put_u64(with_ordinal, tied.tie_ordinal);
  EXPECT_EQ(body_of(tied), with_ordinal);
  auto tied_back = graph_pipeline_cursor_decode(token_of(with_ordinal), 4096);
  ASSERT_TRUE(tied_back) << tied_back.error().message();
  expect_same_cursor(*tied_back, tied);
  CursorBytes zero_ordinal = body_of(sample_cursor());
  // Built by hand, since the encoder never writes an ordinal of 0.
  cursor_put_u64(zero_ordinal, 0);
  auto zero_back = graph_pipeline_cursor_decode(token_of(zero_ordinal), 4096);
  ASSERT_FALSE(zero_back);
  EXPECT_EQ(zero_back.error().message(), "graph pipeline cursor tie ordinal must not be 0 when present");

  // The wrapper: magic, version, u32 length, the inner text, the checksum.
  auto wrapped = graph_pipeline_row_cursor_encode(kInner, 4096);
  ASSERT_TRUE(wrapped && wrapped->has_value());
  const CursorBytes wrap_payload = payload_of(**wrapped);
  EXPECT_EQ(CursorBytes(wrap_payload.begin(), wrap_payload.end() - 8),
            wrap_body(kInner, static_cast<std::uint32_t>(kInner.size())));
  auto inner = graph_pipeline_row_cursor_decode(std::string_view(**wrapped), 4096);
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->value_or(""), kInner);
  // A page without a next cursor wraps nothing, and no text unwraps to nothing.
  auto none = graph_pipeline_row_cursor_encode(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto no_text = graph_pipeline_row_cursor_decode(std::nullopt, 0);
  ASSERT_TRUE(no_text);
  EXPECT_FALSE(no_text->has_value());
  // A real graph-row token survives the wrapping byte for byte.
  GraphRowCursor row;
  row.order_key = {atom_of(S("x"))};
  auto row_token = graph_row_cursor_encode(row, 4096);
  ASSERT_TRUE(row_token);
  auto rewrapped = graph_pipeline_row_cursor_encode(*row_token, 4096);
  ASSERT_TRUE(rewrapped && rewrapped->has_value());
  auto unwrapped = graph_pipeline_row_cursor_decode(std::string_view(**rewrapped), 4096);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->value_or(""), *row_token);
}

TEST(GraphPipelineCursorToken, SizeBoundsAdmitExactlyTheirValue) {
  const GraphPipelineCursor c = sample_cursor();
  // size is the whole payload with the checksum, so the bound counts payload bytes, not text
  // characters.
  const std::uint64_t size = body_of(c).size() + 8;
  auto token = graph_pipeline_cursor_encode(c, size);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(graph_pipeline_cursor_decode(*token, size));

  auto too_big = graph_pipeline_cursor_encode(c, size - 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_EQ(too_big.error().message(), "emitted graph pipeline cursor payload is " + std::to_string(size) +
                                           " bytes, exceeding max_cursor_bytes " + std::to_string(size - 1));
  // The wrapper payload of kInner is 21 + 12 = 33 bytes, so a bound of 32 refuses it with the same
  // message as the pipeline form.
  auto wrap_too_big = graph_pipeline_row_cursor_encode(kInner, 21 + kInner.size() - 1);
  ASSERT_FALSE(wrap_too_big);
  EXPECT_EQ(wrap_too_big.error().message(), "emitted graph pipeline cursor payload is " +
                                                std::to_string(21 + kInner.size()) +
                                                " bytes, exceeding max_cursor_bytes " +
                                                std::to_string(21 + kInner.size() - 1));

  // The text bound: L + 8 characters pass it, L + 9 do not. The text itself is junk of the right length, so
  // the text that passes fails later, in the base64 decoding.
  for (std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, size}) {
    const std::uint64_t l = cursor_base64url_length(bound);
    const std::string at = "vrr34p1_" + std::string(l, 'A');
    const std::string over = at + "A";
    auto refused = graph_pipeline_cursor_decode(over, bound);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "encoded graph pipeline cursor is too large to decode within max_cursor_bytes " + std::to_string(bound));
    auto passed = graph_pipeline_cursor_decode(at, bound);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message().find("encoded graph pipeline cursor is too large"), std::string::npos)
        << bound << ": " << passed.error().message();
    // The wrapper decoder must refuse over text with the identical message, so both forms measure
    // text against the bound the same way.
    auto wrapped_over = graph_pipeline_row_cursor_decode(std::string_view(over), bound);
    ASSERT_FALSE(wrapped_over);
    EXPECT_EQ(wrapped_over.error().message(), refused.error().message());
  }
  // A bound at or beyond 3 * 2^62 measures no text.
  auto unmeasured = graph_pipeline_cursor_decode(*token, std::uint64_t{3} << 62);
  EXPECT_TRUE(unmeasured) << unmeasured.error().message();
}

// Decodes with a 1 MiB bound so no case is refused for size, and returns the message, or "decoded"
// on success, so tables can compare strings; every refusal must also be InvalidCursor.
std::string pipeline_error(std::string_view token) {
  auto r = graph_pipeline_cursor_decode(token, 1 << 20);
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCursor) << r.error().message();
  return r.error().message();
}

// The same as pipeline_error, for the wrapper decoder.
std::string wrap_error(std::string_view token) {
  auto r = graph_pipeline_row_cursor_decode(token, 1 << 20);
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCursor) << r.error().message();
  return r.error().message();
}

TEST(GraphPipelineCursorToken, DamagedAndForeignTokensAreRefusedWithTheirMessages) {
  const CursorBytes body = body_of(sample_cursor());
  // with overwrites the body at an offset with hex bytes and rebuilds the checksum, so only the
  // named field is damaged.
  auto with = [&](std::size_t offset, std::string_view bytes) {
    CursorBytes b = body;
    const CursorBytes patch = hex(bytes);
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return token_of(b);
  };
  const std::string good = token_of(body);
  CursorBytes trailing = body;
  trailing.push_back(0);
  // empty_keys ends with two zero key counts; setting its last byte to 4 makes the last count
  // claim four atoms with no bytes behind them.
  const CursorBytes empty_keys = body_of(GraphPipelineCursor{});
  CursorBytes claims = empty_keys;
  claims.back() = 4;
  // 17 and 112 payload bytes (the checksum included): checkable, but the fields are not all there.
  const CursorBytes short_17(empty_keys.begin(), empty_keys.begin() + 9);
  // empty_keys is 97 header bytes plus two 4-byte counts, 105 in all; short_112 lacks only its
  // last byte, while short_17 keeps only the magic and version.
  const CursorBytes short_112(empty_keys.begin(), empty_keys.begin() + 104);
  auto row_token = graph_row_cursor_encode(GraphRowCursor{}, 4096);
  ASSERT_TRUE(row_token);
  // The wrapper form of kInner, used to show that each decoder refuses the other form by its
  // magic.
  const std::string wrapped = **graph_pipeline_row_cursor_encode(kInner, 4096);

  // Each token is built to pass the checks its message does not name, with the checksum rebuilt by
  // with or token_of. The padded case always adds 1 to 4 '=' signs, four when the length is a
  // multiple of 4. The bad tag sits at 97 + 4, after the header and one u32 count.
  const struct {
    std::string name;
    std::string token;
    std::string message;
  } cases[] = {
      {"empty", "", "invalid graph pipeline cursor prefix"},
      {"no underscore", "vrr34p1", "invalid graph pipeline cursor prefix"},
      {"graph-row token", *row_token, "invalid graph pipeline cursor prefix"},
      {"prefix only", "vrr34p1_", "graph pipeline cursor payload is too short"},
      {"16 bytes", "vrr34p1_" + cursor_base64url_encode(CursorBytes(16, 0)),
       "graph pipeline cursor payload is too short"},
      {"padded", good + std::string(good.size() % 4 == 0 ? 4 : 4 - good.size() % 4, '='),
       "padded base64 is not valid for graph row cursors"},
      {"plus", good.substr(0, 12) + "+" + good.substr(13), "invalid base64url cursor byte"},
      {"17 bytes", token_of(short_17), "truncated cursor payload"},
      {"112 bytes", token_of(short_112), "truncated cursor payload"},
      {"wrapper form", wrapped, "graph pipeline cursor magic mismatch"},
      {"graph-row magic", with(0, "5652523332435552"), "graph pipeline cursor magic mismatch"},
      {"version 2", with(8, "02"), "unsupported graph pipeline cursor version 2"},
      {"trailing byte", token_of(trailing), "graph pipeline cursor payload has trailing bytes"},
      {"claimed atoms", token_of(claims), "cursor sort atom count exceeds remaining payload"},
      {"bad atom tag", with(97 + 4, "0b"), "invalid sort atom tag 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline_error(c.token), c.message) << c.name;

  // Any changed byte, the checksum's included, is caught by the checksum before the magic is looked at.
  CursorBytes payload = body;
  cursor_put_u64(payload, cursor_checksum(body));
  // Bit 4 is flipped in one byte at a time and the checksum is not rebuilt, so every position from
  // the magic to the last checksum byte must give the same message.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    CursorBytes damaged = payload;
    damaged[i] ^= 0x10;
    ASSERT_EQ(pipeline_error("vrr34p1_" + cursor_base64url_encode(damaged)), "graph pipeline cursor checksum mismatch")
        << "byte " << i;
  }

  // n is 12, the length of kInner.
  const std::uint32_t n = static_cast<std::uint32_t>(kInner.size());
  CursorBytes bad_version = wrap_body(kInner, n);
  // Byte 8 is the version, right after the 8 magic bytes.
  bad_version[8] = 7;
  // One short leaves a byte after the claimed inner text, one long reads past the end; inner
  // prefix only claims n - 5 = 7 bytes, exactly its seven characters; the non-UTF-8 case claims 10
  // = 8 prefix characters + 2 bytes; 20 zero bytes are one fewer than a wrapper with empty inner
  // text.
  const struct {
    std::string name;
    std::string token;
    std::string message;
  } wrap_cases[] = {
      {"graph-row token", *row_token, "invalid graph pipeline cursor prefix"},
      {"20 bytes", "vrr34p1_" + cursor_base64url_encode(CursorBytes(20, 0)),
       "graph pipeline cursor payload is too short"},
      {"pipeline form", good, "graph pipeline cursor magic mismatch"},
      {"version 7", token_of(bad_version), "unsupported graph pipeline cursor version 7"},
      {"length one short", token_of(wrap_body(kInner, n - 1)), "graph pipeline cursor payload has trailing bytes"},
      {"length one long", token_of(wrap_body(kInner, n + 1)), "truncated cursor payload"},
      {"inner pipeline token", token_of(wrap_body("vrr34p1_AAAA", n)), "inner cursor is not a graph row cursor"},
      {"inner prefix only", token_of(wrap_body("vrr32c1", n - 5)), "inner cursor is not a graph row cursor"},
      {"inner not UTF-8", token_of(wrap_body("vrr32c1_\xff\xfe", 10)), "inner graph row cursor is not UTF-8"},
  };
  for (const auto& c : wrap_cases) EXPECT_EQ(wrap_error(c.token), c.message) << c.name;
}

TEST(GraphPipelineCursorToken, NestingBombInsideATokenIsAnInvalidCursor) {
  CursorBytes body = body_of(GraphPipelineCursor{});
  body.resize(97);  // the header; the keys follow
  // A single-atom key holding lists within lists, far past the nesting cap.
  cursor_put_u32(body, 1);
  for (int i = 0; i < 100000; ++i) {
    // Each level is the same 5 bytes; 100000 levels make 500000 bytes, well within the 1 MiB bound
    // of pipeline_error, so the nesting cap, not the size bound, refuses the token.
    const CursorBytes level = hex("08 00000001");
    body.insert(body.end(), level.begin(), level.end());
  }
  EXPECT_EQ(pipeline_error(token_of(body)),
            "cursor sort atom nesting exceeds " + std::to_string(kGraphMaxNesting) + " levels");
}

TEST(GraphPipelineCursorToken, RandomlyDamagedTokensAreRefusedOrDecodeToAValidCursor) {
  // Truncations, inserted and replaced bytes of valid payloads of both forms, checksum recomputed so the
  // damage reaches the field readers: every outcome is an InvalidCursor or a cursor that encodes again.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const CursorBytes bodies[] = {body_of(sample_cursor()), body_of(GraphPipelineCursor{}),
                                wrap_body(kInner, static_cast<std::uint32_t>(kInner.size()))};
  for (int round = 0; round < 3000; ++round) {
    // Each round picks one of the two pipeline bodies or the wrapper body, then truncates it,
    // inserts a byte or replaces one.
    CursorBytes b = bodies[rng() % 3];
    switch (rng() % 3) {
      case 0:
        // rng() % (size + 1) allows cutting the body down to 0 bytes or keeping all of it.
        b.resize(rng() % (b.size() + 1));
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      default:
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
    }
    const std::string token = token_of(b);
    // Both decoders see every token, so each decoder also meets damaged bodies of the other form.
    auto cursor = graph_pipeline_cursor_decode(token, 1 << 20);
    if (cursor) {
      // A cursor that decodes must encode again within the same bound.
      ASSERT_TRUE(graph_pipeline_cursor_encode(*cursor, 1 << 20)) << "round " << round;
    } else {
      ASSERT_EQ(cursor.error().kind(), ErrorKind::InvalidCursor) << cursor.error().message();
    }
    auto inner = graph_pipeline_row_cursor_decode(std::string_view(token), 1 << 20);
    if (inner) {
      // A token never unwraps to nothing, and unwrapped text must carry the graph-row prefix.
      ASSERT_TRUE(inner->has_value());
      ASSERT_TRUE((*inner)->starts_with("vrr32c1_"));
    } else {
      ASSERT_EQ(inner.error().kind(), ErrorKind::InvalidCursor) << inner.error().message();
    }
  }
}

TEST(GraphPipelineCursorChecks, FingerprintsAreComparedInOrderAndNameTheFirstMismatch) {
  // The page fingerprints are 1, 2, 3, 4 in the order query, order, output, params.
  const GraphPipelineFingerprints page{1, 2, 3, 4};
  GraphPipelineCursor c;
  c.query_fingerprint = 1;
  c.order_fingerprint = 2;
  c.output_fingerprint = 3;
  c.params_fingerprint = 4;
  EXPECT_TRUE(graph_pipeline_cursor_check_fingerprints(c, page));
  // Each case matches the fields before the one its message names while every later field is wrong
  // too, so only the first mismatch may be reported.
  const struct {
    GraphPipelineFingerprints cursor;
    std::string message;
  } cases[] = {
      {{9, 9, 9, 9}, "graph pipeline cursor query fingerprint mismatch"},
      {{1, 9, 9, 9}, "graph pipeline cursor order fingerprint mismatch"},
      {{1, 2, 9, 9}, "graph pipeline cursor output fingerprint mismatch"},
      {{1, 2, 3, 9}, "graph pipeline cursor params fingerprint mismatch"},
      // Only the high half differs: the values compare whole.
      {{static_cast<GraphFingerprint>(1) | (static_cast<GraphFingerprint>(1) << 64), 2, 3, 4},
       "graph pipeline cursor query fingerprint mismatch"},
  };
  for (const auto& k : cases) {
    c.query_fingerprint = k.cursor.query;
    c.order_fingerprint = k.cursor.order;
    c.output_fingerprint = k.cursor.output;
    c.params_fingerprint = k.cursor.params;
    auto s = graph_pipeline_cursor_check_fingerprints(c, page);
    ASSERT_FALSE(s) << k.message;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidCursor);
    EXPECT_EQ(s.error().message(), k.message);
  }
}

TEST(GraphPipelineCursorChecks, PageFingerprintsFoldInTheTimePointAndSkip) {
  const GraphPipelineFingerprints compiled{0x1111, 0x2222, 0x3333, 0x4444};
  // graph_pipeline_fingerprint folds epoch and skip into the query fingerprint alone and gives the
  // same result for the same inputs, as the next three checks show.
  const GraphPipelineFingerprints page = graph_pipeline_fingerprint(compiled, 1700000000000, 5);
  EXPECT_TRUE(page.order == compiled.order && page.output == compiled.output && page.params == compiled.params);
  EXPECT_FALSE(page.query == compiled.query);
  EXPECT_TRUE(graph_pipeline_fingerprint(compiled, 1700000000000, 5) == page);
  // A cursor carrying the epoch or skip of another run no longer matches.
  for (const auto& [epoch, skip] :
       std::initializer_list<std::pair<std::int64_t, std::uint64_t>>{{1700000000001, 5}, {1700000000000, 6}, {-1, 5}}) {
    EXPECT_FALSE(graph_pipeline_fingerprint(compiled, epoch, skip).query == page.query) << epoch << " " << skip;
  }
  GraphPipelineFingerprints other = compiled;
  // A change in bit 100 of the compiled query, in its high half, must also reach the page query
  // fingerprint.
  other.query ^= static_cast<GraphFingerprint>(1) << 100;
  EXPECT_FALSE(graph_pipeline_fingerprint(other, 1700000000000, 5).query == page.query);
}

// A terminal schema with one column of every kind the sort-key check tells apart.
struct Schema {
  GraphBindingScope scope;
  GraphSlotRef element_scalar;
  // Slots are assigned in the order of good_key's atoms: n, m, e, p, s, v, the internal cursor key
  // and a hidden slot; m is the only slot passed true, and good_key puts its null atom there.
  Schema() {
    EXPECT_TRUE(scope.assign_alias("n", GraphRowSlotKind::Node, false));
    EXPECT_TRUE(scope.assign_alias("m", GraphRowSlotKind::Node, true));
    EXPECT_TRUE(scope.assign_alias("e", GraphRowSlotKind::Edge, false));
    EXPECT_TRUE(scope.assign_alias("p", GraphRowSlotKind::Path, false));
    EXPECT_TRUE(scope.assign_alias("s", GraphRowSlotKind::Scalar, false));
    // v's reference is kept so the sort-key check can be told that v is an element scalar column.
    element_scalar = *scope.assign_alias("v", GraphRowSlotKind::Scalar, false);
    EXPECT_TRUE(scope.assign_internal("__vr_pipeline_cursor_key", false));
    EXPECT_TRUE(scope.assign_hidden("__hidden", false));
  }
};

// One atom per slot, in slot order: a null for m, an 8-byte value for the internal key and an edge
// id for the hidden slot.
std::vector<GraphSortAtom> good_key() {
  return {atom_of(NodeRef(1)), atom_of(N()),         atom_of(EdgeRef(2)),       atom_of(PathOf({1, 2}, {3})),
          atom_of(S("x")),     atom_of(NodeRef(4)), atom_of(Bytes({0, 0, 0, 0, 0, 0, 0, 1})), atom_of(EdgeRef(5))};
}

TEST(GraphPipelineCursorChecks, SortKeysMustFitTheTerminalSchemaAndOrder) {
  const Schema schema;
  const GraphSlotRef listed[] = {schema.element_scalar};
  // check returns "ok" or the refusal message; listed passes v as the only element scalar slot,
  // and has_call marks a top-level CALL stage.
  auto check = [&](std::vector<GraphSortAtom> logical, std::vector<GraphSortAtom> order,
                   std::span<const GraphCompiledOrderItem> terms, bool has_call) {
    GraphPipelineCursor c;
    c.logical_row_key = std::move(logical);
    c.order_key = std::move(order);
    Status s = graph_pipeline_cursor_check_sort_key(c, terms, schema.scope, listed, has_call);
    if (s) return std::string("ok");
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidCursor) << s.error().message();
    return s.error().message();
  };
  // with swaps one atom of good_key, so each case below damages a single column.
  auto with = [](std::size_t i, GraphSortAtom a) {
    std::vector<GraphSortAtom> k = good_key();
    k[i] = std::move(a);
    return k;
  };
  const std::string slot = "graph pipeline cursor logical row key atom does not match slot ";
  std::vector<GraphSortAtom> shorter = good_key();
  shorter.pop_back();
  // Plain scalar s refuses a node id but takes a list, while listed v takes a path or a number,
  // and the hidden slot takes a path but not a node id.
  const struct {
    const char* name;
    std::vector<GraphSortAtom> logical;
    std::string message;
  } logical_cases[] = {
      {"every kind in its column", good_key(), "ok"},
      {"one atom short", shorter,
       "graph pipeline cursor logical row key has 7 atom(s), expected 8"},
      {"null in a column that is not nullable", with(0, atom_of(N())), slot + "'n'"},
      {"edge id in a node column", with(0, atom_of(EdgeRef(1))), slot + "'n'"},
      {"node id in a nullable node column", with(1, atom_of(NodeRef(1))), "ok"},
      {"node id in an edge column", with(2, atom_of(NodeRef(1))), slot + "'e'"},
      {"string in a path column", with(3, atom_of(S("p"))), slot + "'p'"},
      {"node id in a plain scalar column", with(4, atom_of(NodeRef(1))), slot + "'s'"},
      {"list in a scalar column", with(4, atom_of(L({I(1)}))), "ok"},
      {"path in an element scalar column", with(5, atom_of(PathOf({1}, {}))), "ok"},
      {"number in an element scalar column", with(5, atom_of(I(1))), "ok"},
      {"string as the internal cursor key", with(6, atom_of(S("k"))),
       "graph pipeline cursor internal cursor key atom does not match slot '__vr_pipeline_cursor_key'"},
      {"path in a hidden occurrence column", with(7, atom_of(PathOf({1, 2}, {3}))), "ok"},
      {"node id in a hidden occurrence column", with(7, atom_of(NodeRef(1))), slot + "'__hidden'"},
  };
  for (const auto& c : logical_cases) EXPECT_EQ(check(c.logical, {}, {}, false), c.message) << c.name;

  // A top-level CALL stage without ORDER BY keys rows by one 8-byte position.
  const GraphSortAtom position = atom_of(Bytes({0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(check({position}, {}, {}, true), "ok");
  EXPECT_EQ(check(good_key(), {}, {}, true),
            "graph pipeline cursor logical row key has 8 atom(s), expected 1 pipeline-order atom");
  // A 3-byte value, an 8-character string and an integer all fail: only an 8-byte Bytes atom
  // counts as the position.
  for (const GraphSortAtom& a : {atom_of(Bytes({1, 2, 3})), atom_of(S("12345678")), atom_of(I(9))}) {
    EXPECT_EQ(check({a}, {}, {}, true),
              "graph pipeline cursor logical row key does not contain a pipeline-order atom");
  }

  // Order atoms: one per term, each of a kind its expression can give.
  const GraphCompiledOrderItem terms[] = {
      {*graph_expr_compile(EProp("n", "age"), schema.scope), GraphOrderDirection::Asc},
      {*graph_expr_compile(EBind("v"), schema.scope), GraphOrderDirection::Desc},
      {*graph_expr_compile(ENodeField("n", GraphNodeField::Key), schema.scope), GraphOrderDirection::Asc},
  };
  const std::vector<GraphSortAtom> order = {atom_of(I(3)), atom_of(EdgeRef(4)), atom_of(S("k"))};
  EXPECT_EQ(check(good_key(), order, terms, false), "ok");
  // With ORDER BY terms a CALL no longer keys rows by position, so 8 logical atoms are expected
  // again.
  EXPECT_EQ(check({position}, order, terms, true), "graph pipeline cursor logical row key has 1 atom(s), expected 8");
  EXPECT_EQ(check(good_key(), {atom_of(I(3))}, terms, false), "graph pipeline cursor sort key has 1 atom(s), expected 3");
  std::vector<GraphSortAtom> extra = order;
  extra.push_back(atom_of(I(1)));
  EXPECT_EQ(check(good_key(), extra, terms, false), "graph pipeline cursor sort key has 4 atom(s), expected 3");
  // Atom numbers in the messages count from 1, so the bad third atom is reported as atom 3.
  EXPECT_EQ(check(good_key(), {atom_of(I(3)), atom_of(EdgeRef(4)), atom_of(I(5))}, terms, false),
            "graph pipeline cursor order key atom 3 does not match order expression result kind");
  EXPECT_EQ(check(good_key(), {atom_of(NodeRef(3)), atom_of(EdgeRef(4)), atom_of(S("k"))}, terms, false),
            "graph pipeline cursor order key atom 1 does not match order expression result kind");
}

}  // namespace
}  // namespace velvaroot
