#include "requests/request_queries.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "core/py_convert.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_labels.hpp"

namespace velvaroot::py {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A list's items are read one at a time with a strong reference each: the conversions below can run user
// code (__index__, __float__) that changes the list under the walk.
template <class Each>
PyStatus for_each_list_item(PyObject* list, Each&& each) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(list, i));
    if (PyStatus ok = each(i, item.get()); !ok) return ok;
  }
  return {};
}

// The keys of a small filter object, with their values, read once when each key is an exact str: its
// presence tests and lookups then compare texts instead of hashing a name into the dict for every operator it
// could hold. Otherwise (a larger dict, a key of another type, whose comparison could run user code) every
// test asks the dict, as before. Valid only while the dict is unchanged, so it is used before any value is
// converted; a value taken from it is held by a strong reference from then on.
class FilterKeys {
 public:
  explicit FilterKeys(PyObject* dict) : dict_(dict) {
    if (PyDict_Size(dict) > static_cast<Py_ssize_t>(kMost)) return;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || count_ == kMost) return;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) {
        PyErr_Clear();  // the dict is asked instead, which reports such a key where it always has
        return;
      }
      values_[count_] = value;
      names_[count_++] = std::string_view(data, static_cast<std::size_t>(size));
    }
    read_ = true;
  }

  // The value under `name` (an empty reference when absent), as py_dict_get_str gives it.
  PyResult<OwnedRef> get(std::string_view name) const {
    if (!read_) return py_dict_get_str(dict_, name);
    const std::size_t at = position(name);
    if (at == count_) return OwnedRef();
    return OwnedRef::borrow(values_[at]);
  }

  PyResult<bool> has(std::string_view name) const {
    if (!read_) return py_dict_contains_str(dict_, name);
    return holds(name);
  }

  PyResult<std::size_t> count(std::span<const std::string_view> names) const {
    if (!read_) return count_present_keys(dict_, names);
    std::size_t n = 0;
    for (std::string_view name : names) n += holds(name) ? 1 : 0;
    return n;
  }

  // reject_unknown_fields and reject_uppercase_filter_fields over the texts read once.
  PyStatus reject_unknown(std::span<const std::string_view> allowed, std::string_view ctx) const {
    if (!read_) return reject_unknown_fields(dict_, allowed, ctx);
    return reject_unknown_field_names(std::span(names_.data(), count_), allowed, ctx);
  }
  PyStatus reject_uppercase(std::string_view ctx) const {
    if (!read_) return reject_uppercase_filter_fields(dict_, ctx);
    return reject_uppercase_filter_field_names(std::span(names_.data(), count_), ctx);
  }

  // The two values of a dict that is exactly {"property": ..., "eq": ...}, in either order; false for any
  // other dict.
  bool property_equality(PyObject*& property, PyObject*& value) const noexcept {
    if (!read_ || count_ != 2) return false;
    const std::size_t p = names_[0] == "property" ? 0 : names_[1] == "property" ? 1 : 2;
    if (p == 2 || names_[1 - p] != "eq") return false;
    property = values_[p];
    value = values_[1 - p];
    return true;
  }

 private:
  static constexpr std::size_t kMost = 6;
  std::size_t position(std::string_view name) const noexcept {
    std::size_t i = 0;
    while (i < count_ && !same_field_name(names_[i], name)) ++i;
    return i;
  }
  bool holds(std::string_view name) const noexcept { return position(name) != count_; }
  PyObject* dict_;
  std::array<std::string_view, kMost> names_{};
  std::array<PyObject*, kMost> values_{};  // borrowed from the dict, like the names
  std::size_t count_ = 0;
  bool read_ = false;
};

// The context a nested part of a request is named by in errors ("node query filter and[1]"). Only an error
// reads it, yet every part gets one: it is put together in a buffer on the stack, without a format pass,
// and on the heap only when it outgrows the buffer (deeply nested trees).
class ContextText {
 public:
  template <class... Parts>
  explicit ContextText(const Parts&... parts) {
    (append(parts), ...);
  }
  ContextText(const ContextText&) = delete;
  ContextText& operator=(const ContextText&) = delete;

