// Canonical keys of normalized node and edge filters.
//
// Layout: one tag byte, then the variant's payload; LP(x) is x's length as u64 BE followed by x.
//
//   node tag  edge tag  variant          payload
//   0         0         AlwaysTrue       -
//   1         1         AlwaysFalse      -
//   11        15        IdRange          lower present (1), lower u64 BE, upper present (1), upper u64 BE,
//                                        lower inclusive (1), upper inclusive (1); absent values as 0
//   12        -         KeyEquals        LP(key)
//   13        -         KeyIn            LP(key) per key, no count
//   2         2         PropertyEquals   LP(property), LP(canonical value key)
//   3         3         PropertyIn       LP(property), LP(canonical value key) per value, no count
//   4         4         PropertyRange    LP(property), lower bound, upper bound (encode_range_bound_key)
//   5         5         PropertyExists   LP(property)
//   6         6         PropertyMissing  LP(property)
//   7         8         UpdatedAtRange   lower i64 BE, upper i64 BE
//   14        7         WeightRange      as IdRange with the 32 bits of each f32, BE
//   15        16        CreatedAtRange   as IdRange with i64 BE values
//   -         9         ValidAt          instant i64 BE
//   -         10        ValidFromRange   lower i64 BE, upper i64 BE
//   -         11        ValidToRange     lower i64 BE, upper i64 BE
//   8         12        And              LP(child key) per child, no count
//   9         13        Or               LP(child key) per child, no count
//   10        14        Not              LP(child key)
//
// Absent optional values keep their width (presence byte 0, then zeros), so every variant of one tag has
// a fixed layout.
#include <bit>
#include <cstddef>
#include <type_traits>

#include "common/engine_error.hpp"
#include "common/byte_coding.hpp"
#include "common/msgpack_property.hpp"
#include "common/normalized_filter.hpp"

