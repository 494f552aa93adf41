// The node-property index scrub. Sidecar layouts are described in index/property_sidecar_format.hpp.
#include "scrub/scrub_node_indexes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "common/fnv1a.hpp"
#include "common/msgpack_property.hpp"
#include "index/index_identity.hpp"
#include "index/segment_index_sidecars.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// Every finding here uses the component_kind "NodeSemantic" and the kind SemanticMismatch, so
// ScrubComponentTotals counts all semantic findings of one segment as a single failed unit,
// however many there are.
void add_node_semantic_finding(std::vector<ComponentScrubFinding>& findings, std::string detail) {
  findings.push_back(ComponentScrubFinding{.component_kind = std::string(kNodeSemanticComponent),
                                           .detail = std::move(detail),
                                           .kind = ComponentScrubFindingKind::SemanticMismatch});
}

std::string scrub_mismatch_detail(std::string_view name, std::uint64_t expected_count, std::uint64_t found_count,
                                  std::uint64_t position, std::string_view expected_entry,
                                  std::string_view found_entry) {
  // For example, name "node label index" with 3 expected entries, 2 found and the first mismatch
  // at 2 gives "node label index mismatch: expected 3 entries, found 2; first mismatch at 2
  // expected Some((5, 9)), found None".
  return fmt::format("{} mismatch: expected {} entries, found {}; first mismatch at {} expected {}, found {}", name,
                     expected_count, found_count, position, expected_entry, found_entry);
}

// ---- Expectations -----------------------------------------------------------------------------------------

NodePropertyIndexExpectations::NodePropertyIndexExpectations(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  // declarations_ keeps the manifest order, and that is the order in which
  // scrub_node_property_indexes checks and reports. try_emplace gives each selected index an empty
  // expectation, so an index that no node feeds is still compared, and any entry in its sidecar is
  // then a mismatch.
  for (const SecondaryIndexManifestEntry& entry : declarations) {
    if (entry.state != SecondaryIndexState::Ready) continue;
    const auto* target = std::get_if<SecondaryIndexTarget::NodeProperty>(&entry.target.target);
    if (target == nullptr) continue;
    declarations_.push_back(Declaration{
        .index_id = entry.index_id, .label_id = target->label_id, .prop_key = target->prop_key, .kind = entry.kind});
    if (entry.kind == SecondaryIndexKind::Equality) {
      equality_.try_emplace(entry.index_id);
    } else {
      range_.try_emplace(entry.index_id);
    }
  }
}

void NodePropertyIndexExpectations::add_node(NodeId node_id, const NodeLabelSet& labels, const PropMap& props) {
  for (const Declaration& declaration : declarations_) {
    // A node enters a declaration's expectation only when its row labels contain the declared
    // label and its record has the declared property.
    if (!labels.contains(declaration.label_id)) continue;
    const PropValue* value = props.find(declaration.prop_key);
    if (value == nullptr) continue;
    if (declaration.kind == SecondaryIndexKind::Equality) {
      // The hash the sidecar writers file a value under (numerically equal kinds share one).
      hash_scratch_.clear();
      // The scratch buffer is cleared first, so the hash covers only this value's canonical bytes
      // and not those left over from the previous value.
      append_prop_value_canonical_key(*value, hash_scratch_);
      const std::uint64_t hash = fnv1a64_update(kFnv1a64OffsetBasis, hash_scratch_);
      equality_[declaration.index_id][hash].push_back(node_id);
    } else if (auto key = NumericRangeSortKey::encode(*value)) {
      range_[declaration.index_id].push_back(NodeRangeIndexEntry{key->bytes(), node_id});
    }
  }
}

// Equality ids are sorted and deduplicated within each hash group, and the map already keeps the
// groups in ascending hash order. Range entries sort by key bytes and then node id, through the
// defaulted operator<=>. This ordering is the one the comparer expects, so finish must run before
// any scrub.
void NodePropertyIndexExpectations::finish() {
  for (auto& [index_id, groups] : equality_) {
    for (auto& [hash, ids] : groups) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }
  for (auto& [index_id, entries] : range_) {
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  }
}

