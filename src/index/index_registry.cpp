/*
 * Builds an immutable lookup structure from a declaration list and answers three kinds of lookup
 * against it. `load` handles entries in list order: it validates each target, refuses an identity
 * already accepted, and then files the entry by index id and by (side, kind) slot and label,
 * either in a per-key map for single-property targets or in a per-label list for field-list
 * targets. Field lists are sorted by index id once every entry is filed. The lookups only search
 * these containers and return null or an empty span when nothing matches.
 */
#include "index/index_registry.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace velvaroot {

Result<std::shared_ptr<const SecondaryIndexRegistry>> SecondaryIndexRegistry::load(
    std::span<const SecondaryIndexManifestEntry> entries, SegmentSidecarMap sidecars) {
  auto registry = std::make_shared<SecondaryIndexRegistry>();
  registry->sidecars_ = std::move(sidecars);
  // Any failing entry returns before the registry is handed out, so a caller gets either every
  // entry filed or an error and no registry.
  for (const SecondaryIndexManifestEntry& entry : entries) {
    if (Status valid = entry.target.validate(); !valid) return fail(std::move(valid.error()));
    SecondaryIndexIdentity identity = secondary_index_identity(entry);
    // Each new identity is compared with every identity accepted so far, so loading n entries
    // costs about n²/2 comparisons.
    for (const auto& [known, _] : registry->by_identity_) {
      if (same_secondary_index_declaration(known, identity)) {
        return fail(EngineError::manifest(fmt::format("duplicate secondary index declaration loaded from manifest: {}",
                                                      entry.target.display())));
      }
    }
    registry->by_identity_.emplace_back(std::move(identity), entry);
    // insert_or_assign means a repeated index id keeps the later entry for by_index_id, while both
    // stay in the other containers.
    registry->by_id_.insert_or_assign(entry.index_id, entry);
    // Slot numbers: node equality 0, node range 1, edge equality 2, edge range 3; an edge range
    // index gives 2 + 1 = 3.
    const std::size_t s = slot(!entry.target.is_node(), entry.kind);
    if (entry.target.is_field_index()) {
      registry->fields_[s][entry.target.label_id()].push_back(entry);
    } else {
      const auto fields = entry.target.field_list();
      // A single-property target's field list is one Property field, and its key names the entry
      // in the label's map.
      const std::string& key = std::get<SecondaryIndexFieldManifest::Property>(fields.front().field).key;
      registry->single_[s][entry.target.label_id()].insert_or_assign(key, entry);
    }
    registry->declarations_.push_back(entry);
  }
  for (auto& by_label : registry->fields_) {
    for (auto& [_, list] : by_label) {
      // stable_sort keeps load order among entries that share an index id.
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
    }
  }
  return std::shared_ptr<const SecondaryIndexRegistry>(std::move(registry));
}

const SecondaryIndexManifestEntry* SecondaryIndexRegistry::single_property(bool is_edge, SecondaryIndexKind kind,
                                                                           LabelId label_id,
                                                                           std::string_view prop_key) const {
  const auto& by_label = single_[slot(is_edge, kind)];
  const auto label = by_label.find(label_id);
  if (label == by_label.end()) return nullptr;
  const auto found = label->second.find(prop_key);
  // The pointer refers into the registry's own map and stays valid as long as the registry does.
  return found == label->second.end() ? nullptr : &found->second;
}

std::span<const SecondaryIndexManifestEntry> SecondaryIndexRegistry::field_indexes(bool is_edge,
                                                                                   SecondaryIndexKind kind,
                                                                                   LabelId label_id) const {
  const auto& by_label = fields_[slot(is_edge, kind)];
  const auto found = by_label.find(label_id);
  if (found == by_label.end()) return {};
  return found->second;
}

const SecondaryIndexManifestEntry* SecondaryIndexRegistry::by_index_id(std::uint64_t index_id) const {
  const auto found = by_id_.find(index_id);
  return found == by_id_.end() ? nullptr : &found->second;
}

}  // namespace velvaroot
