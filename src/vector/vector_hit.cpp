/*
 * Sorts hits into the hit order, moving each into place by insertion when there are at most 20,
 * and handing longer lists to std::sort.
 */
#include "vector/vector_hit.hpp"

#include <algorithm>

namespace velvaroot {

void sort_vector_hits(std::span<VectorHit> hits) noexcept {
  if (hits.size() <= 20) {
    for (std::size_t i = 1; i < hits.size(); ++i) {
      const VectorHit h = hits[i];
      std::size_t j = i;
      while (j > 0 && vector_hit_before(h, hits[j - 1])) {
        hits[j] = hits[j - 1];
        --j;
      }
      hits[j] = h;
    }
    return;
  }
  std::sort(hits.begin(), hits.end(), vector_hit_before);
}

}  // namespace velvaroot
