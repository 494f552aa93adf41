// The semantic scrub of one segment's single-property node index sidecars, and the comparison that every
// semantic index check of a scrub shares.
//
// While the node semantic scrub (scrub_nodes.hpp) walks a segment's metadata rows and records, it feeds
// every decoded node to NodePropertyIndexExpectations, which builds in memory what each checked sidecar
// must hold; scrub_node_property_indexes then reads each sidecar whole and compares. Checked are exactly
// the root manifest's `Ready` declarations with a `NodeProperty` target: compound, edge, `Building` and
// `Failed` declarations are left alone.
//
// Everything here runs on the thread of one segment's scrub job, over a segment reader private to that
// job; nothing fails the caller: problems become findings ("NodeSemantic", SemanticMismatch).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/index_declaration.hpp"
#include "common/numeric_range_key.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"
#include "scrub/scrub_findings.hpp"

namespace velvaroot {

class SegmentReader;

// The component_kind text of every semantic finding.
inline constexpr std::string_view kNodeSemanticComponent = "NodeSemantic";

// Appends one semantic finding.
void add_node_semantic_finding(std::vector<ComponentScrubFinding>& findings, std::string detail);

// "{name} mismatch: expected {e} entries, found {f}; first mismatch at {p} expected {..}, found {..}", the two
// entries already in their optional form (Some(...) or None).
std::string scrub_mismatch_detail(std::string_view name, std::uint64_t expected_count, std::uint64_t found_count,
                                  std::uint64_t position, std::string_view expected_entry,
                                  std::string_view found_entry);

// Compares the entries of an index, read one at a time, with the sorted expected entries, keeping only what
// the single mismatch finding needs (the found count, the first differing position and the entry read
// there), so that an index is never copied whole.
template <class Expected>
class ScrubEntryComparer {
 public:
  explicit ScrubEntryComparer(std::span<const Expected> expected) noexcept : expected_(expected) {}

  template <class Found, class Equal, class Render>
  void add(const Found& found, Equal&& equal, Render&& render) {
    if (!mismatch_at_ && (found_count_ >= expected_.size() || !equal(expected_[found_count_], found))) {
      mismatch_at_ = found_count_;
      found_text_ = render(found);
    }
    ++found_count_;
  }

  // The mismatch detail under `name`, or none when both sequences agree entry for entry.
  template <class Render>
  std::optional<std::string> finish(std::string_view name, Render&& render_expected) const {
    if (!mismatch_at_ && found_count_ == expected_.size()) return std::nullopt;
    // Without a differing entry the read sequence ended early: the first missing position is the mismatch.
    const std::uint64_t position = mismatch_at_ ? *mismatch_at_ : found_count_;
    const std::string expected_text =
        position < expected_.size() ? "Some(" + render_expected(expected_[position]) + ")" : std::string("None");
    const std::string found_text = mismatch_at_ ? "Some(" + found_text_ + ")" : std::string("None");
    return scrub_mismatch_detail(name, expected_.size(), found_count_, position, expected_text, found_text);
  }

 private:
  std::span<const Expected> expected_;
  std::uint64_t found_count_ = 0;
  std::optional<std::uint64_t> mismatch_at_;
  std::string found_text_;
};

// A range index entry as the sidecar stores it: the 24 key bytes, then the node id.
struct NodeRangeIndexEntry {
  NumericRangeSortKey::Bytes key{};
  std::uint64_t node_id = 0;
  friend auto operator<=>(const NodeRangeIndexEntry&, const NodeRangeIndexEntry&) = default;
};

// What the checked single-property node indexes of one segment must hold.
class NodePropertyIndexExpectations {
 public:
  struct Declaration {
    std::uint64_t index_id = 0;
    LabelId label_id = 0;
    std::string prop_key;
    SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  };
  // value hash -> node ids (sorted and without repeats once finished).
  using EqualityGroups = std::map<std::uint64_t, std::vector<std::uint64_t>>;

  // Selects the Ready NodeProperty declarations, in manifest order, each with an empty expectation.
  explicit NodePropertyIndexExpectations(std::span<const SecondaryIndexManifestEntry> declarations);

  // One node whose metadata row was read and whose record decoded: its row labels and record properties.
  // An equality index takes the node when it carries the label and the property; a range index only when
  // the value is a finite number.
  void add_node(NodeId node_id, const NodeLabelSet& labels, const PropMap& props);
  // Sorts the expectations and drops repeated entries; called once after the last node.
  void finish();

  const std::vector<Declaration>& declarations() const noexcept { return declarations_; }
  // The expectation of a checked declaration (empty for an index id that is not checked).
  const EqualityGroups& equality_groups(std::uint64_t index_id) const;
  std::span<const NodeRangeIndexEntry> range_entries(std::uint64_t index_id) const;

 private:
  std::vector<Declaration> declarations_;
  std::map<std::uint64_t, EqualityGroups> equality_;
  std::map<std::uint64_t, std::vector<NodeRangeIndexEntry>> range_;
  // Reused for the canonical bytes of each hashed value.
  std::vector<std::uint8_t> hash_scratch_;
};

// Opens each checked declaration's sidecar in `segment`, reads all its entries and compares them with the
// expectations; appends at most one finding per declaration (missing sidecar, unreadable sidecar, or
// mismatch). Opening a sidecar records its state in `segment`'s caches, which is why the reader must be
// the scrub's own.
void scrub_node_property_indexes(const std::shared_ptr<const SegmentReader>& segment,
                                 const NodePropertyIndexExpectations& expectations,
                                 std::vector<ComponentScrubFinding>& findings);

}  // namespace velvaroot
