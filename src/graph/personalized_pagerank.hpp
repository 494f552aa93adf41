// Personalized PageRank from a set of seed nodes: a walk that follows outgoing edges with probability
// proportional to edge weight and, with probability one minus the damping factor (and from every node
// without usable outgoing edges), jumps back to a seed chosen uniformly.
//
// Exact runs power iterations over every node reachable from the seeds; Approx pushes residual mass
// forward from the seeds and touches only nodes whose residual per unit of outgoing weight exceeds the
// tolerance. Edges count when valid now; neighbours hidden now by a prune policy and deleted ones are
// left out; the seeds themselves are taken as found, prune policies notwithstanding.
//
// Threads: the caller's thread over one view. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

class Database;

enum class PprAlgorithm : std::uint8_t { Exact = 0, Approx = 1 };

struct PprOptions {
  PprAlgorithm algorithm = PprAlgorithm::Exact;
  // Strictly between 0 and 1.
  double damping_factor = 0.85;
  // Exact only.
  std::uint32_t max_iterations = 20;
  double epsilon = 1e-6;
  // Approx only; greater than 0.
  double approx_residual_tolerance = 1e-5;
  // Edge label names; empty: every label. Names none of which is known leave every node dangling.
  std::vector<std::string> edge_label_filter;
  std::optional<std::uint64_t> max_results;
};

struct PprApproxMeta {
  double residual_tolerance = 0.0;
  std::uint64_t pushes = 0;
  double max_remaining_residual = 0.0;
};

struct PersonalizedPageRankResult {
  // Highest score first, equal scores by ascending id; only scores above 0; cut to max_results.
  std::vector<std::pair<NodeId, double>> ranking;
  std::uint32_t iterations = 0;
  bool converged = true;
  PprAlgorithm algorithm = PprAlgorithm::Exact;
  // Approx only.
  std::optional<PprApproxMeta> approx;
};

// The approximate algorithm stops after this many push passes even with residual left. Non-negative
// weights never come near it (mass leaves the residual every pass); negative edge weights can feed a
// node's residual back to itself for ever, and the result then reports converged false.
inline constexpr std::uint64_t kMaxPushPasses = std::uint64_t{1} << 20;

// An empty seed list answers at once (empty, converged, 0 iterations). Otherwise InvalidOperation
// "damping_factor must be in (0.0, 1.0)" and, for Approx, "approx_residual_tolerance must be > 0.0"; then
// label resolution, seed lookup and neighbour read errors end the call. Seeds that do not exist are
// ignored; duplicates count once.
Result<PersonalizedPageRankResult> graph_personalized_pagerank(const ReadView& view, SeqNo read_seq,
                                                               std::span<const NodeId> seeds,
                                                               const PprOptions& options);

// graph_personalized_pagerank under one admitted read of `db`.
Result<PersonalizedPageRankResult> personalized_pagerank(Database& db, std::span<const NodeId> seeds,
                                                         const PprOptions& options);

}  // namespace velvaroot
