// The write transaction class WriteTxn: staging, reads through the staged state, commit and rollback.
//
// An instance holds a transaction cell: a mutex with a poisoned mark and, under it, the engine transaction
// while it is open. commit and rollback take the transaction out, so the cell is empty for the rest of the
// object's life and every later call answers "transaction is closed".
//
// Locking. The cell's mutex is only ever taken by a thread holding the interpreter lock, and no Python
// object is touched and no Python code runs while it is held: arguments are converted before it is taken
// and results built after it is released. So a thread holding the interpreter lock never finds the mutex
// held by another thread (that thread would need the interpreter lock too), and a finalizer run by the
// garbage collector can never re-enter the mutex on the same thread. commit lets the interpreter lock go
// only after it has emptied the cell and released the mutex; other threads then see a closed transaction
// at once instead of waiting for the commit.
//
// The engine transaction holds a reference to its database's engine. Dropping it is a release like any
// other (the last holder of a database whose Python object is gone closes it), so it is always dropped
// with the interpreter lock released: a close waits for engine threads.
#include "core/doc_text.hpp"
#include "core/write_txn_class.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/call_interrupt.hpp"
#include "core/py_args.hpp"
#include "core/py_class.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_inputs.hpp"
#include "requests/request_labels.hpp"
#include "requests/request_txn.hpp"
#include "core/velvaroot_args.hpp"
#include "results/write_results.hpp"

