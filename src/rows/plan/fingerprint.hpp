// Request fingerprints: four 128-bit digests of a compiled graph-row request that a cursor carries so that
// it resumes only the request that produced it. The query fingerprint covers what rows exist and in which
// window (time point, skip, row limit, patterns, WHERE), the order fingerprint the ORDER BY items, the
// output fingerprint what each row returns, and the params fingerprint the referenced parameter values.
// Page limit, compact_rows and the request options enter none of them.
//
// Each digest is 128-bit FNV-1a (the published prime) over a canonical byte stream, started from its own
// fixed state. The stream's primitives:
//
//   byte                      flag, enumeration code, small count
//   8 bytes big-endian        64-bit integers (two's complement when signed), counts, lengths, indexes
//   8 / 4 bytes big-endian    64-bit / 32-bit float bit patterns (so 0.0 and -0.0 differ)
//   text                      byte length, then the UTF-8 bytes
//   list                      element count, then the elements
//   optional                  0 when absent; 1, then the value
//   ordered map               entry count, then key and value per entry in ascending key order
//
// Enumeration codes are the declared order unless the writer names others (pieces, filters, expression
// variants, projections and selections have their own code tables).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rows/plan/compiled_query.hpp"
#include "rows/plan/row_cursor.hpp"

namespace velvaroot {

struct GraphRowFingerprints {
  GraphFingerprint query = 0;
  GraphFingerprint order = 0;
  GraphFingerprint output = 0;
  GraphFingerprint params = 0;
  friend bool operator==(const GraphRowFingerprints&, const GraphRowFingerprints&) = default;
};

inline constexpr GraphFingerprint kFnv128Prime = (static_cast<GraphFingerprint>(1) << 88) + 0x13B;
inline constexpr GraphFingerprint kFnv128OffsetBasis =
    (static_cast<GraphFingerprint>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;

// A running 128-bit FNV-1a digest; with `capture` set it also keeps every byte written (for inspection).
class GraphFingerprintStream {
 public:
  explicit GraphFingerprintStream(GraphFingerprint start, std::vector<std::uint8_t>* capture = nullptr) noexcept
      : state_(start), capture_(capture) {}

  void bytes(std::span<const std::uint8_t> data);
  void byte(std::uint8_t b) { bytes({&b, 1}); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v);
  void f32(float v);
  void text(std::string_view s);
  void flag(bool b) { byte(b ? 1 : 0); }

  GraphFingerprint digest() const noexcept { return state_; }

 private:
  GraphFingerprint state_;
  std::vector<std::uint8_t>* capture_;
};

// The four starting states: the FNV-1a digests of "velvaroot.graph_row.{query,order,output,params}
// _fingerprint.v1" from the published offset basis, fixed for every producer and reader of cursors.
GraphFingerprint graph_fingerprint_start_query() noexcept;
GraphFingerprint graph_fingerprint_start_order() noexcept;
GraphFingerprint graph_fingerprint_start_output() noexcept;
GraphFingerprint graph_fingerprint_start_params() noexcept;

// Pure and deterministic; never fails. `effective_at_epoch` and `original_skip` are those of the paging
// run (the first page's, or the cursor's on later pages).
GraphRowFingerprints graph_row_request_fingerprint(const CompiledGraphRowQuery& query, std::int64_t effective_at_epoch,
                                                   std::uint64_t original_skip);

// The explain form: exactly 32 lowercase hexadecimal digits, leading zeros kept.
std::string graph_fingerprint_hex(GraphFingerprint fingerprint);

// Writes the stages of an EXISTS subquery's body whose expression sits at nesting level `depth`. This
// layer cannot see pipeline stages, so the pipelines pass their stage writer in.
using GraphExistsFingerprintWriter = void (*)(GraphFingerprintStream& s, const GraphSubqueryStage& body,
                                              std::size_t depth);

// The shared writers, each appending one item to a stream. Expressions and filters nested beyond
// kGraphMaxNesting (compilation and request parsing refuse them) write the byte 0xFF in place of the deeper
// levels. An EXISTS subquery writes its code, then its body through `exists` when one is given (the
// graph-row compiler refuses EXISTS, so graph-row requests pass none). `depth` is the nesting level the
// walk starts at, so levels count on across EXISTS bodies; for pieces it is where the WHERE expressions of
// optional groups start (the groups' own nesting is bounded on its own).
void fingerprint_write_text_list(GraphFingerprintStream& s, std::span<const std::string> texts);
void fingerprint_write_node_patterns(GraphFingerprintStream& s, std::span<const GraphNodePattern> nodes);
void fingerprint_write_pieces(GraphFingerprintStream& s, std::span<const GraphPatternPiece> pieces,
                              GraphExistsFingerprintWriter exists = nullptr, std::size_t depth = 0);
void fingerprint_write_expr(GraphFingerprintStream& s, const GraphExpr& expr,
                            GraphExistsFingerprintWriter exists = nullptr, std::size_t depth = 0);
void fingerprint_write_order_items(GraphFingerprintStream& s, std::span<const GraphOrderItem> items,
                                   GraphExistsFingerprintWriter exists = nullptr, std::size_t depth = 0);
void fingerprint_write_selection(GraphFingerprintStream& s, const GraphSelectedProjection& selection);
void fingerprint_write_projection(GraphFingerprintStream& s, const GraphOutputProjection& projection);
void fingerprint_write_edge_filter(GraphFingerprintStream& s, const EdgeFilter& filter);
void fingerprint_write_node_filter(GraphFingerprintStream& s, const NodeFilter& filter);
void fingerprint_write_value(GraphFingerprintStream& s, const GraphParamValue& value);
void fingerprint_write_prop_value(GraphFingerprintStream& s, const PropValue& value);

}  // namespace velvaroot