  operator std::string_view() const noexcept {
    return spilled_ ? std::string_view(heap_) : std::string_view(inline_, size_);
  }

 private:
  void append(std::string_view part) {
    if (!spilled_ && size_ + part.size() <= sizeof inline_) {
      std::copy(part.begin(), part.end(), inline_ + size_);
      size_ += part.size();
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_, size_);
      spilled_ = true;
    }
    heap_.append(part);
  }
  void append(const char* part) { append(std::string_view(part)); }
  void append(Py_ssize_t index) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  char inline_[120];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string heap_;
};

// The top-level fields of a request dict, found in one pass over its keys: a request names a few of the
// dozen fields a parser asks about, so comparing its keys once beats hashing every field name into it. Taken
// when the dict is small and each key an exact str, whose comparison runs no user code; otherwise every
// question goes to the dict, as before. Keys and values are held by strong references, since converting one
// value can run user code that changes the dict.
class RequestFields {
 public:
  explicit RequestFields(PyObject* dict) : dict_(dict) {
    if (PyDict_Size(dict) > static_cast<Py_ssize_t>(kMost)) return;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || count_ == kMost) return;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) {
        PyErr_Clear();  // the dict is asked instead, which reports such a key where it always has
        return;
      }
      Entry& e = entries_[count_++];
      e.key = OwnedRef::borrow(key);
      e.value = OwnedRef::borrow(value);
      e.name = std::string_view(data, static_cast<std::size_t>(size));
    }
    read_ = true;
  }
  RequestFields(const RequestFields&) = delete;
  RequestFields& operator=(const RequestFields&) = delete;

  // The value under `name`, or an empty reference when the request has none; None counts as absent.
  PyResult<OwnedRef> optional(std::string_view name) const {
    if (!read_) return get_optional_field(dict_, name);
    const Entry* e = find(name);
    if (e == nullptr || e->value.get() == Py_None) return OwnedRef();
    return OwnedRef::borrow(e->value.get());
  }

  // Whether the request holds `name` at all (None included).
  PyResult<bool> has(std::string_view name) const {
    if (!read_) return py_dict_contains_str(dict_, name);
    return find(name) != nullptr;
  }

 private:
  static constexpr std::size_t kMost = 12;
  struct Entry {
    OwnedRef key;
    OwnedRef value;
    std::string_view name;
  };
  const Entry* find(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      if (entries_[i].name == name) return &entries_[i];
    }
    return nullptr;
  }
  PyObject* dict_;
  std::array<Entry, kMost> entries_{};
  std::size_t count_ = 0;
  bool read_ = false;
};

// --- Range objects ---------------------------------------------------------------------------------

struct RangeKeys {
  OwnedRef gt, gte, lt, lte;
};

// The shared range rules: both exclusive and inclusive forms of a side refused, then at least one bound.
// Presence decides: a None value counts as given.
PyResult<RangeKeys> read_range_keys(PyObject* dict, std::string_view ctx) {
  RangeKeys keys;
  PyResult<OwnedRef> gt = py_dict_get_str(dict, "gt");
  VR_TRY(gt);
  PyResult<OwnedRef> gte = py_dict_get_str(dict, "gte");
  VR_TRY(gte);
  if (*gt && *gte) {
    return py_fail(lazy_value_error(fmt::format("{} range predicate cannot specify both gt and gte", ctx)));
  }
  PyResult<OwnedRef> lt = py_dict_get_str(dict, "lt");
  VR_TRY(lt);
  PyResult<OwnedRef> lte = py_dict_get_str(dict, "lte");
  VR_TRY(lte);
  if (*lt && *lte) {
    return py_fail(lazy_value_error(fmt::format("{} range predicate cannot specify both lt and lte", ctx)));
  }
  if (!*gt && !*gte && !*lt && !*lte) {
    return py_fail(
        lazy_value_error(fmt::format("{} range predicate requires at least one of gt, gte, lt, or lte", ctx)));
  }
  keys.gt = std::move(*gt);
  keys.gte = std::move(*gte);
  keys.lt = std::move(*lt);
  keys.lte = std::move(*lte);
  return keys;
}

