/*
 * Shared by the scrub and the segment reader: compares a component's payload hash with its
 * record's digest and turns a mismatch into a message or a CorruptRecord error.
 */
#include "segment/component_verify.hpp"

#include <fmt/core.h>

namespace velvaroot {

std::string short_digest_text(const Sha256Digest& digest) {
  // Only the first and last bytes show, so a digest starting 0x0a and ending 0xff prints "0a..ff".
  return fmt::format("{:02x}..{:02x}", digest.front(), digest.back());
}

std::optional<std::string> component_payload_digest_mismatch(const SegmentComponentRecord& record,
                                                              const Sha256Digest& computed) {
  if (!record.payload_digest || *record.payload_digest == computed) return std::nullopt;
  return fmt::format("payload SHA-256 mismatch: expected {}, got {}", short_digest_text(*record.payload_digest),
                     short_digest_text(computed));
}

Status verify_component_payload(const SegmentComponentRecord& record, PayloadBytes payload) {
  // Returning before hashing saves a full pass over the payload.
  if (!record.payload_digest) return {};
  if (auto mismatch = component_payload_digest_mismatch(record, sha256_digest(payload))) {
    return fail(EngineError::corrupt_record(fmt::format("component {} {}", record.kind.text(), *mismatch)));
  }
  return {};
}

}  // namespace velvaroot
