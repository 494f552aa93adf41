// VelvaRoot methods: neighbour listings and degrees.
//
// Arguments are converted in declaration order, then `direction` is parsed, then the engine is taken; the
// edge label filter is resolved inside the read, against the view's catalogue, so an unknown name never
// fails a call. The engine work runs with the interpreter lock released; result objects are built after it
// is taken back.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "api/graph.hpp"
#include "requests/graph_args.hpp"
#include "results/page_results.hpp"
#include "core/doc_text.hpp"
#include "core/py_lists.hpp"
#include "requests/request_dict.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Same convention as the other method files: a C array of arguments, its count and a tuple of
// keyword names.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// The signature's order (node_id, direction, edge_label_filter, limit, at_epoch, decay_lambda) is
// the slot order read_neighbors_args walks with its counter, so a change here needs the same
// change there.
constexpr const char* kNeighborsDoc =
    "neighbors($self, node_id, *, direction=\"outgoing\", edge_label_filter=None, limit=None, at_epoch=None, "
    "decay_lambda=None)\n--\n\n"
    "List the edges of a node and the neighbours at their other ends.\n"
    "\n"
    "Only edges valid at at_epoch count; deleted edges and neighbours hidden by a prune policy are\n"
    "left out.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "    limit: None or 0 (default: all) or the most entries to return.\n"
    VR_DOC_ARG_DECAY_LAMBDA
    "\n"
    "Returns:\n"
    "    list[NeighborEntry]: node_id, edge_id, label, weight (decayed when decay_lambda > 0),\n"
    "    valid_from and valid_to of each edge. An absent node has no neighbours.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// velvaroot_degrees reads slots 0 to 3 by fixed index in this signature's order: node_ids,
// direction, edge_label_filter, at_epoch.
constexpr const char* kDegreesDoc =
    "degrees($self, node_ids, *, direction=\"outgoing\", edge_label_filter=None, at_epoch=None)\n--\n\n"
    "Count the edges of many nodes at once.\n"
    "\n"
    "Args:\n"
    "    node_ids: a sequence of node ids (not str).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    dict[int, int]: node id to the number of its edges valid at at_epoch.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// velvaroot_neighbors_batch reads slots 0 to 4 by fixed index in this order, with decay_lambda at
// slot 4.
constexpr const char* kNeighborsBatchDoc =
    "neighbors_batch($self, node_ids, *, direction=\"outgoing\", edge_label_filter=None, at_epoch=None, "
    "decay_lambda=None)\n--\n\n"
    "Batch neighbor query: fetch neighbors for multiple nodes in one call.\n"
    "Returns dict[int, list[NeighborEntry]] mapping each queried node_id to its neighbors.\n"
    "\n"
    "Every node is answered from one snapshot; a node without neighbours has no entry, and duplicate\n"
    "ids collapse.\n"
    "\n"
    "Args:\n"
    "    node_ids: a sequence of node ids (not str).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    VR_DOC_ARG_DECAY_LAMBDA
    "\n"
    "Returns:\n"
    "    dict[int, list[NeighborEntry]]: as described above; key order is not defined.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// velvaroot_top_k_neighbors reads slots 0 to 6 by fixed index. scoring is slot 4, between
// edge_label_filter and at_epoch.
constexpr const char* kTopKNeighborsDoc =
    "top_k_neighbors($self, node_id, k, *, direction=\"outgoing\", edge_label_filter=None, scoring=\"weight\", "
    "at_epoch=None, decay_lambda=None)\n--\n\n"
    "Return the k highest-scoring edges of a node, with their neighbours.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    "    k: how many entries at most (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "    scoring: \"weight\" (default: the edge weight), \"recency\" (latest valid_from first) or \"decay\"\n"
    "        (weight * exp(-decay_lambda * age_hours), which needs decay_lambda).\n"
    "    decay_lambda: None (default) or the decay rate per hour >= 0; used only by scoring=\"decay\".\n"
    "\n"
    "Returns:\n"
    "    list[NeighborEntry]: at most k entries, highest score first; with \"decay\" the weight is the\n"
    "    decayed score.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE
    "    ValueError: an unknown scoring, or \"decay\" without a valid decay_lambda.\n";
// after sits between limit and at_epoch, matching where read_neighbors_args reads it when the
// request has an after member.
constexpr const char* kNeighborsPagedDoc =
    "neighbors_paged($self, node_id, *, direction=\"outgoing\", edge_label_filter=None, limit=None, after=None, "
    "at_epoch=None, decay_lambda=None)\n--\n\n"
    "Like neighbors, one page at a time, in ascending edge id order.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "    limit: None or 0 (default: all that are left) or the most entries of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an edge id).\n"
    VR_DOC_ARG_DECAY_LAMBDA
    "        With a decay rate the page is ordered by decayed weight and after is ignored.\n"
    "\n"
    "Returns:\n"
    "    NeighborPageResult: items (list[NeighborEntry]) and next_cursor (int or None).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;

