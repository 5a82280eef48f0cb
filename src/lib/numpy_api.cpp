#include "numpy_api.hpp"

#include "failure.hpp"

namespace tarvix::numpy {
namespace {

// Written only with the interpreter lock held.  The module and the capsule
// are never released once the load succeeds: the table lives in NumPy's
// extension module, which must stay loaded for as long as the pointer is used.
void** table = nullptr;

void** load() {
    // "numpy.core.multiarray" is a compatibility module in NumPy 2.x that
    // binds _ARRAY_API as a plain attribute, so neither the import nor the
    // read goes through its deprecation hook.
    py::Owned module = py::Owned::steal(PyImport_ImportModule("numpy.core.multiarray"));
    if (!module) {
        // The import error is superseded by the failure; clearing it here
        // keeps it from being pending while the call unwinds.
        PyErr_Clear();
        fail("Failed to import NumPy module");
    }
    py::Owned capsule = py::Owned::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) {
        PyErr_Clear();
        fail("Failed to get NumPy API capsule");
    }
    void* pointer = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (pointer == nullptr) {
        // Not a capsule, or one with a name: no table to use.
        PyErr_Clear();
        fail("Failed to get NumPy API capsule");
    }
    (void)module.release();
    (void)capsule.release();
    return static_cast<void**>(pointer);
}

}  // namespace

Api api() {
    if (table == nullptr) {
        // The import runs Python code, which may re-enter the module and load
        // the table itself; both loads find the same table.
        table = load();
    }
    return Api{
        reinterpret_cast<PyTypeObject*>(table[2]),
        reinterpret_cast<PyArray_Descr* (*)(int)>(table[45]),
        reinterpret_cast<unsigned char (*)(PyArray_Descr*, PyArray_Descr*)>(table[182]),
    };
}

}  // namespace tarvix::numpy