const NodePropertyIndexExpectations::EqualityGroups& NodePropertyIndexExpectations::equality_groups(
    std::uint64_t index_id) const {
  // The function-local static gives unknown ids a reference that stays valid for the caller, so
  // callers iterate without checking whether the id is present.
  static const EqualityGroups kNone;
  auto it = equality_.find(index_id);
  return it == equality_.end() ? kNone : it->second;
}

std::span<const NodeRangeIndexEntry> NodePropertyIndexExpectations::range_entries(std::uint64_t index_id) const {
  auto it = range_.find(index_id);
  // An index id that is not checked yields an empty span rather than an error.
  if (it == range_.end()) return {};
  return it->second;
}

// ---- Reading and comparing ----------------------------------------------------------------------------------

namespace {

using ExpectedGroup = std::pair<std::uint64_t, std::vector<std::uint64_t>>;

std::string render_equality_entry(std::uint64_t hash, std::span<const std::uint64_t> ids) {
  return fmt::format("({}, [{}])", hash, fmt::join(ids, ", "));
}

std::string render_range_entry(const NodeRangeIndexEntry& entry) {
  return fmt::format("(NumericRangeSortKey([{}]), {})", fmt::join(entry.key, ", "), entry.node_id);
}

// Reads the groups of a checked equality payload and feeds them to `comparer`.
template <class Comparer>
Status read_equality_entries(PayloadBytes payload, Comparer& comparer) {
  // Layout read here: the group count is at offset 0. Each group's entry holds its hash at entry,
  // the offset of its postings at entry + 8 and a u32 posting count at entry + 16. The u64 ids lie
  // at postings + 8k. Any read that falls outside the payload returns its error at once.
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  // The one ids buffer is reused for every group, so the allocation is not repeated per group.
  std::vector<std::uint64_t> ids;
  for (std::uint64_t g = 0; g < *count; ++g) {
    const std::uint64_t entry = offset_at(8, g, 20);
    auto hash = read_u64_at(payload, entry);
    if (!hash) return fail(std::move(hash.error()));
    auto postings = read_u64_at(payload, offset_add(entry, 8));
    if (!postings) return fail(std::move(postings.error()));
    auto posting_count = read_u32_at(payload, offset_add(entry, 16));
    if (!posting_count) return fail(std::move(posting_count.error()));
    // A compaction that reuses source sidecars keeps a group with no ids for every value all of whose
    // nodes it dropped; such a group indexes nothing, so it is neither an entry nor a mismatch.
    if (*posting_count == 0) continue;
    ids.clear();
    for (std::uint64_t k = 0; k < *posting_count; ++k) {
      auto id = read_u64_at(payload, offset_at(*postings, k, 8));
      if (!id) return fail(std::move(id.error()));
      ids.push_back(*id);
    }
    // The hash is copied into a local so that both lambdas capture a plain value. The equality
    // check requires the hash and the whole sorted id list to match the expected group at the same
    // position.
    const std::uint64_t found_hash = *hash;
    comparer.add(
        ids,
        [&](const ExpectedGroup& expected, const std::vector<std::uint64_t>& found) {
          return expected.first == found_hash && expected.second == found;
        },
        [&](const std::vector<std::uint64_t>& found) { return render_equality_entry(found_hash, found); });
  }
  return {};
}

template <class Comparer>
Status read_range_entries(PayloadBytes payload, Comparer& comparer) {
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Each range entry takes 32 bytes: the NumericRangeSortKey::kSize key bytes at entry, then the
    // node id at entry + 24.
    const std::uint64_t entry = offset_at(8, i, 32);
    auto key = read_byte_slice_at(payload, entry, NumericRangeSortKey::kSize);
    if (!key) return fail(std::move(key.error()));
    auto node_id = read_u64_at(payload, offset_add(entry, 24));
    if (!node_id) return fail(std::move(node_id.error()));
    NodeRangeIndexEntry found;
    // The slice is copied into the fixed key array so that the found entry compares with the
    // expected NodeRangeIndexEntry through its defaulted operators.
    std::copy(key->begin(), key->end(), found.key.begin());
    found.node_id = *node_id;
    comparer.add(
        found, [](const NodeRangeIndexEntry& a, const NodeRangeIndexEntry& b) { return a == b; }, render_range_entry);
  }
  return {};
}

