/*
 * Reads and writes the compound sidecar: a fixed-size little-endian header, a key table (a count
 * followed by one fixed-width entry per distinct key), a region of concatenated key bytes, and an
 * 8-byte-aligned region of record ids (postings). compound_sidecar_encode sorts and deduplicates
 * (key, id) entries, groups them by key and lays the regions out back to back, finishing with a
 * CRC over the bytes from kCompoundSidecarCrcStart on. A reader first calls
 * compound_sidecar_key_table, which parses the header, checks it against the declaration's
 * expectation and the payload length, and confirms the table's leading count. The header it
 * returns is then passed to the key, postings and count lookups, which check only the keys and
 * postings they touch, while compound_sidecar_verify_payload walks every key and posting to
 * confirm the CRC, contiguity and strict ordering the writer produces.
 */
#include "index/compound_sidecar_format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "common/saturating.hpp"
#include "common/secondary_index_key.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

// The first eight header bytes; compound_sidecar_header_parse rejects any payload that does not
// start with them.
constexpr std::uint8_t kMagic[8] = {'V', 'R', 'C', 'I', 'X', '0', '1', 0};
// Written at header offset 8 and required to match exactly on read, so any other version is
// refused rather than interpreted.
constexpr std::uint16_t kVersion = 1;

// Every format error goes through compound_sidecar_corrupt_error, so all of them carry the same
// "compound secondary index unavailable" prefix and are reported as corrupt records.
EngineError corrupt(std::string_view detail) {
  return compound_sidecar_corrupt_error(detail);
}
// Shared wording for arithmetic overflow while deriving offsets and lengths, e.g. "compound
// sidecar key end overflow".
EngineError overflow(std::string_view name) {
  return corrupt(fmt::format("compound sidecar {} overflow", name));
}

// Bounds-checked reads with this format's own messages.
Result<std::uint64_t> read_u64(PayloadBytes payload, std::uint64_t offset) {
  // Testing offset > size first keeps size - offset from wrapping. For a 100-byte payload, offset
  // 92 passes and offset 93 fails, since only 7 bytes remain.
  if (offset > payload.size() || payload.size() - offset < 8)
    return fail(corrupt("compound sidecar u64 read out of bounds"));
  return load_le<std::uint64_t>(payload.data() + offset);
}
// Same bounds rule as read_u64, needing 4 bytes instead of 8.
Result<std::uint32_t> read_u32(PayloadBytes payload, std::uint64_t offset) {
  if (offset > payload.size() || payload.size() - offset < 4)
    return fail(corrupt("compound sidecar u32 read out of bounds"));
  return load_le<std::uint32_t>(payload.data() + offset);
}

// Returns true only when the sum fits in 64 bits. On overflow the builtin still stores the wrapped
// value in `out`, so callers must not use `out` after a false return.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_add_overflow(a, b, &out);
}
// Like checked_add, for products such as key_count times the key entry width.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

// Plain byte-string order: unsigned bytes, a proper prefix first.
int compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // Only the common prefix is compared bytewise. Calling memcmp only with a nonzero length keeps
  // empty spans, whose data pointer may be null, away from it.
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  // With equal common prefixes the shorter span sorts first, so "ab" < "abc" < "b". Sidecar key
  // order, the binary search in walk_keys and the strict-increase check in
  // compound_sidecar_verify_payload all rely on this order.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool starts_with(std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix) noexcept {
  // An empty prefix matches every key without calling memcmp. A key shorter than the prefix never
  // matches.
  return key.size() >= prefix.size() && (prefix.empty() || std::memcmp(key.data(), prefix.data(), prefix.size()) == 0);
}

}  // namespace

EngineError compound_sidecar_corrupt_error(std::string_view detail) {
  return EngineError::corrupt_record(fmt::format("compound secondary index unavailable: corrupt sidecar {}", detail));
}

// Bit 1 marks any field that is not a property and bit 2 any property field. A declaration mixing
// both kinds gets 3, and one of only properties gets 2. The value is written to the header and
// compared again on validation, so changing a field's kind makes an existing sidecar fail to
// validate.
std::uint16_t compound_sidecar_flags(std::span<const SecondaryIndexFieldManifest> fields) noexcept {
  std::uint16_t flags = 0;
  for (const SecondaryIndexFieldManifest& f : fields) {
    flags |= std::holds_alternative<SecondaryIndexFieldManifest::Property>(f.field) ? 2 : 1;
  }
  return flags;
}

