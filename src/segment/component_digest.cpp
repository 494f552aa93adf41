/*
 * Computes the SHA-256 digests and 64-bit fingerprints that tie each segment component to the
 * inputs it was built from, and converts dependencies to and from their wire form.
 * segment_source_digests hashes the segment's member digests into source groups.
 * expected_component_dependencies turns those groups, the index declarations and the vector
 * configurations into the dependency list each component kind must carry. Dependency lists are
 * hashed as sorted sets of fixed 96-byte entries, and that dependency digest feeds
 * component_identity_digest. Each hash starts with its own domain string, so equal input bytes
 * hashed for different purposes give different digests.
 */
#include "segment/component_digest.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include "common/byte_coding.hpp"

namespace velvaroot {
namespace {

constexpr std::string_view kIdentityDomain = "velvaroot.component.identity.v1";
constexpr std::string_view kDependenciesDomain = "velvaroot.component.dependencies.v1";
constexpr std::string_view kSourceGroupDomain = "velvaroot.component.source_group.v1";
constexpr std::string_view kSegmentDataDomain = "velvaroot.segment_data.v1";
constexpr std::string_view kSemanticDomain = "velvaroot.semantic_fingerprint.v1";

constexpr std::size_t kCanonicalEntryLen = 96;
using CanonicalEntry = std::array<std::uint8_t, kCanonicalEntryLen>;

// Bytes go in little-endian at the width of U, so the digest does not depend on host byte order,
// but the argument's type is part of the hash: a value passed as 32 bits hashes differently from
// the same value as 64 bits.
template <class U>
void feed_le(Sha256Hasher& h, U value) noexcept {
  std::uint8_t bytes[sizeof(U)];
  store_le(bytes, value);
  h.update(std::span<const std::uint8_t>(bytes, sizeof(U)));
}

EngineError missing(std::string_view label) { return EngineError::manifest(fmt::format("missing {}", label)); }

// Each field has a fixed offset, so entries of different tags line up byte for byte. e{}
// zero-fills, so a field the record lacks leaves zeros at its offsets.
CanonicalEntry canonical_entry(const ComponentDependencyWireV1& w) noexcept {
  CanonicalEntry e{};
  e[0] = w.dependency_tag;
  store_le(&e[1], w.component_kind_tag.value_or(0));
  store_le(&e[5], w.component_index_id.value_or(0));
  if (w.component_id) std::memcpy(&e[13], w.component_id->data(), 32);
  e[45] = w.group_tag.value_or(0);
  if (w.group_id) std::memcpy(&e[46], w.group_id->data(), 32);
  store_le(&e[78], w.index_id.value_or(0));
  e[86] = w.target_kind_tag.value_or(0);
  e[87] = w.secondary_index_kind_tag.value_or(0);
  store_le(&e[88], w.fingerprint.value_or(0));
  return e;
}

// The entries are sorted so that the digest names a set, not a sequence: writers need not agree on order.
Sha256Digest digest_of_entries(std::vector<CanonicalEntry>& entries) noexcept {
  // std::array compares byte by byte, so entries sort by their encoded bytes. Duplicates are kept
  // and hashed each time, so a repeated dependency does change the digest.
  std::sort(entries.begin(), entries.end());
  Sha256Hasher h;
  h.update(kDependenciesDomain);
  for (const CanonicalEntry& e : entries) h.update(e);
  return h.finalize();
}

// These four kinds take their fingerprint from a matching declaration, not from their kind alone.
bool is_compound_variant(ComponentVariant v) noexcept {
  return v == ComponentVariant::NodeCompoundEqualityIndex || v == ComponentVariant::NodeCompoundRangeIndex ||
         v == ComponentVariant::EdgeCompoundEqualityIndex || v == ComponentVariant::EdgeCompoundRangeIndex;
}

// Ready declarations, ascending by index id, each with its fingerprint.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ready_fingerprints(
    std::span<const SecondaryIndexManifestEntry> declarations, DeclarationFingerprintFn declaration_fingerprint) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.state == SecondaryIndexState::Ready) out.emplace_back(d.index_id, declaration_fingerprint(d));
  }
  // The sort is stable, so entries with equal index ids keep their declaration order and the
  // result is repeatable for the same input.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Finds the declaration with `index_id` whose target has alternative index `target_alternative`.
