#include "ame.hpp"

#include <cstring>
#include <string>

#include "delta_method.hpp"
#include "intercept.hpp"
#include "internal_failure.hpp"
#include "read_model.hpp"
#include "result_table.hpp"
#include "text.hpp"

namespace tarvix {
namespace {

enum class Precision { Double, Single };

// Sets a TypeError and returns null, for the binding errors.
PyObject* type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

// A keyword name as str() gives it, every character that UTF-8 cannot
// encode (a lone surrogate) shown as U+FFFD.
std::string keyword_display_name(PyObject* key) {
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(key);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(key, i);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        append_utf8(out, c);
    }
    return out;
}

// Compares a keyword name with a parameter name byte for byte; a name that
// cannot be encoded as UTF-8 matches nothing.
bool keyword_is(PyObject* key, const char* parameter) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(key, &size);
    if (bytes == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) == std::strlen(parameter) &&
           std::memcmp(bytes, parameter, static_cast<std::size_t>(size)) == 0;
}

// The TypeError of a `precise` that is neither None nor a bool.  It is
// raised as if no other exception were in flight: no cause, and any context
// the interpreter attaches is suppressed.
PyObject* precise_type_error(PyObject* value) {
    const std::string message = "argument 'precise': '" + py::type_name(Py_TYPE(value)) +
                                "' object cannot be converted to 'PyBool'";
    py::Error error = py::Error::make(PyExc_TypeError, message);
    if (error.value() != nullptr && PyExceptionInstance_Check(error.value())) {
        PyException_SetCause(error.value(), nullptr);  // also sets __suppress_context__
    }
    std::move(error).restore();
    return nullptr;
}

PyObject* run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Binding: the first problem met ends it.
    if (nargs > 2) {
        return type_error("ame() takes from 1 to 2 positional arguments but " + std::to_string(nargs) +
                          " were given");
    }
    PyObject* model = nargs >= 1 ? args[0] : nullptr;
    PyObject* precise = nargs >= 2 ? args[1] : nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        PyObject* value = args[nargs + i];
        PyObject** slot = nullptr;
        const char* parameter = nullptr;
        if (keyword_is(key, "model")) {
            slot = &model;
            parameter = "model";
        } else if (keyword_is(key, "precise")) {
            slot = &precise;
            parameter = "precise";
        } else {
            return type_error("ame() got an unexpected keyword argument '" + keyword_display_name(key) +
                              "'");
        }
        if (*slot != nullptr) {
            return type_error(std::string("ame() got multiple values for argument '") + parameter + "'");
        }
        *slot = value;
    }
    if (model == nullptr) return type_error("ame() missing 1 required positional argument: 'model'");

    // `precise` is checked before anything of the model is read.  Integers
    // are refused: ame(m, 0) reads as a mistake, not as a request.
    Precision precision = Precision::Double;
    if (precise != nullptr && precise != Py_None) {
        if (Py_TYPE(precise) != &PyBool_Type) return precise_type_error(precise);
        if (precise == Py_False) precision = Precision::Single;
    }

    Intake<ModelData> intake = read_model(py::Borrowed(model));
    if (auto* error = std::get_if<IntakeError>(&intake)) {
        py::Owned text = py::new_str(error->text);
        PyErr_Restore(py::Owned::ref(PyExc_RuntimeError).release(), text.release(), nullptr);
        return nullptr;
    }
    ModelData data = std::get<ModelData>(std::move(intake));

    const std::vector<std::size_t> left_out = left_out_rows(data.names);
    const Flags flags = binary_flags(data.exog);
    EffectsAndErrors result =
        precision == Precision::Double
            ? delta_method_f64(data.kind, data.exog, data.params, data.cov, flags)
            : delta_method_f32(data.kind, data.exog, data.params, data.cov, flags);

    py::Result<py::Owned> table =
        build_result_table(result.effects, result.std_errors, data.names, left_out);
    if (!py::ok(table)) {
        std::get<py::Error>(std::move(table)).restore();
        return nullptr;
    }
    return std::get<py::Owned>(std::move(table)).release();
}

}  // namespace

PyObject* ame(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return boundary([&]() -> PyObject* { return run(args, nargs, kwnames); });
}

}  // namespace tarvix
