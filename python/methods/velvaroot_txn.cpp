// VelvaRoot methods: beginning a write transaction.
#include "api/database_txn.hpp"
#include "core/doc_text.hpp"
#include "core/velvaroot_frame.hpp"
#include "core/write_txn_class.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kBeginWriteTxnDoc =
    "begin_write_txn($self)\n--\n\n"
    "Start a write transaction over a snapshot of the database as it is now.\n"
    "\n"
    "The transaction stages operations locally and reads its own writes; nothing is visible to others\n"
    "until commit(), which applies every staged operation atomically, or fails with a conflict when a\n"
    "node, edge or key it writes or refers to was changed by another commit since the snapshot.\n"
    "\n"
    "Returns:\n"
    "    WriteTxn: an open transaction.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;

// The transaction takes its own engine reference and the view published now; the call's reference is
// given back before the object is made. A database whose close has begun refuses with "database is
// closed".
PyResult<OwnedRef> velvaroot_begin_write_txn(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return WriteTxn::begin(db); }),
                [](WriteTxn&& txn) { return create_write_txn_object(std::move(txn)); });
}

const NumberedMethod kTxnMethods[] = {
    {47, {"begin_write_txn", noargs_method<velvaroot_begin_write_txn>(), METH_NOARGS, kBeginWriteTxnDoc}},
};

}  // namespace

std::span<const NumberedMethod> txn_methods() { return kTxnMethods; }

}  // namespace velvaroot::py