const SecondaryIndexManifestEntry* find_declaration(std::span<const SecondaryIndexManifestEntry> declarations,
                                                    std::uint64_t index_id, std::size_t target_alternative) {
  for (const SecondaryIndexManifestEntry& d : declarations) {
    // The first declaration that matches both the id and the target alternative is returned.
    if (d.index_id == index_id && d.target.target.index() == target_alternative) return &d;
  }
  return nullptr;
}

}  // namespace

// ---- Dependencies ----------------------------------------------------------------------------------

ComponentDependencyWireV1 component_dependency_to_wire(const ComponentDependency& dependency) {
  ComponentDependencyWireV1 w;
  // The visit fills only the fields of the held alternative; every other optional stays empty.
  w.dependency_tag = dependency.tag();
  std::visit(
      [&w](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ComponentDependency::Component>) {
          w.component_kind_tag = d.kind.tag();
          w.component_index_id = d.kind.index_id();
          w.component_id = d.component_id;
        } else if constexpr (std::is_same_v<D, ComponentDependency::SourceGroup>) {
          // Groups are stored as group + 1, so the wire tag starts at 1: group 0 becomes tag 1,
          // and component_dependency_from_wire subtracts the 1 again.
          w.group_tag = static_cast<std::uint8_t>(d.group + 1);
          w.group_id = d.digest;
        } else if constexpr (std::is_same_v<D, ComponentDependency::SecondaryIndex>) {
          w.index_id = d.index_id;
          w.target_kind_tag = static_cast<std::uint8_t>(static_cast<std::uint8_t>(d.target) + 1);
          w.secondary_index_kind_tag = static_cast<std::uint8_t>(static_cast<std::uint8_t>(d.kind) + 1);
          w.fingerprint = d.declaration_fingerprint;
        } else {
          // The remaining alternatives carry only a fingerprint, and the tag set above tells them
          // apart.
          w.fingerprint = d.fingerprint;
        }
      },
      dependency.value);
  return w;
}

Result<ComponentDependency> component_dependency_from_wire(const ComponentDependencyWireV1& w) {
  // Each tag checks only the fields it reads; a missing field gives a manifest error that names
  // it.
  switch (w.dependency_tag) {
    case 1: {
      if (!w.component_kind_tag) return fail(missing("dependency component kind tag"));
      auto kind = component_kind_from_tag(*w.component_kind_tag, w.component_index_id.has_value(),
                                          w.component_index_id.value_or(0));
      // An error from component_kind_from_tag is passed on, while an empty value means a
      // well-formed tag that names no known kind.
      if (!kind) return fail(std::move(kind.error()));
      if (!*kind) return fail(EngineError::manifest("dependency references unknown component kind"));
      if (!w.component_id) return fail(missing("dependency component id"));
      return ComponentDependency{ComponentDependency::Component{**kind, *w.component_id}};
    }
    case 2: {
      if (!w.group_tag) return fail(missing("dependency source group tag"));
      if (*w.group_tag < 1 || *w.group_tag > kSourceGroupCount) {
        return fail(EngineError::manifest(fmt::format("unknown source group tag {}", *w.group_tag)));
      }
      if (!w.group_id) return fail(missing("dependency source group id"));
      return ComponentDependency{
          ComponentDependency::SourceGroup{static_cast<std::uint8_t>(*w.group_tag - 1), *w.group_id}};
    }
    case 3: {
      if (!w.index_id) return fail(missing("dependency index id"));
      if (!w.target_kind_tag) return fail(missing("dependency target kind tag"));
      // The target and kind tags must be 1 or 2; the 1 is subtracted again to give the enum value.
      if (*w.target_kind_tag != 1 && *w.target_kind_tag != 2) {
        return fail(EngineError::manifest(fmt::format("unknown secondary index target tag {}", *w.target_kind_tag)));
      }
      if (!w.secondary_index_kind_tag) return fail(missing("dependency secondary index kind tag"));
      if (*w.secondary_index_kind_tag != 1 && *w.secondary_index_kind_tag != 2) {
        return fail(
            EngineError::manifest(fmt::format("unknown secondary index kind tag {}", *w.secondary_index_kind_tag)));
      }
      if (!w.fingerprint) return fail(missing("dependency fingerprint"));
      return ComponentDependency{ComponentDependency::SecondaryIndex{
          *w.index_id, *w.fingerprint, static_cast<IndexTargetSide>(*w.target_kind_tag - 1),
          static_cast<SecondaryIndexKind>(*w.secondary_index_kind_tag - 1)}};
    }
    case 4:
    case 5:
    case 6: {
      if (!w.fingerprint) return fail(missing("dependency fingerprint"));
      if (w.dependency_tag == 4) {
        return ComponentDependency{ComponentDependency::DenseVectorConfigFingerprint{*w.fingerprint}};
      }
      if (w.dependency_tag == 5) {
        return ComponentDependency{ComponentDependency::SparseVectorConfigFingerprint{*w.fingerprint}};
      }
      return ComponentDependency{ComponentDependency::OtherFingerprint{*w.fingerprint}};
    }
    default:
      return fail(EngineError::manifest(fmt::format("unknown dependency tag {}", w.dependency_tag)));
  }
}

