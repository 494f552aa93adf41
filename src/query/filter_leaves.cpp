#include "query/filter_leaves.hpp"

#include <algorithm>

#include "common/msgpack_property.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {

namespace {
constexpr std::size_t kLinearInListMax = 16;
}  // namespace

bool property_in_list(const PropValue& value, const FilterPropertyIn& f) {
  if (f.values.size() <= kLinearInListMax || f.values.size() != f.value_keys.size()) {
    return std::any_of(f.values.begin(), f.values.end(),
                       [&](const PropValue& wanted) { return prop_value_semantic_eq(value, wanted); });
  }
  const auto key = prop_value_canonical_key(value);
  const auto hit = std::lower_bound(f.value_keys.begin(), f.value_keys.end(), key);
  if (hit == f.value_keys.end() || *hit != key) return false;
  const auto at = static_cast<std::size_t>(hit - f.value_keys.begin());
  // Equal keys mean equal numbers or equal encodings; semantic equality settles NaN and the like.
  return at < f.values.size() && prop_value_semantic_eq(value, f.values[at]);
}

}  // namespace velvaroot
