// The in-memory registry of declared secondary indexes: which declaration covers a label and a property
// (or a field list) on which side and with which kind. Built from a declaration list whenever the set of
// declarations changes; immutable afterwards and shared by the read views that carry it.
//
// Declarations of every state are in it: users look at `state` themselves (only Ready serves reads).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "index/index_identity.hpp"
#include "index/segment_index_sidecars.hpp"

namespace velvaroot {

// The sidecar handles (caches) of the open segments, keyed by the reader they belong to. A handle keeps its
// reader alive, so a key never names a freed reader.
using SegmentSidecarMap = std::unordered_map<const SegmentReader*, std::shared_ptr<const SegmentIndexSidecars>>;

class SecondaryIndexRegistry {
 public:
  // Validates every target and refuses a repeated identity (ManifestError "duplicate secondary index
  // declaration loaded from manifest: {target}" naming the later entry). Nothing is built on failure.
  // `sidecars` travels with the registry so that reads of a view find each segment's sidecar caches.
  static Result<std::shared_ptr<const SecondaryIndexRegistry>> load(
      std::span<const SecondaryIndexManifestEntry> entries, SegmentSidecarMap sidecars = {});

  // The sidecar handle of one of the view's segments; null when the registry was built without it.
  const SegmentIndexSidecars* segment_sidecars(const SegmentReader& segment) const noexcept {
    const auto found = sidecars_.find(&segment);
    return found == sidecars_.end() ? nullptr : found->second.get();
  }
  const SegmentSidecarMap& all_segment_sidecars() const noexcept { return sidecars_; }

  // The single-property declaration on (side, kind, label, key); null when there is none.
  const SecondaryIndexManifestEntry* single_property(bool is_edge, SecondaryIndexKind kind, LabelId label_id,
                                                     std::string_view prop_key) const;
  // The field-list declarations on (side, kind, label), ascending index id.
  std::span<const SecondaryIndexManifestEntry> field_indexes(bool is_edge, SecondaryIndexKind kind,
                                                             LabelId label_id) const;
  // The declaration with this index id; null when there is none.
  const SecondaryIndexManifestEntry* by_index_id(std::uint64_t index_id) const;

  const std::vector<SecondaryIndexManifestEntry>& declarations() const noexcept { return declarations_; }

 private:
  static std::size_t slot(bool is_edge, SecondaryIndexKind kind) noexcept {
    return (is_edge ? 2 : 0) + (kind == SecondaryIndexKind::Range ? 1 : 0);
  }

  std::vector<SecondaryIndexManifestEntry> declarations_;
  std::map<std::uint64_t, SecondaryIndexManifestEntry> by_id_;
  // Identities are compared whole; a declaration list holds few entries, so a linear list serves.
  std::vector<std::pair<SecondaryIndexIdentity, SecondaryIndexManifestEntry>> by_identity_;
  std::map<LabelId, std::map<std::string, SecondaryIndexManifestEntry, std::less<>>> single_[4];
  std::map<LabelId, std::vector<SecondaryIndexManifestEntry>> fields_[4];
  SegmentSidecarMap sidecars_;
};

}  // namespace velvaroot