// Declarations of any target other than a node or edge field index get no expectation. Without a
// fingerprint function the fingerprint is 0, and the header must then hold 0 to validate.
std::optional<CompoundSidecarExpectation> compound_sidecar_expectation(
    const SecondaryIndexManifestEntry& declaration, DeclarationFingerprintFn declaration_fingerprint) {
  const auto* node = std::get_if<SecondaryIndexTarget::NodeFieldIndex>(&declaration.target.target);
  const auto* edge = std::get_if<SecondaryIndexTarget::EdgeFieldIndex>(&declaration.target.target);
  if (node == nullptr && edge == nullptr) return std::nullopt;
  CompoundSidecarExpectation e;
  e.fields = node != nullptr ? node->fields : edge->fields;
  e.index_id = declaration.index_id;
  e.declaration_fingerprint = declaration_fingerprint != nullptr ? declaration_fingerprint(declaration) : 0;
  e.is_edge = edge != nullptr;
  e.is_range = declaration.kind == SecondaryIndexKind::Range;
  return e;
}

// ---- Writing -----------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> compound_sidecar_encode(const CompoundSidecarExpectation& expectation,
                                                          std::span<const CompoundSidecarEntry> entries,
                                                          std::uint64_t max_key_postings) {
  // The caller's cap can only lower the per-key postings limit below kCompoundKeyMaxPostings,
  // never raise it.
  max_key_postings = std::min(max_key_postings, kCompoundKeyMaxPostings);
  // Reused across entries. Every key must decode as a tuple of the declared fields before anything
  // is written, so one malformed key fails the whole encode.
  std::vector<CompoundTupleComponent> components;
  for (const CompoundSidecarEntry& entry : entries) {
    if (auto ok = compound_tuple_decode(entry.key, expectation.fields, components); !ok)
      return fail(std::move(ok.error()));
  }
  // Sorting references by (key, id) groups equal keys together in key order and orders each key's ids;
  // repeated pairs are then skipped while writing.
  std::vector<const CompoundSidecarEntry*> order;
  order.reserve(entries.size());
  for (const CompoundSidecarEntry& entry : entries) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const CompoundSidecarEntry* a, const CompoundSidecarEntry* b) {
    const int c = compare_bytes(a->key, b->key);
    return c != 0 ? c < 0 : a->id < b->id;
  });
  // Equal (key, id) pairs sit next to each other after the sort, so unique drops all but one.
  // Entries (k1,5), (k1,5), (k1,7) keep (k1,5) and (k1,7).
  order.erase(std::unique(order.begin(), order.end(),
                          [](const CompoundSidecarEntry* a, const CompoundSidecarEntry* b) {
                            return a->id == b->id && a->key == b->key;
                          }),
              order.end());

  // A first pass over the sorted entries counts distinct keys and their total byte length. The
  // region sizes, and so every offset, must be known before the zero-filled output buffer can be
  // allocated.
  std::uint64_t key_count = 0;
  std::uint64_t key_bytes_len = 0;
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A new key starts whenever its bytes differ from the previous entry's, which works only
    // because the sort made equal keys adjacent.
    if (i == 0 || order[i]->key != order[i - 1]->key) {
      ++key_count;
      key_bytes_len += order[i]->key.size();
      run = 0;
    }
    // The key table stores a key's postings count in 32 bits: refuse a key it cannot express rather than
    // store a wrapped count.
    if (++run > max_key_postings) {
      return fail(
          corrupt(fmt::format("compound sidecar key {} holds more than {} postings", key_count - 1, max_key_postings)));
    }
  }
  const std::uint64_t postings_count = order.size();
  const std::uint64_t key_table_offset = kCompoundSidecarHeaderLen;
  std::uint64_t key_table_len = 0, key_bytes_offset = 0, key_bytes_end = 0, postings_offset = 0, postings_len = 0,
                file_len = 0;
  // The key table holds an 8-byte count followed by key_count fixed-width entries, and the key
  // bytes start right after it. Each step is overflow-checked because key_count comes from the
  // input size.
  if (!checked_mul(key_count, kCompoundSidecarKeyEntryLen, key_table_len) ||
      !checked_add(key_table_len, 8, key_table_len) ||
      !checked_add(key_table_offset, key_table_len, key_bytes_offset) ||
      !checked_add(key_bytes_offset, key_bytes_len, key_bytes_end)) {
    return fail(overflow("key table length"));
  }
  // Rounds the postings start up to a multiple of 8: a key bytes end of 203 gives (203 + 7) & ~7 =
  // 208, while 200 stays 200. The gap stays zero and lies outside every region.
  if (!checked_add(key_bytes_end, 7, postings_offset)) return fail(corrupt("compound sidecar alignment overflow"));
  postings_offset &= ~std::uint64_t{7};
  if (!checked_mul(postings_count, 8, postings_len) || !checked_add(postings_offset, postings_len, file_len)) {
    return fail(corrupt("compound sidecar file length overflow"));
  }
  const std::size_t field_count = expectation.fields.size();
  // This check comes after layout, so an out-of-range field count is reported as an invalid
  // operation only if no key was rejected earlier by the tuple decode.
  if (field_count == 0 || field_count > kCompoundMaxFields) {
    return fail(EngineError::invalid_operation(fmt::format(
        "compound secondary index unavailable: field count {} is outside 1..={}", field_count, kCompoundMaxFields)));
  }

  // The buffer starts zeroed, so the reserved header bytes, the pad before the postings and the
  // CRC slot are zero until written. compound_sidecar_header_parse requires the reserved bytes to
  // be zero.
  std::vector<std::uint8_t> out(file_len, 0);
  std::uint8_t* h = out.data();
  std::memcpy(h, kMagic, 8);
  put_u16(h + 8, kVersion);
  put_u16(h + 10, static_cast<std::uint16_t>(kCompoundSidecarHeaderLen));
  // Target kind 1 means node and 2 means edge; index kind 1 means non-range and 2 means range.
  // compound_sidecar_header_validate derives the same codes from the expectation.
  h[12] = expectation.is_edge ? 2 : 1;
  h[13] = expectation.is_range ? 2 : 1;
  put_u64(h + 16, expectation.index_id);
  put_u64(h + 24, expectation.declaration_fingerprint);
  put_u16(h + 32, static_cast<std::uint16_t>(field_count));
  put_u16(h + 34, compound_sidecar_flags(expectation.fields));
  put_u64(h + 36, key_count);
  put_u64(h + 44, postings_count);
  put_u64(h + 52, key_table_offset);
  put_u64(h + 60, key_table_len);
  put_u64(h + 68, key_bytes_offset);
  put_u64(h + 76, key_bytes_len);
  put_u64(h + 84, postings_offset);
  put_u64(h + 92, postings_len);
  // The leading count of the key table repeats key_count. compound_sidecar_key_table reads it back
  // and requires it to match the header.
  put_u64(h + key_table_offset, key_count);

  // key_at and posting_at are byte offsets relative to the start of the key bytes and postings
  // regions. Each key table entry stores them in that relative form, not as file offsets.
  std::uint64_t key_index = 0, key_at = 0, posting_at = 0;
  std::size_t i = 0;
  while (i < order.size()) {
    const std::vector<std::uint8_t>& key = order[i]->key;
    const std::uint64_t posting_start = posting_at;
    std::size_t j = i;
    // Writes the ids of one key group; the sort left them strictly increasing, which the readers
    // require.
    for (; j < order.size() && order[j]->key == key; ++j) {
      put_u64(h + postings_offset + posting_at, order[j]->id);
      posting_at += 8;
    }
    // Each table entry holds the key's relative byte offset (u64 at +0), its length (u32 at +8),
    // its relative postings byte offset (u64 at +12) and its postings count (u32 at +20). The
    // counting pass already bounded that count by the cap.
    std::uint8_t* entry = h + key_table_offset + 8 + kCompoundSidecarKeyEntryLen * key_index;
    put_u64(entry, key_at);
    put_u32(entry + 8, static_cast<std::uint32_t>(key.size()));
    put_u64(entry + 12, posting_start);
    put_u32(entry + 20, static_cast<std::uint32_t>(j - i));
    std::memcpy(h + key_bytes_offset + key_at, key.data(), key.size());
    key_at += key.size();
    ++key_index;
    i = j;
  }
  // A final check that the second pass filled exactly the regions the first pass sized.
  if (out.size() != file_len || key_at != key_bytes_len || posting_at != postings_len) {
    return fail(corrupt("compound sidecar writer produced inconsistent file length"));
  }
  if (out.size() < kCompoundSidecarCrcStart) return fail(corrupt("compound sidecar is too short for CRC"));
  // The CRC is computed after every other byte is final and stored at header offset 100.
  // compound_sidecar_verify_payload recomputes it over the same range.
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(out).subspan(kCompoundSidecarCrcStart));
  put_u32(h + 100, crc.crc());
  return out;
}

