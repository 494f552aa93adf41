// The one place that includes Python.h: always through the limited (stable) API so that a single
// abi3 module serves Python 3.10 and later.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