namespace velvaroot::py {

namespace {

// Each docstring opens with a line ending in "\n--\n\n", the form CPython reads as the method's
// text signature. The VR_DOC_* macros are string literals joined to the text by adjacent-literal
// concatenation. The same constant goes into the method table below and into the method's
// ArgumentSpec through VR_TXN_SPEC, so the documented signature and the argument spec come from
// one text.
constexpr const char* kUpsertNodeDoc =
    "upsert_node($self, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None)\n--\n\n"
    "Stage a node upsert (as VelvaRoot.upsert_node) in this transaction.\n"
    "\n"
    "The node gets its id at commit; until then refer to it by {\"labels\": [label], \"key\": key}.\n"
    "\n"
    "Args:\n"
    "    labels: one node label name, or a list of one to ten names.\n"
    "    key: the node's key, at most 65535 UTF-8 bytes.\n"
    VR_DOC_ARG_PROPS
    VR_DOC_ARG_WEIGHT
    VR_DOC_ARG_NODE_VECTORS
    "\n"
    "Returns:\n"
    "    dict: the node reference {\"labels\": [first label], \"key\": key}.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
// The {"local": alias} dict this method returns is what later calls of the same transaction pass
// as from_ref, to_ref or target to reach the node before it has an id.
constexpr const char* kUpsertNodeAsDoc =
    "upsert_node_as($self, alias, labels, key, *, props=None, weight=1.0, dense_vector=None, "
    "sparse_vector=None)\n--\n\n"
    "Stage a node upsert under a local alias that later operations of this transaction can use.\n"
    "\n"
    "Args:\n"
    "    alias: the local name (str); refer to the node as {\"local\": alias}.\n"
    "    labels: one node label name, or a list of one to ten names.\n"
    "    key: the node's key, at most 65535 UTF-8 bytes.\n"
    VR_DOC_ARG_PROPS
    VR_DOC_ARG_WEIGHT
    VR_DOC_ARG_NODE_VECTORS
    "\n"
    "Returns:\n"
    "    dict: the node reference {\"local\": alias}. commit() maps aliases to ids (node_aliases).\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kAddNodeLabelDoc =
    "add_node_label($self, target, label)\n--\n\n"
    "Stage adding a label to a node.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: a node reference (dict).\n"
    "    label: the node label name to add.\n"
    "\n"
    "Returns:\n"
    "    bool: True if the label is added, False if the node already has it.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kRemoveNodeLabelDoc =
    "remove_node_label($self, target, label)\n--\n\n"
    "Stage removing a label from a node (a node keeps at least one label).\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: a node reference (dict).\n"
    "    label: the node label name to remove.\n"
    "\n"
    "Returns:\n"
    "    bool: True if the label is removed, False if the node does not have it.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kUpsertEdgeDoc =
    "upsert_edge($self, from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, "
    "valid_to=None)\n--\n\n"
    "Stage an edge upsert (as VelvaRoot.upsert_edge) between two node references.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    from_ref: a node reference (dict) of the source node.\n"
    "    to_ref: a node reference (dict) of the target node.\n"
    "    label: the edge label name.\n"
    VR_DOC_ARG_PROPS
    VR_DOC_ARG_WEIGHT
    VR_DOC_ARG_VALID_TIMES
    "\n"
    "Returns:\n"
    "    dict: the edge reference {\"from\": from_ref, \"to\": to_ref, \"label\": label}.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kUpsertEdgeAsDoc =
    "upsert_edge_as($self, alias, from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, "
    "valid_to=None)\n--\n\n"
    "Stage an edge upsert under a local alias.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    alias: the local name (str); refer to the edge as {\"local\": alias}.\n"
    "    from_ref: a node reference (dict) of the source node.\n"
    "    to_ref: a node reference (dict) of the target node.\n"
    "    label: the edge label name.\n"
    VR_DOC_ARG_PROPS
    VR_DOC_ARG_WEIGHT
    VR_DOC_ARG_VALID_TIMES
    "\n"
    "Returns:\n"
    "    dict: the edge reference {\"local\": alias}. commit() maps aliases to ids (edge_aliases).\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kDeleteNodeDoc =
    "delete_node($self, target)\n--\n\n"
    "Stage deleting a node and the edges attached to it.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: a node reference (dict).\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kDeleteEdgeDoc =
    "delete_edge($self, target)\n--\n\n"
    "Stage deleting an edge.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: an edge reference (dict).\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kInvalidateEdgeDoc =
    "invalidate_edge($self, target, valid_to)\n--\n\n"
    "Stage ending an edge's validity at valid_to.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: an edge reference (dict).\n"
    "    valid_to: epoch milliseconds (int) from which the edge is no longer valid.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kStageDoc =
    "stage($self, operations)\n--\n\n"
    "Stage a list of operations at once, in order.\n"
    "\n"
    "Each operation is a dict with \"op\": \"upsert_node\" (labels, key, props, weight, dense_vector,\n"
    "sparse_vector, alias), \"upsert_edge\" (from, to, label, props, weight, valid_from, valid_to,\n"
    "alias), \"delete_node\" (target), \"delete_edge\" (target) or \"invalidate_edge\" (target, valid_to).\n"
    "See docs/requests.md.\n"
    "\n"
    "Args:\n"
    "    operations: a list of operation dicts.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: operations is not a list, or an operation field has the wrong type.\n"
    "    ValueError: a missing field or an unknown op; nothing of the list is staged.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kGetNodeDoc =
    "get_node($self, target)\n--\n\n"
    "Read a node as this transaction sees it: the snapshot with the staged operations applied.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: a node reference (dict).\n"
    "\n"
    "Returns:\n"
    "    dict | None: the node (\"id\" is None for a node staged but not committed, \"labels\", \"key\",\n"
    "    \"props\", \"weight\", ...), or None when it is absent or deleted.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kGetEdgeDoc =
    "get_edge($self, target)\n--\n\n"
    "Read an edge as this transaction sees it.\n"
    "\n"
    VR_DOC_TXN_REFS
    "\n"
    "Args:\n"
    "    target: an edge reference (dict).\n"
    "\n"
    "Returns:\n"
    "    dict | None: the edge (\"id\", \"from\", \"to\", \"label\", \"props\", \"weight\", \"valid_from\",\n"
    "    \"valid_to\", ...), or None when it is absent or deleted.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kGetNodeByKeyDoc =
    "get_node_by_key($self, label, key)\n--\n\n"
    "Read the node with this label and key as this transaction sees it.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    key: the node key.\n"
    "\n"
    "Returns:\n"
    "    dict | None: as get_node.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
constexpr const char* kGetEdgeByTripleDoc =
    "get_edge_by_triple($self, from_ref, to_ref, label)\n--\n\n"
    "Read the edge from one node reference to another under a label, as this transaction sees it.\n"
    "\n"
    "Args:\n"
    "    from_ref: a node reference (dict) of the source node.\n"
    "    to_ref: a node reference (dict) of the target node.\n"
    "    label: the edge label name.\n"
    "\n"
    "Returns:\n"
    "    dict | None: as get_edge.\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    ValueError: a malformed reference dict.\n"
    VR_DOC_RAISES_TXN;
// "Closed afterwards, whatever happens" rests on txn_commit taking the transaction out of the cell
// before the engine is asked to commit, so a refused or interrupted commit still leaves the object
// empty.
constexpr const char* kCommitDoc =
    "commit($self)\n--\n\n"
    "Apply every staged operation atomically; the transaction is closed afterwards, whatever happens.\n"
    "\n"
    "Returns:\n"
    "    TxnCommitResult: node_ids and edge_ids written, and node_aliases / edge_aliases (dicts from\n"
    "    alias to id).\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: \"transaction conflict: ...\" when a node, edge or key it writes or refers to\n"
    "        was changed by another commit since the transaction began; a schema violation or other\n"
    "        refusal; or the transaction is already closed. Nothing is written then; begin a new\n"
    "        transaction to retry.\n"
    "    KeyboardInterrupt: Ctrl-C during the commit. Before the commit is logged it is discarded and\n"
    "        nothing is written; once logged it is applied whole and the KeyboardInterrupt follows.\n";
// rollback also empties the cell before asking the engine, so even a failed rollback leaves the
// object closed.
constexpr const char* kRollbackDoc =
    "rollback($self)\n--\n\n"
    "Discard every staged operation and close the transaction.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: the transaction is already closed.\n";

// The standard text of a lock whose holder failed inside it.
constexpr const char* kLockPoisoned = "Lock poisoned: poisoned lock: another task failed inside";

// There is one cell per WriteTxn object, kept on the heap behind WriteTxnValue. std::mutex can be
// neither moved nor copied, so the unique_ptr lets the value be moved into the Python object while
// the mutex keeps a fixed address.
struct TxnCell {
  // Guards both poisoned and txn. It is taken only through TxnLock or by the lock_guard in
  // ~WriteTxnValue.
  std::mutex mutex;
  // Set when an internal failure left the mutex while the transaction was being changed: its state can
  // no longer be trusted, so every later call is refused.
  bool poisoned = false;
  // Present while the transaction is open.
  std::optional<WriteTxn> txn;
};

// Drops an engine transaction (rolling it back when still open) with the interpreter lock released.
void drop_txn(std::optional<WriteTxn>& txn) noexcept {
  // With no transaction (already committed, rolled back or taken), there is nothing to release, so
  // the interpreter lock is left alone.
  if (!txn) return;
  // The same helper serves callers that hold the interpreter lock and callers that do not.
  // AllowThreads is entered only when there is a lock to give up.
  if (thread_holds_gil()) {
    // The lock is released for the reset alone: if this is the last engine reference, the close it
    // starts waits for engine threads while other Python threads keep running.
    AllowThreads nogil;
    txn.reset();
  } else {
    // The caller already runs without the interpreter lock, so the transaction is dropped
    // directly.
    txn.reset();
  }
}

// The payload stored in each WriteTxn Python object; every method reaches the transaction through
// the cell it owns.
struct WriteTxnValue {
  std::unique_ptr<TxnCell> cell;