Status compound_sidecar_write(ComponentFileWriter& writer, const CompoundSidecarExpectation& expectation,
                              std::span<const CompoundSidecarEntry> entries) {
  // Uses the encoder's default per-key postings cap and passes the writer nothing unless the whole
  // encode succeeds.
  auto bytes = compound_sidecar_encode(expectation, entries);
  if (!bytes) return fail(std::move(bytes.error()));
  return writer.write(*bytes);
}

// ---- Reading -----------------------------------------------------------------------------------------

Result<CompoundSidecarHeader> compound_sidecar_header_parse(PayloadBytes payload) {
  // Parsing checks only the fixed framing: length, magic, version, header length and reserved
  // bytes. Region consistency and agreement with a declaration are left to
  // compound_sidecar_header_validate.
  const std::uint64_t len = payload.size();
  if (len < kCompoundSidecarHeaderLen) {
    return fail(corrupt(
        fmt::format("compound sidecar length {} is shorter than header length {}", len, kCompoundSidecarHeaderLen)));
  }
  const std::uint8_t* p = payload.data();
  if (std::memcmp(p, kMagic, 8) != 0) return fail(corrupt("compound sidecar magic does not match VRCIX01"));
  if (const auto version = load_le<std::uint16_t>(p + 8); version != kVersion) {
    return fail(corrupt(fmt::format("compound sidecar version {} is unsupported", version)));
  }
  if (const auto header_len = load_le<std::uint16_t>(p + 10); header_len != kCompoundSidecarHeaderLen) {
    return fail(corrupt(fmt::format("compound sidecar header length {} != {}", header_len, kCompoundSidecarHeaderLen)));
  }
  if (load_le<std::uint16_t>(p + 14) != 0) return fail(corrupt("compound sidecar reserved0 must be zero"));
  // Bytes from offset 104 to the end of the header follow the CRC slot and must all be zero.
  for (std::size_t i = 104; i < kCompoundSidecarHeaderLen; ++i) {
    if (p[i] != 0) return fail(corrupt("compound sidecar reserved1 must be zero"));
  }
  CompoundSidecarHeader h;
  h.target_kind = p[12];
  h.index_kind = p[13];
  h.index_id = load_le<std::uint64_t>(p + 16);
  h.declaration_fingerprint = load_le<std::uint64_t>(p + 24);
  h.field_count = load_le<std::uint16_t>(p + 32);
  h.flags = load_le<std::uint16_t>(p + 34);
  h.key_count = load_le<std::uint64_t>(p + 36);
  h.postings_count = load_le<std::uint64_t>(p + 44);
  h.key_table_offset = load_le<std::uint64_t>(p + 52);
  h.key_table_length = load_le<std::uint64_t>(p + 60);
  h.key_bytes_offset = load_le<std::uint64_t>(p + 68);
  h.key_bytes_length = load_le<std::uint64_t>(p + 76);
  h.postings_offset = load_le<std::uint64_t>(p + 84);
  h.postings_length = load_le<std::uint64_t>(p + 92);
  h.crc = load_le<std::uint32_t>(p + 100);
  return h;
}

