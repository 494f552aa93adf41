// The request of VelvaRoot.vector_search, converted from the method's bound arguments and checked before
// the engine is reached. All run with the interpreter lock held.
#pragma once

#include "core/doc_text.hpp"

#include "api/search.hpp"
#include "core/py_args.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// The method's text signature; the bound argument slots follow its parameter order.
inline constexpr const char* kVectorSearchDoc =
    "vector_search($self, mode, k, *, dense_query=None, sparse_query=None, label_filter=None, ef_search=None, "
    "scope_start_node_id=None, scope_max_depth=None, scope_direction=None, scope_edge_label_filter=None, "
    "scope_at_epoch=None, dense_weight=None, sparse_weight=None, fusion_mode=None)\n--\n\n"
    "Find the k nodes nearest to a dense query, best matching a sparse query, or both fused.\n"
    "\n"
    "Args:\n"
    "    mode: \"dense\" (HNSW over dense vectors, metric from the open option dense_vector_metric),\n"
    "        \"sparse\" (dot product over sparse vectors) or \"hybrid\" (both, fused).\n"
    "    k: how many hits at most (int).\n"
    "    dense_query: None or a list of floats of the database's dense dimension (dense, hybrid).\n"
    "    sparse_query: None or a list of (dimension: int, weight: float) tuples (sparse, hybrid).\n"
    VR_DOC_ARG_NODE_LABEL_FILTER("label_filter")
    "    ef_search: None (default 128) or the HNSW search breadth, > 0; larger is more exact.\n"
    "    scope_start_node_id: None (default: search every node) or a node id: only nodes reachable\n"
    "        from it within scope_max_depth hops are candidates.\n"
    "    scope_max_depth: hops of the scope; required with scope_start_node_id.\n"
    "    scope_direction: None (\"outgoing\"), \"outgoing\", \"incoming\" or \"both\".\n"
    "    scope_edge_label_filter: None or a list of edge label names the scope walk follows.\n"
    "    scope_at_epoch: None (now) or epoch milliseconds at which scope edges must be valid.\n"
    "    dense_weight: None (1.0) or the weight of the dense ranking in a hybrid fusion.\n"
    "    sparse_weight: None (1.0) or the weight of the sparse ranking in a hybrid fusion.\n"
    "    fusion_mode: None or \"weighted_rank\" (default: weight / (rank + 60) summed), \"reciprocal_rank\"\n"
    "        (the same with weights 1.0) or \"weighted_score\" (scores rescaled to [0, 1], weighted).\n"
    "\n"
    "Returns:\n"
    "    list[VectorHit]: node_id and score, best first (ties by ascending node id).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    ValueError: an unknown mode, fusion_mode, scope_direction or label filter mode, or a scope\n"
    "        without scope_max_depth.\n"
    "    VelvaRootError: the database is closed, the query the mode needs is missing or has the wrong\n"
    "        dimension, or the database has no dense vectors.\n";

// Converts every argument first (each conversion's own error, naming the argument), then checks in order:
// the mode word, the label filter, the fusion word, and, with a scope start node, the required max depth
// and the direction word. Without a scope start node the other scope arguments are converted but
// ignored (the direction word is not judged).
PyResult<VectorSearchRequest> parse_vector_search_request(const BoundArguments& a);

}  // namespace velvaroot::py