  explicit WriteTxnValue(std::unique_ptr<TxnCell> c) noexcept : cell(std::move(c)) {}
  // Moving leaves the source with a null cell, which the destructor skips at its first line.
  WriteTxnValue(WriteTxnValue&&) noexcept = default;
  // Only move construction is offered; an existing value is never overwritten with another cell.
  WriteTxnValue& operator=(WriteTxnValue&&) = delete;
  // An object dropped while its transaction is open discards what it staged.
  ~WriteTxnValue() {
    // A moved-from value owns no cell, so there is no mutex to lock and no transaction to drop.
    if (!cell) return;
    // The transaction is moved into this local so the mutex can be released before the drop, which
    // may give up the interpreter lock and wait for a close.
    std::optional<WriteTxn> txn;
    {
      std::lock_guard lock(cell->mutex);
      // Moving out of a std::optional leaves the source engaged with a moved-from WriteTxn. The
      // reset that follows makes it truly empty, so the cell reads as closed.
      txn = std::move(cell->txn);
      cell->txn.reset();
    }
    // This runs after the lock_guard's scope has ended, so no mutex is held while drop_txn may
    // release the interpreter lock.
    drop_txn(txn);
  }
};

// Holds the cell's mutex; marks it poisoned when an internal failure unwinds through the holder.
class TxnLock {
 public:
  // Records how many exceptions were already in flight at construction, so a lock taken inside a
  // destructor that runs during an older unwinding is not marked by that exception. Example: built
  // with 0 in flight; work throws; at destruction the count is 1, which is greater than 0, so the
  // cell is poisoned.
  explicit TxnLock(TxnCell& cell) : cell_(cell), lock_(cell.mutex), unwinding_(std::uncaught_exceptions()) {}
  TxnLock(const TxnLock&) = delete;
  TxnLock& operator=(const TxnLock&) = delete;
  // The destructor body runs before the member lock_ is destroyed, so poisoned is written while
  // the mutex is still held.
  ~TxnLock() {
    if (std::uncaught_exceptions() > unwinding_) cell_.poisoned = true;
  }