namespace velvaroot {

namespace {

using Key = std::vector<std::uint8_t>;

constexpr std::uint8_t kNodeTags[] = {0, 1, 11, 12, 13, 2, 3, 4, 5, 6, 7, 14, 15, 8, 9, 10};
constexpr std::uint8_t kEdgeTags[] = {0, 1, 15, 2, 3, 4, 5, 6, 7, 8, 16, 9, 10, 11, 12, 13, 14};
static_assert(std::size(kNodeTags) == std::variant_size_v<NormalizedNodeFilter::Variant>);
static_assert(std::size(kEdgeTags) == std::variant_size_v<NormalizedEdgeFilter::Variant>);

// Width of the inclusive flag, sign class, exponent and significand of a present range bound.
constexpr std::uint64_t kRangeBoundPayloadSize = 22;

void put_u64(Key& key, std::uint64_t v) { append_be(key, v); }
void put_i64(Key& key, std::int64_t v) { append_be(key, v); }
void put_bool(Key& key, bool v) { key.push_back(v ? 1 : 0); }

// Reserves a u64 length field; patch_length fills it with the number of bytes written since.
std::size_t open_length(Key& key) {
  const std::size_t at = key.size();
  key.resize(at + 8);
  return at;
}
void patch_length(Key& key, std::size_t at) {
  std::uint64_t len = key.size() - at - 8;
  for (int i = 7; i >= 0; --i, len >>= 8) key[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len);
}

void put_lp(Key& key, std::string_view text) {
  put_u64(key, text.size());
  key.insert(key.end(), text.begin(), text.end());
}
void put_lp(Key& key, const std::vector<std::uint8_t>& bytes) {
  put_u64(key, bytes.size());
  key.insert(key.end(), bytes.begin(), bytes.end());
}

template <class T, class Bits>
void put_optional_pair(Key& key, const std::optional<T>& lower, const std::optional<T>& upper, bool lower_inclusive,
                       bool upper_inclusive, Bits&& bits) {
  put_bool(key, lower.has_value());
  bits(lower ? *lower : T{});
  put_bool(key, upper.has_value());
  bits(upper ? *upper : T{});
  put_bool(key, lower_inclusive);
  put_bool(key, upper_inclusive);
}

// Writes the payload of a leaf variant (everything but And, Or and Not).
template <class Leaf>
void put_leaf(Key& key, const Leaf& f) {
  if constexpr (std::is_same_v<Leaf, FilterAlwaysTrue> || std::is_same_v<Leaf, FilterAlwaysFalse>) {
    // tag only
  } else if constexpr (std::is_same_v<Leaf, FilterIdRange>) {
    put_optional_pair(key, f.lower, f.upper, f.lower_inclusive, f.upper_inclusive,
                      [&](std::uint64_t v) { put_u64(key, v); });
  } else if constexpr (std::is_same_v<Leaf, FilterKeyEquals>) {
    put_lp(key, f.key);
  } else if constexpr (std::is_same_v<Leaf, FilterKeyIn>) {
    for (const std::string& k : f.keys) put_lp(key, k);
  } else if constexpr (std::is_same_v<Leaf, FilterPropertyEquals>) {
    put_lp(key, f.property);
    const std::size_t at = open_length(key);
    append_prop_value_canonical_key(f.value, key);
    patch_length(key, at);
  } else if constexpr (std::is_same_v<Leaf, FilterPropertyIn>) {
    put_lp(key, f.property);
    for (const auto& value_key : f.value_keys) put_lp(key, value_key);
  } else if constexpr (std::is_same_v<Leaf, FilterPropertyRange>) {
    put_lp(key, f.property);
    encode_range_bound_key(key, f.lower);
    encode_range_bound_key(key, f.upper);
  } else if constexpr (std::is_same_v<Leaf, FilterPropertyExists> || std::is_same_v<Leaf, FilterPropertyMissing>) {
    put_lp(key, f.property);
  } else if constexpr (std::is_same_v<Leaf, FilterUpdatedAtRange> || std::is_same_v<Leaf, FilterValidFromRange> ||
                       std::is_same_v<Leaf, FilterValidToRange>) {
    put_i64(key, f.lower);
    put_i64(key, f.upper);
  } else if constexpr (std::is_same_v<Leaf, FilterWeightRange>) {
    put_optional_pair(key, f.lower, f.upper, f.lower_inclusive, f.upper_inclusive,
                      [&](float v) { append_be(key, v); });
  } else if constexpr (std::is_same_v<Leaf, FilterCreatedAtRange>) {
    put_optional_pair(key, f.lower, f.upper, f.lower_inclusive, f.upper_inclusive,
                      [&](std::int64_t v) { put_i64(key, v); });
  } else if constexpr (std::is_same_v<Leaf, FilterValidAt>) {
    put_i64(key, f.at);
  } else {
    static_assert(sizeof(Leaf) == 0, "unhandled filter variant");
  }
}

// Builds the key without recursion: every child key is written in place behind a reserved length
// field that is patched once the child is complete, which gives the same bytes as building each child
// key separately and appending it with its length, without a temporary per child and without a
// native stack frame per nesting level of the caller's tree.
template <class Filter, std::size_t kTagCount>
Key build_key(const Filter& root, const std::uint8_t (&tags)[kTagCount]) {
  struct Frame {
    const Filter* children;  // And/Or children, or the one Not child
    std::size_t count;
    std::size_t next = 0;
    std::size_t length_at = 0;
    bool child_open = false;
  };
  Key key;
  // Room for a small conjunction's key at once, instead of regrowing it a few times on every call.
  key.reserve(128);
  std::vector<Frame> stack;

  // Writes `f`'s tag and, for a leaf, its payload; a combinator pushes a frame for its children.
  auto start = [&](const Filter& f) {
    key.push_back(tags[f.node.index()]);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, FilterAnd<Filter>> || std::is_same_v<V, FilterOr<Filter>>) {
            stack.push_back(Frame{v.children.data(), v.children.size()});
          } else if constexpr (std::is_same_v<V, FilterNot<Filter>>) {
            if (!v.child) internal_fault("normalized Not filter must hold a child");
            stack.push_back(Frame{v.child.get(), 1});
          } else {
            put_leaf(key, v);
          }
        },
        f.node);
  };

  start(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.child_open) {
      patch_length(key, top.length_at);
      top.child_open = false;
    }
    if (top.next == top.count) {
      stack.pop_back();
      continue;
    }
    const Filter& child = top.children[top.next++];
    top.length_at = open_length(key);
    top.child_open = true;
    start(child);  // may push, invalidating `top`
  }
  return key;
}

}  // namespace

void encode_range_bound_key(Key& key, const std::optional<RangeBound>& bound) {
  if (!bound) {
    key.push_back(0);
    return;
  }
  const std::optional<ExactNumericForm> form = prop_value_exact_numeric_form(bound->value);
  if (!form) internal_fault("validated range bound must be numeric");
  key.push_back(1);
  put_u64(key, kRangeBoundPayloadSize);
  put_bool(key, bound->is_included());
  key.push_back(static_cast<std::uint8_t>(form->sign_class));
  append_be(key, static_cast<std::uint32_t>(form->exponent));
  put_u64(key, 0);  // upper half of the 128-bit significand
  put_u64(key, form->significand);
}

std::vector<std::uint8_t> node_filter_canonical_key(const NormalizedNodeFilter& filter) {
  return build_key(filter, kNodeTags);
}

std::vector<std::uint8_t> edge_filter_canonical_key(const NormalizedEdgeFilter& filter) {
  return build_key(filter, kEdgeTags);
}

}  // namespace velvaroot