Result<Sha256Digest> component_dependencies_digest(std::span<const ComponentDependencyWireV1> wire) {
  // Every record is checked before any hashing, so one bad record fails the whole list without a
  // digest.
  for (const ComponentDependencyWireV1& w : wire) {
    if (auto checked = component_dependency_from_wire(w); !checked) return fail(std::move(checked.error()));
  }
  std::vector<CanonicalEntry> entries;
  entries.reserve(wire.size());  // bounded by the list already held in memory
  // The digest is taken over the records as given, not over a re-encoding of the parsed
  // dependencies.
  for (const ComponentDependencyWireV1& w : wire) entries.push_back(canonical_entry(w));
  return digest_of_entries(entries);
}

// The wire list keeps the caller's order, while the digest, taken over sorted entries, ignores
// that order.
ComponentDependenciesWire component_dependencies_to_wire(std::span<const ComponentDependency> dependencies) {
  ComponentDependenciesWire out;
  out.wire.reserve(dependencies.size());
  std::vector<CanonicalEntry> entries;
  entries.reserve(dependencies.size());
  for (const ComponentDependency& d : dependencies) {
    out.wire.push_back(component_dependency_to_wire(d));
    entries.push_back(canonical_entry(out.wire.back()));
  }
  out.digest = digest_of_entries(entries);
  return out;
}

Sha256Digest component_dependency_list_digest(std::span<const ComponentDependency> dependencies) {
  std::vector<CanonicalEntry> entries;
  entries.reserve(dependencies.size());
  // Encoding through the wire form gives the same digest as component_dependencies_to_wire for the
  // same list.
  for (const ComponentDependency& d : dependencies) entries.push_back(canonical_entry(component_dependency_to_wire(d)));
  return digest_of_entries(entries);
}

// ---- Identity and source groups --------------------------------------------------------------------

Sha256Digest component_identity_digest(const ComponentIdentityInput& in) noexcept {
  static constexpr Sha256Digest kZero{};
  Sha256Hasher h;
  h.update(kIdentityDomain);
  // The fields go in a fixed order, each at its own width, so reordering them or changing a
  // field's type changes every identity digest.
  feed_le(h, in.segment_id);
  feed_le(h, in.kind.tag());
  feed_le(h, in.kind.index_id_or_zero());
  feed_le(h, in.logical_format_version);
  feed_le(h, in.payload_len);
  h.update(in.payload_digest ? *in.payload_digest : kZero);
  h.update(in.dependency_digest);
  feed_le(h, in.build_fingerprint);
  return h.finalize();
}

Sha256Digest source_group_digest(std::uint8_t group, std::span<const Sha256Digest> members) noexcept {
  Sha256Hasher h;
  h.update(kSourceGroupDomain);
  // The group is hashed as group + 1, in one byte.
  const std::uint8_t tag = static_cast<std::uint8_t>(group + 1);
  h.update(std::span<const std::uint8_t>(&tag, 1));
  // Unlike dependency entries, members are hashed in the order given, so their order is part of
  // the group digest.
  for (const Sha256Digest& m : members) h.update(m);
  return h.finalize();
}

