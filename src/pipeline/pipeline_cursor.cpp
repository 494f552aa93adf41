/*
 * Turns a pipeline cursor, or an inner graph row cursor, into a text token and back, and checks a
 * decoded cursor against the compiled pipeline it is resumed on. Both forms share one envelope:
 * magic, version byte, body, then a checksum of everything before it, and `seal` adds the prefix
 * and base64url encoding. Decoding runs `open_token`, then the caller's shortness check, then
 * `check_envelope`, then the body fields in the order the encoder wrote them. The fingerprint and
 * sort-key checks are meant to run after a successful decode, against the page's fingerprints and
 * the terminal order and schema.
 */
#include "pipeline/pipeline_cursor.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/msgpack_reader.hpp"
#include "rows/plan/cursor_codec.hpp"
#include "rows/expr/order_class.hpp"

namespace velvaroot {

namespace {

// The two magics differ, so a token of one form fails the magic check when decoded as the other,
// even though both share the prefix.
constexpr std::uint8_t kPipelineMagic[8] = {'V', 'R', 'R', '3', '4', 'P', 'L', '1'};
constexpr std::uint8_t kRowWrapMagic[8] = {'V', 'R', 'R', '3', '4', 'P', 'C', '1'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kChecksumSize = 8;
// Magic, version, the first header number (or the wrapper's length) and the checksum: a shorter payload
// cannot be checked at all.
constexpr std::size_t kShortestPipelinePayload = 17;
constexpr std::size_t kShortestWrapPayload = 21;

EngineError cursor_error(std::string message) {
  return EngineError::invalid_cursor(std::move(message));
}

// The checksum covers every byte written so far, so it must be appended last. The size bound
// counts the checksum but not the prefix or the base64 expansion.
Result<std::string> seal(CursorBytes payload, std::uint64_t max_cursor_bytes) {
  cursor_put_u64(payload, cursor_checksum(payload));
  if (payload.size() > max_cursor_bytes) {
    return fail(cursor_error(fmt::format("emitted graph pipeline cursor payload is {} bytes, exceeding max_cursor_bytes {}",
                                         payload.size(), max_cursor_bytes)));
  }
  std::string token(kGraphPipelineCursorPrefix);
  token += cursor_base64url_encode(payload);
  return token;
}

// Steps shared by both forms up to the payload size check; the checksum and magic come after the caller's
// own shortness check.
Result<CursorBytes> open_token(std::string_view text, std::uint64_t max_cursor_bytes) {
  if (!text.starts_with(kGraphPipelineCursorPrefix)) return fail(cursor_error("invalid graph pipeline cursor prefix"));
  // For a bound at or above this value, the base64url length of the bound would not fit in 64
  // bits, so the encoded-length pre-check is skipped and only the decoded-size check below
  // applies.
  constexpr std::uint64_t kUnchecked = std::uint64_t{3} << 62;
  const std::string_view body = text.substr(kGraphPipelineCursorPrefix.size());
  // Compared without adding the prefix: the text length of a bound just below 3 * 2^62 is 2^64 - 1.
  if (max_cursor_bytes < kUnchecked && body.size() > cursor_base64url_length(max_cursor_bytes)) {
    return fail(cursor_error(fmt::format(
        "encoded graph pipeline cursor is too large to decode within max_cursor_bytes {}", max_cursor_bytes)));
  }
  // The encoded-length check above refuses oversized text before decoding. This second check
  // catches payloads that decode to more bytes than the bound allows.
  auto payload = cursor_base64url_decode(body);
  if (!payload) return fail(std::move(payload.error()));
  if (payload->size() > max_cursor_bytes) {
    return fail(cursor_error(fmt::format("decoded graph pipeline cursor is {} bytes, exceeding max_cursor_bytes {}",
                                         payload->size(), max_cursor_bytes)));
  }
  return payload;
}

// Checksum, magic and version; on success the reader stands after the version byte, over the payload
// without its checksum.
Status check_envelope(std::span<const std::uint8_t> all, const std::uint8_t (&magic)[8], CursorPayloadReader& reader) {
  // The last eight bytes hold the stored checksum. The caller has already refused payloads too
  // short to contain it.
  CursorPayloadReader tail(all.last(kChecksumSize));
  auto stored = tail.read_u64();
  if (!stored) return fail(std::move(stored.error()));
  // The checksum is verified before the magic, so any corruption is reported as a checksum
  // mismatch rather than as a wrong magic.
  if (*stored != cursor_checksum(all.first(all.size() - kChecksumSize))) {
    return fail(cursor_error("graph pipeline cursor checksum mismatch"));
  }
  auto got = reader.read_bytes8();
  if (!got) return fail(std::move(got.error()));
  if (!std::equal(got->begin(), got->end(), std::begin(magic))) {
    return fail(cursor_error("graph pipeline cursor magic mismatch"));
  }
  auto version = reader.read_u8();
  if (!version) return fail(std::move(version.error()));
  if (*version != kVersion) {
    return fail(cursor_error(fmt::format("unsupported graph pipeline cursor version {}", *version)));
  }
  return {};
}

}  // namespace

Result<std::string> graph_pipeline_cursor_encode(const GraphPipelineCursor& cursor, std::uint64_t max_cursor_bytes) {
  CursorBytes out;
  out.insert(out.end(), std::begin(kPipelineMagic), std::end(kPipelineMagic));
  cursor_put_u8(out, kVersion);
  // The signed epoch is stored as its two's-complement bit pattern, and decoding reads it back
  // with `read_i64`, so negative epochs survive the round trip.
  cursor_put_u64(out, static_cast<std::uint64_t>(cursor.effective_at_epoch));
  cursor_put_u64(out, cursor.original_skip);
  cursor_put_u64(out, cursor.rows_emitted_after_skip);
  if (Status s = cursor_put_request_keys(out, cursor); !s) return fail(std::move(s.error()));
  // A zero ordinal is left out entirely. The decoder treats exactly eight leftover bytes after the
  // request keys as the ordinal.
  if (cursor.tie_ordinal != 0) cursor_put_u64(out, cursor.tie_ordinal);
  return seal(std::move(out), max_cursor_bytes);
}

Result<GraphPipelineCursor> graph_pipeline_cursor_decode(std::string_view text, std::uint64_t max_cursor_bytes) {
  auto payload = open_token(text, max_cursor_bytes);
  if (!payload) return fail(std::move(payload.error()));
  // Shorter payloads are refused before `first(size - kChecksumSize)` and the checksum read, which
  // need at least the checksum's eight bytes.
  if (payload->size() < kShortestPipelinePayload) return fail(cursor_error("graph pipeline cursor payload is too short"));
  const std::span<const std::uint8_t> all(*payload);
  // The reader sees the payload without its trailing checksum, so `remaining()` below counts only
  // body bytes.
  CursorPayloadReader reader(all.first(all.size() - kChecksumSize));
  if (Status s = check_envelope(all, kPipelineMagic, reader); !s) return fail(std::move(s.error()));

  GraphPipelineCursor cursor;
  auto epoch = reader.read_i64();
  if (!epoch) return fail(std::move(epoch.error()));
  cursor.effective_at_epoch = *epoch;
  // The fields are read in the encoder's order: epoch, original skip, then rows emitted after
  // skip.
  for (std::uint64_t* field : {&cursor.original_skip, &cursor.rows_emitted_after_skip}) {
    auto v = reader.read_u64();
    if (!v) return fail(std::move(v.error()));
    *field = *v;
  }
  if (Status s = cursor_read_request_keys(reader, cursor); !s) return fail(std::move(s.error()));
  // After the request keys, 0 bytes left means no tie ordinal and 8 means one. Any other count
  // reaches the trailing-bytes error.
  if (reader.remaining() == 8) {
    auto ordinal = reader.read_u64();
    if (!ordinal) return fail(std::move(ordinal.error()));
    // Written only when not 0: a zero here is a token this system did not write.
    if (*ordinal == 0) return fail(cursor_error("graph pipeline cursor tie ordinal must not be 0 when present"));
    cursor.tie_ordinal = *ordinal;
  }
  if (reader.remaining() != 0) return fail(cursor_error("graph pipeline cursor payload has trailing bytes"));
  return cursor;
}

Result<std::optional<std::string>> graph_pipeline_row_cursor_encode(const std::optional<std::string>& inner,
                                                                   std::uint64_t max_cursor_bytes) {
  // An absent inner cursor passes through as absent, with no token and no error.
  if (!inner) return std::optional<std::string>{};
  // The inner length is written as a 32-bit prefix, so a longer inner cursor cannot be framed.
  if (inner->size() > UINT32_MAX) return fail(cursor_error("inner graph row cursor is too large to encode"));
  CursorBytes out;
  out.insert(out.end(), std::begin(kRowWrapMagic), std::end(kRowWrapMagic));
  cursor_put_u8(out, kVersion);
  cursor_put_u32(out, static_cast<std::uint32_t>(inner->size()));
  out.insert(out.end(), inner->begin(), inner->end());
  auto token = seal(std::move(out), max_cursor_bytes);
  if (!token) return fail(std::move(token.error()));
  return std::optional<std::string>(std::move(*token));
}

// Reverses `graph_pipeline_row_cursor_encode`: an absent text gives an absent result, and a
// present one must unwrap to text that starts with the graph row cursor prefix.
Result<std::optional<std::string>> graph_pipeline_row_cursor_decode(std::optional<std::string_view> text,
                                                                   std::uint64_t max_cursor_bytes) {
  if (!text) return std::optional<std::string>{};
  auto payload = open_token(*text, max_cursor_bytes);
  if (!payload) return fail(std::move(payload.error()));
  // The minimum here is the magic (8), version (1), inner length (4) and checksum (8), which
  // totals 21 with an empty inner cursor.
  if (payload->size() < kShortestWrapPayload) return fail(cursor_error("graph pipeline cursor payload is too short"));
  const std::span<const std::uint8_t> all(*payload);
  CursorPayloadReader reader(all.first(all.size() - kChecksumSize));
  if (Status s = check_envelope(all, kRowWrapMagic, reader); !s) return fail(std::move(s.error()));
  // The inner bytes are read through their length prefix, so trailing bytes after them are
  // detected separately on the next line.
  auto inner = reader.read_len_bytes();
  if (!inner) return fail(std::move(inner.error()));
  if (reader.remaining() != 0) return fail(cursor_error("graph pipeline cursor payload has trailing bytes"));
  const std::string_view inner_text(reinterpret_cast<const char*>(inner->data()), inner->size());
  if (msgpack_check_utf8(*inner)) return fail(cursor_error("inner graph row cursor is not UTF-8"));
  if (!inner_text.starts_with(kGraphRowCursorPrefix)) {
    return fail(cursor_error("inner cursor is not a graph row cursor"));
  }
  return std::optional<std::string>(std::string(inner_text));
}

// Compares the four fingerprints in a fixed order and names only the first that differs. For
// example, a cursor whose order and params both differ is reported as an "order" mismatch.
Status graph_pipeline_cursor_check_fingerprints(const GraphPipelineCursor& cursor,
                                                const GraphPipelineFingerprints& page) {
  const char* mismatch = cursor.query_fingerprint != page.query     ? "query"
                         : cursor.order_fingerprint != page.order   ? "order"
                         : cursor.output_fingerprint != page.output ? "output"
                         : cursor.params_fingerprint != page.params ? "params"
                                                                    : nullptr;
  if (mismatch == nullptr) return {};
  return fail(cursor_error(fmt::format("graph pipeline cursor {} fingerprint mismatch", mismatch)));
}

namespace {

// These are the atom kinds that identify graph elements rather than scalar values.
bool is_element_atom(GraphSortAtomKind kind) {
  return kind == GraphSortAtomKind::NodeId || kind == GraphSortAtomKind::EdgeId || kind == GraphSortAtomKind::Path;
}

// Whether a logical-key atom can stand for a column of the terminal schema.
bool atom_fits_column(const GraphSortAtom& atom, const GraphBindingSlot& column, bool element_scalar) {
  // A Null atom needs a nullable column. An element atom fits its own element kind, or any scalar
  // column listed as possibly holding elements. A hidden occurrence column accepts edge and path
  // atoms. Every other atom kind needs a Scalar column.
  const GraphRowSlotKind kind = column.kind;
  switch (atom.kind) {
    case GraphSortAtomKind::Null:
      return column.nullable;
    case GraphSortAtomKind::NodeId:
      return kind == GraphRowSlotKind::Node || element_scalar;
    case GraphSortAtomKind::EdgeId:
      return kind == GraphRowSlotKind::Edge || kind == GraphRowSlotKind::HiddenOccurrence || element_scalar;
    case GraphSortAtomKind::Path:
      return kind == GraphRowSlotKind::Path || kind == GraphRowSlotKind::HiddenOccurrence || element_scalar;
    default:
      return kind == GraphRowSlotKind::Scalar;
  }
}

}  // namespace

// Checks only the shape of the decoded keys against the compiled terminal: the atom counts, the
// kind of each logical-key atom per column, and the order-key atom per order expression's result
// class.
Status graph_pipeline_cursor_check_sort_key(const GraphPipelineCursor& cursor,
                                            std::span<const GraphCompiledOrderItem> terminal_order,
                                            const GraphBindingScope& terminal_schema,
                                            std::span<const GraphSlotRef> element_scalar_slots, bool has_call_stage) {
  if (cursor.order_key.size() != terminal_order.size()) {
    return fail(cursor_error(fmt::format("graph pipeline cursor sort key has {} atom(s), expected {}",
                                         cursor.order_key.size(), terminal_order.size())));
  }
  // A slot counts as an element-holding scalar only when it is a Scalar slot listed in
  // `element_scalar_slots`.
  auto listed = [&](GraphSlotRef ref) {
    return ref.kind == GraphRowSlotKind::Scalar &&
           std::find(element_scalar_slots.begin(), element_scalar_slots.end(), ref) != element_scalar_slots.end();
  };
  // With no terminal order and a CALL stage, the logical row key is a single 8-byte Bytes atom
  // giving the pipeline order, instead of one atom per terminal column.
  if (terminal_order.empty() && has_call_stage) {
    if (cursor.logical_row_key.size() != 1) {
      return fail(cursor_error(
          fmt::format("graph pipeline cursor logical row key has {} atom(s), expected 1 pipeline-order atom",
                      cursor.logical_row_key.size())));
    }
    const GraphSortAtom& atom = cursor.logical_row_key.front();
    const auto* bytes = std::get_if<std::string>(&atom.payload);
    if (atom.kind != GraphSortAtomKind::Bytes || bytes == nullptr || bytes->size() != 8) {
      return fail(cursor_error("graph pipeline cursor logical row key does not contain a pipeline-order atom"));
    }
  } else {
    // Otherwise there is one logical-key atom per terminal column, in column order.
    const std::vector<GraphBindingSlot>& columns = terminal_schema.slots();
    if (cursor.logical_row_key.size() != columns.size()) {
      return fail(cursor_error(fmt::format("graph pipeline cursor logical row key has {} atom(s), expected {}",
                                           cursor.logical_row_key.size(), columns.size())));
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const GraphBindingSlot& column = columns[i];
      const GraphSortAtom& atom = cursor.logical_row_key[i];
      // The unaliased scalar cursor key column only needs a Bytes atom, and its payload is not
      // inspected here.
      if (!column.alias && column.kind == GraphRowSlotKind::Scalar && column.label == kGraphPipelineCursorKeyLabel) {
        if (atom.kind != GraphSortAtomKind::Bytes) {
          return fail(cursor_error(fmt::format(
              "graph pipeline cursor internal cursor key atom does not match slot '{}'", column.label)));
        }
        continue;
      }
      if (!atom_fits_column(atom, column, listed(GraphSlotRef{column.index, column.kind}))) {
        return fail(cursor_error(
            fmt::format("graph pipeline cursor logical row key atom does not match slot '{}'", column.label)));
      }
    }
  }
  // The order-key atom count was already checked to equal the terminal order size at the top of
  // the function, so indexing by `i` stays in range.
  for (std::size_t i = 0; i < terminal_order.size(); ++i) {
    const GraphSortAtom& atom = cursor.order_key[i];
    const CompiledGraphExpr& expr = terminal_order[i].expr;
    // An ORDER BY on a bare binding of an element-holding scalar slot accepts element atoms
    // without the class check. Other atoms still go through it.
    if (expr.kind() == CompiledGraphExprKind::Binding && listed(expr.as<CompiledBinding>().slot) &&
        is_element_atom(atom.kind)) {
      continue;
    }
    // A failure to classify the expression is returned as that error rather than as a cursor
    // error.
    auto cls = graph_order_atom_class(&expr, terminal_schema);
    if (!cls) return fail(std::move(cls.error()));
    if (!graph_order_atom_fits_class(atom, *cls)) {
      return fail(cursor_error(
          fmt::format("graph pipeline cursor order key atom {} does not match order expression result kind", i + 1)));
    }
  }
  // Path atoms had their hop, node and edge counts checked when the token was decoded.
  return {};
}

}  // namespace velvaroot
