// Label names: the rules a node or edge label name obeys, the checked label list of one node, the
// label catalog a read view carries, and the lookups between names and label-token ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot {

// ---------------------------------------------------------------------------------------------------
// Label names.
//
// A label name (node or edge) is non-empty, at most 255 bytes of valid UTF-8, has no Unicode white
// space at either end and no ASCII control character (U+0000..U+001F, U+007F) anywhere. Names are
// compared as exact bytes everywhere: no case folding, no normalisation.

inline constexpr std::size_t kMaxLabelNameBytes = 255;

// Checks one label name against the rules above, in that order, reporting the first broken one as
// InvalidOperation.
Status validate_label_token_name(std::string_view name);

// The names of one node's label list after check_node_label_names: one to ten valid, pairwise
// distinct names in input order, borrowed from the caller's list (which must outlive this value).
struct CheckedNodeLabelNames {
  std::array<std::string_view, kMaxNodeLabels> names{};
  std::uint8_t count = 0;

  const std::string_view* begin() const noexcept { return names.data(); }
  const std::string_view* end() const noexcept { return names.data() + count; }
};

// Validates every name (the first invalid one, in input order, is the error), then requires one to ten
// of them, then refuses the first name equal to an earlier one. All failures are InvalidOperation.
Result<CheckedNodeLabelNames> check_node_label_names(std::span<const std::string_view> names);
Result<CheckedNodeLabelNames> check_node_label_names(std::span<const std::string> names);
// The same checks, keeping only the verdict.
Status validate_node_label_names(std::span<const std::string_view> names);
Status validate_node_label_names(std::span<const std::string> names);

// ---------------------------------------------------------------------------------------------------
// Seams to the layers above. The common layer cannot include the database core or the write path, so
// it states here the least it needs of each; those subsystems provide it.

// One label space (node labels or edge labels) of the label catalog that a read view carries: a
// name -> id table (exact bytes) and an id -> name lookup. The database core builds one per space
// when it snapshots its label registry (the registry has already refused conflicting bindings, names
// that break the rules and id 0); readers only look things up, and the map does not change while a
// read view holds it. Ids are looked up in a table indexed by id while they are dense (the engine
// hands them out consecutively), with a hash table for the rest, so a stray large id never sizes an
// allocation.
class LabelTokenMap {
 public:
  // Binds `name` and `id` in both directions. Returns false, changing nothing, when the name is
  // already bound to another id, the id to another name, the id is 0 or the name is empty; a repeated
  // identical pair is accepted.
  bool insert(std::string_view name, LabelId id);

  std::optional<LabelId> id_of(std::string_view name) const noexcept;
  // nullptr for an unknown id. The pointer lives as long as the map is not modified.
  const std::string* name_of(LabelId id) const noexcept;
  std::size_t size() const noexcept { return by_name_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  std::unordered_map<std::string, LabelId, NameHash, std::equal_to<>> by_name_;
  // Indexed by id; an empty string marks an unbound id (a bound name is never empty). Holds the ids
  // that were dense enough when bound; the others go to sparse_names_.
  std::vector<std::string> dense_names_;
  std::unordered_map<LabelId, std::string> sparse_names_;
};

// The label catalog of a read view: one map per label space.
struct LabelCatalog {
  LabelTokenMap node_labels;
  LabelTokenMap edge_labels;
};

// Resolves label names to ids for one write request: the database core's label plan. It answers the
// committed id of a name the database knows, else the id given to the same name earlier in the
// request, else validates the name, assigns the request's next node label id and records the new
// pair in the plan (failing with "node label token ID space exhausted" once no id is left).
// Implemented by the write path; tests plug in a fake.
class NodeLabelTokenAllocator {
 public:
  virtual Result<LabelId> node_label_token_get_or_allocate(std::string_view name) = 0;

 protected:
  ~NodeLabelTokenAllocator() = default;
};

// ---------------------------------------------------------------------------------------------------
// Lookups between names and ids.

// The id bound to `name`, or none for an unknown name. An invalid name is an error, not an unknown
// name, so callers do not report "no such label" for something that could never be a label.
Result<std::optional<LabelId>> lookup_label_token_id(const LabelTokenMap& labels, std::string_view name);

// The node's label names in ascending id order, copied from the catalog. Fails with InvalidOperation
// "node record {id} references missing node label_id {label}" for the first id the catalog lacks: the
// catalog and the stored records disagree.
Result<std::vector<std::string>> node_record_label_names(const NodeRecord& node, const LabelCatalog& catalog);

}  // namespace velvaroot
