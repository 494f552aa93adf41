#include "graph/personalized_pagerank.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/read/source_list.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors_batch.hpp"

namespace velvaroot {

namespace {

using Ranking = std::vector<std::pair<NodeId, double>>;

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
  std::erase_if(ranking, [](const auto& entry) { return !(entry.second > 0.0); });
  std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (max_results && *max_results < ranking.size()) ranking.resize(static_cast<std::size_t>(*max_results));
}

// One node's outgoing transitions: (neighbour, probability) per edge in hit order, empty when dangling.
struct Transitions {
  double total_weight = 0.0;
  std::vector<std::pair<NodeId, double>> steps;
};

Transitions transitions_of(const std::vector<NeighborHit>* hits) {
  Transitions out;
  if (hits == nullptr || hits->empty()) return out;
  double total = 0.0;
  for (const NeighborHit& hit : *hits) total += static_cast<double>(hit.weight);
  // Not greater than 0 (NaN included): dangling.
  if (!(total > 0.0)) return out;
  out.total_weight = total;
  out.steps.reserve(hits->size());
  for (const NeighborHit& hit : *hits) out.steps.emplace_back(hit.node_id, static_cast<double>(hit.weight) / total);
  return out;
}

const std::vector<NeighborHit>* hits_of(const NeighborBatch& batch, NodeId node) {
  const auto it = batch.find(node);
  return it == batch.end() ? nullptr : &it->second;
}

class NeighbourFetcher {
 public:
  NeighbourFetcher(const ReadView& view, SeqNo read_seq, const ResolvedEdgeLabelFilter& filter)
      : view_(view), read_seq_(read_seq) {
    query_.direction = Direction::Outgoing;
    // NoKnownLabel gives an empty token list, which admits no edge.
    if (!filter.is_unfiltered()) query_.label_tokens = filter.tokens();
  }
  Result<NeighborBatch> fetch(std::span<const NodeId> ids) const {
    return graph_neighbors_batch(view_, read_seq_, ids, query_);
  }

 private:
  const ReadView& view_;
  SeqNo read_seq_;
  NeighborBatchQuery query_;
};

Result<PersonalizedPageRankResult> exact(const NeighbourFetcher& fetcher, const std::vector<NodeId>& seeds,
                                         const PprOptions& options) {
  // Discovery, breadth first from the seeds; each node's transitions are kept as they are met.
  IdSet discovered(seeds.begin(), seeds.end());
  std::vector<NodeId> order(seeds.begin(), seeds.end());
  IdMap<Transitions> transitions;
  std::vector<NodeId> frontier = seeds;
  std::vector<NodeId> next;
  while (!frontier.empty()) {
    auto batch = fetcher.fetch(frontier);
    if (!batch) return fail(std::move(batch.error()));
    next.clear();
    for (const NodeId node : frontier) {
      const std::vector<NeighborHit>* hits = hits_of(*batch, node);
      if (hits == nullptr) continue;
      for (const NeighborHit& hit : *hits) {
        if (discovered.insert(hit.node_id).second) {
          order.push_back(hit.node_id);
          next.push_back(hit.node_id);
        }
      }
      transitions.emplace(node, transitions_of(hits));
    }
    frontier.swap(next);
  }

  std::sort(order.begin(), order.end());
  const std::size_t n = order.size();
  const auto index_of = [&](NodeId id) {
    return static_cast<std::size_t>(std::lower_bound(order.begin(), order.end(), id) - order.begin());
  };
  // Dense transition lists: offsets into (target index, probability) pairs.
  std::vector<std::size_t> offsets(n + 1, 0);
  std::vector<std::pair<std::size_t, double>> steps;
  for (std::size_t i = 0; i < n; ++i) {
    offsets[i] = steps.size();
    const auto it = transitions.find(order[i]);
    if (it == transitions.end()) continue;
    for (const auto& [target, p] : it->second.steps) steps.emplace_back(index_of(target), p);
  }
  offsets[n] = steps.size();
  transitions = {};

  const double d = options.damping_factor;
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
    std::fill(y.begin(), y.end(), 0.0);
    double dangling = 0.0;
    for (std::size_t u = 0; u < n; ++u) {
      if (x[u] == 0.0) continue;
      if (offsets[u] == offsets[u + 1]) {
        dangling += x[u];
        continue;
      }
      for (std::size_t k = offsets[u]; k < offsets[u + 1]; ++k) y[steps[k].first] += d * x[u] * steps[k].second;
    }
    for (const std::size_t s : seed_index) y[s] += (1.0 - d) * share + d * dangling * share;
    double change = 0.0;
    for (std::size_t u = 0; u < n; ++u) change += std::abs(x[u] - y[u]);
    x.swap(y);
    ++result.iterations;
    if (change < options.epsilon) {
      result.converged = true;
      break;
    }
  }
  result.ranking.reserve(n);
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
    pass.assign(active.begin(), active.end());
    active.clear();
    std::sort(pass.begin(), pass.end());
    unfetched.clear();
    for (const NodeId node : pass) {
      if (!fetched.contains(node)) unfetched.push_back(node);
    }
    if (!unfetched.empty()) {
      auto batch = fetcher.fetch(unfetched);
      if (!batch) return fail(std::move(batch.error()));
      for (const NodeId node : unfetched) fetched.emplace(node, transitions_of(hits_of(*batch, node)));
    }
    pending.clear();
    double dangling_mass = 0.0;
    for (const NodeId u : pass) {
      const auto r_it = residual.find(u);
      const double rho = r_it == residual.end() ? 0.0 : r_it->second;
      if (rho == 0.0) continue;
      const Transitions& t = fetched.at(u);
      if (!pushable(ratio_of(rho, t))) continue;
      r_it->second = 0.0;
      estimate[u] += (1.0 - d) * rho;
      ++pushes;
      if (t.steps.empty()) {
        dangling_mass += d * rho * share;
      } else {
        for (const auto& [v, q] : t.steps) pending[v] += d * rho * q;
      }
    }
    if (dangling_mass != 0.0) {
      for (const NodeId seed : seeds) pending[seed] += dangling_mass;
    }
    for (const auto& [v, increment] : pending) {
      double& r = residual[v];
      r += increment;
      if (r == 0.0) continue;
      const auto f_it = fetched.find(v);
      if (f_it == fetched.end() || pushable(ratio_of(r, f_it->second))) active.insert(v);
    }
  }
  double max_remaining = 0.0;
  for (const auto& [node, r] : residual) max_remaining = std::max(max_remaining, r);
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
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Existence is all a seed needs; the metadata lookup settles it without decoding records.
  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(distinct);
  if (!slots) return fail(std::move(slots.error()));
  std::vector<NodeId> kept;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if ((*slots)[i].state == NodeMetadataState::Found) kept.push_back(distinct[i]);
  }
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
