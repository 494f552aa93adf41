// Pipeline cursor tokens: "vrr34p1_" followed by the unpadded base64url text of a payload whose magic tells
// its two forms apart.
//
// VRR34PL1, the resume point of a pipeline run stage by stage (integers big-endian):
//
//   offset  width  field
//   0       8      magic "VRR34PL1"
//   8       1      version, 1
//   9       8      effective_at_epoch, signed
//   17      8      original_skip
//   25      8      rows_emitted_after_skip
//   33      16     query fingerprint, most significant byte first
//   49      16     order fingerprint
//   65      16     output fingerprint
//   81      16     params fingerprint
//   97      var    order_key, a sort key (rows/plan/cursor_codec.hpp)
//   after   var    logical_row_key, a sort key
//   after   0 or 8 tie ordinal, present only when not 0
//   last 8  8      64-bit FNV-1a over every byte before it
//
// Final rows can tie exactly on both keys (a projection that returns equal values twice). The tie ordinal
// counts the rows before the last returned one that sort equal to it, so that a page boundary between
// equal rows neither loses nor repeats any; it is written only when needed, so that every other cursor is
// byte for byte the same as without it.
//
// VRR34PC1, the wrapper of a graph-row cursor token, for pipelines that run as one graph-row query:
//
//   0       8      magic "VRR34PC1"
//   8       1      version, 1
//   9       4      length n of the inner token, u32
//   13      n      the inner token text, "vrr32c1_" included
//   13 + n  8      64-bit FNV-1a over every byte before it
//
// The caller knows from the pipeline's shape which form it expects, so a token of the other form is refused
// by its magic. All functions are pure; decoding failures are InvalidCursor errors and leave nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_fingerprint.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/expr/order.hpp"
#include "rows/plan/row_cursor.hpp"

namespace velvaroot {

inline constexpr std::string_view kGraphPipelineCursorPrefix = "vrr34p1_";

// The decoded VRR34PL1 payload.
struct GraphPipelineCursor {
  GraphFingerprint query_fingerprint = 0;
  GraphFingerprint order_fingerprint = 0;
  GraphFingerprint output_fingerprint = 0;
  GraphFingerprint params_fingerprint = 0;
  std::int64_t effective_at_epoch = 0;
  std::uint64_t original_skip = 0;
  std::uint64_t rows_emitted_after_skip = 0;
  std::vector<GraphSortAtom> order_key;        // the last row's ORDER BY atoms
  std::vector<GraphSortAtom> logical_row_key;  // the last row's logical key
  std::uint64_t tie_ordinal = 0;               // rows before the last that sort equal to it
};

// The token. Sort key writer errors (InvalidOperation) come out unchanged; a payload longer than
// `max_cursor_bytes` fails with InvalidCursor "emitted graph pipeline cursor payload is {} bytes, exceeding
// max_cursor_bytes {}".
Result<std::string> graph_pipeline_cursor_encode(const GraphPipelineCursor& cursor, std::uint64_t max_cursor_bytes);

// Decodes a VRR34PL1 token, refusing it at the first failing check: the prefix, the text size against
// `max_cursor_bytes` (unchecked from 3 * 2^62 on), the base64url text, the payload size, the checksum, the
// magic, the version, the field reads, trailing bytes.
Result<GraphPipelineCursor> graph_pipeline_cursor_decode(std::string_view text, std::uint64_t max_cursor_bytes);

// Wraps a graph-row token; none gives none. An inner token of 2^32 bytes or more fails with "inner graph
// row cursor is too large to encode", a payload over the bound like graph_pipeline_cursor_encode.
Result<std::optional<std::string>> graph_pipeline_row_cursor_encode(const std::optional<std::string>& inner,
                                                                   std::uint64_t max_cursor_bytes);

// Unwraps a VRR34PC1 token into the graph-row token it carries (which the caller decodes under the
// graph-row query's own options); none gives none.
Result<std::optional<std::string>> graph_pipeline_row_cursor_decode(std::optional<std::string_view> text,
                                                                   std::uint64_t max_cursor_bytes);

// The first differing fingerprint of a resumed cursor against the page's, in the order query, order,
// output, params: InvalidCursor "graph pipeline cursor {} fingerprint mismatch".
Status graph_pipeline_cursor_check_fingerprints(const GraphPipelineCursor& cursor,
                                                const GraphPipelineFingerprints& page);

// The column that carries each row's pipeline-order key through every stage.
inline constexpr std::string_view kGraphPipelineCursorKeyLabel = "__vr_pipeline_cursor_key";

// Whether a resumed cursor's keys are keys the compiled pipeline's final rows could have: one order atom per
// terminal ORDER BY term, and a logical row key that is either the single 8-byte pipeline-order atom (a
// top-level CALL stage without ORDER BY) or one atom per terminal schema column, each of a kind its column
// can hold. `element_scalar_slots` are the scalar columns that may hold nodes, edges or paths. All failures
// are InvalidCursor; order-kind inference errors pass through.
Status graph_pipeline_cursor_check_sort_key(const GraphPipelineCursor& cursor,
                                            std::span<const GraphCompiledOrderItem> terminal_order,
                                            const GraphBindingScope& terminal_schema,
                                            std::span<const GraphSlotRef> element_scalar_slots, bool has_call_stage);

}  // namespace velvaroot
