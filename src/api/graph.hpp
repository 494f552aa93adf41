// The graph requests of an open database: neighbours (plain, paged, batched, top-k), degrees and weighted
// degree sums, traversals, shortest and all shortest paths, connectivity, connected components,
// personalised PageRank, subgraph extraction and adjacency export.
#pragma once

#include "api/values.hpp"
#include "graph/connected_components.hpp"
#include "graph/connectivity.hpp"
#include "graph/graph_requests.hpp"
#include "graph/neighbor_selection.hpp"
#include "graph/node_degree_sums.hpp"
#include "graph/path_requests.hpp"
#include "graph/personalized_pagerank.hpp"
#include "graph/subgraph_export.hpp"
#include "graph/traversal.hpp"
