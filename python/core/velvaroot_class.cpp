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
#include "core/doc_text.hpp"
#include "core/keyword_options.hpp"
#include "core/py_args.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"
#include "core/velvaroot_class.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Binding reads the signature only; the documentation Python shows lists the options (open_method_doc).
constexpr const char* kOpenDoc = "open(path, **kwargs)\n--\n\n";
constexpr const char* kCloseDoc =
    "close($self, force=False)\n--\n\n"
    "Close the database: flush the memtables to segments, finish a running compaction, stop the\n"
    "background threads and release the directory. Closing a closed database does nothing.\n"
    "\n"
    "Every later call on the object raises VelvaRootError \"Database is closed\". Dropping the last\n"
    "reference to an open database closes it as with force=True.\n"
    "\n"
    "Args:\n"
    "    force: bool, default False. True skips the final flush and cancels a running compaction;\n"
    "        unflushed writes stay in the log and are replayed at the next open.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: force is not a bool.\n"
    "    VelvaRootError: the close failed (the object is closed all the same).\n";
constexpr const char* kEnterDoc =
    "__enter__($self)\n--\n\n"
    "Enter a with block: returns the database itself.\n"
    "\n"
    "Returns:\n"
    "    VelvaRoot: self.\n";
constexpr const char* kExitDoc =
    "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
    "Leave a with block: close the database (without force).\n"
    "\n"
    "An exception raised in the block propagates.\n"
    "\n"
    "Args:\n"
    "    _exc_type, _exc_val, _exc_tb: the exception of the block, if any; ignored.\n"
    "\n"
    "Returns:\n"
    "    bool: False.\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: the close failed.\n";
constexpr const char* kStatsDoc =
    "stats($self)\n--\n\n"
    "Read runtime statistics of the open database (memtables, segments, log).\n"
    "\n"
    "Returns:\n"
    "    DbStats: one consistent snapshot of the counters.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;
constexpr const char* kSyncDoc =
    "sync($self)\n--\n\n"
    "Make every write so far durable in the log (group-commit mode syncs now; immediate mode\n"
    "has nothing to do).\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: the database is closed, or a log sync failed (\"WAL sync failed: ...\").\n";
constexpr const char* kFlushDoc =
    "flush($self)\n--\n\n"
    "Write the in-memory tables to disk as segments and wait until they are published.\n"
    "\n"
    "Returns:\n"
    "    SegmentInfo | None: id, node_count and edge_count of the last segment written, or None\n"
    "    when there was nothing to flush.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_ENGINE;

