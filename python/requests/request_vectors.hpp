// The request of VelvaRoot.vector_search, converted from the method's bound arguments and checked before
// the engine is reached. All run with the interpreter lock held.
#pragma once

#include "api/search.hpp"
#include "core/py_args.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// The method's text signature; the bound argument slots follow its parameter order.
inline constexpr const char* kVectorSearchDoc =
    "vector_search($self, mode, k, *, dense_query=None, sparse_query=None, label_filter=None, ef_search=None, "
    "scope_start_node_id=None, scope_max_depth=None, scope_direction=None, scope_edge_label_filter=None, "
    "scope_at_epoch=None, dense_weight=None, sparse_weight=None, fusion_mode=None)\n--\n\n";

// Converts every argument first (each conversion's own error, naming the argument), then checks in order:
// the mode word, the label filter, the fusion word, and, with a scope start node, the required max depth
// and the direction word. Without a scope start node the other scope arguments are converted but
// ignored (the direction word is not judged).
PyResult<VectorSearchRequest> parse_vector_search_request(const BoundArguments& a);

}  // namespace velvaroot::py
