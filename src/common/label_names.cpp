#include "common/label_names.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "common/utf8.hpp"

namespace velvaroot {

namespace {

// The length of the well-formed UTF-8 character at text[pos] with its code point, or 0 when it is
// malformed (truncated, overlong, a surrogate or beyond U+10FFFF).
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) noexcept {
  const Utf8Char c = utf8_decode_at(text, pos);
  cp = c.code;
  return c.valid ? c.length : 0;
}

template <class Name>
Result<CheckedNodeLabelNames> check_names(std::span<const Name> names) {
  CheckedNodeLabelNames checked;
  // Every name is validated before the count is judged, so a bad eleventh name reports its own fault.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (auto ok = validate_label_token_name(name); !ok) return fail(std::move(ok.error()));
    if (i < kMaxNodeLabels) checked.names[i] = name;
  }
  if (names.empty()) return fail(EngineError::invalid_operation("node label set must contain at least one label"));
  if (names.size() > kMaxNodeLabels) {
    return fail(
        EngineError::invalid_operation(fmt::format("node label set must contain at most {} labels", kMaxNodeLabels)));
  }
  checked.count = static_cast<std::uint8_t>(names.size());
  for (std::size_t i = 1; i < checked.count; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (checked.names[i] == checked.names[j]) {
        return fail(EngineError::invalid_operation(
            fmt::format("node label set contains duplicate label '{}'", checked.names[i])));
      }
    }
  }
  return checked;
}

// Ids bound above this stay in the hash table: past it a table indexed by id would mostly hold holes.
constexpr LabelId kDenseIdLimit = 1'000'000;

}  // namespace

Status validate_label_token_name(std::string_view name) {
  if (name.empty()) return fail(EngineError::invalid_operation("label token name must not be empty"));
  if (name.size() > kMaxLabelNameBytes) {
    return fail(EngineError::invalid_operation(
        fmt::format("label token name must be at most {} UTF-8 bytes, got {}", kMaxLabelNameBytes, name.size())));
  }
  // Printable ASCII without a space at either end, as nearly every name is, passes every rule below; it is
  // settled without decoding, since queries check their label names each time.
  if (name.front() != ' ' && name.back() != ' ' &&
      std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    return {};
  }
  // A name that is not UTF-8 could be stored but never handed back to a caller as text.
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t len = decode_utf8(name, pos, cp);
    if (len == 0) return fail(EngineError::invalid_operation("label token name must be valid UTF-8"));
    pos += len;
  }
  char32_t first = 0;
  decode_utf8(name, 0, first);
  std::size_t last_start = name.size() - 1;
  while (last_start > 0 && (static_cast<unsigned char>(name[last_start]) & 0xC0) == 0x80) --last_start;
  char32_t last = 0;
  decode_utf8(name, last_start, last);
  if (is_unicode_white_space(first) || is_unicode_white_space(last)) {
    return fail(EngineError::invalid_operation("label token name must not contain leading or trailing whitespace"));
  }
  // In valid UTF-8 these byte values only ever stand for the ASCII characters themselves.
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return fail(EngineError::invalid_operation("label token name must not contain ASCII control characters or NUL"));
    }
  }
  return {};
}

Result<CheckedNodeLabelNames> check_node_label_names(std::span<const std::string_view> names) {
  return check_names(names);
}

Result<CheckedNodeLabelNames> check_node_label_names(std::span<const std::string> names) {
  return check_names(names);
}

Status validate_node_label_names(std::span<const std::string_view> names) {
  auto checked = check_names(names);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

Status validate_node_label_names(std::span<const std::string> names) {
  auto checked = check_names(names);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

bool LabelTokenMap::insert(std::string_view name, LabelId id) {
  if (id == 0 || name.empty()) return false;
  // Both directions are kept in step, so a bound name always names its id back.
  if (const auto found = by_name_.find(name); found != by_name_.end()) return found->second == id;
  if (name_of(id) != nullptr) return false;
  by_name_.emplace(std::string(name), id);
  // The engine hands ids out consecutively, so the table stays about as long as the map is large; an
  // id far beyond that (a sparse registry, or a damaged one) goes to the hash table instead of
  // stretching the table to its size.
  if (id < kDenseIdLimit && id <= 2 * by_name_.size() + 1024) {
    if (dense_names_.size() <= id) dense_names_.resize(std::size_t{id} + 1);
    dense_names_[id] = std::string(name);
  } else {
    sparse_names_.emplace(id, std::string(name));
  }
  return true;
}

std::optional<LabelId> LabelTokenMap::id_of(std::string_view name) const noexcept {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return std::nullopt;
  return found->second;
}

const std::string* LabelTokenMap::name_of(LabelId id) const noexcept {
  if (id < dense_names_.size() && !dense_names_[id].empty()) return &dense_names_[id];
  if (sparse_names_.empty()) return nullptr;
  const auto found = sparse_names_.find(id);
  return found == sparse_names_.end() ? nullptr : &found->second;
}

Result<std::optional<LabelId>> lookup_label_token_id(const LabelTokenMap& labels, std::string_view name) {
  if (auto ok = validate_label_token_name(name); !ok) return fail(std::move(ok.error()));
  return labels.id_of(name);
}

Result<std::vector<std::string>> node_record_label_names(const NodeRecord& node, const LabelCatalog& catalog) {
  std::vector<std::string> names;
  names.reserve(node.labels.count());
  for (const LabelId id : node.labels) {
    const std::string* name = catalog.node_labels.name_of(id);
    if (name == nullptr) {
      return fail(EngineError::invalid_operation(
          fmt::format("node record {} references missing node label_id {}", node.id, id)));
    }
    names.push_back(*name);
  }
  return names;
}

}  // namespace velvaroot