struct TimeRange {
  std::optional<std::int64_t> lower_ms;
  std::optional<std::int64_t> upper_ms;
};

// Exclusive bounds become inclusive ones; a bound that leaves no value gives the empty range, but only
// after every given value has been converted and checked.
PyResult<TimeRange> parse_time_range(PyObject* dict, std::string_view ctx) {
  PyResult<RangeKeys> keys = read_range_keys(dict, ctx);
  VR_TRY(keys);
  TimeRange range;
  bool empty = false;
  auto read = [&](const OwnedRef& value, std::string_view key) -> PyResult<std::optional<std::int64_t>> {
    if (!value) return std::optional<std::int64_t>{};
    PyResult<std::int64_t> ms = extract_strict_i64(value.get(), fmt::format("{} {}", ctx, key));
    VR_TRY(ms);
    return std::optional<std::int64_t>{*ms};
  };
  PyResult<std::optional<std::int64_t>> gt = read(keys->gt, "gt");
  VR_TRY(gt);
  PyResult<std::optional<std::int64_t>> gte = read(keys->gte, "gte");
  VR_TRY(gte);
  PyResult<std::optional<std::int64_t>> lt = read(keys->lt, "lt");
  VR_TRY(lt);
  PyResult<std::optional<std::int64_t>> lte = read(keys->lte, "lte");
  VR_TRY(lte);
  if (*gt) {
    if (**gt == kI64Max) {
      empty = true;
    } else {
      range.lower_ms = **gt + 1;
    }
  } else {
    range.lower_ms = *gte;
  }
  if (*lt) {
    if (**lt == kI64Min) {
      empty = true;
    } else {
      range.upper_ms = **lt - 1;
    }
  } else {
    range.upper_ms = *lte;
  }
  if (empty) return TimeRange{kI64Max, kI64Min};
  return range;
}

struct WeightBounds {
  std::optional<float> lower;
  std::optional<float> upper;
};

// Exclusive bounds move one step on the 32-bit float grid; from a zero of either sign the step is the
// smallest subnormal.
PyResult<WeightBounds> parse_weight_range(PyObject* dict, std::string_view ctx) {
  PyResult<RangeKeys> keys = read_range_keys(dict, ctx);
  VR_TRY(keys);
  auto read = [&](const OwnedRef& value, std::string_view key) -> PyResult<std::optional<float>> {
    if (!value) return std::optional<float>{};
    PyResult<float> w = extract_strict_f32(value.get(), fmt::format("{} {}", ctx, key));
    VR_TRY(w);
    return std::optional<float>{*w};
  };
  PyResult<std::optional<float>> gt = read(keys->gt, "gt");
  VR_TRY(gt);
  PyResult<std::optional<float>> gte = read(keys->gte, "gte");
  VR_TRY(gte);
  PyResult<std::optional<float>> lt = read(keys->lt, "lt");
  VR_TRY(lt);
  PyResult<std::optional<float>> lte = read(keys->lte, "lte");
  VR_TRY(lte);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  WeightBounds bounds;
  if (*gt) {
    bounds.lower = **gt == 0.0F ? std::numeric_limits<float>::denorm_min() : std::nextafter(**gt, kInf);
  } else {
    bounds.lower = *gte;
  }
  if (*lt) {
    bounds.upper = **lt == 0.0F ? -std::numeric_limits<float>::denorm_min() : std::nextafter(**lt, -kInf);
  } else {
    bounds.upper = *lte;
  }
  return bounds;
}

PyResult<std::pair<std::optional<RangeBound>, std::optional<RangeBound>>> parse_property_range(PyObject* dict,
                                                                                               std::string_view ctx) {
  PyResult<RangeKeys> keys = read_range_keys(dict, ctx);
  VR_TRY(keys);
  auto read = [](const OwnedRef& value, bool included) -> PyResult<std::optional<RangeBound>> {
    if (!value) return std::optional<RangeBound>{};
    PyResult<PropValue> v = py_to_prop_value(value.get());
    VR_TRY(v);
    return std::optional<RangeBound>{included ? RangeBound::included(std::move(*v))
                                              : RangeBound::excluded(std::move(*v))};
  };
  PyResult<std::optional<RangeBound>> lower = keys->gt ? read(keys->gt, false) : read(keys->gte, true);
  VR_TRY(lower);
  PyResult<std::optional<RangeBound>> upper = keys->lt ? read(keys->lt, false) : read(keys->lte, true);
  VR_TRY(upper);
  return std::pair{std::move(*lower), std::move(*upper)};
}

