// The database class VelvaRoot: open, close, the context manager and the maintenance methods.
//
// An instance holds a shared engine slot: a mutex and, under it, the database reference from open until
// close takes it out. Every method copies the reference out of the slot (one counted reference for the
// call), lets the interpreter lock go for the engine work, gives the reference back before it takes the
// lock again, and only then builds Python objects. The slot's mutex is held only to copy or take the
// reference, never while engine work runs or while waiting for the interpreter lock.
//
// Engine threads never hold a Python object; the only Python-side state they could reach is the slot,
// and they do not.
#include <algorithm>
#include <mutex>
#include <span>
#include <vector>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "api/database.hpp"
#include "core/keyword_options.hpp"
#include "core/py_args.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"
#include "core/velvaroot_class.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kOpenDoc = "open(path, **kwargs)\n--\n\n";
constexpr const char* kCloseDoc = "close($self, force=False)\n--\n\n";
constexpr const char* kEnterDoc = "__enter__($self)\n--\n\n";
constexpr const char* kExitDoc = "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n";
constexpr const char* kStatsDoc = "stats($self)\n--\n\n";
constexpr const char* kSyncDoc = "sync($self)\n--\n\n";
constexpr const char* kFlushDoc = "flush($self)\n--\n\n";

struct EngineSlot {
  std::mutex mutex;
  // Present from open until close takes it out; never filled again.
  std::optional<Database> database;
};

// Takes the reference out of the slot and gives it back with the interpreter lock released: when it is
// the last one, its release closes the engine, which waits for engine threads.
void release_slot_reference(EngineSlot& slot) noexcept {
  std::optional<Database> database;
  {
    std::lock_guard lock(slot.mutex);
    database = std::move(slot.database);
    slot.database.reset();
  }
  if (!database) return;
  if (thread_holds_gil()) {
    AllowThreads nogil;
    database->release();
  } else {
    database->release();
  }
}

struct VelvaRootValue {
  std::shared_ptr<EngineSlot> slot;

  explicit VelvaRootValue(std::shared_ptr<EngineSlot> s) noexcept : slot(std::move(s)) {}
  VelvaRootValue(VelvaRootValue&&) noexcept = default;
  VelvaRootValue& operator=(VelvaRootValue&&) = delete;
  // Dropping an open database object closes its engine, forced, unless a call in progress (or another
  // holder) still has a reference; then the last of them closes it.
  ~VelvaRootValue() {
    if (slot) release_slot_reference(*slot);
  }
};

// A counted reference for one call, or VelvaRootError "Database is closed".
PyResult<Database> require_engine(const VelvaRootValue& value) {
  std::lock_guard lock(value.slot->mutex);
  if (!value.slot->database) return py_fail(lazy_velvaroot_error_static("Database is closed"));
  return Database(*value.slot->database);
}

DatabaseOptions to_database_options(const OpenOptions& options) {
  DatabaseOptions out;
  out.create_if_missing = options.create_if_missing;
  out.edge_uniqueness = options.edge_uniqueness;
  out.memtable_flush_threshold = options.memtable_flush_threshold;
  out.compact_after_n_flushes = options.compact_after_n_flushes;
  out.wal_immediate = options.wal_sync_mode == WalSyncChoice::Immediate;
  out.group_commit_interval_ms = options.group_commit_interval_ms;
  out.memtable_hard_cap_bytes = options.memtable_hard_cap_bytes;
  out.max_immutable_memtables = options.max_immutable_memtables;
  if (options.dense_vector_dimension) {
    DenseVectorConfig dense;
    dense.dimension = *options.dense_vector_dimension;
    switch (options.dense_vector_metric) {
      case DenseMetricChoice::Cosine:
        dense.metric = DenseMetric::Cosine;
        break;
      case DenseMetricChoice::Euclidean:
        dense.metric = DenseMetric::Euclidean;
        break;
      case DenseMetricChoice::DotProduct:
        dense.metric = DenseMetric::DotProduct;
        break;
    }
    // The HNSW parameters are fixed: Python cannot choose them.
    dense.hnsw = HnswConfig{16, 200};
    out.dense_vector = dense;
  }
  return out;
}

// ---- open and close ----

PyResult<OwnedRef> velvaroot_open(PyObject* /*no receiver*/, PyObject* args, PyObject* kwargs) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "open", kOpenDoc);
  PyResult<BoundArguments> bound = bind_tuple_dict(spec, args, kwargs);
  if (!bound) return py_fail(std::move(bound.error()));
  PyResult<std::string> path = extract_path((*bound)[0]);
  if (!path) return py_fail(argument_error("path", std::move(path.error())));
  PyResult<OpenOptions> options = read_open_options(bound->extra_keywords.get());
  if (!options) return py_fail(std::move(options.error()));

  const std::string path_copy(std::move(*path));
  const DatabaseOptions database_options = to_database_options(*options);
  // Recovery can replay a long log; other Python threads keep running meanwhile.
  std::optional<Result<Database>> opened;
  {
    AllowThreads nogil;
    opened.emplace(Database::open(path_copy, database_options));
  }
  if (!*opened) return py_fail(engine_error_to_py_err(opened->error()));

  auto slot = std::make_shared<EngineSlot>();
  slot->database.emplace(std::move(**opened));
  // When the object cannot be made, the value is released with it, and that closes the engine.
  return create_py_object(g_velvaroot_class, VelvaRootValue(std::move(slot)));
}

