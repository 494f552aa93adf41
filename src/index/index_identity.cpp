/*
 * Derives identities, fingerprints and orderings for secondary index declarations. StreamBuilder
 * appends raw fields to a byte vector. secondary_index_declaration_stream uses it to lay out a
 * declaration in one of two layouts: one for single-property targets and one for field-list
 * targets. secondary_index_declaration_fingerprint hashes that stream with SHA-256 and keeps its
 * first eight bytes. ready_declared_index_fingerprints summarizes the Ready declarations in a
 * sorted order, and declared_index_fingerprints_hash folds that summary with FNV-1a. Build results
 * store that hash for a single declaration so it can be checked against the declaration later.
 * property_index_declaration_less orders declarations by label, fields, kind and id.
 */
#include "index/index_identity.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "common/fnv1a.hpp"

namespace velvaroot {

namespace {

// Byte streams of the fingerprint: integers unsigned little-endian, texts without terminator.
class StreamBuilder {
 public:
  explicit StreamBuilder(std::vector<std::uint8_t>& out) : out_(out) {}
  // Appends the bytes only, with no length or terminator, so callers write a length first wherever
  // a boundary matters.
  void text(std::string_view s) {
    // resize + copy rather than a range insert, which GCC 12 misreads as an overflow at -O2.
    const std::size_t at = out_.size();
    out_.resize(at + s.size());
    if (!s.empty()) std::memcpy(out_.data() + at, s.data(), s.size());
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) { append_u32(out_, v); }
  void u64(std::uint64_t v) { append_u64(out_, v); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Any kind other than Equality is coded as 2.
std::uint8_t kind_code(SecondaryIndexKind kind) noexcept { return kind == SecondaryIndexKind::Equality ? 1 : 2; }

// Class rank and text of a field, as the fingerprint and the listing order use them.
struct FieldText {
  std::uint8_t rank = 0;  // 1 property, 2 node metadata, 3 edge metadata
  std::string_view text;
};

// Rank comes before text wherever fields are compared, so any property field sorts before any
// metadata field.
FieldText field_text(const SecondaryIndexFieldManifest& field) noexcept {
  return std::visit(
      [](const auto& f) -> FieldText {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::Property>) {
          return {1, f.key};
        } else if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::NodeMetadata>) {
          return {2, node_metadata_field_name(f.field)};
        } else {
          return {3, edge_metadata_field_name(f.field)};
        }
      },
      field.field);
}

}  // namespace

// The edge flag is the inverse of is_node.
SecondaryIndexIdentity secondary_index_identity(const SecondaryIndexTarget& target, SecondaryIndexKind kind) {
  return SecondaryIndexIdentity{target.field_list(), target.label_id(), !target.is_node(), kind};
}

SecondaryIndexIdentity secondary_index_identity(const SecondaryIndexManifestEntry& entry) {
  return secondary_index_identity(entry.target, entry.kind);
}

bool same_secondary_index_declaration(const SecondaryIndexIdentity& a, const SecondaryIndexIdentity& b) noexcept {
  return a == b;
}

std::vector<std::uint8_t> secondary_index_declaration_stream(const SecondaryIndexManifestEntry& entry) {
  std::vector<std::uint8_t> out;
  StreamBuilder s(out);
  const std::uint8_t side = entry.target.is_node() ? 1 : 2;
  if (!entry.target.is_field_index()) {
    const std::string& key = std::visit(
        [](const auto& t) -> const std::string& {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, SecondaryIndexTarget::NodeProperty> ||
                        std::is_same_v<T, SecondaryIndexTarget::EdgeProperty>) {
            return t.prop_key;
          } else {
            // The other alternatives give an empty key, which is streamed with a length of 0.
            static const std::string kEmpty;
            return kEmpty;
          }
        },
        entry.target.target);
    // Fixed part is 86 bytes: the 40-byte tag, u64 id, u8 side, u32 label, u64 length, u8 kind and
    // three u64 trailer values; the key adds its length.
    out.reserve(86 + key.size());
    s.text("velvaroot.secondary_index_declaration.v1");
    s.u64(entry.index_id);
    s.u8(side);
    s.u32(entry.target.label_id());
    s.u64(key.size());
    s.text(key);
    s.u8(kind_code(entry.kind));
    // These constant values are part of the hashed stream, so changing any of them changes every
    // single-property fingerprint.
    s.u64(0);
    s.u64(1);
    s.u64(2);
    return out;
  }
  const std::vector<SecondaryIndexFieldManifest> fields = entry.target.field_list();
  // In this layout the kind byte precedes the side byte, which is the reverse of the
  // single-property layout.
  s.text("secondary-index-declaration-v2");
  s.u64(entry.index_id);
  s.u8(kind_code(entry.kind));
  s.u8(side);
  s.u32(entry.target.label_id());
  s.u64(fields.size());
  for (const SecondaryIndexFieldManifest& field : fields) {
    const FieldText f = field_text(field);
    s.u8(f.rank);
    // The length prefix keeps field boundaries distinct: fields "ab","c" and "a","bc" give
    // different streams.
    s.u64(f.text.size());
    s.text(f.text);
  }
  // A constant trailer of six u64 values; changing any of them changes every field-list
  // fingerprint.
  for (const std::uint64_t v : {1, 1, 1, 8, 1024, 4096}) s.u64(v);
  return out;
}