Status compound_sidecar_header_validate(const CompoundSidecarHeader& h, std::uint64_t payload_len,
                                        const CompoundSidecarExpectation& e) {
  // The target kind, index kind, index id, fingerprint, field count and flags must all equal what
  // the declaration implies. A sidecar built for a different or changed declaration is therefore
  // reported as corrupt rather than read.
  const std::uint8_t target = e.is_edge ? 2 : 1;
  if (h.target_kind != target) {
    return fail(
        corrupt(fmt::format("compound sidecar target kind {} does not match declaration {}", h.target_kind, target)));
  }
  const std::uint8_t kind = e.is_range ? 2 : 1;
  if (h.index_kind != kind) {
    return fail(
        corrupt(fmt::format("compound sidecar index kind {} does not match declaration {}", h.index_kind, kind)));
  }
  if (h.index_id != e.index_id) {
    return fail(
        corrupt(fmt::format("compound sidecar index id {} does not match declaration {}", h.index_id, e.index_id)));
  }
  if (h.declaration_fingerprint != e.declaration_fingerprint) {
    return fail(corrupt(fmt::format("compound sidecar declaration fingerprint {} does not match {}",
                                    h.declaration_fingerprint, e.declaration_fingerprint)));
  }
  if (h.field_count != e.fields.size()) {
    return fail(corrupt(
        fmt::format("compound sidecar field count {} does not match declaration {}", h.field_count, e.fields.size())));
  }
  if (const std::uint16_t flags = compound_sidecar_flags(e.fields); h.flags != flags) {
    return fail(corrupt(fmt::format("compound sidecar flags {} do not match declaration {}", h.flags, flags)));
  }
  // All three region offsets must be multiples of 8.
  for (const auto& [name, value] : {std::pair<const char*, std::uint64_t>{"key table offset", h.key_table_offset},
                                    {"key bytes offset", h.key_bytes_offset},
                                    {"postings offset", h.postings_offset}}) {
    if (value % 8 != 0) return fail(corrupt(fmt::format("compound sidecar {} {} is not 8-byte aligned", name, value)));
  }
  std::uint64_t table_bytes = 0, table_len = 0;
  // Lengths are recomputed from the counts instead of trusted: 3 keys need a table of 3 entries
  // plus the 8-byte count, and 5 postings need 40 bytes.
  if (!checked_mul(h.key_count, kCompoundSidecarKeyEntryLen, table_bytes)) return fail(overflow("key table bytes"));
  if (!checked_add(table_bytes, 8, table_len)) return fail(overflow("key table length"));
  if (h.key_table_length != table_len) {
    return fail(corrupt(
        fmt::format("compound sidecar key table length {} does not match expected {}", h.key_table_length, table_len)));
  }
  std::uint64_t postings_len = 0;
  if (!checked_mul(h.postings_count, 8, postings_len)) return fail(overflow("postings bytes"));
  if (h.postings_length != postings_len) {
    return fail(corrupt(fmt::format("compound sidecar postings length {} does not match expected {}", h.postings_length,
                                    postings_len)));
  }
  std::uint64_t table_end = 0, key_bytes_end = 0, postings_end = 0;
  if (!checked_add(h.key_table_offset, h.key_table_length, table_end)) return fail(overflow("key table end"));
  if (!checked_add(h.key_bytes_offset, h.key_bytes_length, key_bytes_end)) return fail(overflow("key bytes end"));
  if (!checked_add(h.postings_offset, h.postings_length, postings_end)) return fail(overflow("postings end"));
  // Regions must appear in the order header, key table, key bytes, postings, without overlapping;
  // gaps such as alignment padding are allowed. The postings must end exactly at the payload's
  // end.
  if (h.key_table_offset < kCompoundSidecarHeaderLen)
    return fail(corrupt("compound sidecar key table overlaps header"));
  if (table_end > h.key_bytes_offset) return fail(corrupt("compound sidecar key table overlaps key bytes region"));
  if (key_bytes_end > h.postings_offset) return fail(corrupt("compound sidecar key bytes overlap postings region"));
  if (postings_end != payload_len) {
    return fail(corrupt(
        fmt::format("compound sidecar postings end {} does not match file length {}", postings_end, payload_len)));
  }
  if (table_end > payload_len || key_bytes_end > payload_len) {
    return fail(corrupt("compound sidecar region exceeds file length"));
  }
  return {};
}

