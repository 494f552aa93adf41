/*
 * Turns declaration manifest entries into caller-facing info records, lists them per side from a
 * read view, and builds each published view's secondary index registry. The registry reuses the
 * sidecar handles of segments already in the previous publication. attach_index_read_state runs
 * during publication: it attaches the registry, then queues builds when the set of segments
 * changed. install_index_extensions wires the flush, load, availability and sweep hooks that the
 * engine reaches through EngineExtensions.
 */
#include "engine/ext/index_runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "engine/engine_runtime.hpp"
#include "engine/ext/index_builder.hpp"
#include "engine/read/read_view.hpp"
#include "index/flush_index_sidecars.hpp"
#include "index/index_identity.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_paths.hpp"

namespace velvaroot {

namespace {

// The `edge` flag picks the side. A side mismatch is an invalid operation, and a label id with no
// name is a manifest error. `compound` follows the field count: two fields give true, one gives
// false.
template <class Info>
Result<Info> property_index_info(const SecondaryIndexManifestEntry& entry, const LabelTokenMap& labels, bool edge) {
  // Mismatch both ways: a node entry asked for as edge gives true == true, and an edge entry asked
  // for as node gives false == false.
  if (entry.target.is_node() == edge) {
    // The listings filter by side and ensure passes its own entry: a mismatch is the caller's bug.
    return fail(EngineError::invalid_operation(
        fmt::format("{} property index info requested for a {} declaration", edge ? "edge" : "node",
                    edge ? "node" : "edge")));
  }
  const LabelId label_id = entry.target.label_id();
  const std::string* name = labels.name_of(label_id);
  if (name == nullptr) {
    return fail(EngineError::manifest(
        edge ? fmt::format("edge property index {} references missing edge-label label_id {}", entry.index_id,
                           label_id)
             : fmt::format("node property index {} references missing node label label_id {}", entry.index_id,
                           label_id)));
  }
  Info info;
  info.label = *name;
  info.fields = entry.target.field_list();
  info.last_error = entry.last_error;
  info.index_id = entry.index_id;
  info.kind = entry.kind;
  info.compound = info.fields.size() > 1;
  info.state = entry.state;
  return info;
}

template <class Info>
Result<std::vector<Info>> list_property_indexes(const ReadView& view, bool edge) {
  // Pointers into the view's declarations stay valid while `view` lives. Sorting with
  // property_index_declaration_less makes the listing order independent of manifest order.
  std::vector<const SecondaryIndexManifestEntry*> chosen;
  for (const SecondaryIndexManifestEntry& entry : view.sources().declarations) {
    if (entry.target.is_node() != edge) chosen.push_back(&entry);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const auto* a, const auto* b) { return property_index_declaration_less(*a, *b); });
  // Node and edge label names live in separate maps of the view's label snapshot, so each side
  // resolves against its own map.
  const LabelTokenMap& labels = edge ? view.labels->edge_labels : view.labels->node_labels;
  std::vector<Info> out;
  out.reserve(chosen.size());
  for (const SecondaryIndexManifestEntry* entry : chosen) {
    auto info = property_index_info<Info>(*entry, labels, edge);
    // The first unresolved label fails the whole listing; no partial list is returned.
    if (!info) return fail(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace

Result<NodePropertyIndexInfo> node_property_index_info(const SecondaryIndexManifestEntry& entry,
                                                       const LabelTokenMap& labels) {
  return property_index_info<NodePropertyIndexInfo>(entry, labels, false);
}

Result<EdgePropertyIndexInfo> edge_property_index_info(const SecondaryIndexManifestEntry& entry,
                                                       const LabelTokenMap& labels) {
  return property_index_info<EdgePropertyIndexInfo>(entry, labels, true);
}

Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(const ReadView& view) {
  return list_property_indexes<NodePropertyIndexInfo>(view, false);
}

Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(const ReadView& view) {
  return list_property_indexes<EdgePropertyIndexInfo>(view, true);
}

// Handles are looked up by segment pointer in the previous registry, so a segment that stays
// published keeps its handle. Only segments new to this view get fresh handles.
std::shared_ptr<const SecondaryIndexRegistry> build_view_index_registry(
    const EngineRuntime& runtime, std::span<const SecondaryIndexManifestEntry> declarations) {
  const SecondaryIndexRegistry* previous =
      runtime.published_sources ? runtime.published_sources->index_registry.get() : nullptr;
  SegmentSidecarMap sidecars;
  for (const std::shared_ptr<const SegmentReader>& segment : runtime.segments) {
    std::shared_ptr<const SegmentIndexSidecars> handle;
    if (previous != nullptr) {
      const auto& old = previous->all_segment_sidecars();
      if (const auto found = old.find(segment.get()); found != old.end()) handle = found->second;
    }
    // A fresh handle opens every Ready declaration. A reused handle opens only declarations that
    // were missing from the previous registry or were not Ready in it.
    const bool fresh = !handle;
    if (fresh) handle = std::make_shared<const SegmentIndexSidecars>(segment, &secondary_index_declaration_fingerprint);
    // A known handle has recorded the coverage of the declarations that were Ready before; only those that
    // became Ready since are opened (compound headers are not cached, so this keeps rebuilds cheap).
    for (const SecondaryIndexManifestEntry& declaration : declarations) {
      if (declaration.state != SecondaryIndexState::Ready) continue;
      if (!fresh) {
        const SecondaryIndexManifestEntry* before = previous->by_index_id(declaration.index_id);
        // Example: index 7, Ready before and now, is skipped. Index 9, Building before and Ready
        // now, is loaded into the existing handle.
        if (before != nullptr && before->state == SecondaryIndexState::Ready) continue;
      }
      handle->load_secondary_sidecars(declaration);
    }
    // The key is a raw pointer; the shared_ptr held in runtime.segments owns the reader.
    sidecars.emplace(segment.get(), std::move(handle));
  }
  auto registry = SecondaryIndexRegistry::load(declarations, std::move(sidecars));
  // A registry that fails to load gives a null registry, and its error is dropped.
  if (!registry) return nullptr;
  return std::move(*registry);
}

void attach_index_read_state(EngineRuntime& runtime, PublishedReadSources& sources) {
  sources.index_registry = build_view_index_registry(runtime, sources.declarations);
  // Nothing is scheduled when the engine is gone or nothing was published before. Sorted ids make
  // the comparison order-independent: {3,4} before and {4,5} after differ, so builds are queued.
  if (runtime.engine.expired() || !runtime.published_sources) return;
  std::vector<std::uint64_t> before;
  for (const auto& segment : runtime.published_sources->segments) before.push_back(segment->segment_id());
  std::vector<std::uint64_t> after;
  for (const auto& segment : runtime.segments) after.push_back(segment->segment_id());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after) schedule_builds_for_building_declarations(runtime);
}

Status install_secondary_index_declarations(EngineRuntime& runtime,
                                            std::vector<SecondaryIndexManifestEntry> declarations) {
  // The list is validated before the lock is taken. A rejected list returns the error and leaves
  // the shared declarations untouched.
  if (auto loaded = SecondaryIndexRegistry::load(declarations); !loaded) return fail(std::move(loaded.error()));
  // The exclusive lock keeps other holders of this mutex out while the list is replaced.
  std::unique_lock lock(runtime.declarations->mutex);
  runtime.declarations->declarations = std::move(declarations);
  return {};
}

void install_index_extensions(EngineExtensions& extensions) {
  install_index_sidecar_hooks(extensions.flush_sidecar_hooks, &secondary_index_declaration_fingerprint);
  extensions.load_secondary_sidecars = [](const SegmentReader& segment, const SecondaryIndexManifestEntry& entry) {
    // Declarations that are not Ready are ignored here.
    if (entry.state != SecondaryIndexState::Ready) return;
    // The handle only borrows the reader for this call: a non-owning pointer with an empty deleter.
    std::shared_ptr<const SegmentReader> borrowed(&segment, [](const SegmentReader*) {});
    // The temporary handle lives only for this statement, which matches the borrowed reader's
    // lifetime.
    SegmentIndexSidecars(std::move(borrowed), &secondary_index_declaration_fingerprint)
        .load_secondary_sidecars(entry);
  };
  extensions.sidecar_available = [](const SegmentReader& segment,
                                    const SecondaryIndexManifestEntry& entry) -> Result<bool> {
    std::shared_ptr<const SegmentReader> borrowed(&segment, [](const SegmentReader*) {});
    // The Result<bool> from open_declared_index_sidecar is passed back unchanged.
    return SegmentIndexSidecars(std::move(borrowed), &secondary_index_declaration_fingerprint)
        .open_declared_index_sidecar(entry);
  };
  extensions.sidecar_sweep = [](FileSystem& fs, const std::string& segment_dir,
                                const std::set<std::string>& referenced, std::set<std::string>& touched) {
    // Forwards to scan_compound_sidecar_files with the referenced file set; that function is
    // handed `touched` to fill.
    scan_compound_sidecar_files(fs, segment_dir, referenced, touched);
  };
}

// Each call builds a new extensions object and hands it out as shared const.
std::shared_ptr<const EngineExtensions> index_engine_extensions() {
  auto extensions = std::make_shared<EngineExtensions>();
  install_index_extensions(*extensions);
  return extensions;
}

}  // namespace velvaroot