 private:
  TxnCell& cell_;
  // Declared after cell_, so it locks the mutex in the initializer list once the cell reference is
  // bound. It unlocks only after the destructor body has run.
  std::lock_guard<std::mutex> lock_;
  int unwinding_;
};

// The engine's own closed-transaction error, converted the same way as every other engine error,
// so the message matches what the engine reports elsewhere.
PendingException txn_closed_error() {
  return engine_error_to_py_err(EngineError::txn_closed());
}

// Runs `work` on the open engine transaction under the cell's mutex, with the interpreter lock held. The
// outer failure is the cell's (poisoned, closed) or the engine's error; `work` must not touch Python.
template <class Work>
auto run_locked(const WriteTxnValue& value, Work&& work)
    -> PyResult<typename std::invoke_result_t<Work&, WriteTxn&>::value_type> {
  using EngineResult = std::invoke_result_t<Work&, WriteTxn&>;
  using T = typename EngineResult::value_type;
  // An optional is used because EngineResult need not be default-constructible. It is filled under
  // the mutex and read after the mutex is released.
  std::optional<EngineResult> result;
  {
    // The mutex is held only for this block: the two state checks and the engine call.
    TxnLock lock(*value.cell);
    // Poisoned is checked before closed, so a cell left in a failed state reports the lock error
    // even when its transaction is gone.
    if (value.cell->poisoned) return py_fail(lazy_runtime_error(kLockPoisoned));
    if (!value.cell->txn) return py_fail(txn_closed_error());
    // work runs with both the interpreter lock and the mutex held. It receives the engine
    // transaction by reference, so staging changes it in place.
    result.emplace(work(*value.cell->txn));
  }
  // The engine's error becomes a Python exception only after the mutex's block has ended, keeping
  // all Python work outside the lock.
  if (!*result) return py_fail(engine_error_to_py_err(result->error()));
  // For engine calls that return no value, the caller gets an empty PyStatus; otherwise the value
  // is moved out of the engine result.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**result);
  }
}

// Empties the cell (commit and rollback): the transaction is closed for this object from here on,
// whatever the engine then answers.
PyResult<WriteTxn> take_open_txn(const WriteTxnValue& value) {
  // Same poisoned-then-closed order as run_locked, so commit and rollback report the same errors
  // as the staging methods.
  TxnLock lock(*value.cell);
  if (value.cell->poisoned) return py_fail(lazy_runtime_error(kLockPoisoned));
  if (!value.cell->txn) return py_fail(txn_closed_error());
  // After the move the optional is still engaged with a moved-from transaction; the reset below is
  // what makes every later call see it closed.
  WriteTxn txn = std::move(*value.cell->txn);
  value.cell->txn.reset();
  // The TxnLock is destroyed after the return value is built, so the mutex covers the move. The
  // caller receives the transaction with the interpreter lock still held and decides where it is
  // dropped.
  return txn;
}

// None, True and False are returned as references to the interpreter's singletons; no new object
// is made.
PyResult<OwnedRef> none_result() {
  return OwnedRef::borrow(Py_None);
}

PyResult<OwnedRef> bool_result(bool value) {
  return OwnedRef::borrow(value ? Py_True : Py_False);
}

// ---- Argument conversions (a TypeError is raised as "argument '{}': {}") ----

PyResult<std::string> request_str_arg(PyObject* object, const char* name) {
  // A failed conversion is rewrapped with the argument's name, so the TypeError reads as "argument
  // 'key': ...".
  PyResult<std::string> text = extract_request_string(object);
  if (!text) return py_fail(argument_error(name, std::move(text.error())));
  return text;
}

// Only the type is checked here; a dict's contents are parsed later by parse_node_ref,
// parse_edge_ref or py_dict_to_props. A non-dict therefore fails with a TypeError naming the
// argument, before any ValueError about a malformed dict.
PyStatus dict_arg(PyObject* object, const char* name) {
  PyStatus ok = require_dict(object);
  if (!ok) return py_fail(argument_error(name, std::move(ok.error())));
  return ok;
}

// The props argument: absent or None is no properties; otherwise it must be a dict, whose content is
// converted later, after every other argument.
PyResult<PyObject*> props_arg(PyObject* object) {
  // nullptr marks a slot the caller left out; None is treated the same, and both mean no
  // properties.
  if (object == nullptr || object == Py_None) return static_cast<PyObject*>(nullptr);
  // The dict itself is returned unconverted; the node and edge argument helpers turn it into a
  // PropMap only after every other argument has passed.
  VR_TRY(dict_arg(object, "props"));
  return object;
}

PyResult<std::optional<std::vector<float>>> dense_arg(PyObject* object) {
  // Absent or None gives an empty optional, so no dense vector is staged.
  if (object == nullptr || object == Py_None) return std::optional<std::vector<float>>();
  PyResult<std::vector<float>> values = extract_dense_vector(object);
  if (!values) return py_fail(argument_error("dense_vector", std::move(values.error())));
  return std::optional<std::vector<float>>(std::move(*values));
}

PyResult<std::optional<std::vector<SparseEntry>>> sparse_arg(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<std::vector<SparseEntry>>();
  // The TypeError class is requested so a malformed sparse vector fails as a TypeError, which is
  // then prefixed with the argument name.
  PyResult<std::vector<SparseEntry>> entries = extract_sparse_vector(object, ExcClass::TypeError);
  if (!entries) return py_fail(argument_error("sparse_vector", std::move(entries.error())));
  return std::optional<std::vector<SparseEntry>>(std::move(*entries));
}

// ---- Staging ----

// The node upsert's arguments from slot `first` on (labels, key, props, weight, dense_vector,
// sparse_vector): the declared ones converted in order, then the labels parsed, then the properties.
PyResult<txn_op::UpsertNode> node_upsert_args(const BoundArguments& bound, std::size_t first,
                                              std::string_view labels_ctx) {
  // Filled field by field as each argument passes; the first failure returns before anything is
  // staged.
  txn_op::UpsertNode op;
  // The labels are kept raw here and parsed only after the other scalar arguments. Slot layout
  // from first: +0 labels, +1 key, +2 props, +3 weight, +4 dense_vector, +5 sparse_vector.
  PyObject* labels = bound[first];
  // Example: upsert_node_as("a", "Person", "alice") passes first = 1, so bound[1] is "Person" and
  // bound[2] is the key "alice"; upsert_node passes first = 0.
  PyResult<std::string> key = request_str_arg(bound[first + 1], "key");
  VR_TRY(key);
  op.key = std::move(*key);
  PyResult<PyObject*> props = props_arg(bound[first + 2]);
  VR_TRY(props);
  PyResult<float> weight = weight_arg(bound[first + 3]);
  VR_TRY(weight);
  op.weight = *weight;
  PyResult<std::optional<std::vector<float>>> dense = dense_arg(bound[first + 4]);
  VR_TRY(dense);
  op.dense_vector = std::move(*dense);
  PyResult<std::optional<std::vector<SparseEntry>>> sparse = sparse_arg(bound[first + 5]);
  VR_TRY(sparse);
  op.sparse_vector = std::move(*sparse);
  // Labels come after the other arguments, so a call with both a bad key and bad labels, say
  // labels=5 and key=7, reports "argument 'key': ..." first.
  PyResult<std::vector<std::string>> names = parse_labels_arg(labels, labels_ctx);
  VR_TRY(names);
  op.labels = std::move(*names);
  // The properties are converted last. *props is nullptr when the caller gave none or None.
  PyResult<PropMap> converted = py_dict_to_props(*props);
  VR_TRY(converted);
  op.props = std::move(*converted);
  return op;
}

// The edge upsert's arguments from slot `first` on (from_ref, to_ref, label, props, weight, valid_from,
// valid_to).
PyResult<txn_op::UpsertEdge> edge_upsert_args(const BoundArguments& bound, std::size_t first) {
  txn_op::UpsertEdge op;
  // Both endpoints are type-checked before anything else, giving a TypeError that names from_ref
  // or to_ref. Their contents are parsed only after every other argument, so a malformed
  // reference's ValueError never hides a type error.
  VR_TRY(dict_arg(bound[first], "from_ref"));
  VR_TRY(dict_arg(bound[first + 1], "to_ref"));
  PyResult<std::string> label = request_str_arg(bound[first + 2], "label");
  VR_TRY(label);
  op.label = std::move(*label);
  PyResult<PyObject*> props = props_arg(bound[first + 3]);
  VR_TRY(props);
  PyResult<float> weight = weight_arg(bound[first + 4]);
  VR_TRY(weight);
  op.weight = *weight;
  PyResult<std::optional<std::int64_t>> valid_from = optional_time_arg(bound[first + 5], "valid_from");
  VR_TRY(valid_from);
  op.valid_from = *valid_from;
  PyResult<std::optional<std::int64_t>> valid_to = optional_time_arg(bound[first + 6], "valid_to");
  VR_TRY(valid_to);
  op.valid_to = *valid_to;
  // The dicts checked at the top are now parsed into TxnNodeRef values; this is where a malformed
  // reference fails.
  PyResult<TxnNodeRef> from = parse_node_ref(bound[first]);
  VR_TRY(from);
  op.from = std::move(*from);
  PyResult<TxnNodeRef> to = parse_node_ref(bound[first + 1]);
  VR_TRY(to);
  op.to = std::move(*to);
  // The properties are converted last, as in node_upsert_args; *props is nullptr when none were
  // given.
  PyResult<PropMap> converted = py_dict_to_props(*props);
  VR_TRY(converted);
  op.props = std::move(*converted);
  return op;
}

using Receiver = SharedBorrow<WriteTxnValue>;

// Frame steps 1 and 2: bind the arguments, then borrow the receiver.
struct Call {
  // Owned by the call for the whole body, so the argument slots read through bound[i] stay valid
  // until the result is built.
  BoundArguments bound;
  // Held for the whole body, which reaches the cell through receiver.value().
  Receiver receiver;
};

PyResult<Call> begin_call(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // Arguments are bound first, so a wrong argument list is reported before the receiver is
  // checked.
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  VR_TRY(bound);
  // The borrow is taken with the WriteTxn class, so a receiver of another type fails here rather
  // than inside a body.
  PyResult<Receiver> receiver = borrow_py_ref<WriteTxnValue>(g_write_txn_class, self);
  VR_TRY(receiver);
  return Call{std::move(*bound), std::move(*receiver)};
}

// A function-local static: each method builds its spec on its first call and reuses it afterwards,
// and C++ runs that initialization once even under concurrent first calls. Every body that uses
// the macro gets a local named spec.
#define VR_TXN_SPEC(name, doc) static const ArgumentSpec spec = ArgumentSpec::from_signature("WriteTxn", name, doc)

PyResult<OwnedRef> txn_upsert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("upsert_node", kUpsertNodeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  PyResult<txn_op::UpsertNode> op = node_upsert_args(call->bound, 0, "transaction upsert_node labels");
  VR_TRY(op);
  // This check is needed because the returned reference is built from labels.front(), which
  // requires at least one label.
  if (op->labels.empty()) return py_fail(lazy_value_error_static("transaction upsert_node labels must not be empty"));
  // Later calls name the node by its first label and key, whether or not it existed before.
  TxnNodeRef named = TxnNodeRef::by_key(op->labels.front(), op->key);
  // named was built before this call because op is moved into the engine here; its labels and key
  // cannot be read afterwards.
  PyResult<TxnLocalRef> staged =
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.upsert_node(std::move(*op)); });
  // The engine's local slot in staged is not handed back; the caller gets the by-key reference
  // built above.
  VR_TRY(staged);
  // The Python dict is built only after run_locked has released the mutex.
  return node_ref_to_py_dict(named);
}