// The entry point for readers: only after this succeeds are the returned header's offsets
// consistent with the payload. It does not compute the CRC.
Result<CompoundSidecarHeader> compound_sidecar_key_table(PayloadBytes payload,
                                                         const CompoundSidecarExpectation& expectation) {
  auto header = compound_sidecar_header_parse(payload);
  if (!header) return fail(std::move(header.error()));
  if (auto ok = compound_sidecar_header_validate(*header, payload.size(), expectation); !ok)
    return fail(std::move(ok.error()));
  // The count stored at the table start must agree with the header's key_count.
  auto count = read_u64(payload, header->key_table_offset);
  if (!count) return fail(std::move(count.error()));
  if (*count != header->key_count) {
    return fail(corrupt(
        fmt::format("compound sidecar key table count {} does not match header {}", *count, header->key_count)));
  }
  return header;
}

Result<CompoundKeyTableEntry> compound_sidecar_key_entry(PayloadBytes payload, std::uint64_t key_table_offset,
                                                         std::uint64_t key_index) {
  std::uint64_t rel = 0, at = 0;
  // The entry lies at key_table_offset + 8 + key_index * entry width. The reads are bounds-checked
  // against the payload only, so callers keep key_index below the header's key_count.
  if (!checked_mul(key_index, kCompoundSidecarKeyEntryLen, rel)) return fail(overflow("key table entry"));
  if (!checked_add(key_table_offset, 8, at) || !checked_add(at, rel, at))
    return fail(overflow("key table entry offset"));
  CompoundKeyTableEntry e;
  auto key_offset = read_u64(payload, at);
  if (!key_offset) return fail(std::move(key_offset.error()));
  auto key_length = read_u32(payload, at + 8);
  if (!key_length) return fail(std::move(key_length.error()));
  auto postings_offset = read_u64(payload, at + 12);
  if (!postings_offset) return fail(std::move(postings_offset.error()));
  auto postings_count = read_u32(payload, at + 20);
  if (!postings_count) return fail(std::move(postings_count.error()));
  e.key_offset = *key_offset;
  e.key_length = *key_length;
  e.postings_offset = *postings_offset;
  e.postings_count = *postings_count;
  return e;
}

