#include "read_model.hpp"

#include <algorithm>

#include "extract_array.hpp"
#include "failure.hpp"
#include "text.hpp"

namespace tarvix {
namespace {

// The one exception to "every error counts": an error that is dropped.
// Error::fetch still resumes an InternalFailure raised by Python code.
void discard_pending_error() { (void)py::Error::fetch(); }

// A lying length only sizes the reservation; past this many names the list
// grows as items arrive, so a sequence claiming a huge length costs nothing
// until it delivers the items.
constexpr Py_ssize_t kMaxReservedNames = Py_ssize_t{1} << 16;

py::Result<std::vector<std::string>> to_string_list(py::Borrowed value) {
    PyObject* object = value.get();
    const int is_str = PyObject_IsInstance(object, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_str > 0) return py::Error::make(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (is_str < 0) discard_pending_error();

    if (!PySequence_Check(object)) {
        return py::Error::make(PyExc_TypeError,
                               "'" + py::type_name(Py_TYPE(object)) + "' object cannot be converted to 'Sequence'");
    }

    Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        discard_pending_error();
        length = 0;
    }
    if (static_cast<std::size_t>(length) > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(std::string)) {
        fail("capacity overflow");
    }
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(std::min(length, kMaxReservedNames)));

    py::Owned iterator = py::Owned::steal(PyObject_GetIter(object));
    if (!iterator) return py::Error::fetch();
    while (py::Owned item = py::Owned::steal(PyIter_Next(iterator.get()))) {
        py::Result<std::string> name = py::utf8(item.borrow());
        if (!py::ok(name)) return std::get<py::Error>(std::move(name));
        names.push_back(std::get<std::string>(std::move(name)));
    }
    if (PyErr_Occurred()) return py::Error::fetch();
    return names;
}

// The coefficients of a model fitted with an offset belong to x'b + offset,
// so its effects would be those of another model.  statsmodels keeps the
// offset in the inner model's instance dictionary and deletes the entry when
// there is none, so presence there decides, whatever the value (a zero offset
// too); None is no offset.  The dictionary is scanned rather than read through
// getattr, and keys are compared as raw text, so that no property,
// __getattr__ or key's __eq__/__hash__ of the caller's objects runs.
py::Result<bool> has_offset(py::Borrowed inner) {
    py::Owned dict = py::Owned::steal(PyObject_GenericGetDict(inner.get(), nullptr));
    if (!dict) {
        py::Error error = py::Error::fetch();
        // A type without an instance dictionary has nowhere to keep one.
        if (error.matches(PyExc_AttributeError)) return false;
        return error;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict.get(), &position, &key, &value)) {
        // A str subclass may spell "offset" too, beside the plain key: any
        // entry that does counts.
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "offset") == 0 && value != Py_None) {
            return true;
        }
    }
    return false;
}

}  // namespace

Intake<ModelKind> read_model_kind(py::Borrowed model) {
    // Statsmodels results carry the family on the inner model; an object
    // without one is asked itself.
    py::Borrowed probed = model;
    if (py::Result<py::Owned> inner = py::getattr(model, "model"); py::ok(inner)) {
        probed = py::keep(std::get<py::Owned>(std::move(inner)));
    }

    py::Result<py::Owned> cls = py::getattr(probed, "__class__");
    if (!py::ok(cls)) return intake_error(std::move(cls));
    py::Result<py::Owned> name = py::getattr(py::keep(std::get<py::Owned>(std::move(cls))), "__name__");
    if (!py::ok(name)) return intake_error(std::move(name));
    py::Result<std::string> text = py::utf8(py::keep(std::get<py::Owned>(std::move(name))));
    if (!py::ok(text)) return intake_error(std::move(text));

    // A name equal to "logit" or "probit" under the full Unicode lower-case
    // mapping is exactly one equal to it with A-Z folded: no other character
    // lower-cases into one of these letters (U+0130 becomes "i" plus a combining
    // dot, U+212A becomes "k"), so folding ASCII alone gives the same decision.
    const std::string& name_text = std::get<std::string>(text);
    if (equals_ascii_folded(name_text, "logit")) return ModelKind::Logit;
    if (equals_ascii_folded(name_text, "probit")) return ModelKind::Probit;
    return IntakeError{"Expected Logit or Probit model"};
}

Intake<ModelData> read_model(py::Borrowed model) {
    ModelData data;
    Intake<ModelKind> kind = read_model_kind(model);
    if (auto* error = std::get_if<IntakeError>(&kind)) return std::move(*error);
    data.kind = std::get<ModelKind>(kind);

    py::Result<py::Owned> inner_read = py::getattr(model, "model");
    if (!py::ok(inner_read)) return intake_error(std::move(inner_read));
    const py::Borrowed inner = py::keep(std::get<py::Owned>(std::move(inner_read)));

    py::Result<py::Owned> names_read = py::getattr(inner, "exog_names");
    if (!py::ok(names_read)) return intake_error(std::move(names_read));
    py::Result<std::vector<std::string>> names =
        to_string_list(py::keep(std::get<py::Owned>(std::move(names_read))));
    if (!py::ok(names)) return intake_error(std::move(names));
    data.names = std::get<std::vector<std::string>>(std::move(names));

    py::Result<py::Owned> exog_read = py::getattr(inner, "exog");
    if (!py::ok(exog_read)) return intake_error(std::move(exog_read));
    Intake<Matrix<double>> exog = extract_array2(py::keep(std::get<py::Owned>(std::move(exog_read))));
    if (auto* error = std::get_if<IntakeError>(&exog)) return std::move(*error);
    data.exog = std::get<Matrix<double>>(std::move(exog));

    py::Result<py::Owned> params_read = py::getattr(model, "params");
    if (!py::ok(params_read)) return intake_error(std::move(params_read));
    Intake<Vector<double>> params = extract_array1(py::keep(std::get<py::Owned>(std::move(params_read))));
    if (auto* error = std::get_if<IntakeError>(&params)) return std::move(*error);
    data.params = std::get<Vector<double>>(std::move(params));

    py::Result<py::Owned> method = py::getattr(model, "cov_params");
    if (!py::ok(method)) return intake_error(std::move(method));
    py::Result<py::Owned> cov_read = py::call0(py::keep(std::get<py::Owned>(std::move(method))));
    if (!py::ok(cov_read)) return intake_error(std::move(cov_read));
    Intake<Matrix<double>> cov = extract_array2(py::keep(std::get<py::Owned>(std::move(cov_read))));
    if (auto* error = std::get_if<IntakeError>(&cov)) return std::move(*error);
    data.cov = std::get<Matrix<double>>(std::move(cov));

    py::Result<bool> offset = has_offset(inner);
    if (!py::ok(offset)) return intake_error(std::move(offset));
    if (std::get<bool>(offset)) return IntakeError{"Models fitted with an offset are not supported"};

    return data;
}

}  // namespace tarvix
