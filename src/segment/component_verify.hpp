// Checking a component's payload bytes against the SHA-256 its manifest record carries.
//
// The scrub streams a payload from its file and the segment reader hashes the mapped bytes once before it
// first serves them; both decide and word a mismatch here, so a damaged component is named the same way
// by both.
#pragma once

#include <optional>
#include <string>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

// A digest as messages show it: its first and last byte in lower-case hex, joined by "..".
std::string short_digest_text(const Sha256Digest& digest);

// None when `computed` is the record's payload digest or the record carries none; otherwise
// "payload SHA-256 mismatch: expected {}, got {}" with both digests shortened.
std::optional<std::string> component_payload_digest_mismatch(const SegmentComponentRecord& record,
                                                              const Sha256Digest& computed);

// Hashes `payload` (the component's bytes behind any identity header) and checks it against the record.
// CorruptRecord "component {kind} payload SHA-256 mismatch: expected {}, got {}" on a mismatch; a record
// without a payload digest passes unhashed.
Status verify_component_payload(const SegmentComponentRecord& record, PayloadBytes payload);

}  // namespace velvaroot
