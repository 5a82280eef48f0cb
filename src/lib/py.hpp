// A small RAII layer over the CPython C API.
//
// Ownership is carried by the types, so that no path, error paths included,
// releases a reference twice or forgets one:
//   - Owned: a strong reference, released when the handle goes away;
//   - Borrowed: a reference someone else keeps alive (an argument, or an
//     object parked in the call scope);
//   - Error: an interpreter error (type, value, traceback) taken out of the
//     interpreter and held as a value until it is handed back or dropped;
//   - CallScope: the per-call scope of temporaries.  Objects read from the
//     model are parked in it and stay alive until the call returns, so that
//     Python code behind the model (finalisers included) never runs in the
//     middle of the numeric work.
//
// Only C-API calls that exist since CPython 3.8 are used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvix::py {

class Borrowed {
public:
    Borrowed() = default;
    explicit Borrowed(PyObject* object) noexcept : object_(object) {}
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

class Owned {
public:
    Owned() = default;
    // Takes over a new reference (may be null).
    static Owned steal(PyObject* object) noexcept { return Owned(object); }
    // Takes a reference of its own to an object kept alive elsewhere.
    static Owned ref(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Owned(object);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Owned() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    Borrowed borrow() const noexcept { return Borrowed(object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives the reference away (to the interpreter, or to a stealing call).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// An interpreter error held as a value.
class Error {
public:
    // Takes the pending error out of the interpreter, normalised.  A failing
    // operation that set no exception counts as SystemError "attempted to
    // fetch exception but none was set".  An InternalFailure raised by Python
    // code that the call ran is not returned: it is resumed as an internal
    // failure of this call (its lines written, then a tarvix::Failure thrown).
    static Error fetch();

    // An error of the given type with a str message.
    static Error make(PyObject* type, std::string_view message);

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    PyObject* type() const noexcept { return type_.get(); }
    PyObject* value() const noexcept { return value_.get(); }
    bool matches(PyObject* exception_type) const noexcept {
        return PyErr_GivenExceptionMatches(type_.get(), exception_type) != 0;
    }
    // Hands the error to the interpreter as its current exception.
    void restore() && noexcept;

private:
    Error(Owned type, Owned value, Owned traceback) noexcept
        : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
    Owned type_, value_, traceback_;
};

// Either a value or an interpreter error.
template <class T>
using Result = std::variant<T, Error>;

template <class T>
bool ok(const Result<T>& r) noexcept {
    return r.index() == 0;
}

// The per-call scope of temporaries, opened by each interpreter entry.
// Scopes nest (a model's property may call ame again); each closes only the
// references parked since it was opened, in the order they were parked.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::size_t mark_;
};

// Parks a reference in the innermost open call scope; the object stays alive
// until that scope closes.
Borrowed keep(Owned object);

// Interpreter operations whose failure is an ordinary error of the call.
Result<Owned> getattr(Borrowed object, const char* name);
Result<Owned> call0(Borrowed callable);  // PyObject_Call with () and no keywords
Result<Owned> import(const char* name);

// Basic objects.  When the interpreter cannot create one, its pending error
// is printed and the call ends with the internal failure "Python API call
// failed": nothing sensible can be done inside an interpreter that refuses to
// make a str.
Owned new_str(std::string_view utf8);
Owned new_float(double value);
Owned new_list(Py_ssize_t size);
Owned new_dict();
Owned empty_tuple();
[[noreturn]] void api_call_failed();

// The `__qualname__` of a type, or nothing when it cannot be read as a str
// encodable as UTF-8 (its error, if any, is cleared).
std::optional<std::string> type_qualname(PyTypeObject* type);

// The `__qualname__` of a type for a message, or "<failed to extract type
// name>" when it cannot be read.
std::string type_name(PyTypeObject* type);

// The UTF-8 text of a str (subclasses included), or the error.
Result<std::string> utf8(Borrowed str);

}  // namespace tarvix::py
