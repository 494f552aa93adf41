/*
 * Implements PropMap's sorted-vector operations. Lookup, replacement, insertion and removal each
 * binary-search for the first entry not below the key, then check whether that entry's key equals
 * it. Inserting at that index keeps keys ascending and unique, while push_back_sorted skips the
 * search and relies on the caller's ordering.
 */
#include "common/property_value.hpp"

#include <algorithm>

namespace velvaroot {

std::size_t PropMap::lower_bound(std::string_view key) const noexcept {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned: the byte
  // order property maps are kept in.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const PropMapEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  // Returns entries_.size() when every key sorts before the given one, which find, set and erase
  // treat as absent.
  return static_cast<std::size_t>(it - entries_.begin());
}

const PropValue* PropMap::find(std::string_view key) const noexcept {
  const std::size_t i = lower_bound(key);
  return i < entries_.size() && entries_[i].key == key ? &entries_[i].value : nullptr;
}

PropValue* PropMap::find(std::string_view key) noexcept {
  const std::size_t i = lower_bound(key);
  return i < entries_.size() && entries_[i].key == key ? &entries_[i].value : nullptr;
}

void PropMap::set(std::string key, PropValue value) {
  const std::size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].key == key) {
    entries_[i].value = std::move(value);
    return;
  }
  // Inserting at the lower bound puts the new key before the first larger key: b into [a, c] lands
  // at index 1, and later entries shift by one.
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), PropMapEntry{std::move(key), std::move(value)});
}

bool PropMap::erase(std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].key == key) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

void PropMap::clear() noexcept { entries_.clear(); }

void PropMap::push_back_sorted(std::string key, PropValue value) {
  entries_.push_back(PropMapEntry{std::move(key), std::move(value)});
}

void PropMap::reserve(std::size_t n) { entries_.reserve(n); }

}  // namespace velvaroot