// ---- Argument conversions ----

// The text of `direction`; "outgoing" when absent. Parsed only after every argument is converted.
PyResult<std::string> direction_text_arg(PyObject* object) {
  // Only a missing argument takes the default; an explicit None goes to str_arg like any other
  // value.
  if (object == nullptr) return std::string("outgoing");
  return str_arg(object, "direction");
}

// Used for limit and after. None or a missing argument leaves the field empty; anything else takes
// id_arg's conversion, so it has an id's range and a negative value raises OverflowError.
PyResult<std::optional<std::uint64_t>> optional_u64_arg(PyObject* object, std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> value = id_arg(object, name);
  VR_TRY(value);
  return std::optional<std::uint64_t>{*value};
}

// A number through the interpreter's float conversion, narrowed to 32 bits.
PyResult<std::optional<float>> decay_lambda_arg(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<float>{};
  // PyFloat_AsDouble accepts ints and other objects with __float__ as well as floats, so
  // decay_lambda=2 reads as 2.0.
  const double value = PyFloat_AsDouble(object);
  // -1.0 is also a legitimate result, so only the error indicator tells a failure apart.
  // decay_lambda=-1 passes this check and reaches the request as -1.0f.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    return py_fail(argument_error("decay_lambda", PendingException::fetch()));
  }
  // The double is narrowed to float before it reaches the request, so 0.1 is held as the nearest
  // float.
  return std::optional<float>{static_cast<float>(value)};
}

// The conversion error is re-wrapped with the name node_ids so the message points at that
// argument.
PyResult<std::vector<std::uint64_t>> node_ids_arg(PyObject* object) {
  PyResult<std::vector<std::uint64_t>> ids = extract_id_sequence(object);
  if (!ids) return py_fail(argument_error("node_ids", std::move(ids.error())));
  return std::move(*ids);
}

// ---- Results ----

NeighborEntryValue entry_value(NeighborEntry&& entry) {
  // Moves the label out of the entry and widens the weight to double for the Python-facing value;
  // the other fields are copied.
  return NeighborEntryValue{entry.node_id,    entry.edge_id, std::move(entry.label), static_cast<double>(entry.weight),
                            entry.valid_from, entry.valid_to};
}

// Reserves once for the whole list; the source entries are left moved-from.
std::vector<NeighborEntryValue> entry_values(std::vector<NeighborEntry>&& entries) {
  std::vector<NeighborEntryValue> values;
  values.reserve(entries.size());
  for (NeighborEntry& entry : entries) values.push_back(entry_value(std::move(entry)));
  return values;
}

// ---- Bodies ----

// The arguments neighbors and neighbors_paged share, converted in signature order so that the first bad
// one is the one reported: node_id, direction, edge_label_filter, limit, the paged form's after, at_epoch,
// decay_lambda. The direction's text is parsed only after every conversion.
template <class Request>
PyStatus read_neighbors_args(const BoundArguments& bound, Request& request) {
  // True only for a Request type that has an after member, so the paged branch below is compiled
  // only for NeighborsPagedRequest.
  constexpr bool kPaged = requires { request.after; };
  // Each read takes the next slot, so after shifts the later slots by one. at_epoch is slot 4 for
  // neighbors but slot 5 for neighbors_paged, and decay_lambda is slot 5 or 6.
  std::size_t slot = 0;
  PyResult<std::uint64_t> node_id = id_arg(bound[slot++], "node_id");
  VR_TRY(node_id);
  request.node_id = *node_id;
  PyResult<std::string> direction = direction_text_arg(bound[slot++]);
  VR_TRY(direction);
  PyResult<std::vector<std::string>> filter = edge_label_filter_arg(bound[slot++], "edge_label_filter");
  VR_TRY(filter);
  request.edge_label_filter = std::move(*filter);
  PyResult<std::optional<std::uint64_t>> limit = optional_u64_arg(bound[slot++], "limit");
  VR_TRY(limit);
  request.limit = *limit;
  if constexpr (kPaged) {
    PyResult<std::optional<std::uint64_t>> after = optional_u64_arg(bound[slot++], "after");
    VR_TRY(after);
    request.after = *after;
  }
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(bound[slot++], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  PyResult<std::optional<float>> lambda = decay_lambda_arg(bound[slot++]);
  VR_TRY(lambda);
  request.decay_lambda = *lambda;
  // The request's direction is set only here, after every other field, from the text kept since
  // slot 1.
  PyResult<Direction> parsed = parse_direction(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  return {};
}

// Builds one list of NeighborEntry objects from the engine's vector once the read is done.
PyResult<OwnedRef> velvaroot_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "neighbors", kNeighborsDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  NeighborsRequest request;
  // A failing conversion returns here, before with_engine, so a malformed call never takes the
  // engine.
  VR_TRY(read_neighbors_args(*bound, request));
  // request is captured by reference; with_engine runs the lambda and returns before request goes
  // out of scope.
  return finish(with_engine(self, [&](Database& db) { return neighbors(db, request); }),
                [](std::vector<NeighborEntry>&& entries) {
                  return records_to_py_list(g_neighbor_entry_class, entry_values(std::move(entries)));
                });
}

// next_cursor from the engine is handed through unchanged; the docstring says it is an edge id for
// the next call's after.
PyResult<OwnedRef> velvaroot_neighbors_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "neighbors_paged", kNeighborsPagedDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  NeighborsPagedRequest request;
  VR_TRY(read_neighbors_args(*bound, request));
  return finish(
      with_engine(self, [&](Database& db) { return neighbors_paged(db, request); }), [](NeighborEntryPage&& page) {
        return create_py_object(g_neighbor_page_result_class,
                                NeighborPageResultValue{entry_values(std::move(page.items)), page.next_cursor});
      });
}

