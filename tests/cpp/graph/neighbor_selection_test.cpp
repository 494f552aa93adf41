// The top-k selection: at most k entries kept while scoring in one pass, best first, earlier candidates
// winning ties for the last places, NaN ranked below every number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/neighbor_selection.hpp"

namespace velvaroot {
namespace {

std::vector<std::size_t> positions(const std::vector<ScoredCandidate>& kept) {
  std::vector<std::size_t> out;
  for (const ScoredCandidate& c : kept) out.push_back(c.position);
  return out;
}

TEST(NeighborSelection, KeepsTheBestWithEarlierCandidatesWinningTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> scores;
    std::uint64_t k;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {"two best of five", {1, 5, 3, 4, 2}, 2, {1, 3}},
      {"k beyond the count keeps all, best first", {1, 5, 3}, 1000, {1, 2, 0}},
      {"the largest k", {2, 1}, UINT64_MAX, {0, 1}},
      {"zero keeps nothing", {1, 2}, 0, {}},
      {"equal scores: the earliest win", {2, 2, 2, 2}, 2, {0, 1}},
      {"a better late score evicts the earliest of the weakest", {2, 2, 3}, 2, {2, 1}},
      {"negatives rank below positives", {-1, 0.5, -3}, 2, {1, 0}},
      {"NaN ranks last", {nan, 1, nan, 0}, 3, {1, 3, 2}},
      {"nothing to select", {}, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(positions(select_top_k(c.scores, c.k)), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace velvaroot