PyResult<OwnedRef> txn_upsert_node_as(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("upsert_node_as", kUpsertNodeAsDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // The alias takes slot 0, so the node arguments start at slot 1.
  PyResult<std::string> alias = request_str_arg(call->bound[0], "alias");
  VR_TRY(alias);
  // An empty label list is left to the engine's validation of the staged node.
  PyResult<txn_op::UpsertNode> op = node_upsert_args(call->bound, 1, "transaction upsert_node_as labels");
  VR_TRY(op);
  // The alias is copied, not moved: it is still needed for the {"local": alias} reference returned
  // below.
  op->alias = *alias;
  PyResult<TxnLocalRef> staged =
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.upsert_node(std::move(*op)); });
  VR_TRY(staged);
  return node_ref_to_py_dict(TxnNodeRef::local(TxnLocalRef::of_alias(std::move(*alias))));
}

PyResult<OwnedRef> txn_upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("upsert_edge", kUpsertEdgeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // The edge arguments start at slot 0 here; upsert_edge_as passes 1 because its alias sits in
  // slot 0.
  PyResult<txn_op::UpsertEdge> op = edge_upsert_args(call->bound, 0);
  VR_TRY(op);
  // The endpoints come back from their parsed form: unrelated keys of the given dicts are dropped.
  TxnEdgeRef named = TxnEdgeRef::triple(op->label, op->from, op->to);
  // As in upsert_node, named is built before op is moved into the engine.
  PyResult<TxnLocalRef> staged =
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.upsert_edge(std::move(*op)); });
  VR_TRY(staged);
  return edge_ref_to_py_dict(named);
}