constexpr const char* kVelvaRootClassDoc =
    "An open velvaroot graph database: nodes and edges with properties, stored in one directory.\n"
    "\n"
    "Get one with VelvaRoot.open(path, **options) (see help(VelvaRoot.open) for every option and its\n"
    "default) and close it with close(), or use it as a context manager:\n"
    "\n"
    "    with velvaroot.VelvaRoot.open(\"/tmp/graph\") as db:\n"
    "        alice = db.upsert_node(\"Person\", \"alice\", props={\"age\": 31})\n"
    "        bob = db.upsert_node(\"Person\", \"bob\")\n"
    "        db.upsert_edge(alice, bob, \"KNOWS\", weight=0.8)\n"
    "        db.neighbors(alice)            # [NeighborEntry(node_id=2, ...)]\n"
    "\n"
    "The model. A node has one to ten labels, a key that is unique among the nodes of each of its\n"
    "labels (label and key are its identity: upsert_node with the same label and key replaces that\n"
    "node's properties, weight and vectors), a property dict, a weight, created_at/updated_at\n"
    "times and optional dense and sparse vectors. An edge joins two node ids under one label, with\n"
    "a property dict, a weight and a validity interval [valid_from, valid_to); graph reads take an\n"
    "at_epoch and see the edges valid then. All times are epoch milliseconds (int). Property\n"
    "values are None, bool, int, float, str, bytes, list and dict with str keys.\n"
    "\n"
    "Durability. Every write is logged before it returns; wal_sync_mode=\"immediate\" syncs each\n"
    "write to disk, the default \"group_commit\" syncs every group_commit_interval_ms (50 ms), so a\n"
    "power loss can lose that window; sync() forces it. Closing flushes everything to segments.\n"
    "\n"
    "Methods by area:\n"
    "    writes: upsert_node, upsert_edge, add_node_label, remove_node_label, delete_node,\n"
    "        delete_edge, invalidate_edge, batch_upsert_nodes, batch_upsert_edges, graph_patch,\n"
    "        batch_upsert_nodes_binary, batch_upsert_edges_binary\n"
    "    transactions: begin_write_txn (see WriteTxn)\n"
    "    lookups: get_node, get_edge, get_nodes, get_edges, get_node_by_key, get_nodes_by_keys,\n"
    "        get_edge_by_triple\n"
    "    scans and counts: nodes_by_labels, get_nodes_by_labels, count_nodes_by_labels,\n"
    "        edges_by_label, get_edges_by_label, count_edges_by_label, find_nodes, find_nodes_range,\n"
    "        find_nodes_by_time_range\n"
    "    paged scans: nodes_by_labels_paged, get_nodes_by_labels_paged, edges_by_label_paged,\n"
    "        get_edges_by_label_paged, find_nodes_paged, find_nodes_range_paged,\n"
    "        find_nodes_by_time_range_paged\n"
    "    secondary indexes: ensure_node_property_index, drop_node_property_index,\n"
    "        list_node_property_indexes, ensure_edge_property_index, drop_edge_property_index,\n"
    "        list_edge_property_indexes\n"
    "    node and edge queries: query_nodes, query_node_ids, query_edges, query_edge_ids,\n"
    "        explain_node_query, explain_edge_query\n"
    "    graph patterns and pipelines: query_graph_rows, explain_graph_rows, query_graph_pipeline,\n"
    "        explain_graph_pipeline (retired: query_pattern, explain_pattern_query)\n"
    "    GQL: execute_gql, explain_gql\n"
    "    graph: neighbors, neighbors_paged, neighbors_batch, top_k_neighbors, degree, degrees,\n"
    "        sum_edge_weights, avg_edge_weight, traverse, shortest_path, all_shortest_paths,\n"
    "        is_connected, extract_subgraph, export_adjacency, connected_components, component_of,\n"
    "        personalized_pagerank\n"
    "    vectors: vector_search\n"
    "    schemas: set_node_schema, check_node_schema, get_node_schema, drop_node_schema,\n"
    "        list_node_schemas, set_edge_schema, check_edge_schema, get_edge_schema,\n"
    "        drop_edge_schema, list_edge_schemas, set_graph_schema, alter_graph_schema,\n"
    "        check_graph_schema_set, check_graph_schema_add, drop_graph_schema\n"
    "    labels: ensure_node_label, ensure_edge_label, get_node_label_id, get_edge_label_id,\n"
    "        get_node_label, get_edge_label, list_node_labels, list_edge_labels\n"
    "    pruning: prune, set_prune_policy, remove_prune_policy, list_prune_policies\n"
    "    maintenance: stats, sync, flush, compact, compact_with_progress, ingest_mode, end_ingest,\n"
    "        scrub\n"
    "    lifecycle: open, close, __enter__, __exit__\n"
    "\n"
    "The request dicts that queries, patches, schemas and indexes take are described with examples\n"
    "in docs/requests.md; the GQL dialect in docs/gql_dialect.md.\n"
    "\n"
    "Errors: the engine's refusals raise VelvaRootError with a message that names the cause;\n"
    "malformed arguments raise TypeError, ValueError or OverflowError before anything is written.\n"
    "Warnings of the engine (damage it worked around, failures of background flushes, compactions\n"
    "and index builds) are issued through Python's warnings module in the category\n"
    "velvaroot.VelvaRootWarning, so warnings filters and logging can see them.\n"
    "\n"
    "Methods release the interpreter lock while the engine works, so other threads run; a long\n"
    "call on the main thread stops on Ctrl-C with KeyboardInterrupt.";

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
  VR_TRY(bound);
  PyResult<std::string> path = extract_path((*bound)[0]);
  if (!path) return py_fail(argument_error("path", std::move(path.error())));
  PyResult<OpenOptions> options = read_open_options(bound->extra_keywords.get());
  VR_TRY(options);

  const std::string path_copy(std::move(*path));
  const DatabaseOptions database_options = to_database_options(*options);
  // Recovery can replay a long log; other Python threads keep running meanwhile, and Ctrl-C stops the
  // replay before open has repaired or written anything. An open that got past that point is closed
  // again before the KeyboardInterrupt is raised.
  std::optional<Result<Database>> opened;
  CallInterruptScope interrupt(nullptr);
  {
    AllowThreads nogil;
    opened.emplace(Database::open(path_copy, database_options));
  }
  if (PyStatus interrupted = interrupt.finish(); !interrupted) {
    if (*opened) {
      AllowThreads nogil;
      (*opened)->release();
    }
    return py_fail(std::move(interrupted.error()));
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
  VR_TRY(bound);
  auto receiver = borrow_py_ref<VelvaRootValue>(g_velvaroot_class, self);
  VR_TRY(receiver);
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
  VR_TRY(receiver);
  return OwnedRef::borrow(self);
}

PyResult<OwnedRef> velvaroot_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "__exit__", kExitDoc);
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  VR_TRY(bound);
  auto receiver = borrow_py_ref<VelvaRootValue>(g_velvaroot_class, self);
  VR_TRY(receiver);
  PyResult<OwnedRef> closed = close_engine(receiver->value(), false);
  VR_TRY(closed);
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
      METH_VARARGS | METH_KEYWORDS | METH_STATIC, open_method_doc()}},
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
  VR_TRY(receiver);
  return require_engine(receiver->value());
}

ClassDef g_velvaroot_class = make_class_def<VelvaRootValue>("VelvaRoot", kVelvaRootClassDoc, g_velvaroot_slots);

}  // namespace velvaroot::py
