/*
 * Wraps CPython calls so that each failure becomes either an Error value or an internal failure of
 * the call. Error::fetch takes the pending exception and normalises it, and it resumes an
 * InternalFailure raised by Python code instead of returning it. CallScope and keep share a
 * thread-local stack of parked references: each scope records the stack size when it opens and
 * releases only what was pushed after that. getattr, call0 and import return Results built from
 * fetch, while the new_* constructors end the call through api_call_failed.
 */
#include "py.hpp"

#include <vector>

#include "failure.hpp"
#include "internal_failure.hpp"

namespace tarvix::py {
namespace {

// References parked by the open call scopes of this thread, oldest first.
thread_local std::vector<PyObject*> parked;

// An InternalFailure that Python code run by this call raised (typically a
// nested call of ame that failed and was not handled): it is not an ordinary
// error of the operation but a failure of this call too.
[[noreturn]] void resume_failure(PyObject* type, PyObject* value, PyObject* traceback) {
    // The message stays generic unless the raw exception value is itself a str that encodes as
    // UTF-8.
    std::string text = "a failure was resumed from Python code";
    if (value != nullptr && PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        if (const char* bytes = PyUnicode_AsUTF8AndSize(value, &size)) {
            text.assign(bytes, static_cast<std::size_t>(size));
        } else {
            PyErr_Clear();
        }
    }
    write_stderr(
        "tarvix: resuming a failure that was fetched from the interpreter\n"
        "Python stack trace below:\n");
    // PyErr_Restore steals all three references, so nothing is left to release here;
    // PyErr_PrintEx(0) prints and clears the error without setting the sys.last_* attributes.
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    fail_resumed(std::move(text));
}

}  // namespace

Error Error::fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // With no exception type there is nothing to return, but any stray value or traceback is still
    // released.
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return make(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    // Identity, not a subclass test: a subclass raised by Python code is an
    // ordinary error of the operation.
    PyObject* failure_type = nullptr;
    // If the lookup throws, the fetched references are released before rethrowing, because nothing
    // else owns them yet.
    try {
        failure_type = internal_failure_type();
    } catch (...) {
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        throw;
    }
    if (type == failure_type) resume_failure(type, value, traceback);
    // After normalising, value is an instance of type; storing the traceback on it keeps
    // __traceback__ complete once the triple is split apart.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    return Error(Owned::steal(type), Owned::steal(value), Owned::steal(traceback));
}

Error Error::make(PyObject* type, std::string_view message) {
    Owned text = new_str(message);
    PyObject* value = PyObject_CallFunctionObjArgs(type, text.get(), nullptr);
    // If constructing the exception itself raises, that new exception is returned in its place.
    if (value == nullptr) return fetch();
    return Error(Owned::ref(type), Owned::steal(value), Owned());
}

// Rvalue-qualified because restoring empties all three handles; callers write
// std::move(error).restore().
void Error::restore() && noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

CallScope::CallScope() : mark_(parked.size()) {}

CallScope::~CallScope() {
    // Move the tail out first: releasing a reference can run a finaliser,
    // and a finaliser can call ame and open a scope of its own.
    std::vector<PyObject*> mine(parked.begin() + static_cast<std::ptrdiff_t>(mark_), parked.end());
    // The stack is truncated before any release, so a scope opened by a finaliser records its mark
    // from the already shortened stack.
    parked.resize(mark_);
    for (PyObject* object : mine) Py_DECREF(object);
}

Borrowed keep(Owned object) {
    Borrowed borrowed = object.borrow();
    // A null Owned parks nothing and yields an empty Borrowed.
    if (object) {
        parked.push_back(object.get());
        (void)object.release();
    }
    return borrowed;
}

Result<Owned> getattr(Borrowed object, const char* name) {
    Owned key = new_str(name);
    PyObject* value = PyObject_GetAttr(object.get(), key.get());
    if (value == nullptr) return Error::fetch();
    return Owned::steal(value);
}

Result<Owned> call0(Borrowed callable) {
    Owned args = empty_tuple();
    PyObject* value = PyObject_Call(callable.get(), args.get(), nullptr);
    if (value == nullptr) return Error::fetch();
    return Owned::steal(value);
}

Result<Owned> import(const char* name) {
    Owned key = new_str(name);
    PyObject* module = PyImport_Import(key.get());
    if (module == nullptr) return Error::fetch();
    return Owned::steal(module);
}

void api_call_failed() {
    PyErr_Print();
    fail("Python API call failed");
}

namespace {
// Takes ownership of a new reference; on null, api_call_failed prints the error and does not
// return.
Owned checked(PyObject* object) {
    if (object == nullptr) api_call_failed();
    return Owned::steal(object);
}
}  // namespace

Owned new_str(std::string_view utf8) {
    return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
Owned new_float(double value) { return checked(PyFloat_FromDouble(value)); }
Owned new_list(Py_ssize_t size) { return checked(PyList_New(size)); }
Owned new_dict() { return checked(PyDict_New()); }
Owned empty_tuple() { return checked(PyTuple_New(0)); }

std::optional<std::string> type_qualname(PyTypeObject* type) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__");
    if (name == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    Owned owned = Owned::steal(name);
    // A non-str __qualname__ yields nothing; the reference is dropped by owned.
    if (!PyUnicode_Check(name)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(name, &size);
    if (bytes == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::string type_name(PyTypeObject* type) {
    return type_qualname(type).value_or("<failed to extract type name>");
}

Result<std::string> utf8(Borrowed str) {
    if (!PyUnicode_Check(str.get())) {
        // The message uses the actual type's qualified name, for example "'int' object cannot be
        // converted to 'PyString'".
        return Error::make(PyExc_TypeError, "'" + type_name(Py_TYPE(str.get())) +
                                                "' object cannot be converted to 'PyString'");
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(str.get(), &size);
    if (bytes == nullptr) return Error::fetch();
    return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace tarvix::py