PyResult<OwnedRef> txn_upsert_edge_as(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("upsert_edge_as", kUpsertEdgeAsDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  PyResult<std::string> alias = request_str_arg(call->bound[0], "alias");
  VR_TRY(alias);
  PyResult<txn_op::UpsertEdge> op = edge_upsert_args(call->bound, 1);
  VR_TRY(op);
  // The alias is copied so it can still build the returned {"local": alias} reference.
  op->alias = *alias;
  PyResult<TxnLocalRef> staged =
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.upsert_edge(std::move(*op)); });
  VR_TRY(staged);
  return edge_ref_to_py_dict(TxnEdgeRef::local(TxnLocalRef::of_alias(std::move(*alias))));
}

// add_node_label and remove_node_label: (target, label).
template <bool Add>
PyResult<OwnedRef> txn_change_label(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  // A shared body for both label methods. Each wrapper passes its own static spec, so each method
  // keeps its own name and docstring.
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // Order of checks: target's type, then label, then target's contents. A non-dict target fails
  // before the label is looked at, but a malformed target dict fails only after the label has
  // converted.
  VR_TRY(dict_arg(call->bound[0], "target"));
  PyResult<std::string> label = request_str_arg(call->bound[1], "label");
  VR_TRY(label);
  PyResult<TxnNodeRef> target = parse_node_ref(call->bound[0]);
  VR_TRY(target);
  // Add is fixed at compile time. Either engine call answers whether the node's labels changed,
  // and that becomes True or False.
  PyResult<bool> changed = run_locked(call->receiver.value(), [&](WriteTxn& txn) {
    return Add ? txn.add_node_label(*target, *label) : txn.remove_node_label(*target, *label);
  });
  VR_TRY(changed);
  return bool_result(*changed);
}

// Forwards to the shared body with Add = true and this method's own spec.
PyResult<OwnedRef> txn_add_node_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("add_node_label", kAddNodeLabelDoc);
  return txn_change_label<true>(spec, self, args, nargs, kwnames);
}

// Forwards to the shared body with Add = false, so the only difference from add_node_label is
// which engine call runs.
PyResult<OwnedRef> txn_remove_node_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  VR_TXN_SPEC("remove_node_label", kRemoveNodeLabelDoc);
  return txn_change_label<false>(spec, self, args, nargs, kwnames);
}

PyResult<OwnedRef> txn_delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("delete_node", kDeleteNodeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  VR_TRY(dict_arg(call->bound[0], "target"));
  PyResult<TxnNodeRef> target = parse_node_ref(call->bound[0]);
  VR_TRY(target);
  // The engine call returns no value, so run_locked yields an empty PyStatus and the method
  // returns None.
  PyStatus staged =
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.delete_node(std::move(*target)); });
  VR_TRY(staged);
  return none_result();
}

PyResult<OwnedRef> txn_delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("delete_edge", kDeleteEdgeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  VR_TRY(dict_arg(call->bound[0], "target"));
  // Edge targets go through parse_edge_ref, which accepts the edge forms ({"id"}, a from/to/label
  // triple or {"local"}), not node references.
  PyResult<TxnEdgeRef> target = parse_edge_ref(call->bound[0]);
  VR_TRY(target);
  PyStatus staged =
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.delete_edge(std::move(*target)); });
  VR_TRY(staged);
  return none_result();
}

PyResult<OwnedRef> txn_invalidate_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  VR_TXN_SPEC("invalidate_edge", kInvalidateEdgeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  VR_TRY(dict_arg(call->bound[0], "target"));
  // valid_to is converted before target is parsed, so a bad time is reported ahead of a malformed
  // edge reference.
  PyResult<std::int64_t> valid_to = time_arg(call->bound[1], "valid_to");
  VR_TRY(valid_to);
  PyResult<TxnEdgeRef> target = parse_edge_ref(call->bound[0]);
  VR_TRY(target);
  PyStatus staged = run_locked(call->receiver.value(),
                               [&](WriteTxn& txn) { return txn.invalidate_edge(std::move(*target), *valid_to); });
  VR_TRY(staged);
  return none_result();
}

PyResult<OwnedRef> txn_stage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("stage", kStageDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // A non-list fails with a TypeError naming operations, before any element is read.
  if (PyStatus ok = require_list(call->bound[0]); !ok) {
    return py_fail(argument_error("operations", std::move(ok.error())));
  }
  // The whole list is converted before the transaction is locked: a malformed element stages nothing.
  PyResult<std::vector<TxnOp>> ops = parse_txn_operations(call->bound[0]);
  VR_TRY(ops);
  // One locked call hands the whole converted vector to the engine, so the list is staged under a
  // single acquisition of the mutex.
  PyStatus staged = run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.stage(std::move(*ops)); });
  VR_TRY(staged);
  return none_result();
}

// ---- Reads: the view is copied out under the mutex and turned into a dict after it is released ----

PyResult<OwnedRef> node_view_result(PyResult<std::optional<TxnNodeView>>&& view) {
  // An empty optional means the engine found no such record, or found it deleted in this
  // transaction's view, and becomes None.
  VR_TRY(view);
  if (!*view) return none_result();
  return txn_node_to_py_dict(**view);
}