std::uint64_t secondary_index_declaration_fingerprint(const SecondaryIndexManifestEntry& entry) noexcept {
  const std::vector<std::uint8_t> stream = secondary_index_declaration_stream(entry);
  const Sha256Digest digest = sha256_digest(stream);
  std::uint64_t value = 0;
  // Reads digest bytes 0..7 little-endian, with digest[0] as the lowest byte of the value.
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  // Values 0 and 1 both become 1, so the fingerprint is always at least 1.
  return value <= 1 ? 1 : value;
}

std::vector<DeclaredIndexStatsFingerprint> ready_declared_index_fingerprints(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  std::vector<DeclaredIndexStatsFingerprint> out;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    // Declarations that are not Ready contribute nothing to the summary.
    if (d.state != SecondaryIndexState::Ready) continue;
    DeclaredIndexStatsFingerprint r;
    r.index_id = d.index_id;
    r.kind = static_cast<std::uint8_t>(d.kind);
    // The target is recorded as the variant alternative's index.
    r.target = static_cast<std::uint8_t>(d.target.target.index());
    r.target_label_id = d.target.label_id();
    if (d.target.is_field_index()) {
      // The count is truncated to 16 bits, and prop_key stays empty for field-list declarations.
      r.field_count = static_cast<std::uint16_t>(d.target.field_list().size() & 0xffff);
      r.field_fingerprint = secondary_index_declaration_fingerprint(d);
    } else {
      const auto fields = d.target.field_list();
      // std::get throws bad_variant_access if the first field is not a Property.
      r.prop_key = std::get<SecondaryIndexFieldManifest::Property>(fields.front().field).key;
    }
    out.push_back(std::move(r));
  }
  // The sort makes the summary independent of input order, which matters because the hash below
  // depends on order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.index_id, a.target, a.kind, a.target_label_id, a.field_fingerprint, a.field_count, a.prop_key) <
           std::tie(b.index_id, b.target, b.kind, b.target_label_id, b.field_fingerprint, b.field_count, b.prop_key);
  });
  return out;
}

std::uint64_t declared_index_fingerprints_hash(std::span<const DeclaredIndexStatsFingerprint> records) noexcept {
  std::uint64_t h = kFnv1a64OffsetBasis;
  std::vector<std::uint8_t> bytes;
  for (const DeclaredIndexStatsFingerprint& r : records) {
    bytes.clear();
    StreamBuilder s(bytes);
    s.u64(r.index_id);
    s.u8(r.target);
    // The kind byte is streamed as its value plus one.
    s.u8(static_cast<std::uint8_t>(r.kind + 1));
    s.u32(r.target_label_id);
    s.u64(r.field_fingerprint);
    // The 16-bit field count is widened to 32 bits in the stream.
    s.u32(r.field_count);
    h = fnv1a64_update(h, bytes);
    // The prop_key bytes follow each record's fixed 26 bytes without a length prefix.
    h = fnv1a64_update(h, r.prop_key);
  }
  return h;
}

namespace {

// Taken by value so the copy can be forced Ready; the hash then covers the declaration whatever
// its real state.
std::uint64_t single_ready_hash(SecondaryIndexManifestEntry declaration) {
  declaration.state = SecondaryIndexState::Ready;
  const auto records = ready_declared_index_fingerprints(std::span(&declaration, 1));
  return declared_index_fingerprints_hash(records);
}

}  // namespace

IndexBuildResult make_index_build_result(const SecondaryIndexManifestEntry& declaration,
                                         std::vector<std::uint64_t> segment_ids) {
  IndexBuildResult result;
  result.segment_ids = std::move(segment_ids);
  result.target = declaration.target;
  result.index_id = declaration.index_id;
  // declared_index_fingerprint_matches recomputes this same hash to accept a result.
  result.ready_fingerprint = single_ready_hash(declaration);
  result.label_id = declaration.target.label_id();
  result.kind = declaration.kind;
  return result;
}

bool declared_index_fingerprint_matches(const IndexBuildResult& result,
                                        const SecondaryIndexManifestEntry& declaration) noexcept {
  // A declaration that is not Ready never matches, even though its hash would be computed as if
  // Ready.
  if (declaration.state != SecondaryIndexState::Ready) return false;
  if (declaration.index_id != result.index_id || !(declaration.target == result.target)) return false;
  if (declaration.kind != result.kind || declaration.target.label_id() != result.label_id) return false;
  // The hash is recomputed only after the cheaper field comparisons pass.
  return single_ready_hash(declaration) == result.ready_fingerprint;
}

bool property_index_declaration_less(const SecondaryIndexManifestEntry& a,
                                     const SecondaryIndexManifestEntry& b) noexcept {
  // Order is label, then each common field by rank and bytes, then the shorter field list, kind
  // and index id; for example, fields ["a"] sort before ["a","b"].
  if (a.target.label_id() != b.target.label_id()) return a.target.label_id() < b.target.label_id();
  const auto fa = a.target.field_list();
  const auto fb = b.target.field_list();
  for (std::size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    const FieldText x = field_text(fa[i]);
    const FieldText y = field_text(fb[i]);
    if (x.rank != y.rank) return x.rank < y.rank;
    // Bytewise, unsigned, a prefix first.
    const int c = x.text.compare(y.text);
    if (c != 0) return c < 0;
  }
  if (fa.size() != fb.size()) return fa.size() < fb.size();
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.index_id < b.index_id;
}

}  // namespace velvaroot