void scrub_one_declaration(const SegmentIndexSidecars& sidecars,
                           const NodePropertyIndexExpectations::Declaration& declaration,
                           const NodePropertyIndexExpectations& expectations,
                           std::vector<ComponentScrubFinding>& findings) {
  const bool equality = declaration.kind == SecondaryIndexKind::Equality;
  const char* const kind_word = equality ? "equality" : "range";
  const std::uint64_t index_id = declaration.index_id;
  // Opening validates the whole payload once (and records the outcome in the scrub's private reader).
  Result<bool> opened = equality ? sidecars.open_equality_sidecar(index_id, IndexTargetSide::Node)
                                 : sidecars.open_range_sidecar(index_id, IndexTargetSide::Node);
  // The payload is loaded only when the open reports that the sidecar is present. If the open
  // succeeded but returned false, or no component came back, the next check reports the sidecar as
  // missing.
  std::optional<ComponentPayload> payload;
  if (opened && *opened) {
    payload = sidecars.segment().ensure_component(ComponentKind::indexed(
        equality ? ComponentVariant::NodePropertyEqualityIndex : ComponentVariant::NodePropertyRangeIndex, index_id));
  }
  if (opened && !payload) {
    add_node_semantic_finding(
        findings, fmt::format("declared node-property {} index {} sidecar is missing", kind_word, index_id));
    return;
  }
  // This text prefixes the mismatch detail. For example: "declared node-property range index 4
  // mismatch: ...".
  const std::string name = fmt::format("declared node-property {} index {}", kind_word, index_id);
  std::optional<std::string> mismatch;
  Status read;
  if (opened && equality) {
    const auto& groups = expectations.equality_groups(index_id);
    // The map's groups are copied into a vector because the comparer needs a contiguous span.
    // Because the map iterates in hash order, the vector is already sorted.
    std::vector<ExpectedGroup> expected(groups.begin(), groups.end());
    ScrubEntryComparer<ExpectedGroup> comparer(expected);
    read = read_equality_entries(payload->bytes(), comparer);
    if (read) {
      mismatch = comparer.finish(name, [](const ExpectedGroup& g) { return render_equality_entry(g.first, g.second); });
    }
  } else if (opened) {
    ScrubEntryComparer<NodeRangeIndexEntry> comparer(expectations.range_entries(index_id));
    read = read_range_entries(payload->bytes(), comparer);
    if (read) mismatch = comparer.finish(name, render_range_entry);
  }
  // An open error takes precedence. A read error is considered only when the open succeeded, since
  // only then was anything read.
  const EngineError* error = !opened ? &opened.error() : (!read ? &read.error() : nullptr);
  if (error != nullptr) {
    add_node_semantic_finding(findings, fmt::format("cannot read declared node-property {} index {} for semantic "
                                                    "scrub: {}",
                                                    kind_word, index_id, error->display()));
    return;
  }
  // mismatch is set only after a complete read, so a declaration gets at most one finding:
  // missing, unreadable or mismatched.
  if (mismatch) add_node_semantic_finding(findings, std::move(*mismatch));
}

}  // namespace

void scrub_node_property_indexes(const std::shared_ptr<const SegmentReader>& segment,
                                 const NodePropertyIndexExpectations& expectations,
                                 std::vector<ComponentScrubFinding>& findings) {
  // With no checked declarations, no sidecar view is built and the segment reader's caches are
  // left untouched.
  if (expectations.declarations().empty()) return;
  // The sidecars are validated against secondary_index_declaration_fingerprint. Declarations are
  // checked one after another in manifest order, each appending at most one finding.
  const SegmentIndexSidecars sidecars(segment, &secondary_index_declaration_fingerprint);
  for (const auto& declaration : expectations.declarations()) {
    scrub_one_declaration(sidecars, declaration, expectations, findings);
  }
}

}  // namespace velvaroot