// Converts in the same order as neighbors, but with fixed slot indices because there is no shared
// reader.
PyResult<OwnedRef> velvaroot_degrees(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "degrees", kDegreesDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  DegreesRequest request;
  PyResult<std::vector<std::uint64_t>> ids = node_ids_arg((*bound)[0]);
  VR_TRY(ids);
  request.node_ids = std::move(*ids);
  PyResult<std::string> direction = direction_text_arg((*bound)[1]);
  VR_TRY(direction);
  PyResult<std::vector<std::string>> filter = edge_label_filter_arg((*bound)[2], "edge_label_filter");
  VR_TRY(filter);
  request.edge_label_filter = std::move(*filter);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg((*bound)[3], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  PyResult<Direction> parsed = parse_direction(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  // The counts are copied into an unordered_map for u64_map_to_py_dict; if an id repeats in
  // counts, emplace keeps its first count.
  return finish(with_engine(self, [&](Database& db) { return degrees(db, request); }), [](DegreeCounts&& counts) {
    std::unordered_map<std::uint64_t, std::uint64_t> map;
    map.reserve(counts.size());
    for (const auto& [id, degree] : counts) map.emplace(id, degree);
    return u64_map_to_py_dict(std::move(map));
  });
}

// Converts like degrees plus decay_lambda at slot 4, then parses direction last.
PyResult<OwnedRef> velvaroot_neighbors_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "neighbors_batch", kNeighborsBatchDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  NeighborsBatchRequest request;
  PyResult<std::vector<std::uint64_t>> ids = node_ids_arg((*bound)[0]);
  VR_TRY(ids);
  request.node_ids = std::move(*ids);
  PyResult<std::string> direction = direction_text_arg((*bound)[1]);
  VR_TRY(direction);
  PyResult<std::vector<std::string>> filter = edge_label_filter_arg((*bound)[2], "edge_label_filter");
  VR_TRY(filter);
  request.edge_label_filter = std::move(*filter);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg((*bound)[3], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  PyResult<std::optional<float>> lambda = decay_lambda_arg((*bound)[4]);
  VR_TRY(lambda);
  request.decay_lambda = *lambda;
  PyResult<Direction> parsed = parse_direction(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  using Batch = std::unordered_map<NodeId, std::vector<NeighborEntry>>;
  return finish(with_engine(self, [&](Database& db) { return neighbors_batch(db, request); }),
                [](Batch&& batch) -> PyResult<OwnedRef> {
                  // The dict is built by hand because its values are lists. Any failure returns
                  // the error, and the partly filled dict is released with its OwnedRef.
                  OwnedRef dict = OwnedRef::steal(PyDict_New());
                  if (!dict) return py_fail(PendingException::fetch());
                  for (auto& [node, entries] : batch) {
                    // entries is moved from, so batch is consumed as the dict is filled.
                    PyResult<OwnedRef> list =
                        records_to_py_list(g_neighbor_entry_class, entry_values(std::move(entries)));
                    VR_TRY(list);
                    // Keys become Python ints from the unsigned 64-bit node id.
                    OwnedRef key = OwnedRef::steal(PyLong_FromUnsignedLongLong(node));
                    if (!key) return py_fail(PendingException::fetch());
                    // PyDict_SetItem adds its own references to key and value, so the OwnedRefs
                    // still release theirs at the end of each iteration.
                    if (PyDict_SetItem(dict.get(), key.get(), list->get()) < 0) {
                      return py_fail(PendingException::fetch());
                    }
                  }
                  return dict;
                });
}

// "weight", "recency", or "decay" with a finite non-negative rate; checked before the engine is touched.
PyResult<NeighborScoring> scoring_arg(std::string_view text, const std::optional<float>& lambda) {
  // Exact, case-sensitive matches, so "Weight" is an unknown mode.
  if (text == "weight") return NeighborScoring::Weight;
  if (text == "recency") return NeighborScoring::Recency;
  // A missing rate fails first. After that, NaN, infinity or a negative rate fails, so
  // decay_lambda=-0.5 is refused while 0 is accepted.
  if (text == "decay") {
    if (!lambda) return py_fail(lazy_value_error_static("scoring='decay' requires decay_lambda parameter"));
    if (!std::isfinite(*lambda) || *lambda < 0.0f) {
      return py_fail(lazy_value_error_static("decay_lambda must be a finite non-negative number"));
    }
    return NeighborScoring::Decay;
  }
  // Any other text is quoted back in the ValueError message.
  return py_fail(
      lazy_value_error(fmt::format("Invalid scoring mode '{}'. Must be 'weight', 'recency', or 'decay'.", text)));
}

// Converts in signature order, then direction, then scoring against the converted rate.
PyResult<OwnedRef> velvaroot_top_k_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "top_k_neighbors", kTopKNeighborsDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  TopKNeighborsRequest request;
  PyResult<std::uint64_t> node_id = id_arg((*bound)[0], "node_id");
  VR_TRY(node_id);
  request.node_id = *node_id;
  // k goes through id_arg, so it has an id's range; k=0 is not refused here.
  PyResult<std::uint64_t> k = id_arg((*bound)[1], "k");
  VR_TRY(k);
  request.k = *k;
  PyResult<std::string> direction = direction_text_arg((*bound)[2]);
  VR_TRY(direction);
  PyResult<std::vector<std::string>> filter = edge_label_filter_arg((*bound)[3], "edge_label_filter");
  VR_TRY(filter);
  request.edge_label_filter = std::move(*filter);
  // A missing scoring means "weight"; an explicit None goes to str_arg like any other value.
  PyResult<std::string> scoring = (*bound)[4] == nullptr ? PyResult<std::string>(std::string("weight"))
                                                         : str_arg((*bound)[4], "scoring");
  VR_TRY(scoring);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg((*bound)[5], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  // decay_lambda is converted whatever the scoring, so a non-number fails even with
  // scoring="weight".
  PyResult<std::optional<float>> lambda = decay_lambda_arg((*bound)[6]);
  VR_TRY(lambda);
  // Direction is parsed before scoring is checked, so when both are bad the direction error is the
  // one raised.
  PyResult<Direction> parsed = parse_direction(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  PyResult<NeighborScoring> mode = scoring_arg(*scoring, *lambda);
  VR_TRY(mode);
  request.scoring = *mode;
  // Only decay carries the rate into the request; with "weight" or "recency", a given decay_lambda
  // is converted and then dropped.
  if (*mode == NeighborScoring::Decay) request.decay_lambda = **lambda;
  return finish(with_engine(self, [&](Database& db) { return top_k_neighbors(db, request); }),
                [](std::vector<NeighborEntry>&& entries) {
                  return records_to_py_list(g_neighbor_entry_class, entry_values(std::move(entries)));
                });
}

// Every entry uses the fastcall-with-keywords convention and the docstring whose head is its text
// signature.
const NumberedMethod kGraphMethods[] = {
    {77, {"neighbors", fastcall_method<velvaroot_neighbors>(), kFastcall, kNeighborsDoc}},
    {79, {"top_k_neighbors", fastcall_method<velvaroot_top_k_neighbors>(), kFastcall, kTopKNeighborsDoc}},
    {81, {"neighbors_batch", fastcall_method<velvaroot_neighbors_batch>(), kFastcall, kNeighborsBatchDoc}},
    {85, {"degrees", fastcall_method<velvaroot_degrees>(), kFastcall, kDegreesDoc}},
    {108, {"neighbors_paged", fastcall_method<velvaroot_neighbors_paged>(), kFastcall, kNeighborsPagedDoc}},
};

}  // namespace

// Returns a view of the static table, valid for the life of the module.
std::span<const NumberedMethod> graph_methods() {
  return kGraphMethods;
}

}  // namespace velvaroot::py
