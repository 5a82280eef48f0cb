#include "internal_failure.hpp"

#include <cstdlib>
#include <string>

namespace tarvix {
namespace {

// The cell of InternalFailure: filled once, never released, so every
// failure of the process raises the same type object.
PyObject* failure_type_cell = nullptr;

constexpr const char* kFailureDoc =
    "Raised when the native code of tarvix fails.\n\n"
    "Like SystemExit, this exception derives from BaseException, so that it\n"
    "typically propagates through the whole stack and ends the interpreter\n"
    "unless it is caught explicitly.";

// The debug form of the pending error, for the text of a failed creation.
std::string pending_error_debug_form() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const py::Owned owned_type = py::Owned::steal(type), owned_value = py::Owned::steal(value),
                    owned_traceback = py::Owned::steal(traceback);
    std::string text = "<unknown error>";
    if (!owned_value) return text;
    const py::Owned repr = py::Owned::steal(PyObject_Repr(owned_value.get()));
    Py_ssize_t size = 0;
    const char* bytes = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
    if (bytes != nullptr) text.assign(bytes, static_cast<std::size_t>(size));
    PyErr_Clear();
    return text;
}

}  // namespace

PyObject* internal_failure_type() {
    if (failure_type_cell != nullptr) return failure_type_cell;
    py::Owned created = py::Owned::steal(
        PyErr_NewExceptionWithDoc("tarvix.InternalFailure", kFailureDoc, PyExc_BaseException, nullptr));
    if (!created) fail("Failed to initialize new exception type.: " + pending_error_debug_form());
    // Creating the type can run Python code that fails a nested call first;
    // the first type stored stays, and this one is dropped.
    if (failure_type_cell == nullptr) failure_type_cell = created.release();
    return failure_type_cell;
}

void set_internal_failure(const std::string& text) noexcept {
    // An error still pending from before the failure (the ImportError of a
    // failed NumPy load, say) is superseded by the failure itself.
    PyErr_Clear();
    PyObject* type = nullptr;
    try {
        type = internal_failure_type();
    } catch (...) {
        // The boundary's own work failed: nothing can carry the failure on.
        write_stderr("tarvix: a failure reached the interpreter boundary and could not be "
                     "raised; the process is being ended\n");
        std::abort();
    }
    py::Owned args = py::Owned::steal(PyTuple_New(1));
    py::Owned message =
        py::Owned::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!args || !message) {
        PyErr_Print();
        write_stderr("tarvix: Python API call failed while raising a failure; the process is "
                     "being ended\n");
        std::abort();
    }
    PyTuple_SET_ITEM(args.get(), 0, message.release());  // steals the reference
    PyErr_Restore(py::Owned::ref(type).release(), args.release(), nullptr);
}

void set_exception_from_native(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        set_internal_failure(failure.text());
    } catch (const std::bad_alloc&) {
        // Memory for one call's arrays could not be had: the caller's
        // interpreter and its data are worth more than this call.
        PyErr_NoMemory();
    } catch (const std::exception& other) {
        const char* what = other.what();
        set_internal_failure(what != nullptr && *what != '\0'
                                 ? std::string(what)
                                 : std::string("native code failed without a message"));
    } catch (...) {
        set_internal_failure("native code failed with an exception of unknown kind");
    }
}

}  // namespace tarvix