SegmentSourceDigests segment_source_digests(std::uint64_t segment_id, std::uint64_t node_count,
                                            std::uint64_t edge_count, const SegmentSourceMembers& m) noexcept {
  static constexpr Sha256Digest kZero{};
  const Sha256Digest& hashes = m.node_property_hash_metadata ? *m.node_property_hash_metadata : kZero;
  const Sha256Digest& vmeta = m.node_vector_metadata ? *m.node_vector_metadata : kZero;
  const Sha256Digest& dense = m.node_dense_vector_blob ? *m.node_dense_vector_blob : kZero;
  const Sha256Digest& sparse = m.node_sparse_vector_blob ? *m.node_sparse_vector_blob : kZero;

  SegmentSourceDigests out;
  auto& g = out.groups;
  // Tombstones belong to both group 0 and group 1, so a tombstone change moves both digests.
  g[0] = source_group_digest(0, std::array{m.node_records, m.node_metadata, m.tombstones});
  g[1] = source_group_digest(1, std::array{m.edge_records, m.edge_metadata, m.tombstones});
  // Groups 2, 3, 6 and 7 hash group 0's digest and group 5 hashes group 1's, so g[0] and g[1] must
  // be computed first. A node record change then moves groups 0, 2, 3, 6, 7 and 8.
  g[2] = source_group_digest(2, std::array<Sha256Digest, 1>{g[0]});
  g[3] = source_group_digest(3, std::array{g[0], hashes});
  // Group 4 covers edge metadata and tombstones but not the edge records.
  g[4] = source_group_digest(4, std::array{m.edge_metadata, m.tombstones});
  g[5] = source_group_digest(5, std::array<Sha256Digest, 1>{g[1]});
  g[6] = source_group_digest(6, std::array{g[0], vmeta, dense});
  g[7] = source_group_digest(7, std::array{g[0], vmeta, sparse});

  // Group 8 also hashes the segment id and the node and edge counts, so it differs between
  // segments even when their groups match.
  Sha256Hasher h;
  h.update(kSegmentDataDomain);
  feed_le(h, segment_id);
  feed_le(h, node_count);
  feed_le(h, edge_count);
  h.update(g[0]);
  h.update(g[1]);
  h.update(g[6]);
  h.update(g[7]);
  g[8] = h.finalize();
  return out;
}

// ---- Fingerprints ----------------------------------------------------------------------------------

std::uint64_t semantic_fingerprint(std::string_view name, std::span<const std::uint64_t> values) noexcept {
  Sha256Hasher h;
  h.update(kSemanticDomain);
  // The name is length-prefixed, so the point where the name ends and the values begin is fixed.
  h.update_len_prefixed(name);
  feed_le(h, std::uint64_t{kSegmentFormatVersion});
  for (const std::uint64_t v : values) feed_le(h, v);
  const Sha256Digest digest = h.finalize();
  const std::uint64_t out = get_u64(digest.data());
  // The first 8 digest bytes become the fingerprint, and 0 is mapped to 1. That keeps fingerprints
  // apart from the 0 that compound_sidecar_semantic_fingerprint returns when nothing matches.
  return out == 0 ? 1 : out;
}

std::optional<std::uint64_t> component_kind_fingerprint(ComponentKind kind) noexcept {
  const ComponentVariant v = kind.variant();
  // PlannerStats and the compound kinds depend on declarations, so their fingerprints come from
  // the two functions further below.
  if (v == ComponentVariant::PlannerStats || is_compound_variant(v)) return std::nullopt;
  if (kind.has_index_id()) {
    const std::uint64_t values[1] = {kind.index_id_or_zero()};
    return semantic_fingerprint(component_build_name(kind), values);
  }
  return semantic_fingerprint(component_build_name(kind), {});
}

std::uint64_t compound_sidecar_semantic_fingerprint(ComponentKind kind,
                                                    std::span<const SecondaryIndexManifestEntry> declarations,
                                                    DeclarationFingerprintFn declaration_fingerprint) {
  const ComponentVariant v = kind.variant();
  // The result is 0 for a kind that is not compound, or when no declaration matches on index id,
  // target side and equality or range. Otherwise the first match gives the fingerprint.
  if (!is_compound_variant(v)) return 0;
  const bool node = v == ComponentVariant::NodeCompoundEqualityIndex || v == ComponentVariant::NodeCompoundRangeIndex;
  const bool equality =
      v == ComponentVariant::NodeCompoundEqualityIndex || v == ComponentVariant::EdgeCompoundEqualityIndex;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    const bool target_matches = node ? std::holds_alternative<SecondaryIndexTarget::NodeFieldIndex>(d.target.target)
                                     : std::holds_alternative<SecondaryIndexTarget::EdgeFieldIndex>(d.target.target);
    const bool kind_matches = (d.kind == SecondaryIndexKind::Equality) == equality;
    if (d.index_id == kind.index_id_or_zero() && target_matches && kind_matches) {
      const std::uint64_t values[2] = {d.index_id, declaration_fingerprint(d)};
      return semantic_fingerprint(component_build_name(kind), values);
    }
  }
  return 0;
}

