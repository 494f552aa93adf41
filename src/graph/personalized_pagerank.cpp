/*
 * Computes personalized PageRank scores from seed nodes over one view. The public entry validates
 * the options, resolves the label filter and deduplicates the seeds, keeping those whose metadata
 * is found. It then builds one NeighbourFetcher and passes the kept seeds to `exact` or `approx`.
 * Both read outgoing edges only through the fetcher in sorted batches, turn each row into per-edge
 * probabilities with transitions_of, and order their scores with `rank`. `exact` first discovers
 * every reachable node and then iterates over dense arrays; `approx` fetches each node once, in
 * the first pass that contains it, and spreads residual mass pass by pass.
 */
#include "graph/personalized_pagerank.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/interrupt.hpp"
#include "engine/read/source_list.hpp"
#include "graph/adjacency_snapshot.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/flat_id_map.hpp"
#include "graph/neighbors.hpp"

namespace velvaroot {

namespace {

using Ranking = std::vector<std::pair<NodeId, double>>;

// Converged keeps its default of true and iterations stay 0. Approx results start with zero pushes
// and zero residual, which `approx` overwrites at the end.
PersonalizedPageRankResult empty_result(const PprOptions& options) {
  PersonalizedPageRankResult result;
  result.algorithm = options.algorithm;
  if (options.algorithm == PprAlgorithm::Approx) {
    result.approx = PprApproxMeta{options.approx_residual_tolerance, 0, 0.0};
  }
  return result;
}

// Keeps scores above 0, highest first, ties by ascending id, then cuts to max_results.
void rank(Ranking& ranking, std::optional<std::uint64_t> max_results) {
  // The negated test drops zero, negative and NaN scores; a NaN left in would break the
  // comparator's strict ordering.
  std::erase_if(ranking, [](const auto& entry) { return !(entry.second > 0.0); });
  std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // A max_results of 0 empties the ranking.
  if (max_results && *max_results < ranking.size()) ranking.resize(static_cast<std::size_t>(*max_results));
}

// One node's outgoing transitions: (neighbour, probability) per edge in hit order, empty when dangling.
struct Transitions {
  double total_weight = 0.0;
  std::vector<std::pair<NodeId, double>> steps;
};

// Row `row` of a snapshot as transitions: the weights are summed in list order in 64-bit floating point.
Transitions transitions_of(const AdjacencySnapshot& snapshot, std::size_t row) {
  Transitions out;
  const std::uint64_t begin = snapshot.begin(row);
  const std::uint64_t end = snapshot.end(row);
  // An empty row yields zero total weight and no steps, which callers treat as dangling.
  if (begin == end) return out;
  double total = 0.0;
  // Example: weights 1 and 3 give a total of 4 and probabilities 0.25 and 0.75.
  for (std::uint64_t k = begin; k < end; ++k) total += static_cast<double>(snapshot.weights[k]);
  // Not greater than 0 (NaN included): dangling.
  if (!(total > 0.0)) return out;
  out.total_weight = total;
  out.steps.reserve(static_cast<std::size_t>(end - begin));
  for (std::uint64_t k = begin; k < end; ++k) {
    out.steps.emplace_back(snapshot.neighbors[k], static_cast<double>(snapshot.weights[k]) / total);
  }
  return out;
}

// The outgoing edges of a sorted batch of nodes valid now, as the neighbour batch lists them: per node in
// source order, without edges whose end is deleted or hidden now by a prune policy.
class NeighbourFetcher {
 public:
  // Keeps references to the view and the filter, so both must outlive the fetcher.
  NeighbourFetcher(const ReadView& view, SeqNo read_seq, const ResolvedEdgeLabelFilter& filter)
      : view_(view), read_seq_(read_seq), filter_(filter) {
    request_.direction = Direction::Outgoing;
    // NoKnownLabel gives an empty token list, which admits no edge.
    request_.labels = filter_.walk_filter();
    request_.at = graph_query_time(std::nullopt);
    // Weights are requested because transitions_of reads `snapshot.weights`.
    request_.columns.weights = true;
  }
  Result<AdjacencySnapshot> fetch(std::span<const NodeId> sorted_ids) const {
    auto snapshot = build_adjacency_snapshot(view_, read_seq_, sorted_ids, request_);
    if (!snapshot) return snapshot;
    // The batch is built first and then cleared of hidden or deleted ends, so transitions only
    // ever cover edges whose ends survive.
    if (auto ok = hide_endpoints(view_, read_seq_, *snapshot); !ok) return fail(std::move(ok.error()));
    return snapshot;
  }

