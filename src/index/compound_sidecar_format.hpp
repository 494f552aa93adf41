// Compound secondary index sidecars (magic "VRCIX01"): one segment's whole compound index, every distinct
// key of the declaration's records in ascending byte order with the ascending ids that have it.
//
// The payload follows the component identity header; offsets count from its first byte, integers are
// little-endian. Four regions: header, key table, key bytes, postings.
//
//   offset  width  header field
//   0       8      magic "VRCIX01" and a zero byte
//   8       2      version 1
//   10      2      header length 120
//   12      1      target kind: 1 node, 2 edge
//   13      1      index kind: 1 equality, 2 range
//   14      2      reserved, 0
//   16      8      index id
//   24      8      declaration fingerprint
//   32      2      field count (1..8)
//   34      2      flags: 1 = some metadata field, 2 = some property field
//   36      8      key count
//   44      8      postings count (ids over all keys)
//   52      8      key table offset (120)
//   60      8      key table length (8 + 24 · key count)
//   68      8      key bytes offset (key table offset + length)
//   76      8      key bytes length (sum of key lengths)
//   84      8      postings offset (key bytes end rounded up to 8)
//   92      8      postings length (8 · postings count)
//   100     4      CRC-32 of every byte from 104 to the end of the payload
//   104     16     reserved, 0
//
// Key table: the key count again (u64), then per key 24 bytes: key offset u64 (from the key bytes
// offset), key length u32 (>= 1), postings offset u64 (from the postings offset), postings count u32 (>= 1).
// Key bytes: the keys back to back, then 0..7 zero bytes. Postings: each key's ids, u64, strictly ascending.
// An empty sidecar is 128 bytes.
//
// Every read error is CorruptRecord "compound secondary index unavailable: corrupt sidecar {detail}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "memtable/memtable_versions.hpp"
#include "segment/component_digest.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

class ComponentFileWriter;

inline constexpr std::size_t kCompoundSidecarHeaderLen = 120;
inline constexpr std::size_t kCompoundSidecarKeyEntryLen = 24;
inline constexpr std::size_t kCompoundSidecarCrcStart = 104;
// A key's postings count is stored in 32 bits.
inline constexpr std::uint64_t kCompoundKeyMaxPostings = 0xffffffffull;

// One (encoded compound key, record id) pair: the writer's input. The same pair may repeat.
using CompoundSidecarEntry = FieldEntryKey;

// What a sidecar's header must say, built from the declaration: the writer puts it in, readers check it.
struct CompoundSidecarExpectation {
  std::vector<SecondaryIndexFieldManifest> fields;
  std::uint64_t index_id = 0;
  std::uint64_t declaration_fingerprint = 0;
  bool is_edge = false;
  bool is_range = false;
};
// From a field-list declaration; none for a single-property one.
std::optional<CompoundSidecarExpectation> compound_sidecar_expectation(
    const SecondaryIndexManifestEntry& declaration, DeclarationFingerprintFn declaration_fingerprint);
// 2 if some field is a property, ORed with 1 if some field is a metadata field.
std::uint16_t compound_sidecar_flags(std::span<const SecondaryIndexFieldManifest> fields) noexcept;

// The whole payload for the entries: every key decoded against the fields first (the decoder's error ends
// the write), keys grouped in byte order, each key's ids sorted and deduplicated. InvalidOperation for a
// field count outside 1..8; CorruptRecord for layout overflows.
// `max_key_postings` exists for tests, which cannot build a key with four billion ids; a key with more ids
// than it allows is refused ("compound sidecar key {} holds more than {} postings").
Result<std::vector<std::uint8_t>> compound_sidecar_encode(const CompoundSidecarExpectation& expectation,
                                                          std::span<const CompoundSidecarEntry> entries,
                                                          std::uint64_t max_key_postings = kCompoundKeyMaxPostings);
// compound_sidecar_encode, handed to the component writer in one call.
Status compound_sidecar_write(ComponentFileWriter& writer, const CompoundSidecarExpectation& expectation,
                              std::span<const CompoundSidecarEntry> entries);

// ---- Reading --------------------------------------------------------------------------------------------

struct CompoundSidecarHeader {
  std::uint8_t target_kind = 0;
  std::uint8_t index_kind = 0;
  std::uint64_t index_id = 0;
  std::uint64_t declaration_fingerprint = 0;
  std::uint16_t field_count = 0;
  std::uint16_t flags = 0;
  std::uint64_t key_count = 0;
  std::uint64_t postings_count = 0;
  std::uint64_t key_table_offset = 0;
  std::uint64_t key_table_length = 0;
  std::uint64_t key_bytes_offset = 0;
  std::uint64_t key_bytes_length = 0;
  std::uint64_t postings_offset = 0;
  std::uint64_t postings_length = 0;
  std::uint32_t crc = 0;
};

struct CompoundKeyTableEntry {
  std::uint64_t key_offset = 0;
  std::uint32_t key_length = 0;
  std::uint64_t postings_offset = 0;
  std::uint32_t postings_count = 0;
};

// Length, magic, version, header length and the reserved fields, in that order. The CRC is read, not checked.
Result<CompoundSidecarHeader> compound_sidecar_header_parse(PayloadBytes payload);
// The header against the declaration, then alignment, lengths, region ends and overlaps.
Status compound_sidecar_header_validate(const CompoundSidecarHeader& header, std::uint64_t payload_len,
                                        const CompoundSidecarExpectation& expectation);
// Parse, validate, then the key table's own count against the header's.
Result<CompoundSidecarHeader> compound_sidecar_key_table(PayloadBytes payload,
                                                         const CompoundSidecarExpectation& expectation);
Result<CompoundKeyTableEntry> compound_sidecar_key_entry(PayloadBytes payload, std::uint64_t key_table_offset,
                                                         std::uint64_t key_index);
Result<PayloadBytes> compound_sidecar_key_bytes(PayloadBytes payload, const CompoundSidecarHeader& header,
                                                std::uint64_t key_index);

// Where a key walk starts: the first key >= `start` (from the first key when absent); with `skip_prefix`,
// keys that begin with `start` are passed over.
struct CompoundStartSelection {
  std::optional<std::span<const std::uint8_t>> start;
  bool skip_prefix = false;
};

// Up to `limit` ids of the keys from the start selection up to (excluding) `upper`, in key order; every key
// taken is decoded against `fields`. A limit of 0 returns no ids after checking the first key. Appends to
// `out`, growing it id by id.
Status compound_sidecar_postings(PayloadBytes payload, const CompoundSidecarHeader& header,
                                 std::span<const SecondaryIndexFieldManifest> fields,
                                 const CompoundStartSelection& start, std::span<const std::uint8_t> upper,
                                 std::uint64_t limit, std::vector<std::uint64_t>& out);
// The sum of the postings counts of those keys, stopping once it reaches `cap`; postings are not read.
Result<std::uint64_t> compound_sidecar_postings_count(PayloadBytes payload, const CompoundSidecarHeader& header,
                                                      std::span<const SecondaryIndexFieldManifest> fields,
                                                      const CompoundStartSelection& start,
                                                      std::span<const std::uint8_t> upper, std::uint64_t cap);

// The full check: key table, CRC, then every key (contiguous, inside its region, non-empty, decoding,
// strictly ascending) with its postings (non-empty, contiguous, inside the region, strictly ascending), and
// the totals against the header.
Status compound_sidecar_verify_payload(PayloadBytes payload, const CompoundSidecarExpectation& expectation);

// Builds the wrapped error for a detail text.
EngineError compound_sidecar_corrupt_error(std::string_view detail);

}  // namespace velvaroot
