// The three entries of NumPy's C-API table that the intake uses, taken from
// the table NumPy publishes in its module, loaded at first need.
//
// import_array() is deliberately not used: it checks NumPy's ABI version
// against the headers the module was built with, and the module reads only
// entries and array fields that have kept their place across NumPy 1.x and
// 2.x.
#pragma once

#include "py.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

namespace tarvix::numpy {

struct Api {
    PyTypeObject* array_type;                               // entry 2
    PyArray_Descr* (*descr_from_type)(int);                 // entry 45, new reference
    unsigned char (*equiv_types)(PyArray_Descr*, PyArray_Descr*);  // entry 182
};

// The table, loaded by the first caller of the process.  A load that fails
// stores nothing, so a later call tries again; its failures are the internal
// failures "Failed to import NumPy module" and "Failed to get NumPy API
// capsule".
Api api();

// The fields of an object already known to be an array (or a subclass).
inline const PyArrayObject_fields& fields(PyObject* array) noexcept {
    return *reinterpret_cast<const PyArrayObject_fields*>(array);
}

}  // namespace tarvix::numpy