// Takes the reference out (so every later call sees "Database is closed" at once) and closes the engine
// with the interpreter lock released. Closing a closed object does nothing.
PyResult<OwnedRef> close_engine(const VelvaRootValue& value, bool force) {
  std::shared_ptr<EngineSlot> slot = value.slot;
  std::optional<Status> closed;
  {
    AllowThreads nogil;
    std::optional<Database> database;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->database && slot->database->close_refused_here()) {
        // Closing from the database's own compaction progress callback: the engine refuses before it
        // changes anything, and the object must stay open rather than lose its reference.
        closed.emplace(slot->database->close(force));
      } else {
        database = std::move(slot->database);
        slot->database.reset();
      }
    }
    if (database) {
      closed.emplace(database->close(force));
      database->release();
    }
  }
  if (closed && !*closed) return py_fail(engine_error_to_py_err(closed->error()));
  return none_result();
}

PyResult<OwnedRef> velvaroot_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "close", kCloseDoc);
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  auto receiver = borrow_py_ref<VelvaRootValue>(g_velvaroot_class, self);
  if (!receiver) return py_fail(std::move(receiver.error()));
  bool force = false;
  if (PyObject* given = (*bound)[0]) {
    PyResult<bool> flag = extract_bool(given);
    if (!flag) return py_fail(argument_error("force", std::move(flag.error())));
    force = *flag;
  }
  return close_engine(receiver->value(), force);
}

PyResult<OwnedRef> velvaroot_enter(PyObject* self) {
  // No open check: a closed object still enters, and its methods then refuse.
  auto receiver = borrow_py_ref<VelvaRootValue>(g_velvaroot_class, self);
  if (!receiver) return py_fail(std::move(receiver.error()));
  return OwnedRef::borrow(self);
}

PyResult<OwnedRef> velvaroot_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "__exit__", kExitDoc);
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  auto receiver = borrow_py_ref<VelvaRootValue>(g_velvaroot_class, self);
  if (!receiver) return py_fail(std::move(receiver.error()));
  PyResult<OwnedRef> closed = close_engine(receiver->value(), false);
  if (!closed) return closed;
  // False: an exception raised in the with block goes on.
  return OwnedRef::borrow(Py_False);
}

// ---- Statistics and maintenance ----

PyResult<OwnedRef> velvaroot_stats(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return db.stats(); }),
                [](DatabaseStats&& stats) { return create_py_object(g_db_stats_class, std::move(stats)); });
}

PyResult<OwnedRef> velvaroot_sync(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return db.sync(); }), [] { return none_result(); });
}

PyResult<OwnedRef> velvaroot_flush(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return db.flush(); }),
                [](std::optional<FlushedSegment>&& segment) {
                  return optional_instance(g_segment_info_class, std::move(segment));
                });
}

const NumberedMethod kLifecycleMethods[] = {
    {1,
     {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&varargs_entry<velvaroot_open>)),
      METH_VARARGS | METH_KEYWORDS | METH_STATIC, kOpenDoc}},
    {2, {"close", fastcall_method<velvaroot_close>(), METH_FASTCALL | METH_KEYWORDS, kCloseDoc}},
    {3, {"__enter__", noargs_method<velvaroot_enter>(), METH_NOARGS, kEnterDoc}},
    {4, {"__exit__", fastcall_method<velvaroot_exit>(), METH_FASTCALL | METH_KEYWORDS, kExitDoc}},
    {5, {"stats", noargs_method<velvaroot_stats>(), METH_NOARGS, kStatsDoc}},
    {95, {"sync", noargs_method<velvaroot_sync>(), METH_NOARGS, kSyncDoc}},
    {96, {"flush", noargs_method<velvaroot_flush>(), METH_NOARGS, kFlushDoc}},
};

// The class's method table in position order, ended by the null entry. Built on first use (the class is
// created at import, after every area's list exists).
PyMethodDef* velvaroot_method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<NumberedMethod> all;
    // Each area adds its list here.
    for (std::span<const NumberedMethod> area :
         {lifecycle_methods(), write_methods(), lookup_methods(), txn_methods(), read_methods(), index_methods(),
          compaction_methods(), scrub_methods(), graph_methods(), path_methods(), schema_methods(),
          graph_algorithm_methods(), vector_methods(), query_methods(), gql_methods()}) {
      all.insert(all.end(), area.begin(), area.end());
    }
    std::sort(all.begin(), all.end(),
              [](const NumberedMethod& a, const NumberedMethod& b) { return a.position < b.position; });
    std::vector<PyMethodDef> defs;
    defs.reserve(all.size() + 1);
    for (const NumberedMethod& method : all) defs.push_back(method.def);
    defs.push_back({nullptr, nullptr, 0, nullptr});
    return defs;
  }();
  return table.data();
}

PyType_Slot g_velvaroot_slots[] = {
    {Py_tp_methods, nullptr},
    {0, nullptr},
};

}  // namespace

std::span<const NumberedMethod> lifecycle_methods() { return kLifecycleMethods; }

void prepare_velvaroot_class() { g_velvaroot_slots[0].pfunc = velvaroot_method_table(); }

PyResult<Database> velvaroot_database(PyObject* object) {
  auto receiver = borrow_py_ref<VelvaRootValue>(g_velvaroot_class, object);
  if (!receiver) return py_fail(std::move(receiver.error()));
  return require_engine(receiver->value());
}

ClassDef g_velvaroot_class = make_class_def<VelvaRootValue>("VelvaRoot", nullptr, g_velvaroot_slots);

}  // namespace velvaroot::py
