// The packed binary batch buffers of batch_upsert_nodes_binary and batch_upsert_edges_binary, decoded into
// node and edge inputs. Bulk loaders use them to avoid one Python dict per record.
//
// All integers little-endian, floats IEEE 754 binary32 little-endian, text UTF-8 without terminator.
//
// Node buffer:
//   offset 0   4 bytes   magic "VRNB"
//   offset 4   u16       version, must be 2
//   offset 6   u32       count of node records that follow, then nothing after the last
//   node record:
//     u8    label_count (1 to 10)
//     label_count times: u16 label_len (1 to 255), then label_len bytes of label
//     f32   weight (not checked here)
//     u16   key_len, then key_len bytes of key
//     u32   props_len (0 = no properties), then props_len bytes of a JSON object
//   The smallest record is 14 bytes (one 1-byte label, empty key, no properties).
//
// Edge buffer (no magic, no version):
//   offset 0   u32       count of edge records, then nothing after the last
//   edge record:
//     u64 from, u64 to, u16 label_len (1 to 255), label bytes, f32 weight,
//     i64 valid_from, i64 valid_to (0 = not given), u32 props_len, props bytes (a JSON object)
//   The smallest record is 43 bytes. A validity bound at exactly the epoch cannot be expressed.
//
// Every read is bounds-checked; the first malformed record in buffer order is a ValueError, its first
// malformed field the message, and no input is returned. Labels are checked against the label-name rules
// here, with the binding's own messages, so that a bad buffer is refused before the engine sees any of it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "api/database_writes.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// Records are decoded in ranges of `records_per_range` (at least 1), side by side on the CPU pool when
// there are two ranges or more; a buffer of one range is decoded on the calling thread. The answer does
// not depend on the split. Needs no interpreter lock: reads only the bytes.
inline constexpr std::size_t kBatchRecordsPerRange = 1024;
PyResult<std::vector<NodeInput>> decode_node_batch(std::span<const std::byte> buffer,
                                                   std::size_t records_per_range = kBatchRecordsPerRange);
PyResult<std::vector<EdgeInput>> decode_edge_batch(std::span<const std::byte> buffer,
                                                   std::size_t records_per_range = kBatchRecordsPerRange);

// The label-name rules in order, each failure a ValueError with `ctx` ("node label", "edge label") in front:
// "{} must not be empty", "{} must be at most 255 UTF-8 bytes", "{} must not contain leading or trailing
// whitespace" (any Unicode White_Space character), "{} must not contain ASCII control characters or NUL".
// `text` is valid UTF-8.
PyStatus validate_batch_label(std::string_view text, std::string_view ctx);

}  // namespace velvaroot::py
