// The engine's side of declared secondary indexes: the listings of index info records
// (engine/ext/index_info.hpp), the registry every read view carries, installing a new declaration list,
// and the hooks the index layer plugs into open and flush.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "common/label_names.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/ext/index_info.hpp"
#include "index/index_registry.hpp"

namespace velvaroot {

struct EngineRuntime;
struct PublishedReadSources;
struct ReadView;

// The info of a node (edge) declaration with its label name from `labels`. ManifestError "node property
// index {} references missing node label label_id {}" (edge: "edge property index {} references missing
// edge-label label_id {}") when the name is missing; InvalidOperation for a declaration of the other side.
Result<NodePropertyIndexInfo> node_property_index_info(const SecondaryIndexManifestEntry& entry,
                                                       const LabelTokenMap& labels);
Result<EdgePropertyIndexInfo> edge_property_index_info(const SecondaryIndexManifestEntry& entry,
                                                       const LabelTokenMap& labels);

// The declarations of one side in the view, in listing order, as infos; the first conversion error.
Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(const ReadView& view);
Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(const ReadView& view);

// The registry of a view about to be published over the runtime's open segments: the declarations with
// each segment's sidecar handle, reusing the handles (and their caches) of the previous view's registry
// for segments it already had. The Ready declarations' sidecars are opened with header checks so that
// every segment records their coverage. Null when the list does not load (a
// duplicate or invalid declaration): reads then answer by scans.
std::shared_ptr<const SecondaryIndexRegistry> build_view_index_registry(
    const EngineRuntime& runtime, std::span<const SecondaryIndexManifestEntry> declarations);

// The index part of a sources rebuild: sets `sources.index_registry` (build_view_index_registry) and, when
// the set of open segments changed since the previous sources, queues a Build for every Building
// declaration so that the builder covers segments written without its sidecar. Scheduling starts only
// once the engine runs (not during open).
void attach_index_read_state(EngineRuntime& runtime, PublishedReadSources& sources);

// Replaces the engine's declaration list after checking that it loads as a registry (the previous list
// stays on failure). The caller holds the manifest mutex when the list comes from a manifest it just wrote.
Status install_secondary_index_declarations(EngineRuntime& runtime,
                                            std::vector<SecondaryIndexManifestEntry> declarations);

// Adds the index layer's hooks (flush-time sidecars, sidecar checks at open, the sidecar sweep, the
// declaration fingerprint) to `extensions`, leaving its other hooks alone.
void install_index_extensions(EngineExtensions& extensions);
// A fresh set of extensions with only the index layer's hooks.
std::shared_ptr<const EngineExtensions> index_engine_extensions();

}  // namespace velvaroot