PyResult<OwnedRef> edge_view_result(PyResult<std::optional<TxnEdgeView>>&& view) {
  VR_TRY(view);
  if (!*view) return none_result();
  return txn_edge_to_py_dict(**view);
}

PyResult<OwnedRef> txn_get_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("get_node", kGetNodeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  VR_TRY(dict_arg(call->bound[0], "target"));
  PyResult<TxnNodeRef> target = parse_node_ref(call->bound[0]);
  VR_TRY(target);
  // The engine's view is returned by value from work, so the dict is built from that copy after
  // run_locked has released the mutex.
  return node_view_result(run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.get_node(*target); }));
}

PyResult<OwnedRef> txn_get_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VR_TXN_SPEC("get_edge", kGetEdgeDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  VR_TRY(dict_arg(call->bound[0], "target"));
  PyResult<TxnEdgeRef> target = parse_edge_ref(call->bound[0]);
  VR_TRY(target);
  return edge_view_result(run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.get_edge(*target); }));
}

PyResult<OwnedRef> txn_get_node_by_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  VR_TXN_SPEC("get_node_by_key", kGetNodeByKeyDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // This method takes plain strings, with no reference dict to check.
  PyResult<std::string> label = request_str_arg(call->bound[0], "label");
  VR_TRY(label);
  PyResult<std::string> key = request_str_arg(call->bound[1], "key");
  VR_TRY(key);
  return node_view_result(
      run_locked(call->receiver.value(), [&](WriteTxn& txn) { return txn.get_node_by_key(*label, *key); }));
}

PyResult<OwnedRef> txn_get_edge_by_triple(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  VR_TXN_SPEC("get_edge_by_triple", kGetEdgeByTripleDoc);
  PyResult<Call> call = begin_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // Same order as edge_upsert_args: both endpoint types, then the label, then the endpoint
  // contents.
  VR_TRY(dict_arg(call->bound[0], "from_ref"));
  VR_TRY(dict_arg(call->bound[1], "to_ref"));
  PyResult<std::string> label = request_str_arg(call->bound[2], "label");
  VR_TRY(label);
  PyResult<TxnNodeRef> from = parse_node_ref(call->bound[0]);
  VR_TRY(from);
  PyResult<TxnNodeRef> to = parse_node_ref(call->bound[1]);
  VR_TRY(to);
  return edge_view_result(run_locked(call->receiver.value(),
                                     [&](WriteTxn& txn) { return txn.get_edge_by_triple(*from, *to, *label); }));
}

// ---- Ending ----

TxnCommitResultValue commit_result_value(TxnCommitResult&& result) {
  // Converts the engine's commit result into the payload of a TxnCommitResult object; the id lists
  // are moved over unchanged.
  TxnCommitResultValue value;
  value.node_ids = std::move(result.node_ids);
  value.edge_ids = std::move(result.edge_ids);
  // Unnamed slots are the transaction's own business; only aliases are reported.
  for (auto& [local, id] : result.node_aliases) {
    // The alias string is copied into the reported map; slots that are not aliases are skipped.
    if (local.is_alias()) value.node_aliases.emplace(local.alias, id);
  }
  for (auto& [local, id] : result.edge_aliases) {
    if (local.is_alias()) value.edge_aliases.emplace(local.alias, id);
  }
  return value;
}

PyResult<OwnedRef> txn_commit(PyObject* self) {
  // commit takes no arguments (METH_NOARGS), so only the receiver is checked.
  PyResult<Receiver> receiver = borrow_py_ref<WriteTxnValue>(g_write_txn_class, self);
  VR_TRY(receiver);
  // From here the object is closed, even if the commit below is refused or interrupted; a retry
  // needs a new transaction from begin_write_txn.
  PyResult<WriteTxn> taken = take_open_txn(receiver->value());
  VR_TRY(taken);
  std::optional<Result<TxnCommitResult>> committed;
  // Ctrl-C refuses the commit while it is planned; once logged it is applied whole, and the
  // KeyboardInterrupt follows it.
  CallInterruptScope interrupt(nullptr);
  {
    // The interpreter lock is released for the whole commit and for the drop of the transaction.
    AllowThreads nogil;
    // Moved into an optional so it can be destroyed inside this unlocked block instead of at the
    // end of the function, where the lock is held again.
    std::optional<WriteTxn> txn(std::move(*taken));
    committed.emplace(txn->commit());
    // Dropped here, unlocked: its engine reference may be the last one.
    txn.reset();
  }
  // The interrupt is checked before the engine's answer, so a Ctrl-C seen during the commit raises
  // KeyboardInterrupt even when committed holds a result.
  VR_TRY(interrupt.finish());
  if (!*committed) return py_fail(engine_error_to_py_err(committed->error()));
  // The Python result object is built only after the interpreter lock is taken back.
  return create_py_object(g_txn_commit_result_class, commit_result_value(std::move(**committed)));
}

PyResult<OwnedRef> txn_rollback(PyObject* self) {
  PyResult<Receiver> receiver = borrow_py_ref<WriteTxnValue>(g_write_txn_class, self);
  VR_TRY(receiver);
  // Like commit, rollback empties the cell first, so a second rollback or a later commit answers
  // "transaction is closed".
  PyResult<WriteTxn> taken = take_open_txn(receiver->value());
  VR_TRY(taken);
  std::optional<WriteTxn> txn(std::move(*taken));
  // The rollback itself runs with the interpreter lock held; only the drop that follows releases
  // it.
  Status rolled_back = txn->rollback();
  // The transaction is dropped whatever the rollback answered, and drop_txn releases the
  // interpreter lock for it.
  drop_txn(txn);
  // A rollback error is raised only after the drop, so the object is closed and its engine
  // reference released either way.
  if (!rolled_back) return py_fail(engine_error_to_py_err(rolled_back.error()));
  return none_result();
}