PyStatus require_true_flag(PyObject* dict, std::string_view key, std::string_view ctx) {
  PyResult<OwnedRef> value = py_dict_get_str(dict, key);
  VR_TRY(value);
  if (!*value || !PyBool_Check(value->get()) || value->get() != Py_True) {
    return py_fail(lazy_value_error(fmt::format("{} {} must be true", ctx, key)));
  }
  return {};
}

// --- Property predicates ---------------------------------------------------------------------------

// `keys` are the dict's, read by parse_tree; nothing between there and their last use here runs user code.
template <class Filter>
PyResult<Filter> parse_property_predicate(PyObject* dict, const FilterKeys& keys, std::string_view ctx) {
  PyResult<OwnedRef> property = keys.get("property");
  VR_TRY(property);
  if (!*property || property->get() == Py_None) {
    return py_fail(lazy_value_error(fmt::format("{} property is required", ctx)));
  }
  PyResult<std::string> key = extract_request_string(property->get());
  VR_TRY(key);
  if (key->empty()) return py_fail(lazy_value_error(fmt::format("{} property must be non-empty", ctx)));

  static constexpr std::array<std::string_view, 4> kRangeKeys{"gt", "gte", "lt", "lte"};
  static constexpr std::array<std::string_view, 4> kFamilies{"eq", "in", "exists", "missing"};
  PyResult<std::size_t> range_count = keys.count(kRangeKeys);
  VR_TRY(range_count);
  std::array<bool, 4> present{};
  std::size_t families = *range_count > 0 ? 1 : 0;
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    PyResult<bool> has = keys.has(kFamilies[i]);
    VR_TRY(has);
    present[i] = *has;
    families += *has ? 1 : 0;
  }
  if (families != 1) {
    return py_fail(
        lazy_value_error(fmt::format("{} property filter must specify exactly one operator family", ctx)));
  }
  if (present[0]) {
    static constexpr std::array<std::string_view, 2> kAllowed{"property", "eq"};
    VR_TRY(keys.reject_unknown(kAllowed, ctx));
    PyResult<OwnedRef> eq = keys.get("eq");
    VR_TRY(eq);
    PyResult<PropValue> value = py_to_prop_value(eq->get());
    VR_TRY(value);
    return Filter{FilterPropertyEquals{std::move(*key), std::move(*value)}};
  }
  if (present[1]) {
    static constexpr std::array<std::string_view, 2> kAllowed{"property", "in"};
    VR_TRY(keys.reject_unknown(kAllowed, ctx));
    PyResult<OwnedRef> in = keys.get("in");
    VR_TRY(in);
    VR_TRY(require_list(in->get()));
    if (PyList_Size(in->get()) == 0) {
      return py_fail(lazy_value_error(fmt::format("{} in must contain at least one value", ctx)));
    }
    FilterPropertyValues values{std::move(*key), {}};
    PyStatus read = for_each_list_item(in->get(), [&](Py_ssize_t, PyObject* item) -> PyStatus {
      PyResult<PropValue> value = py_to_prop_value(item);
      VR_TRY(value);
      values.values.push_back(std::move(*value));
      return {};
    });
    VR_TRY(read);
    return Filter{std::move(values)};
  }
  if (*range_count > 0) {
    static constexpr std::array<std::string_view, 5> kAllowed{"property", "gt", "gte", "lt", "lte"};
    VR_TRY(keys.reject_unknown(kAllowed, ctx));
    auto bounds = parse_property_range(dict, ctx);
    VR_TRY(bounds);
    return Filter{FilterPropertyRange{std::move(*key), std::move(bounds->first), std::move(bounds->second)}};
  }
  const bool exists = present[2];
  const std::string_view flag = exists ? "exists" : "missing";
  const std::array<std::string_view, 2> allowed{"property", flag};
  VR_TRY(keys.reject_unknown(allowed, ctx));
  VR_TRY(require_true_flag(dict, flag, ctx));
  if (exists) return Filter{FilterPropertyExists{std::move(*key)}};
  return Filter{FilterPropertyMissing{std::move(*key)}};
}

