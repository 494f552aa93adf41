#include "query/filter_leaves.hpp"

#include <algorithm>

#include "common/msgpack_property.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {

namespace {

bool bytes_less(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool prop_value_in_list(const PropValue& value, std::span<const PropValue> values,
                        std::span<const std::vector<std::uint8_t>> sorted_keys) {
  const bool container = value.kind() == PropKind::Array || value.kind() == PropKind::Map;
  if (container || values.size() <= kLinearInListMax || values.size() != sorted_keys.size()) {
    return std::any_of(values.begin(), values.end(),
                       [&](const PropValue& wanted) { return prop_value_semantic_eq(value, wanted); });
  }
  // One probe buffer per thread: a record's probe allocates nothing once it has grown.
  thread_local std::vector<std::uint8_t> probe;
  probe.clear();
  append_prop_value_canonical_key(value, probe);
  const auto hit = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), probe, bytes_less);
  if (hit == sorted_keys.end() || *hit != probe) return false;
  // Equal keys mean equal numbers or equal encodings; semantic equality settles NaN.
  return prop_value_semantic_eq(value, values[static_cast<std::size_t>(hit - sorted_keys.begin())]);
}

bool property_in_list(const PropValue& value, const FilterPropertyIn& f) {
  return prop_value_in_list(value, f.values, f.value_keys);
}

}  // namespace velvaroot
