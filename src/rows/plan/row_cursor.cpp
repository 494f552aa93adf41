/*
 * Turns a GraphRowCursor into a checksummed byte payload and a prefixed base64url token, and turns
 * such a token back into a cursor. Encoding writes the fixed header and the cursor's counters,
 * then the request keys, and appends a checksum over everything before it. The size limit is
 * applied to the finished payload. Decoding follows the same order: a length check on the text,
 * then the prefix, base64url, size bounds, checksum, header constants and fields, and finally a
 * check that no bytes are left over. graph_row_cursor_decode is the entry point that runs the text
 * check before the full decode.
 */
#include "rows/plan/row_cursor.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace velvaroot {

namespace {

constexpr std::uint8_t kMagic[8] = {'V', 'R', 'R', '3', '2', 'C', 'U', 'R'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint16_t kSemanticVersion = 2;
constexpr std::uint16_t kFlags = 0;
constexpr std::size_t kChecksumSize = 8;
// Magic, version, semantic version, flags and the checksum: a shorter payload cannot even be checked.
constexpr std::size_t kShortestCheckable = 21;

EngineError cursor_error(std::string message) {
  return EngineError::invalid_cursor(std::move(message));
}

}  // namespace

Result<CursorBytes> graph_row_cursor_payload(const GraphRowCursor& cursor) {
  CursorBytes out;
  // Only a size hint: the sort keys usually make the payload longer than the 125-byte minimum.
  out.reserve(kGraphRowCursorMinPayload);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  cursor_put_u8(out, kVersion);
  cursor_put_u16(out, kSemanticVersion);
  cursor_put_u16(out, kFlags);
  cursor_put_u64(out, static_cast<std::uint64_t>(cursor.effective_at_epoch));
  cursor_put_u64(out, cursor.original_skip);
  cursor_put_u64(out, cursor.page_sequence);
  cursor_put_u64(out, cursor.rows_emitted_after_skip);
  // The request keys go after the counters, matching the decode order. A writer failure returns
  // before any checksum is appended.
  if (Status s = cursor_put_request_keys(out, cursor); !s) return fail(std::move(s.error()));
  // The checksum covers every byte written so far and must come last, because decode splits off
  // exactly the final 8 bytes as the stored checksum.
  cursor_put_u64(out, cursor_checksum(out));
  return out;
}

Result<std::string> graph_row_cursor_encode(const GraphRowCursor& cursor, std::uint64_t max_cursor_bytes) {
  auto payload = graph_row_cursor_payload(cursor);
  if (!payload) return fail(std::move(payload.error()));
  // The limit applies to raw payload bytes, not to the longer token text.
  if (payload->size() > max_cursor_bytes) {
    return fail(cursor_error(fmt::format("emitted graph row cursor payload is {} bytes, exceeding max_cursor_bytes {}",
                                         payload->size(), max_cursor_bytes)));
  }
  std::string token(kGraphRowCursorPrefix);
  token += cursor_base64url_encode(*payload);
  return token;
}

Status graph_row_cursor_check_text_size(std::string_view text, std::uint64_t max_cursor_bytes) {
  constexpr std::uint64_t kUnchecked = std::uint64_t{3} << 62;
  // At or above this bound the encoded length would no longer fit in 64 bits, so every text
  // passes.
  if (max_cursor_bytes >= kUnchecked) return {};
  // Compared without adding the prefix: the text length of a bound just below 3 * 2^62 is 2^64 - 1.
  const std::uint64_t limit = cursor_base64url_length(max_cursor_bytes);
  // The first test keeps the subtraction from wrapping. A text no longer than the prefix passes
  // here and is left to the decoder's prefix check.
  if (text.size() > kGraphRowCursorPrefix.size() && text.size() - kGraphRowCursorPrefix.size() > limit) {
    return fail(cursor_error(
        fmt::format("encoded graph row cursor is too large to decode within max_cursor_bytes {}", max_cursor_bytes)));
  }
  return {};
}

Result<GraphRowCursor> graph_row_cursor_decode_token(std::string_view text, std::uint64_t max_cursor_bytes) {
  if (!text.starts_with(kGraphRowCursorPrefix)) return fail(cursor_error("invalid graph row cursor prefix"));
  auto payload = cursor_base64url_decode(text.substr(kGraphRowCursorPrefix.size()));
  if (!payload) return fail(std::move(payload.error()));
  // The decoded payload is bounded again, because the text check may have been skipped for very
  // large bounds or never run by the caller.
  if (payload->size() > max_cursor_bytes) {
    return fail(cursor_error(fmt::format("decoded graph row cursor is {} bytes, exceeding max_cursor_bytes {}",
                                         payload->size(), max_cursor_bytes)));
  }
  // Checked before slicing, so first() and last() below cannot underflow and the header reads have
  // bytes to read.
  if (payload->size() < kShortestCheckable) return fail(cursor_error("cursor payload is too short"));

  const std::span<const std::uint8_t> all(*payload);
  // The checksum is verified over the body before any field is parsed, so a corrupted byte fails
  // as a checksum mismatch rather than as some later field error.
  const auto body = all.first(all.size() - kChecksumSize);
  CursorPayloadReader tail(all.last(kChecksumSize));
  auto stored = tail.read_u64();
  if (!stored) return fail(std::move(stored.error()));
  if (*stored != cursor_checksum(body)) return fail(cursor_error("cursor checksum mismatch"));

  // This reader covers the body only, so the checksum bytes can never be read as a field or
  // counted as trailing bytes.
  CursorPayloadReader reader(body);
  auto magic = reader.read_bytes8();
  if (!magic) return fail(std::move(magic.error()));
  if (!std::equal(magic->begin(), magic->end(), std::begin(kMagic))) return fail(cursor_error("cursor magic mismatch"));
  auto version = reader.read_u8();
  if (!version) return fail(std::move(version.error()));
  if (*version != kVersion) return fail(cursor_error(fmt::format("unsupported cursor version {}", *version)));
  auto semantic = reader.read_u16();
  if (!semantic) return fail(std::move(semantic.error()));
  if (*semantic != kSemanticVersion) {
    return fail(cursor_error(fmt::format("unsupported cursor semantic version {}", *semantic)));
  }
  auto flags = reader.read_u16();
  if (!flags) return fail(std::move(flags.error()));
  if (*flags != kFlags) return fail(cursor_error(fmt::format("unsupported cursor flags {}", *flags)));

  GraphRowCursor cursor;
  // Read as signed, matching the cast applied to effective_at_epoch when it was written.
  auto epoch = reader.read_i64();
  if (!epoch) return fail(std::move(epoch.error()));
  cursor.effective_at_epoch = *epoch;
  // Fields are filled in the order they were written: original_skip, page_sequence,
  // rows_emitted_after_skip.
  for (std::uint64_t* field : {&cursor.original_skip, &cursor.page_sequence, &cursor.rows_emitted_after_skip}) {
    auto v = reader.read_u64();
    if (!v) return fail(std::move(v.error()));
    *field = *v;
  }
  if (Status s = cursor_read_request_keys(reader, cursor); !s) return fail(std::move(s.error()));
  // Any byte left after the sort keys fails the decode, even though the checksum matched.
  if (reader.remaining() != 0) return fail(cursor_error("cursor payload has trailing bytes"));
  return cursor;
}

Result<std::optional<GraphRowCursor>> graph_row_cursor_decode(std::optional<std::string_view> text,
                                                              std::uint64_t max_cursor_bytes) {
  // No cursor text is a success with an empty optional, meaning the first page.
  if (!text) return std::optional<GraphRowCursor>{};
  // The cheap length check runs before any base64url decoding, so oversized text is refused
  // without allocating a payload.
  if (auto s = graph_row_cursor_check_text_size(*text, max_cursor_bytes); !s) return fail(std::move(s.error()));
  auto cursor = graph_row_cursor_decode_token(*text, max_cursor_bytes);
  if (!cursor) return fail(std::move(cursor.error()));
  return std::optional<GraphRowCursor>(std::move(*cursor));
}

}  // namespace velvaroot
