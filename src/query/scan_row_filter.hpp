// A node filter prepared for testing stored rows in bulk. A scan tests the same filter on every row; the
// general test decodes each wanted property into a value and compares values, which costs more than the
// rest of the row. This form takes the filters a scan mostly meets (numbers compared for equality or
// range, properties present or missing, id, updated_at and weight bounds, under And, Or and Not), with the
// constants turned once into exact numeric forms, and tests a row on its metadata and its property bytes
// without building a value. Its answers are those of node_filter_matches_record.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/normalized_filter.hpp"
#include "common/property_value_semantics.hpp"
#include "common/records.hpp"
#include "query/property_bytes.hpp"

namespace velvaroot {

class ScanRowFilter {
 public:
  enum class Verdict : std::uint8_t { Fail, Pass, Undecided };

  // None when the filter holds a leaf this form does not take: key and created_at tests, IN lists, an
  // equality to anything but a finite number, or nesting deeper than filters may nest.
  static std::optional<ScanRowFilter> compile(const NormalizedNodeFilter& filter);

  // Whether some leaf reads a property; when none does, `props` is never read.
  bool reads_properties() const noexcept { return !names_.empty(); }

  // Tests one row: its id, updated_at, weight and MessagePack property map. Undecided when the map holds a
  // shape the byte reader does not take (the general test then decides, and reports broken bytes).
  Verdict test(NodeId id, std::int64_t updated_at, float weight, std::span<const std::uint8_t> props);

 private:
  enum class Kind : std::uint8_t {
    True, False, IdRange, UpdatedAt, Weight, Equals, Range, Exists, Missing, And, Or, Not
  };
  // A numeric constant, with its integer value when it is an integer an Int or a UInt could equal.
  struct Constant {
    ExactNumericForm form;
    bool integral = false;
    __int128 integer = 0;
  };
  struct Bound {
    bool present = false;
    bool numeric = false;  // a bound that is not a finite number fails every value
    bool inclusive = true;
    Constant value;
  };
  struct Op {
    Kind kind = Kind::True;
    std::uint32_t slot = 0;   // the property slot of a property leaf
    std::uint32_t first = 0;  // And, Or, Not: the index of the first child in `children_`
    std::uint32_t count = 0;  // And, Or: the number of children
    const NormalizedNodeFilter* leaf = nullptr;  // IdRange, UpdatedAt, Weight: the leaf itself
    Constant value;                              // Equals
    Bound lower, upper;                          // Range
  };

  static Constant constant_of(const ExactNumericForm& form);
  static std::strong_ordering compare(const NumericProbe& p, const Constant& c);
  // Appends `filter`'s op and answers its index; none when a leaf is not taken.
  std::optional<std::uint32_t> add(const NormalizedNodeFilter& filter, int depth);
  std::uint32_t slot_of(const std::string& name);
  bool eval(std::uint32_t op, NodeId id, std::int64_t updated_at, float weight) const;

  // When the filter is one integer equality or an And of them only: each leaf's slot and integer. A row
  // whose probed values are all integers is then decided by comparing them, without walking the ops.
  struct IntegerEquality {
    std::uint32_t slot = 0;
    __int128 integer = 0;
  };
  std::vector<IntegerEquality> integer_equalities_;

  std::vector<Op> ops_;
  std::vector<std::uint32_t> children_;
  std::uint32_t root_ = 0;
  std::vector<std::string> names_;
  std::optional<ProbeNames> probe_names_;
  std::vector<NumericProbe> probes_;
};

}  // namespace velvaroot