namespace {

Result<PayloadBytes> key_bytes_of(PayloadBytes payload, const CompoundSidecarHeader& header, std::uint64_t key_index,
                                  const CompoundKeyTableEntry& entry) {
  std::uint64_t start = 0, end = 0, region_end = 0;
  // The entry's key offset is relative to the key bytes region, so the key starts at
  // header.key_bytes_offset + entry.key_offset.
  if (!checked_add(header.key_bytes_offset, entry.key_offset, start)) return fail(overflow("key start"));
  if (!checked_add(start, entry.key_length, end)) return fail(overflow("key end"));
  // An empty key is refused; keys are encoded tuples of at least one field.
  if (entry.key_length == 0) return fail(corrupt(fmt::format("compound sidecar key {} is empty", key_index)));
  if (!checked_add(header.key_bytes_offset, header.key_bytes_length, region_end))
    return fail(overflow("key bytes end"));
  // The key must lie inside the key bytes region as well as inside the payload.
  if (end > region_end)
    return fail(corrupt(fmt::format("compound sidecar key {} exceeds key bytes region", key_index)));
  if (end < start || end > payload.size()) return fail(corrupt("compound sidecar key range out of bounds"));
  return payload.subspan(start, entry.key_length);
}

// Reads a key's table entry and returns its bytes, checked by key_bytes_of.
Result<PayloadBytes> key_at(PayloadBytes payload, const CompoundSidecarHeader& header, std::uint64_t i) {
  auto entry = compound_sidecar_key_entry(payload, header.key_table_offset, i);
  if (!entry) return fail(std::move(entry.error()));
  return key_bytes_of(payload, header, i, *entry);
}

// The key walk shared by the postings scan and the count: calls `take(i, entry)` for each key taken (after
// its tuple check) until it returns false, the table ends or a key reaches `upper`.
template <class Take>
Status walk_keys(PayloadBytes payload, const CompoundSidecarHeader& header,
                 std::span<const SecondaryIndexFieldManifest> fields, const CompoundStartSelection& start,
                 std::span<const std::uint8_t> upper, Take&& take) {
  // With a start bound, a binary search over the key table finds the first key not below it. For
  // keys "ab", "ac", "b" and start "ac" it settles on index 1. This assumes the keys are sorted,
  // which only compound_sidecar_verify_payload confirms.
  const std::uint64_t n = header.key_count;
  std::uint64_t i = 0;
  if (start.start) {
    std::uint64_t lo = 0, hi = n;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      auto key = key_at(payload, header, mid);
      if (!key) return fail(std::move(key.error()));
      if (compare_bytes(*key, *start.start) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    i = lo;
  }
  std::vector<CompoundTupleComponent> components;
  for (; i < n; ++i) {
    auto entry = compound_sidecar_key_entry(payload, header.key_table_offset, i);
    if (!entry) return fail(std::move(entry.error()));
    auto key = key_bytes_of(payload, header, i, *entry);
    if (!key) return fail(std::move(key.error()));
    // With skip_prefix, every key beginning with the start bytes is passed over. Such keys follow
    // the found position contiguously, so the start acts as an exclusive bound on a whole tuple
    // prefix.
    if (start.skip_prefix && start.start && starts_with(*key, *start.start)) continue;
    // The upper bound is exclusive: the first key at or above it ends the walk, which also bounds
    // the work for narrow ranges.
    if (compare_bytes(*key, upper) >= 0) break;
    // Each key handed to `take` has first decoded as a tuple of the declared fields, so a
    // malformed key fails the walk instead of being matched by bytes alone.
    if (auto ok = compound_tuple_decode(*key, fields, components); !ok) return fail(std::move(ok.error()));
    auto more = take(i, *entry);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
  }
  return {};
}

}  // namespace

// Looks up key_index with the same checks as the walk, for a header obtained from
// compound_sidecar_key_table.
Result<PayloadBytes> compound_sidecar_key_bytes(PayloadBytes payload, const CompoundSidecarHeader& header,
                                                std::uint64_t key_index) {
  return key_at(payload, header, key_index);
}

Status compound_sidecar_postings(PayloadBytes payload, const CompoundSidecarHeader& header,
                                 std::span<const SecondaryIndexFieldManifest> fields,
                                 const CompoundStartSelection& start, std::span<const std::uint8_t> upper,
                                 std::uint64_t limit, std::vector<std::uint64_t>& out) {
  // Appends to `out` without clearing it; `collected` counts only the ids added by this call.
  std::uint64_t collected = 0;
  return walk_keys(
      payload, header, fields, start, upper, [&](std::uint64_t i, const CompoundKeyTableEntry& entry) -> Result<bool> {
        // Once the limit is reached the walk stops before reading this key's postings. A limit of
        // 0 therefore adds nothing, though the first key in range is still decoded.
        if (collected >= limit) return false;
        if (entry.postings_count == 0) {
          return fail(corrupt(fmt::format("compound sidecar key {} has no postings", i)));
        }
        std::uint64_t first = 0, bytes = 0, end = 0, region_end = 0;
        // The postings range is checked against the postings region before any id is read, since
        // the entry's count and offset come from the file.
        if (!checked_add(header.postings_offset, entry.postings_offset, first)) {
          return fail(overflow("posting start"));
        }
        if (!checked_mul(entry.postings_count, 8, bytes)) return fail(overflow("posting bytes"));
        if (!checked_add(first, bytes, end)) return fail(overflow("posting end"));
        if (!checked_add(header.postings_offset, header.postings_length, region_end)) {
          return fail(overflow("postings end"));
        }
        if (end > region_end) {
          return fail(corrupt(fmt::format("compound sidecar postings for key {} exceed postings region", i)));
        }
        // Takes only what the limit still allows: with limit 5, keys holding 3 and 4 ids
        // contribute 3 and then 2.
        const std::uint64_t take = std::min<std::uint64_t>(entry.postings_count, limit - collected);
        std::uint64_t previous = 0;
        for (std::uint64_t k = 0; k < take; ++k) {
          auto id = read_u64(payload, first + 8 * k);
          if (!id) return fail(std::move(id.error()));
          // The ids of one key must rise strictly. Only the ids actually read are checked, and ids
          // of different keys are not compared with each other.
          if (k > 0 && *id <= previous) {
            return fail(corrupt(fmt::format("compound sidecar postings for key {} are not strictly increasing", i)));
          }
          previous = *id;
          out.push_back(*id);
        }
        collected += take;
        // Asks for the next key only while room remains.
        return collected < limit;
      });
}

// Sums postings counts from the key table without reading any ids or checking postings ranges.
Result<std::uint64_t> compound_sidecar_postings_count(PayloadBytes payload, const CompoundSidecarHeader& header,
                                                      std::span<const SecondaryIndexFieldManifest> fields,
                                                      const CompoundStartSelection& start,
                                                      std::span<const std::uint8_t> upper, std::uint64_t cap) {
  std::uint64_t sum = 0;
  if (auto ok = walk_keys(payload, header, fields, start, upper,
                          [&](std::uint64_t, const CompoundKeyTableEntry& entry) -> Result<bool> {
                            // The saturating add keeps the sum from wrapping. The walk stops once
                            // the sum reaches `cap`, so the result can exceed it: with cap 10 and
                            // counts 6 and 7 the result is 13. A result at or above cap means at
                            // least cap postings.
                            sum = saturating::add(sum, entry.postings_count);
                            return sum < cap;
                          });
      !ok) {
    return fail(std::move(ok.error()));
  }
  return sum;
}

Status compound_sidecar_verify_payload(PayloadBytes payload, const CompoundSidecarExpectation& expectation) {
  auto header = compound_sidecar_key_table(payload, expectation);
  if (!header) return fail(std::move(header.error()));
  const CompoundSidecarHeader& h = *header;
  // The CRC is checked after the header and table count and before any key is visited, so a
  // damaged payload fails as a mismatch before its contents are interpreted.
  if (payload.size() < kCompoundSidecarCrcStart) return fail(corrupt("compound sidecar is too short for CRC"));
  Crc32Hasher crc;
  crc.update(payload.subspan(kCompoundSidecarCrcStart));
  if (crc.crc() != h.crc) {
    return fail(corrupt(fmt::format("compound sidecar CRC mismatch: expected {}, got {}", h.crc, crc.crc())));
  }
  std::uint64_t expected_key = 0, expected_postings = 0, count_sum = 0;
  std::uint64_t key_region_end = 0, postings_region_end = 0;
  if (!checked_add(h.key_bytes_offset, h.key_bytes_length, key_region_end)) return fail(overflow("key bytes end"));
  if (!checked_add(h.postings_offset, h.postings_length, postings_region_end)) return fail(overflow("postings end"));
  std::vector<CompoundTupleComponent> components;
  PayloadBytes previous_key;
  for (std::uint64_t i = 0; i < h.key_count; ++i) {
    auto entry = compound_sidecar_key_entry(payload, h.key_table_offset, i);
    if (!entry) return fail(std::move(entry.error()));
    // Keys must be packed with no gaps, in table order, starting at relative offset 0. Each key's
    // start must equal the sum of the lengths before it.
    if (entry->key_offset != expected_key) {
      return fail(corrupt(fmt::format("compound sidecar key {} offset {} is not contiguous after {}", i,
                                      entry->key_offset, expected_key)));
    }
    std::uint64_t start = 0, end = 0;
    if (!checked_add(h.key_bytes_offset, entry->key_offset, start)) return fail(overflow("key start"));
    if (!checked_add(start, entry->key_length, end)) return fail(overflow("key end"));
    if (end > key_region_end) {
      return fail(
          corrupt(fmt::format("compound sidecar key {} range [{}, {}) exceeds key bytes region", i, start, end)));
    }
    if (entry->key_length == 0) return fail(corrupt(fmt::format("compound sidecar key {} is empty", i)));
    const PayloadBytes key = payload.subspan(start, entry->key_length);
    // Every key must decode as a tuple of the declared fields, as it must when encoding.
    if (auto ok = compound_tuple_decode(key, expectation.fields, components); !ok) return fail(std::move(ok.error()));
    // Each key must sort strictly above the one before it. This rules out duplicate keys and
    // provides the order that the binary search in walk_keys needs. previous_key is read only once
    // a first key has been stored.
    if (i > 0 && compare_bytes(key, previous_key) <= 0) {
      return fail(corrupt(fmt::format("compound sidecar keys are not strictly increasing at key {}", i)));
    }
    if (entry->postings_count == 0) return fail(corrupt(fmt::format("compound sidecar key {} has no postings", i)));
    // Postings are packed the same way: each key's postings byte offset equals the sum of the
    // earlier keys' postings bytes.
    if (entry->postings_offset != expected_postings) {
      return fail(corrupt(fmt::format("compound sidecar postings for key {} offset {} is not contiguous after {}", i,
                                      entry->postings_offset, expected_postings)));
    }
    std::uint64_t first = 0, bytes = 0, posting_end = 0;
    if (!checked_add(h.postings_offset, entry->postings_offset, first)) return fail(overflow("posting start"));
    if (!checked_mul(entry->postings_count, 8, bytes)) return fail(overflow("posting bytes"));
    if (!checked_add(first, bytes, posting_end)) return fail(overflow("posting end"));
    if (posting_end > postings_region_end) {
      return fail(corrupt(fmt::format("compound sidecar postings for key {} exceed postings region", i)));
    }
    std::uint64_t previous_id = 0;
    for (std::uint64_t k = 0; k < entry->postings_count; ++k) {
      auto id = read_u64(payload, first + 8 * k);
      if (!id) return fail(std::move(id.error()));
      // Ids within one key must rise strictly, matching the encoder's sort and deduplication.
      if (k > 0 && *id <= previous_id) {
        return fail(corrupt(fmt::format("compound sidecar postings for key {} are not strictly increasing", i)));
      }
      previous_id = *id;
    }
    expected_key += entry->key_length;
    expected_postings += bytes;
    // The running total of postings counts must not overflow and must end equal to the header's
    // postings_count.
    if (!checked_add(count_sum, entry->postings_count, count_sum)) {
      return fail(corrupt("compound sidecar posting count overflow"));
    }
    previous_key = key;
  }
  // After the loop, the bytes the keys and postings used must fill their regions exactly. Bytes in
  // either region that no key or posting points at are refused.
  if (expected_key != h.key_bytes_length) {
    return fail(corrupt(
        fmt::format("compound sidecar key bytes used {} does not match header {}", expected_key, h.key_bytes_length)));
  }
  if (expected_postings != h.postings_length) {
    return fail(corrupt(fmt::format("compound sidecar postings used {} does not match header {}", expected_postings,
                                    h.postings_length)));
  }
  if (count_sum != h.postings_count) {
    return fail(corrupt(
        fmt::format("compound sidecar posting count sum {} does not match header {}", count_sum, h.postings_count)));
  }
  return {};
}

}  // namespace velvaroot