 private:
  const ReadView& view_;
  SeqNo read_seq_;
  const ResolvedEdgeLabelFilter& filter_;
  AdjacencySnapshotRequest request_;
};

Result<PersonalizedPageRankResult> exact(const NeighbourFetcher& fetcher, const std::vector<NodeId>& seeds,
                                         const PprOptions& options) {
  // Discovery, breadth first from the seeds, one snapshot per frontier; the transitions of every node with
  // positive total weight are kept as met: its id, and its (neighbour, probability) run in the flat lists.
  FlatIdMap discovered;
  // Only membership matters here: a seed already counts as discovered and is not appended to
  // `order` again.
  for (const NodeId seed : seeds) discovered.try_emplace(seed, 0);
  std::vector<NodeId> order(seeds.begin(), seeds.end());
  std::vector<NodeId> walked;
  std::vector<std::uint64_t> walked_start{0};
  std::vector<NodeId> step_targets;
  std::vector<double> step_probabilities;
  std::vector<NodeId> frontier = seeds;
  std::vector<NodeId> next;
  // A node enters `next` only on its first discovery, so each node is fetched once, and the loop
  // ends when a frontier finds nothing new.
  while (!frontier.empty()) {
    std::sort(frontier.begin(), frontier.end());
    auto batch = fetcher.fetch(frontier);
    if (!batch) return fail(std::move(batch.error()));
    next.clear();
    for (std::size_t row = 0; row < batch->row_count(); ++row) {
      for (std::uint64_t k = batch->begin(row); k < batch->end(row); ++k) {
        const NodeId neighbor = batch->neighbors[k];
        // A row's neighbours are discovered even when its total weight is not positive, so a
        // dangling node's neighbours still take part.
        if (discovered.try_emplace(neighbor, 0).second) {
          order.push_back(neighbor);
          next.push_back(neighbor);
        }
      }
      Transitions t = transitions_of(*batch, row);
      if (t.steps.empty()) continue;
      // Steps of walked[w] occupy step_targets[walked_start[w] .. walked_start[w+1]).
      walked.push_back(batch->rows[row]);
      for (const auto& [target, p] : t.steps) {
        step_targets.push_back(target);
        step_probabilities.push_back(p);
      }
      walked_start.push_back(step_targets.size());
    }
    frontier.swap(next);
  }

  // Sorting makes dense positions follow ascending id; every step target was discovered, so
  // index_of always finds it.
  std::sort(order.begin(), order.end());
  const std::size_t n = order.size();
  const DenseNodePositions positions(order);
  const auto index_of = [&](NodeId id) { return static_cast<std::size_t>(positions.find(id)); };
  // Dense transition lists: offsets into (target index, probability) pairs, by position.
  std::vector<std::uint32_t> walked_at(n, DenseNodePositions::kAbsent);
  // Nodes that are absent from `walked` keep kAbsent and become dangling below.
  for (std::size_t w = 0; w < walked.size(); ++w) walked_at[index_of(walked[w])] = static_cast<std::uint32_t>(w);
  std::vector<std::size_t> offsets(n + 1, 0);
  std::vector<std::pair<std::size_t, double>> steps;
  steps.reserve(step_targets.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Node i's steps are steps[offsets[i] .. offsets[i+1]); a dangling node gets an empty range.
    offsets[i] = steps.size();
    const std::uint32_t w = walked_at[i];
    if (w == DenseNodePositions::kAbsent) continue;
    for (std::uint64_t k = walked_start[w]; k < walked_start[w + 1]; ++k) {
      steps.emplace_back(index_of(step_targets[k]), step_probabilities[k]);
    }
  }
  offsets[n] = steps.size();
  // Releases the flat lists before iterating.
  step_targets = {};
  step_probabilities = {};

  const double d = options.damping_factor;
  // Example: 4 kept seeds give each seed a share of 0.25, so the starting mass sums to 1.
  const double share = 1.0 / static_cast<double>(seeds.size());
  std::vector<std::size_t> seed_index;
  seed_index.reserve(seeds.size());
  for (const NodeId seed : seeds) seed_index.push_back(index_of(seed));
  std::vector<double> x(n, 0.0);
  for (const std::size_t s : seed_index) x[s] = share;
  std::vector<double> y(n, 0.0);

  PersonalizedPageRankResult result = empty_result(options);
  result.converged = false;
  while (result.iterations < options.max_iterations) {
    if (Status ok = check_stop(); !ok) return fail(std::move(ok.error()));
    std::fill(y.begin(), y.end(), 0.0);
    double dangling = 0.0;
    for (std::size_t u = 0; u < n; ++u) {
      if (x[u] == 0.0) continue;
      if (offsets[u] == offsets[u + 1]) {
        // Mass at a dangling node is returned to the seeds below instead of following edges.
        dangling += x[u];
        continue;
      }
      for (std::size_t k = offsets[u]; k < offsets[u + 1]; ++k) y[steps[k].first] += d * x[u] * steps[k].second;
    }
    // Example: d = 0.85, 2 seeds and dangling mass 0.2 add 0.075 + 0.085 = 0.16 to each seed.
    for (const std::size_t s : seed_index) y[s] += (1.0 - d) * share + d * dangling * share;
    double change = 0.0;
    // The L1 change between rounds; if it never falls below epsilon within max_iterations,
    // `converged` stays false. With max_iterations 0 the ranking is just the seed shares.
    for (std::size_t u = 0; u < n; ++u) change += std::abs(x[u] - y[u]);
    x.swap(y);
    ++result.iterations;
    if (change < options.epsilon) {
      result.converged = true;
      break;
    }
  }
  result.ranking.reserve(n);
  // Every discovered node is listed, and `rank` then drops those with no positive score.
  for (std::size_t u = 0; u < n; ++u) result.ranking.emplace_back(order[u], x[u]);
  rank(result.ranking, options.max_results);
  return result;
}

Result<PersonalizedPageRankResult> approx(const NeighbourFetcher& fetcher, const std::vector<NodeId>& seeds,
                                          const PprOptions& options) {
  const double d = options.damping_factor;
  const double tolerance = options.approx_residual_tolerance;
  const double share = 1.0 / static_cast<double>(seeds.size());
  IdMap<double> estimate;
  IdMap<double> residual;
  IdMap<Transitions> fetched;
  IdSet active;
  // Estimates start empty and each distinct seed holds its share as residual.
  for (const NodeId seed : seeds) {
    residual[seed] = share;
    active.insert(seed);
  }
  // The residual per unit of outgoing weight (the residual itself for a dangling node). A push needs a
  // finite ratio, so an overflowed residual stops moving instead of pushing infinities around.
  const auto ratio_of = [&](double r, const Transitions& t) { return t.total_weight > 0.0 ? r / t.total_weight : r; };
  const auto pushable = [&](double ratio) { return std::isfinite(ratio) && ratio > tolerance; };

  PersonalizedPageRankResult result = empty_result(options);
  std::uint64_t pushes = 0;
  std::uint64_t passes = 0;
  std::vector<NodeId> pass;
  std::vector<NodeId> unfetched;
  IdMap<double> pending;
  while (!active.empty()) {
    if (passes == kMaxPushPasses) {
      result.converged = false;
      break;
    }
    ++passes;
    if (Status ok = check_stop(); !ok) return fail(std::move(ok.error()));
    // `active` is cleared so this pass's pushes refill it for the next pass.
    pass.assign(active.begin(), active.end());
    active.clear();
    std::sort(pass.begin(), pass.end());
    unfetched.clear();
    for (const NodeId node : pass) {
      // Only nodes not yet fetched are read, in one batch per pass.
      if (!fetched.contains(node)) unfetched.push_back(node);
    }
    if (!unfetched.empty()) {
      auto batch = fetcher.fetch(unfetched);
      if (!batch) return fail(std::move(batch.error()));
      for (std::size_t row = 0; row < batch->row_count(); ++row) {
        fetched.emplace(batch->rows[row], transitions_of(*batch, row));
      }
    }
    pending.clear();
    double dangling_mass = 0.0;
    for (const NodeId u : pass) {
      const auto r_it = residual.find(u);
      const double rho = r_it == residual.end() ? 0.0 : r_it->second;
      if (rho == 0.0) continue;
      const Transitions& t = fetched.at(u);
      // Example: tolerance 1e-5, residual 3e-5 and total weight 4 give a ratio of 7.5e-6, so the
      // node is not pushed.
      if (!pushable(ratio_of(rho, t))) continue;
      // A push moves (1 - d) of the residual into the estimate and sends d of it along the edges
      // by probability; a dangling node's d part goes to the seeds evenly.
      r_it->second = 0.0;
      estimate[u] += (1.0 - d) * rho;
      ++pushes;
      if (t.steps.empty()) {
        dangling_mass += d * rho * share;
      } else {
        for (const auto& [v, q] : t.steps) pending[v] += d * rho * q;
      }
    }
    // Pushes collect in `pending` and are applied only after the whole pass, so each node in a
    // pass pushes the residual it had when the pass began.
    if (dangling_mass != 0.0) {
      for (const NodeId seed : seeds) pending[seed] += dangling_mass;
    }
    for (const auto& [v, increment] : pending) {
      double& r = residual[v];
      r += increment;
      // An increment that cancels the residual to exactly 0 leaves the node inactive.
      if (r == 0.0) continue;
      const auto f_it = fetched.find(v);
      // A node not yet fetched becomes active whenever its residual is non-zero, because its
      // weight total is unknown until the next pass fetches it.
      if (f_it == fetched.end() || pushable(ratio_of(r, f_it->second))) active.insert(v);
    }
  }
  // Starting from 0 means negative residuals report 0.
  double max_remaining = 0.0;
  for (const auto& [node, r] : residual) max_remaining = std::max(max_remaining, r);
  // `iterations` stays 0 for Approx; `pushes` counts node pushes over all passes.
  result.approx = PprApproxMeta{tolerance, pushes, max_remaining};
  result.ranking.reserve(estimate.size());
  for (const auto& [node, p] : estimate) result.ranking.emplace_back(node, p);
  rank(result.ranking, options.max_results);
  return result;
}

}  // namespace

Result<PersonalizedPageRankResult> graph_personalized_pagerank(const ReadView& view, SeqNo read_seq,
                                                               std::span<const NodeId> seeds,
                                                               const PprOptions& options) {
  // An empty seed list answers before options are checked, so invalid options go unreported.
  if (seeds.empty()) return empty_result(options);
  // Written so that NaN fails too.
  if (!(options.damping_factor > 0.0 && options.damping_factor < 1.0)) {
    return fail(EngineError::invalid_operation("damping_factor must be in (0.0, 1.0)"));
  }
  if (options.algorithm == PprAlgorithm::Approx && !(options.approx_residual_tolerance > 0.0)) {
    return fail(EngineError::invalid_operation("approx_residual_tolerance must be > 0.0"));
  }
  auto resolved = resolve_edge_label_filter(view.labels->edge_labels, options.edge_label_filter);
  if (!resolved) return fail(std::move(resolved.error()));

  std::vector<NodeId> distinct(seeds.begin(), seeds.end());
  std::sort(distinct.begin(), distinct.end());
  // After deduplication each distinct seed gets an equal share whatever its repeat count.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Existence is all a seed needs; the metadata lookup settles it without decoding records.
  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(distinct);
  if (!slots) return fail(std::move(slots.error()));
  std::vector<NodeId> kept;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if ((*slots)[i].state == NodeMetadataState::Found) kept.push_back(distinct[i]);
  }
  // With no seed found, the result is empty rather than an error.
  if (kept.empty()) return empty_result(options);

  const NeighbourFetcher fetcher(view, read_seq, resolved->filter);
  if (options.algorithm == PprAlgorithm::Exact) return exact(fetcher, kept, options);
  return approx(fetcher, kept, options);
}

Result<PersonalizedPageRankResult> personalized_pagerank(Database& db, std::span<const NodeId> seeds,
                                                         const PprOptions& options) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) {
    return graph_personalized_pagerank(view, read_seq, seeds, options);
  });
}

}  // namespace velvaroot