std::uint64_t planner_stats_semantic_fingerprint(std::span<const SecondaryIndexManifestEntry> declarations,
                                                 DeclarationFingerprintFn declaration_fingerprint) {
  const auto ready = ready_fingerprints(declarations, declaration_fingerprint);
  std::vector<std::uint64_t> values;
  values.reserve(1 + 2 * ready.size());
  // The count goes first: ready declarations 3 and 7 give the values 2, 3, fp3, 7, fp7.
  values.push_back(ready.size());
  for (const auto& [id, fp] : ready) {
    values.push_back(id);
    values.push_back(fp);
  }
  return semantic_fingerprint("flush.planner_stats", values);
}

std::uint64_t dense_vector_config_fingerprint(const std::optional<DenseVectorConfigFields>& config) noexcept {
  // A missing configuration hashes under its own name, so its fingerprint stands apart from that
  // of any configuration.
  if (!config) return semantic_fingerprint("dense_vector_config.none", {});
  const std::uint64_t values[4] = {config->dimension, std::uint64_t{config->metric} + 1, config->hnsw_m,
                                   config->hnsw_ef_construction};
  return semantic_fingerprint("dense_vector_config", values);
}

std::uint64_t sparse_vector_config_fingerprint() noexcept { return semantic_fingerprint("sparse_vector_config", {}); }

// ---- Dependency lists of secondary indexes ---------------------------------------------------------

ComponentDependency secondary_index_dependency(const SecondaryIndexManifestEntry& declaration,
                                               std::uint64_t declaration_fingerprint) {
  return {ComponentDependency::SecondaryIndex{
      declaration.index_id, declaration_fingerprint,
      declaration.target.is_node() ? IndexTargetSide::Node : IndexTargetSide::Edge, declaration.kind}};
}

std::vector<ComponentDependency> index_declaration_dependency(const SecondaryIndexManifestEntry& declaration,
                                                              std::uint64_t declaration_fingerprint,
                                                              const SegmentSourceDigests& sources) {
  // The group defaults to 2, for node targets. An edge field index goes to group 1 if any field is
  // a property, otherwise to group 4; an edge property goes to group 1.
  std::uint8_t group = 2;
  if (const auto* edge_fields = std::get_if<SecondaryIndexTarget::EdgeFieldIndex>(&declaration.target.target)) {
    const bool any_property = std::any_of(edge_fields->fields.begin(), edge_fields->fields.end(), [](const auto& f) {
      return std::holds_alternative<SecondaryIndexFieldManifest::Property>(f.field);
    });
    group = any_property ? 1 : 4;
  } else if (std::holds_alternative<SecondaryIndexTarget::EdgeProperty>(declaration.target.target)) {
    group = 1;
  }
  std::vector<ComponentDependency> out;
  out.reserve(2);
  out.push_back(ComponentDependency::source_group(group, sources.group(group)));
  out.push_back(secondary_index_dependency(declaration, declaration_fingerprint));
  return out;
}

std::vector<ComponentDependency> planner_stats_index_dependencies(
    const SegmentSourceDigests& sources, std::span<const SecondaryIndexManifestEntry> declarations,
    DeclarationFingerprintFn declaration_fingerprint) {
  std::vector<const SecondaryIndexManifestEntry*> ready;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.state == SecondaryIndexState::Ready) ready.push_back(&d);
  }
  std::stable_sort(ready.begin(), ready.end(), [](const auto* a, const auto* b) { return a->index_id < b->index_id; });
  std::vector<ComponentDependency> out;
  out.reserve(1 + ready.size());
  // Group 8 goes first, then one entry per ready declaration, in ascending index id.
  out.push_back(ComponentDependency::source_group(8, sources.segment_data_id()));
  for (const SecondaryIndexManifestEntry* d : ready) {
    out.push_back(secondary_index_dependency(*d, declaration_fingerprint(*d)));
  }
  return out;
}