// --- Filter trees ----------------------------------------------------------------------------------

struct NodeTree {
  using Filter = NodeFilter;
  static constexpr std::array<std::string_view, 5> kSelectors{"and", "or", "not", "property", "updated_at"};
};
struct EdgeTree {
  using Filter = EdgeFilter;
  static constexpr std::array<std::string_view, 9> kSelectors{"and",        "or",         "not",
                                                              "property",   "weight",     "updated_at",
                                                              "valid_at",   "valid_from", "valid_to"};
};

template <class Tree>
PyResult<typename Tree::Filter> parse_tree(PyObject* object, std::string_view ctx, int depth);

template <class Tree>
PyResult<std::vector<typename Tree::Filter>> parse_children(const FilterKeys& keys, std::string_view selector,
                                                            std::string_view ctx, int depth) {
  using Filter = typename Tree::Filter;
  const std::array<std::string_view, 1> allowed{selector};
  VR_TRY(keys.reject_unknown(allowed, ctx));
  PyResult<OwnedRef> value = keys.get(selector);
  VR_TRY(value);
  VR_TRY(require_list(value->get()));
  if (PyList_Size(value->get()) == 0) {
    return py_fail(lazy_value_error(fmt::format("{} {} must contain at least one child", ctx, selector)));
  }
  std::vector<Filter> children;
  // Room for the usual few children at once; a longer list grows as it is read.
  constexpr Py_ssize_t kFewChildren = 8;
  children.reserve(static_cast<std::size_t>(std::min(PyList_Size(value->get()), kFewChildren)));
  PyStatus read = for_each_list_item(value->get(), [&](Py_ssize_t i, PyObject* item) -> PyStatus {
    PyResult<Filter> child = parse_tree<Tree>(item, ContextText(ctx, " ", selector, "[", i, "]"), depth + 1);
    VR_TRY(child);
    children.push_back(std::move(*child));
    return {};
  });
  VR_TRY(read);
  return children;
}

