// VelvaRoot methods: shortest paths.
//
// Both methods read one published view with the interpreter lock released. No path is not an error: None
// or an empty list. A weight that cannot be read or used fails the whole call; no partial list is built.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/graph.hpp"
#include "requests/graph_args.hpp"
#include "results/graph_results.hpp"
#include "core/doc_text.hpp"
#include "core/py_lists.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// The header up to "--" serves twice: CPython reads it as the method's text signature, and
// ArgumentSpec::from_signature builds the binder from the same text. So the parameter order here
// fixes the slot indexes that parse_path_call reads, from from_id as bound[0] to max_cost as
// bound[7].
constexpr const char* kShortestPathDoc =
    "shortest_path($self, from_id, to_id, *, direction=\"outgoing\", edge_label_filter=None, weight_field=None, "
    "at_epoch=None, max_depth=None, max_cost=None)\n--\n\n"
    "Find a shortest path between two nodes (fewest hops, or least total cost with weight_field).\n"
    "\n"
    "Args:\n"
    "    from_id: the start node id (int).\n"
    "    to_id: the target node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "    weight_field: None (default: count hops) or the name of a numeric edge property to use as\n"
    "        the cost of each edge (\"weight\" uses the stored edge weight).\n"
    "    max_depth: None (default: no limit) or the most hops a path may have.\n"
    "    max_cost: None (default: no limit) or the largest total cost a path may have.\n"
    "\n"
    "Returns:\n"
    "    ShortestPath | None: nodes and edges (id lists) and total_cost of one shortest path (the hop\n"
    "    count without weight_field), or None when there is none within the limits.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Same parameters as shortest_path plus max_paths as a ninth slot, which parse_path_call reads as
// bound[8] only when all_paths is true.
constexpr const char* kAllShortestPathsDoc =
    "all_shortest_paths($self, from_id, to_id, *, direction=\"outgoing\", edge_label_filter=None, "
    "weight_field=None, at_epoch=None, max_depth=None, max_cost=None, max_paths=None)\n--\n\n"
    "Find every shortest path between two nodes (all paths of the least hops or cost).\n"
    "\n"
    "Args:\n"
    "    from_id: the start node id (int).\n"
    "    to_id: the target node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "    weight_field: None (default: count hops) or the name of a numeric edge property to use as\n"
    "        the cost of each edge (\"weight\" uses the stored edge weight).\n"
    "    max_depth: None (default: no limit) or the most hops a path may have.\n"
    "    max_cost: None (default: no limit) or the largest total cost a path may have.\n"
    "    max_paths: None (default: all) or the most paths to return.\n"
    "\n"
    "Returns:\n"
    "    list[ShortestPath]: the paths, empty when there is none.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;

// Result of argument parsing: the two endpoint ids and the engine request built from the keywords.
// Both methods capture it by reference in their engine lambda.
struct PathCall {
  NodeId from = 0;
  NodeId to = 0;
  PathRequest request;
};

