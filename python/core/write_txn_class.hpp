// What the database class needs of the transaction class: wrapping a begun engine transaction in a new
// Python WriteTxn object.
#pragma once

#include "api/database_txn.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// A new open WriteTxn holding `txn`. When the object cannot be made, the pending Python error (a
// SystemError when the interpreter set none) is returned and the transaction is dropped, which rolls it
// back. Requires the interpreter lock.
PyResult<OwnedRef> create_write_txn_object(WriteTxn&& txn);

}  // namespace velvaroot::py