template <class Tree>
PyResult<typename Tree::Filter> parse_tree(PyObject* object, std::string_view ctx, int depth) {
  using Filter = typename Tree::Filter;
  constexpr bool kEdge = std::is_same_v<Tree, EdgeTree>;
  if (!PyDict_Check(object)) return py_fail(lazy_type_error(fmt::format("{} must be a dict", ctx)));
  if (PyDict_Size(object) == 0) return py_fail(lazy_value_error(fmt::format("{} must not be an empty object", ctx)));
  if (depth > kMaxRequestFilterDepth) {
    return py_fail(lazy_value_error(
        fmt::format("{} must not nest filters more than {} levels deep", ctx, kMaxRequestFilterDepth)));
  }
  const FilterKeys keys(object);
  // The commonest leaf, a property equal to a value, skips the selector and family checks, which its two
  // keys pass; the checks on its values are made in the same order, with the same errors, as below. A None
  // property takes the general path, which refuses it.
  if (PyObject *property = nullptr, *eq = nullptr; keys.property_equality(property, eq) && property != Py_None) {
    const OwnedRef held_property = OwnedRef::borrow(property);
    const OwnedRef held_value = OwnedRef::borrow(eq);
    PyResult<std::string> key = extract_request_string(held_property.get());
    VR_TRY(key);
    if (key->empty()) return py_fail(lazy_value_error(fmt::format("{} property must be non-empty", ctx)));
    PyResult<PropValue> value = py_to_prop_value(held_value.get());
    VR_TRY(value);
    return Filter{FilterPropertyEquals{std::move(*key), std::move(*value)}};
  }
  PyResult<std::size_t> count = keys.count(Tree::kSelectors);
  VR_TRY(count);
  if (*count != 1) {
    return py_fail(
        lazy_value_error(fmt::format("{} must contain exactly one boolean tag or leaf selector", ctx)));
  }
  VR_TRY(keys.reject_uppercase(ctx));

  std::string_view selector;
  for (std::string_view name : Tree::kSelectors) {
    PyResult<bool> has = keys.has(name);
    VR_TRY(has);
    if (*has) {
      selector = name;
      break;
    }
  }
  if (selector == "and" || selector == "or") {
    auto children = parse_children<Tree>(keys, selector, ctx, depth);
    VR_TRY(children);
    if (selector == "and") return Filter{FilterAnd<Filter>{std::move(*children)}};
    return Filter{FilterOr<Filter>{std::move(*children)}};
  }
  if (selector == "not") {
    static constexpr std::array<std::string_view, 1> kAllowed{"not"};
    VR_TRY(keys.reject_unknown(kAllowed, ctx));
    PyResult<OwnedRef> value = keys.get("not");
    VR_TRY(value);
    PyResult<Filter> child = parse_tree<Tree>(value->get(), ContextText(ctx, " not"), depth + 1);
    VR_TRY(child);
    return Filter{FilterNot<Filter>(std::move(*child))};
  }
  if (selector == "property") return parse_property_predicate<Filter>(object, keys, ctx);

  const std::array<std::string_view, 1> allowed{selector};
  VR_TRY(keys.reject_unknown(allowed, ctx));
  PyResult<OwnedRef> value = py_dict_get_str(object, selector);
  VR_TRY(value);
  if constexpr (!kEdge) {
    // The node's update-time range refuses keys other than the four bounds.
    VR_TRY(require_dict(value->get()));
    const std::string sub = fmt::format("{} updated_at", ctx);
    static constexpr std::array<std::string_view, 4> kBounds{"gt", "gte", "lt", "lte"};
    VR_TRY(reject_unknown_fields(value->get(), kBounds, sub));
    PyResult<TimeRange> range = parse_time_range(value->get(), sub);
    VR_TRY(range);
    return Filter{FilterUpdatedAtBounds{range->lower_ms, range->upper_ms}};
  } else {
    const std::string sub = fmt::format("{} {}", ctx, selector);
    if (selector == "valid_at") {
      PyResult<std::int64_t> at = extract_strict_i64(value->get(), sub);
      VR_TRY(at);
      return Filter{FilterValidAt{*at}};
    }
    VR_TRY(require_dict(value->get()));
    if (selector == "weight") {
      PyResult<WeightBounds> bounds = parse_weight_range(value->get(), sub);
      VR_TRY(bounds);
      return Filter{FilterEdgeWeightBounds{bounds->lower, bounds->upper}};
    }
    PyResult<TimeRange> range = parse_time_range(value->get(), sub);
    VR_TRY(range);
    if (selector == "updated_at") return Filter{FilterUpdatedAtBounds{range->lower_ms, range->upper_ms}};
    if (selector == "valid_from") return Filter{FilterValidFromBounds{range->lower_ms, range->upper_ms}};
    return Filter{FilterValidToBounds{range->lower_ms, range->upper_ms}};
  }
}

}  // namespace

PyResult<NodeFilter> parse_node_filter(PyObject* object, std::string_view ctx) {
  return parse_tree<NodeTree>(object, ctx, 1);
}

PyResult<EdgeFilter> parse_edge_filter(PyObject* object, std::string_view ctx) {
  return parse_tree<EdgeTree>(object, ctx, 1);
}

// --- Request fields --------------------------------------------------------------------------------