// The double cast through void(*)() converts the entry function's pointer to PyCFunction, the type
// the method table stores. CPython then calls it with the signature that the entry's flags
// announce.
template <auto Body>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Body>));
}

template <auto Body>
constexpr PyCFunction noargs() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Body>));
}

// With METH_FASTCALL | METH_KEYWORDS, CPython passes an argument array, its positional count and a
// tuple of keyword names, matching the parameters of the bodies above.
constexpr int kKeywordVector = METH_FASTCALL | METH_KEYWORDS;

// Each staging and read method uses the keyword-vector convention; commit and rollback use
// METH_NOARGS. The list ends with the all-null sentinel that CPython requires.
PyMethodDef g_write_txn_methods[] = {
    {"upsert_node", fastcall<txn_upsert_node>(), kKeywordVector, kUpsertNodeDoc},
    {"upsert_node_as", fastcall<txn_upsert_node_as>(), kKeywordVector, kUpsertNodeAsDoc},
    {"add_node_label", fastcall<txn_add_node_label>(), kKeywordVector, kAddNodeLabelDoc},
    {"remove_node_label", fastcall<txn_remove_node_label>(), kKeywordVector, kRemoveNodeLabelDoc},
    {"upsert_edge", fastcall<txn_upsert_edge>(), kKeywordVector, kUpsertEdgeDoc},
    {"upsert_edge_as", fastcall<txn_upsert_edge_as>(), kKeywordVector, kUpsertEdgeAsDoc},
    {"delete_node", fastcall<txn_delete_node>(), kKeywordVector, kDeleteNodeDoc},
    {"delete_edge", fastcall<txn_delete_edge>(), kKeywordVector, kDeleteEdgeDoc},
    {"invalidate_edge", fastcall<txn_invalidate_edge>(), kKeywordVector, kInvalidateEdgeDoc},
    {"stage", fastcall<txn_stage>(), kKeywordVector, kStageDoc},
    {"get_node", fastcall<txn_get_node>(), kKeywordVector, kGetNodeDoc},
    {"get_edge", fastcall<txn_get_edge>(), kKeywordVector, kGetEdgeDoc},
    {"get_node_by_key", fastcall<txn_get_node_by_key>(), kKeywordVector, kGetNodeByKeyDoc},
    {"get_edge_by_triple", fastcall<txn_get_edge_by_triple>(), kKeywordVector, kGetEdgeByTripleDoc},
    {"commit", noargs<txn_commit>(), METH_NOARGS, kCommitDoc},
    {"rollback", noargs<txn_rollback>(), METH_NOARGS, kRollbackDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The class supplies only its method table through slots; the {0, nullptr} entry ends the slot
// list.
PyType_Slot g_write_txn_slots[] = {
    {Py_tp_methods, g_write_txn_methods},
    {0, nullptr},
};

}  // namespace

// Wraps an engine transaction that has just begun in a new WriteTxn object, which starts open.
PyResult<OwnedRef> create_write_txn_object(WriteTxn&& txn) {
  // The cell is made on the heap so its mutex stays at one address while the WriteTxnValue is
  // moved into the Python object.
  auto cell = std::make_unique<TxnCell>();
  cell->txn.emplace(std::move(txn));
  return create_py_object(g_write_txn_class, WriteTxnValue(std::move(cell)));
}

constexpr const char* kWriteTxnClassDoc =
    "A write transaction: operations staged locally and applied atomically by commit().\n"
    "\n"
    "Made by VelvaRoot.begin_write_txn(). Reads through the transaction (get_node, get_edge, ...)\n"
    "see the database as it was at begin, with the transaction's own staged writes applied; other\n"
    "writers do not see anything until commit(). commit() fails with \"transaction conflict: ...\"\n"
    "when a node, edge or key the transaction writes or refers to changed since begin; rollback()\n"
    "discards everything. After either, the transaction is closed.\n"
    "\n"
    "Nodes and edges are named by reference dicts: {\"id\": int}, {\"labels\": [label], \"key\": str}\n"
    "or {\"local\": alias} for nodes; {\"id\": int}, {\"from\": ref, \"to\": ref, \"label\": str} or\n"
    "{\"local\": alias} for edges. upsert_node_as and upsert_edge_as give a new record an alias.\n"
    "\n"
    "    txn = db.begin_write_txn()\n"
    "    a = txn.upsert_node_as(\"a\", \"Person\", \"alice\")\n"
    "    b = txn.upsert_node_as(\"b\", \"Person\", \"bob\")\n"
    "    txn.upsert_edge(a, b, \"KNOWS\")\n"
    "    result = txn.commit()          # result.node_aliases == {\"a\": ..., \"b\": ...}";

// make_class_def<WriteTxnValue> ties the Python class to this payload type; borrow_py_ref and
// create_py_object use g_write_txn_class to check and build its instances.
ClassDef g_write_txn_class = make_class_def<WriteTxnValue>("WriteTxn", kWriteTxnClassDoc, g_write_txn_slots);

}  // namespace velvaroot::py
