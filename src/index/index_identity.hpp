// What makes two index declarations the same declaration, the 64-bit fingerprint that ties every sidecar
// and statistics entry to exactly one declaration, and the ready-set hash by which a finished build is
// matched against the declaration it was made for.
//
// The fingerprint depends on the index id, so a declaration that is dropped and declared again gets a new
// fingerprint and every sidecar built for the old one stops matching.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/index_declaration.hpp"

namespace velvaroot {

// The identity of a declaration: its field list (a single-property target counts as one Property field),
// label, side and kind. Index id and state are not part of it.
struct SecondaryIndexIdentity {
  std::vector<SecondaryIndexFieldManifest> fields;
  LabelId label_id = 0;
  bool is_edge = false;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  friend bool operator==(const SecondaryIndexIdentity&, const SecondaryIndexIdentity&) = default;
};

SecondaryIndexIdentity secondary_index_identity(const SecondaryIndexManifestEntry& entry);
SecondaryIndexIdentity secondary_index_identity(const SecondaryIndexTarget& target, SecondaryIndexKind kind);
bool same_secondary_index_declaration(const SecondaryIndexIdentity& a, const SecondaryIndexIdentity& b) noexcept;

// SHA-256 over the declaration's byte stream (index id, target, kind; never state or last_error), first 8
// bytes little-endian; 0 and 1 both become 1, so the result is never 0.
std::uint64_t secondary_index_declaration_fingerprint(const SecondaryIndexManifestEntry& entry) noexcept;
// The byte stream the fingerprint hashes (exposed for tests of its exact layout).
std::vector<std::uint8_t> secondary_index_declaration_stream(const SecondaryIndexManifestEntry& entry);

// ---- Ready set --------------------------------------------------------------------------------------

// The canonical record of one Ready declaration.
struct DeclaredIndexStatsFingerprint {
  std::uint64_t index_id = 0;
  std::uint8_t kind = 0;    // 0 equality, 1 range
  std::uint8_t target = 0;  // target tag
  LabelId target_label_id = 0;
  std::string prop_key;                // single-property targets only
  std::uint16_t field_count = 0;       // field-list targets only (modulo 65536)
  std::uint64_t field_fingerprint = 0;  // field-list targets only
  friend bool operator==(const DeclaredIndexStatsFingerprint&, const DeclaredIndexStatsFingerprint&) = default;
};

// The Ready declarations of the list as canonical records, sorted by (index id, target, kind, label,
// field fingerprint, field count, prop key).
std::vector<DeclaredIndexStatsFingerprint> ready_declared_index_fingerprints(
    std::span<const SecondaryIndexManifestEntry> declarations);
// FNV-1a 64 over the records in order; an empty set hashes to the offset basis.
std::uint64_t declared_index_fingerprints_hash(std::span<const DeclaredIndexStatsFingerprint> records) noexcept;

// What a completed build of one declaration reports to the builder.
struct IndexBuildResult {
  std::vector<std::uint64_t> segment_ids;
  SecondaryIndexTarget target;
  std::uint64_t index_id = 0;
  // The ready-set hash of the one-element set holding the declaration as marked Ready.
  std::uint64_t ready_fingerprint = 0;
  LabelId label_id = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};

// The result of a build that just marked `declaration` Ready.
IndexBuildResult make_index_build_result(const SecondaryIndexManifestEntry& declaration,
                                         std::vector<std::uint64_t> segment_ids);

// True when the declaration is Ready and is still the one the result was built for.
bool declared_index_fingerprint_matches(const IndexBuildResult& result,
                                        const SecondaryIndexManifestEntry& declaration) noexcept;

// ---- Listing order ------------------------------------------------------------------------------------

// Label token, then field lists field by field (property before node metadata before edge metadata, then
// the key or lower-case metadata name bytewise, a prefix first; a shorter list that is a prefix first),
// then kind (equality first), then index id.
bool property_index_declaration_less(const SecondaryIndexManifestEntry& a,
                                     const SecondaryIndexManifestEntry& b) noexcept;

}  // namespace velvaroot
