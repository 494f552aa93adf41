// VelvaRoot.vector_search: dense, sparse and hybrid top-k search, run without the interpreter lock.
#include "api/search.hpp"
#include "results/graph_results.hpp"
#include "core/py_classes.hpp"
#include "core/py_lists.hpp"
#include "requests/request_vectors.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

PyResult<OwnedRef> velvaroot_vector_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  // The spec is a function-local static, so the signature line of kVectorSearchDoc is parsed once,
  // on the first call, and shared by all later calls.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "vector_search", kVectorSearchDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The request is parsed while the interpreter lock is still held and before with_engine takes
  // the engine, so a malformed argument fails without reaching the database.
  PyResult<VectorSearchRequest> request = parse_vector_search_request(*bound);
  VR_TRY(request);
  return finish(with_engine(self, [&](Database& db) { return vector_search(db, *request); }),
                [](std::vector<VectorHit>&& hits) {
                  std::vector<VectorHitValue> values;
                  values.reserve(hits.size());
                  // Hits keep the engine's order, and each score is widened to double so it
                  // becomes a Python float.
                  for (const VectorHit& h : hits) values.push_back({h.node_id, static_cast<double>(h.score)});
                  return records_to_py_list(g_vector_hit_class, std::move(values));
                });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

const NumberedMethod kVectorMethods[] = {
    {113, {"vector_search", fastcall_method<velvaroot_vector_search>(), kFastcall, kVectorSearchDoc}},
};

}  // namespace

// The span views the static table directly, so it stays valid for the life of the module.
std::span<const NumberedMethod> vector_methods() { return kVectorMethods; }

}  // namespace velvaroot::py
