// The frame shared by the bodies of VelvaRoot's methods, and the assembly of its method table.
//
// Bodies live in one file per area (lifecycle and maintenance, writes, lookups, scans, indexes, ...).
// Each area lists its methods with their positions in the class's method table; the table is put
// together, in position order, when the module is first imported.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "api/database.hpp"
#include "core/call_interrupt.hpp"
#include "core/py_class.hpp"
#include "core/py_dispatch.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"
#include "core/velvaroot_class.hpp"

namespace velvaroot::py {

// Gives a call's reference back on every path out of the unlocked section, before the lock is taken again.
struct ReleaseOnExit {
  Database& database;
  ~ReleaseOnExit() { database.release(); }
};

// The frame of every method after argument conversion: take a reference to the receiver's engine, run
// `work` on it with the interpreter lock released and with Ctrl-C and a forced close able to stop it. The outer failure is the receiver's or the closed
// database's; the inner Result is the engine's answer. `work` must not touch Python objects.
template <class Work>
auto with_engine(PyObject* self, Work&& work) -> PyResult<std::invoke_result_t<Work&, Database&>> {
  using EngineResult = std::invoke_result_t<Work&, Database&>;
  PyResult<Database> database = velvaroot_database(self);
  VR_TRY(database);
  std::optional<EngineResult> result;
  // Long work stops early on Ctrl-C (main thread) and on a forced close of this database.
  CallInterruptScope interrupt(database->read_stop_flag());
  {
    AllowThreads nogil;
    ReleaseOnExit release{*database};
    result.emplace(work(*database));
  }
  VR_TRY(interrupt.finish());
  return std::move(*result);
}

// Raises the engine's error, or converts its value with `build`.
template <class T, class Build>
PyResult<OwnedRef> finish(PyResult<Result<T>>&& outcome, Build&& build) {
  VR_TRY(outcome);
  if (!*outcome) return py_fail(engine_error_to_py_err(outcome->error()));
  if constexpr (std::is_void_v<T>) {
    return build();
  } else {
    return build(std::move(**outcome));
  }
}

inline PyResult<OwnedRef> none_result() { return OwnedRef::borrow(Py_None); }

template <class T>
PyResult<OwnedRef> optional_instance(ClassDef& def, std::optional<T>&& value) {
  if (!value) return none_result();
  return create_py_object(def, std::move(*value));
}

template <auto Body>
constexpr PyCFunction fastcall_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Body>));
}

template <auto Body>
constexpr PyCFunction noargs_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Body>));
}

// One method of VelvaRoot with its 1-based position in the class's method table.
struct NumberedMethod {
  int position;
  PyMethodDef def;
};

// The methods of each area (each defined in its own file).
std::span<const NumberedMethod> lifecycle_methods();
// Label catalogue, node and edge writes, batches and graph patches.
std::span<const NumberedMethod> write_methods();
// Lookups by id, key and edge triple.
std::span<const NumberedMethod> lookup_methods();
// Node, edge and graph schemas: set, check, drop, get, list, alter.
std::span<const NumberedMethod> schema_methods();
// Beginning a write transaction.
std::span<const NumberedMethod> txn_methods();
// Label scans and counts, paged scans, property and time-range finds, pruning.
std::span<const NumberedMethod> read_methods();
// Secondary property indexes.
std::span<const NumberedMethod> index_methods();
// Ingest mode and compaction.
std::span<const NumberedMethod> compaction_methods();
// Scrubbing the open database.
std::span<const NumberedMethod> scrub_methods();
// Neighbour listings and degrees.
std::span<const NumberedMethod> graph_methods();
// Shortest paths.
std::span<const NumberedMethod> path_methods();
// Traversal, connectivity, degree aggregates of one node, components, PageRank, subgraph and export.
std::span<const NumberedMethod> graph_algorithm_methods();
// Dense, sparse and hybrid vector search.
std::span<const NumberedMethod> vector_methods();
// Node and edge queries and their explain.
std::span<const NumberedMethod> query_methods();
// GQL statements: execute_gql and explain_gql.
std::span<const NumberedMethod> gql_methods();

}  // namespace velvaroot::py