namespace {

// The field readers on a value already looked up: an empty reference is an absent (or None) field.
PyResult<std::vector<std::uint64_t>> id_list_of(const OwnedRef& value, std::string_view ctx) {
  std::vector<std::uint64_t> ids;
  if (!value) return ids;
  VR_TRY(require_list(value.get()));
  PyStatus read = for_each_list_item(value.get(), [&](Py_ssize_t i, PyObject* item) -> PyStatus {
    PyResult<std::uint64_t> id = extract_strict_u64(item, fmt::format("{}[{}]", ctx, i));
    VR_TRY(id);
    ids.push_back(*id);
    return {};
  });
  VR_TRY(read);
  return ids;
}

PyResult<std::optional<std::uint64_t>> limit_of(const OwnedRef& value, std::string_view ctx) {
  if (!value) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> limit = extract_strict_u64(value.get(), ctx);
  VR_TRY(limit);
  if (*limit == 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{*limit};
}

PyResult<std::optional<std::uint64_t>> after_of(const OwnedRef& value, std::string_view ctx) {
  if (!value) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> after = extract_strict_u64(value.get(), ctx);
  VR_TRY(after);
  return std::optional<std::uint64_t>{*after};
}

PyResult<std::optional<NodeLabelFilter>> label_filter_of(const OwnedRef& value, std::string_view ctx) {
  if (!value) return std::optional<NodeLabelFilter>{};
  PyResult<NodeLabelFilter> filter = parse_label_filter(value.get(), ctx);
  VR_TRY(filter);
  return std::optional<NodeLabelFilter>{std::move(*filter)};
}

PyResult<std::optional<NodeFilter>> node_filter_of(const OwnedRef& value, std::string_view ctx) {
  if (!value) return std::optional<NodeFilter>{};
  PyResult<NodeFilter> filter = parse_node_filter(value.get(), ContextText(ctx, " filter"));
  VR_TRY(filter);
  return std::optional<NodeFilter>{std::move(*filter)};
}

}  // namespace

PyResult<std::vector<std::uint64_t>> parse_id_list(PyObject* dict, std::string_view key, std::string_view ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  return id_list_of(*value, ctx);
}

PyResult<std::optional<std::uint64_t>> parse_limit_field(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, "limit");
  VR_TRY(value);
  return limit_of(*value, ctx);
}

PyResult<std::optional<std::uint64_t>> parse_after_field(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, "after");
  VR_TRY(value);
  return after_of(*value, ctx);
}

PyResult<std::optional<NodeLabelFilter>> parse_label_filter_field(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, "label_filter");
  VR_TRY(value);
  return label_filter_of(*value, ctx);
}

PyResult<std::optional<NodeFilter>> parse_node_filter_field(PyObject* dict, std::string_view ctx) {
  VR_TRY(reject_retired_where_fields(dict, ctx));
  PyResult<OwnedRef> value = get_optional_field(dict, "filter");
  VR_TRY(value);
  return node_filter_of(*value, ctx);
}

PyResult<std::optional<EdgeFilter>> parse_edge_filter_field(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, "filter");
  VR_TRY(value);
  if (!*value) return std::optional<EdgeFilter>{};
  PyResult<EdgeFilter> filter = parse_edge_filter(value->get(), ContextText(ctx, " filter"));
  VR_TRY(filter);
  return std::optional<EdgeFilter>{std::move(*filter)};
}

// --- Whole requests --------------------------------------------------------------------------------