std::optional<std::vector<ComponentDependency>> expected_component_dependencies(
    ComponentKind kind, const ComponentDependencyContext& context) {
  using V = ComponentVariant;
  // Without source digests no list can be built, so this is treated as an internal fault rather
  // than returned as an error.
  if (context.sources == nullptr) internal_fault("expected_component_dependencies needs the source digests");
  const SegmentSourceDigests& s = *context.sources;
  auto group = [&s](std::uint8_t g) { return ComponentDependency::source_group(g, s.group(g)); };
  auto declared = [&](std::size_t target_alternative) -> std::optional<std::vector<ComponentDependency>> {
    const SecondaryIndexManifestEntry* d =
        find_declaration(context.declarations, kind.index_id_or_zero(), target_alternative);
    // The result is none when no declaration matches or no fingerprint function is given.
    if (d == nullptr || context.declaration_fingerprint == nullptr) return std::nullopt;
    return index_declaration_dependency(*d, context.declaration_fingerprint(*d), s);
  };
  using Deps = std::vector<ComponentDependency>;
  switch (kind.variant()) {
    case V::NodeRecords:
    case V::EdgeRecords:
    case V::NodeMetadata:
    case V::EdgeMetadata:
    case V::Tombstones:
    case V::PackedSegmentContainer:
      // These kinds depend on no other input.
      return Deps{};
    case V::KeyIndex:
    case V::NodeLabelIndex:
    case V::TimestampIndex:
    case V::NodePropertyHashMetadata:
    case V::NodeVectorMetadata:
      return Deps{group(0)};
    case V::EdgeLabelIndex:
    case V::EdgeTripleIndex:
    case V::AdjOutIndex:
    case V::AdjOutPostings:
    case V::AdjInIndex:
    case V::AdjInPostings:
      return Deps{group(1)};
    case V::LegacyNodePropertyIndex:
      return Deps{group(2)};
    case V::NodePropertyEqualityIndex:
    case V::NodePropertyRangeIndex:
      return declared(0);  // NodeProperty: group 2 and the declaration
    case V::EdgePropertyEqualityIndex:
    case V::EdgePropertyRangeIndex:
      return declared(1);  // EdgeProperty: group 1 and the declaration
    case V::NodeCompoundEqualityIndex:
    case V::NodeCompoundRangeIndex:
      return declared(2);
    case V::EdgeCompoundEqualityIndex:
    case V::EdgeCompoundRangeIndex:
      return declared(3);
    case V::EdgeWeightIndex:
    case V::EdgeUpdatedAtIndex:
    case V::EdgeValidFromIndex:
    case V::EdgeValidToIndex:
      return Deps{group(4)};
    case V::DegreeDelta:
      return Deps{group(5)};
    case V::PlannerStats:
      // Without a fingerprint function, the list is known only when no declaration is ready. It is
      // then just group 8, the same list planner_stats_index_dependencies gives for an empty ready
      // set.
      if (context.declaration_fingerprint == nullptr) {
        if (std::none_of(context.declarations.begin(), context.declarations.end(),
                         [](const auto& d) { return d.state == SecondaryIndexState::Ready; })) {
          return Deps{group(8)};
        }
        return std::nullopt;
      }
      return planner_stats_index_dependencies(s, context.declarations, context.declaration_fingerprint);
    case V::NodeDenseVectorBlob:
    case V::NodeSparseVectorBlob:
      // The vector blobs depend on the vector metadata component by id, so their list is none
      // until that id is known.
      if (!context.node_vector_metadata_id) return std::nullopt;
      return Deps{group(0), ComponentDependency::component(ComponentVariant::NodeVectorMetadata,
                                                           *context.node_vector_metadata_id)};
    case V::DenseHnswMetadata:
    case V::DenseHnswGraph:
      return Deps{group(6), {ComponentDependency::DenseVectorConfigFingerprint{
                                dense_vector_config_fingerprint(context.dense_config)}}};
    case V::SparsePostingIndex:
    case V::SparsePostings:
      return Deps{group(7),
                  {ComponentDependency::SparseVectorConfigFingerprint{sparse_vector_config_fingerprint()}}};
  }
  // This is reached only for a variant outside the cases above.
  return std::nullopt;
}

}  // namespace velvaroot