// Slots: from_id, to_id, direction, edge_label_filter, weight_field, at_epoch, max_depth, max_cost and, for
// all_shortest_paths, max_paths. Every argument is converted in declaration order before the direction is
// parsed.
PyResult<PathCall> parse_path_call(const BoundArguments& bound, bool all_paths) {
  // Fields are set one at a time, and VR_TRY returns on the first failed conversion. The error
  // raised therefore names the earliest bad argument in slot order, and a half-filled call never
  // leaves this function.
  PathCall call;
  PyResult<std::uint64_t> from = id_arg(bound[0], "from_id");
  VR_TRY(from);
  call.from = *from;
  PyResult<std::uint64_t> to = id_arg(bound[1], "to_id");
  VR_TRY(to);
  call.to = *to;
  // The direction is only read as text here and parsed at the end. With direction="sideways" and
  // max_depth="x", the max_depth error is raised, not the direction error.
  PyResult<std::string> direction = direction_text_arg(bound[2], "direction");
  VR_TRY(direction);
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(bound[3], "edge_label_filter");
  VR_TRY(labels);
  call.request.edge_label_filter = std::move(*labels);
  PyResult<std::optional<std::string>> weight_field = optional_str_arg(bound[4], "weight_field");
  VR_TRY(weight_field);
  call.request.weight_field = std::move(*weight_field);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(bound[5], "at_epoch");
  VR_TRY(at_epoch);
  call.request.at_epoch = *at_epoch;
  // max_depth is read as an unsigned 32-bit count and max_cost below as a double; None leaves
  // either limit unset.
  PyResult<std::optional<std::uint32_t>> max_depth = optional_u32_arg(bound[6], "max_depth");
  VR_TRY(max_depth);
  call.request.max_depth = *max_depth;
  PyResult<std::optional<double>> max_cost = optional_f64_arg(bound[7], "max_cost");
  VR_TRY(max_cost);
  call.request.max_cost = *max_cost;
  // Only all_shortest_paths declares a ninth slot; reading bound[8] for shortest_path would index
  // past its eight arguments.
  if (all_paths) {
    PyResult<std::optional<std::uint64_t>> max_paths = optional_u64_arg(bound[8], "max_paths");
    VR_TRY(max_paths);
    call.request.max_paths = *max_paths;
  }
  // Parsing the direction last means it is turned into an enum only once every other argument has
  // converted.
  PyResult<Direction> parsed = direction_from_text(*direction);
  VR_TRY(parsed);
  call.request.direction = *parsed;
  return call;
}

// Moves the node and edge id lists out of the engine result instead of copying them, and copies
// the cost. The source keeps moved-from vectors and is not used again.
ShortestPathValue path_value(ShortestPathResult&& path) {
  return ShortestPathValue{std::move(path.nodes), std::move(path.edges), path.cost};
}

PyResult<OwnedRef> velvaroot_shortest_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "shortest_path", kShortestPathDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<PathCall> call = parse_path_call(*bound, false);
  VR_TRY(call);
  // with_engine hands the database to the first lambda, which reads the parsed call by reference.
  // The second lambda turns the engine's answer into a Python object.
  return finish(with_engine(self, [&](Database& db) { return shortest_path(db, call->from, call->to, call->request); }),
                [](std::optional<ShortestPathResult>&& path) -> PyResult<OwnedRef> {
                  // An empty optional means no path within the limits and becomes None, not an
                  // exception.
                  if (!path) return none_result();
                  return create_py_object(g_shortest_path_class, path_value(std::move(*path)));
                });
}

PyResult<OwnedRef> velvaroot_all_shortest_paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "all_shortest_paths", kAllShortestPathsDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<PathCall> call = parse_path_call(*bound, true);
  VR_TRY(call);
  return finish(
      with_engine(self, [&](Database& db) { return all_shortest_paths(db, call->from, call->to, call->request); }),
      [](std::vector<ShortestPathResult>&& paths) -> PyResult<OwnedRef> {
        // Each engine path becomes one ShortestPathValue. reserve sizes the vector once, and an
        // empty result gives an empty Python list.
        std::vector<ShortestPathValue> values;
        values.reserve(paths.size());
        for (ShortestPathResult& path : paths) values.push_back(path_value(std::move(path)));
        return records_to_py_list(g_shortest_path_class, std::move(values));
      });
}

// Every method here uses the vector calling convention with keyword names, matching the (self,
// args, nargs, kwnames) shape of the functions above.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each entry pairs a number with the Python-visible name, the fastcall wrapper and the same doc
// string that built the method's ArgumentSpec, so help text and binding come from one text.
const NumberedMethod kPathMethods[] = {
    {86, {"shortest_path", fastcall_method<velvaroot_shortest_path>(), kFastcall, kShortestPathDoc}},
    {88, {"all_shortest_paths", fastcall_method<velvaroot_all_shortest_paths>(), kFastcall, kAllShortestPathsDoc}},
};

}  // namespace

// The span views a static array, so it stays valid for the program's lifetime.
std::span<const NumberedMethod> path_methods() {
  return kPathMethods;
}

}  // namespace velvaroot::py
