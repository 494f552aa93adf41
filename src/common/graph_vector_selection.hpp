// Which vectors a node projection carries.
#pragma once

#include <cstdint>

namespace velvaroot {

// The values form a two-bit mask: Dense is 1, Sparse is 2, and Both equals their sum.
enum class GraphVectorSelection : std::uint8_t { None = 0, Dense = 1, Sparse = 2, Both = 3 };

// True for Dense and Both only; None and Sparse carry no dense vector.
inline bool selects_dense(GraphVectorSelection s) noexcept {
  return s == GraphVectorSelection::Dense || s == GraphVectorSelection::Both;
}
inline bool selects_sparse(GraphVectorSelection s) noexcept {
  return s == GraphVectorSelection::Sparse || s == GraphVectorSelection::Both;
}

}  // namespace velvaroot
