// The cursor token of a paged graph-row query: "vrr32c1_" followed by the unpadded base64url text of a
// VRR32CUR payload. The token carries the whole paging run (the time point and skip fixed by the first
// page, the rows returned so far, the four request fingerprints) and the last row's keys, so a page
// resumes without any state kept between calls.
//
// Payload (integers big-endian):
//
//   offset  width  field
//   0       8      magic "VRR32CUR"
//   8       1      version, 1
//   9       2      semantic version, 2
//   11      2      flags, 0
//   13      8      effective_at_epoch, signed
//   21      8      original_skip
//   29      8      page_sequence
//   37      8      rows_emitted_after_skip
//   45      16     query fingerprint, u128
//   61      16     order fingerprint
//   77      16     output fingerprint
//   93      16     params fingerprint
//   109     var    order_key, a sort key (graph_cursor_codec.hpp)
//   after   var    logical_row_key, a sort key
//   last 8  8      64-bit FNV-1a over every byte before it
//
// The smallest payload (two empty sort keys) has 125 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/plan/cursor_codec.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

using GraphFingerprint = unsigned __int128;

inline constexpr std::string_view kGraphRowCursorPrefix = "vrr32c1_";
inline constexpr std::size_t kGraphRowCursorMinPayload = 125;

struct GraphRowCursor {
  GraphFingerprint query_fingerprint = 0;
  GraphFingerprint order_fingerprint = 0;
  GraphFingerprint output_fingerprint = 0;
  GraphFingerprint params_fingerprint = 0;
  std::int64_t effective_at_epoch = 0;
  std::uint64_t original_skip = 0;
  std::uint64_t page_sequence = 0;  // 1 in the first page's cursor, saturating
  std::uint64_t rows_emitted_after_skip = 0;
  std::vector<GraphSortAtom> order_key;        // one atom per ORDER BY item
  std::vector<GraphSortAtom> logical_row_key;  // one atom per key column
};

// The payload bytes of a cursor. Fails with the sort key writer's errors (InvalidOperation).
Result<CursorBytes> graph_row_cursor_payload(const GraphRowCursor& cursor);

// The token. Besides the writer's errors, a payload longer than `max_cursor_bytes` fails with InvalidCursor
// "emitted graph row cursor payload is {} bytes, exceeding max_cursor_bytes {}".
Result<std::string> graph_row_cursor_encode(const GraphRowCursor& cursor, std::uint64_t max_cursor_bytes);

// The cursor text's share of the page check, run before anything is decoded: a text longer than the token
// of a `max_cursor_bytes` payload fails with InvalidCursor "encoded graph row cursor is too large to decode
// within max_cursor_bytes {}". Bounds of 3 * 2^62 bytes and more check nothing.
Status graph_row_cursor_check_text_size(std::string_view text, std::uint64_t max_cursor_bytes);

// Decodes a token, refusing it with InvalidCursor at the first failing check, in this order: the prefix
// ("invalid graph row cursor prefix"), the base64url text, the payload length ("decoded graph row cursor is
// {} bytes, exceeding max_cursor_bytes {}", "cursor payload is too short"), "cursor checksum mismatch",
// "cursor magic mismatch", "unsupported cursor version {}", "unsupported cursor semantic version {}",
// "unsupported cursor flags {}", the header and sort key reads, "cursor payload has trailing bytes".
// Does not check the text size first: callers run graph_row_cursor_check_text_size (or the page check).
Result<GraphRowCursor> graph_row_cursor_decode_token(std::string_view text, std::uint64_t max_cursor_bytes);

// The request side: the text size check, then none without a cursor, else the token decoded.
Result<std::optional<GraphRowCursor>> graph_row_cursor_decode(std::optional<std::string_view> text,
                                                              std::uint64_t max_cursor_bytes);

}  // namespace velvaroot
