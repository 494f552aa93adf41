// Positions in JSON text for the readers' error messages. The readers run the library's event reader over
// a TrackedIterator, so a refusal raised from inside an event handler (too deep, wrong shape) can still
// name where in the text it happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace velvaroot::json_detail {

// An input iterator over the text that records one past the furthest byte the reader has looked at.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator() = default;
  TrackedIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
  reference operator*() const {
    if (p_ >= *reached_) *reached_ = p_ + 1;
    return *p_;
  }
  TrackedIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator old = *this;
    ++p_;
    return old;
  }
  friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char** reached_ = nullptr;
};

// 1-based line and column of the last byte read (`offset` is one past it).
std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t offset);

}  // namespace velvaroot::json_detail
