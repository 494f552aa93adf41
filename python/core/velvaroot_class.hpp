// What other files of the module need of the database class: a counted reference to the engine of a
// VelvaRoot object (the private test door uses it to reach the engine core's own writes).
#pragma once

#include "api/database.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// The object's engine reference for one call, or TypeError (not a VelvaRoot) or VelvaRootError "Database
// is closed". Release it with the interpreter lock released: the release may close the engine.
PyResult<Database> velvaroot_database(PyObject* object);

// Puts the method table together; called once at import before the class is created.
void prepare_velvaroot_class();

}  // namespace velvaroot::py
