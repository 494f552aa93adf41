// Reading a published segment's records back into sidecar contents, for the background build of a
// declaration over segments written before it existed, and writing those contents through a component
// writer.
//
// What a sidecar holds does not depend on who wrote it: every record of the segment that carries the
// declaration's label (a node among its labels, an edge as its label) and the property. Equality indexes
// every value (Null and non-finite floats included) under its value hash; range indexes finite numbers only.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "index/compound_sidecar_format.hpp"
#include "index/property_sidecar_format.hpp"
#include "segment/component_digest.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

class ComponentFileWriter;

// Walk the segment's metadata rows in order (none without the metadata component). A record whose
// property block cannot be decoded stops the collection with the decoding error.
Result<EqualityGroups> collect_node_equality_groups(const SegmentReader& segment, LabelId label_id,
                                                    std::string_view prop_key);
Result<EqualityGroups> collect_edge_equality_groups(const SegmentReader& segment, LabelId label_id,
                                                    std::string_view prop_key);
// Sorted by (key bytes, id), exact repeats dropped.
Result<std::vector<RangeEntryKey>> collect_node_range_entries(const SegmentReader& segment, LabelId label_id,
                                                              std::string_view prop_key);
Result<std::vector<RangeEntryKey>> collect_edge_range_entries(const SegmentReader& segment, LabelId label_id,
                                                              std::string_view prop_key);

// The contents of one declaration's sidecar for one segment.
using CollectedSidecar = std::variant<EqualityGroups, std::vector<RangeEntryKey>, std::vector<CompoundSidecarEntry>>;

// Collects the declaration's sidecar contents from the segment: the collector of its target and kind, or
// for a field-list declaration the compound entries of the rows carrying its label (the compound failure
// is returned as the error).
Result<CollectedSidecar> collect_declared_sidecar(const SegmentReader& segment,
                                                  const SecondaryIndexManifestEntry& declaration);

// Writes the payload of `contents` for the declaration through `writer` (equality groups, range entries, or
// the compound file with the declaration's header values).
Status write_declared_sidecar_payload(ComponentFileWriter& writer, const SecondaryIndexManifestEntry& declaration,
                                      DeclarationFingerprintFn declaration_fingerprint,
                                      const CollectedSidecar& contents);

// The build fingerprint of the declaration's sidecar component: the kind's semantic name over [index id]
// for single-property kinds, the compound fingerprint for field-list declarations.
std::uint64_t declared_sidecar_build_fingerprint(const SecondaryIndexManifestEntry& declaration,
                                                 DeclarationFingerprintFn declaration_fingerprint);

}  // namespace velvaroot