PyResult<NodeQuery> parse_node_query(PyObject* dict) {
  // The fields are taken in a fixed order, so the first fault reported does not depend on the dict's order.
  const RequestFields fields(dict);
  NodeQuery query;
  PyResult<bool> label = fields.has("label");
  VR_TRY(label);
  VR_TRY(reject_retired_label(*label, "node query"));
  PyResult<OwnedRef> limit_value = fields.optional("limit");
  VR_TRY(limit_value);
  PyResult<std::optional<std::uint64_t>> limit = limit_of(*limit_value, "node query limit");
  VR_TRY(limit);
  query.limit = *limit;
  PyResult<OwnedRef> after_value = fields.optional("after");
  VR_TRY(after_value);
  PyResult<std::optional<std::uint64_t>> after = after_of(*after_value, "node query after");
  VR_TRY(after);
  query.after = *after;
  PyResult<OwnedRef> order_by = fields.optional("order_by");
  VR_TRY(order_by);
  if (*order_by) {
    PyResult<std::string> text = extract_request_string(order_by->get());
    VR_TRY(text);
    if (*text != "node_id_asc" && *text != "nodeIdAsc") {
      return py_fail(lazy_value_error(fmt::format("Invalid order_by '{}'. Must be 'node_id_asc'.", *text)));
    }
  }
  PyResult<OwnedRef> labels_value = fields.optional("label_filter");
  VR_TRY(labels_value);
  PyResult<std::optional<NodeLabelFilter>> labels = label_filter_of(*labels_value, "node query label_filter");
  VR_TRY(labels);
  query.label_filter = std::move(*labels);
  PyResult<OwnedRef> ids_value = fields.optional("ids");
  VR_TRY(ids_value);
  PyResult<std::vector<std::uint64_t>> ids = id_list_of(*ids_value, "node query ids");
  VR_TRY(ids);
  query.ids = std::move(*ids);
  PyResult<OwnedRef> keys = fields.optional("keys");
  VR_TRY(keys);
  if (*keys) {
    PyResult<std::vector<std::string>> texts = extract_string_list(keys->get());
    VR_TRY(texts);
    query.keys = std::move(*texts);
  }
  PyResult<bool> where = fields.has("where");
  VR_TRY(where);
  VR_TRY(reject_retired_where(*where, false, "node query"));
  PyResult<bool> predicates = fields.has("predicates");
  VR_TRY(predicates);
  VR_TRY(reject_retired_where(false, *predicates, "node query"));
  PyResult<OwnedRef> filter_value = fields.optional("filter");
  VR_TRY(filter_value);
  PyResult<std::optional<NodeFilter>> filter = node_filter_of(*filter_value, "node query");
  VR_TRY(filter);
  query.filter = std::move(*filter);
  PyResult<OwnedRef> full = fields.optional("allow_full_scan");
  VR_TRY(full);
  if (*full) {
    PyResult<bool> flag = extract_request_bool(full->get());
    VR_TRY(flag);
    query.allow_full_scan = *flag;
  }
  return query;
}

PyResult<EdgeQuery> parse_edge_query(PyObject* dict) {
  EdgeQuery query;
  VR_TRY(reject_retired_where_fields(dict, "edge query"));
  PyResult<std::optional<std::uint64_t>> limit = parse_limit_field(dict, "edge query limit");
  VR_TRY(limit);
  query.limit = *limit;
  PyResult<std::optional<std::uint64_t>> after = parse_after_field(dict, "edge query after");
  VR_TRY(after);
  query.after = *after;
  PyResult<std::optional<std::string>> label = get_optional_string_field(dict, "label");
  VR_TRY(label);
  query.label = std::move(*label);
  struct IdField {
    std::string_view key;
    std::string_view ctx;
    std::vector<std::uint64_t>* out;
  };
  const std::array<IdField, 4> fields{{{"ids", "edge query ids", &query.ids},
                                       {"from_ids", "edge query from_ids", &query.from_ids},
                                       {"to_ids", "edge query to_ids", &query.to_ids},
                                       {"endpoint_ids", "edge query endpoint_ids", &query.endpoint_ids}}};
  for (const IdField& field : fields) {
    PyResult<std::vector<std::uint64_t>> ids = parse_id_list(dict, field.key, field.ctx);
    VR_TRY(ids);
    *field.out = std::move(*ids);
  }
  PyResult<std::optional<EdgeFilter>> filter = parse_edge_filter_field(dict, "edge query");
  VR_TRY(filter);
  query.filter = std::move(*filter);
  PyResult<std::optional<bool>> full = get_optional_bool_field(dict, "allow_full_scan");
  VR_TRY(full);
  query.allow_full_scan = full->value_or(false);
  return query;
}

PyResult<NodeQuery> parse_node_query_request(PyObject* request) {
  PyResult<OwnedRef> dict = resolve_request_dict(request, "node query");
  VR_TRY(dict);
  return parse_node_query(dict->get());
}

PyResult<EdgeQuery> parse_edge_query_request(PyObject* request) {
  PyResult<OwnedRef> dict = resolve_request_dict(request, "edge query");
  VR_TRY(dict);
  return parse_edge_query(dict->get());
}

}  // namespace velvaroot::py
