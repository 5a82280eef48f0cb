#include "extract_array.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "failure.hpp"
#include "numpy_api.hpp"
#include "text.hpp"

namespace tarvix {
namespace {

// The type name that an error text needs.  Without it the text would name
// the wrong thing, so no stand-in is used: the call ends instead.
std::string qualname_for_text(PyTypeObject* type) {
    std::optional<std::string> name = py::type_qualname(type);
    if (!name) fail("formatting an error text failed: the type's __qualname__ cannot be read as text");
    return *std::move(name);
}

// Well-formed UTF-8 from arbitrary bytes: each maximal subpart of an
// ill-formed sequence becomes one U+FFFD (the Unicode standard's practice),
// so a surrogate encoded with "surrogatepass" (ED A0..BF xx) becomes three.
std::string replace_ill_formed(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < n) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            need = 2;
        } else if (lead == 0xED) {
            need = 2, high = 0x9F;
        } else if (lead == 0xF0) {
            need = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3, high = 0x8F;
        } else {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool complete = true;
        for (std::size_t k = 1; k <= need; ++k) {
            const bool first = k == 1;
            if (i + k >= n) {
                complete = false;
                break;
            }
            const unsigned char b = byte(i + k);
            if (b < (first ? low : 0x80) || b > (first ? high : 0xBF)) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) {
            out.append(bytes.substr(i, taken));
        } else {
            append_utf8(out, 0xFFFD);
        }
        i += taken;
    }
    return out;
}

// str() of an exception as UTF-8, or nothing when str() raises.
std::optional<std::string> exception_str(PyObject* value) {
    py::Owned text = py::Owned::steal(PyObject_Str(value));
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    if (const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
        return std::string(bytes, static_cast<std::size_t>(size));
    }
    // Lone surrogates: take them through as encoded, then replace.
    PyErr_Clear();
    py::Owned encoded = py::Owned::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    if (!encoded) py::api_call_failed();
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &length) < 0) py::api_call_failed();
    return replace_ill_formed(std::string_view(data, static_cast<std::size_t>(length)));
}

// --- the acceptance test -------------------------------------------------

bool is_double_array(py::Borrowed value, int rank) {
    const numpy::Api api = numpy::api();
    PyTypeObject* type = Py_TYPE(value.get());
    if (type != api.array_type && !PyType_IsSubtype(type, api.array_type)) return false;
    const PyArrayObject_fields& array = numpy::fields(value.get());
    if (array.nd != rank) return false;
    if (array.descr == nullptr) py::api_call_failed();
    PyArray_Descr* doubles = api.descr_from_type(NPY_DOUBLE);
    if (doubles == nullptr) py::api_call_failed();
    py::keep(py::Owned::steal(reinterpret_cast<PyObject*>(doubles)));
    return array.descr == doubles || api.equiv_types(array.descr, doubles) != 0;
}

// --- the copy ------------------------------------------------------------

constexpr std::size_t kMaxElements = std::size_t{1} << 60;

// rows x cols, or "capacity overflow" when the copy could never be held.
// Only zero or overlapping strides let an array claim that many.
std::size_t element_count(std::size_t rows, std::size_t cols) {
    if (rows == 0 || cols == 0) return 0;
    if (cols > (kMaxElements - 1) / rows) fail("capacity overflow");
    return rows * cols;
}

// Reads through memcpy: the source may be unaligned (a packed record field,
// say), and a misaligned double load is undefined behaviour.
inline double read_double(const char* at) noexcept {
    double value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

Vector<double> copy1(const PyArrayObject_fields& array) {
    const auto n = static_cast<std::size_t>(array.dimensions[0]);
    if (element_count(n, 1) == 0) return Vector<double>();
    const npy_intp stride = array.strides[0];
    Vector<double> out = Vector<double>::uninitialized(n);
    if (stride == static_cast<npy_intp>(sizeof(double)) || n == 1) {
        std::memcpy(out.data(), array.data, n * sizeof(double));
    } else {
        const char* at = array.data;
        for (std::size_t i = 0; i < n; ++i, at += stride) out[i] = read_double(at);
    }
    return out;
}

Matrix<double> copy2(const PyArrayObject_fields& array) {
    const auto rows = static_cast<std::size_t>(array.dimensions[0]);
    const auto cols = static_cast<std::size_t>(array.dimensions[1]);
    const std::size_t count = element_count(rows, cols);
    if (count == 0) return Matrix<double>::uninitialized(rows, cols);
    const npy_intp s0 = array.strides[0];
    const npy_intp s1 = array.strides[1];
    constexpr auto item = static_cast<npy_intp>(sizeof(double));
    // An axis of extent 1 is never stepped along, so its stride is free.
    const bool row_major = (cols == 1 || s1 == item) && (rows == 1 || s0 == item * static_cast<npy_intp>(cols));
    const bool col_major = (rows == 1 || s0 == item) && (cols == 1 || s1 == item * static_cast<npy_intp>(rows));
    if (row_major || col_major) {
        Matrix<double> out =
            Matrix<double>::uninitialized(rows, cols, row_major ? Order::RowMajor : Order::ColMajor);
        std::memcpy(out.data(), array.data, count * sizeof(double));
        return out;
    }
    Matrix<double> out = Matrix<double>::uninitialized(rows, cols);
    double* to = out.data();
    const char* row = array.data;
    for (std::size_t i = 0; i < rows; ++i, row += s0) {
        const char* at = row;
        for (std::size_t j = 0; j < cols; ++j, at += s1) *to++ = read_double(at);
    }
    return out;
}

// --- the conversion ------------------------------------------------------

template <class Array, int Rank, class Copy>
Intake<Array> extract(py::Borrowed value, const char* label, Copy copy) {
    if (is_double_array(value, Rank)) return copy(numpy::fields(value.get()));

    py::Result<py::Owned> method = py::getattr(value, "to_numpy");
    if (!py::ok(method)) return intake_error(std::move(method));
    py::Borrowed to_numpy = py::keep(std::get<py::Owned>(std::move(method)));
    py::Result<py::Owned> called = py::call0(to_numpy);
    if (!py::ok(called)) return intake_error(std::move(called));
    py::Borrowed converted = py::keep(std::get<py::Owned>(std::move(called)));

    if (is_double_array(converted, Rank)) return copy(numpy::fields(converted.get()));
    return IntakeError{std::string("downcast to ") + label + " after .to_numpy() failed: '" +
                       qualname_for_text(Py_TYPE(converted.get())) +
                       "' object cannot be converted to 'PyArray<T, D>'"};
}

}  // namespace

Intake<Vector<double>> extract_array1(py::Borrowed value) {
    return extract<Vector<double>, 1>(value, "PyArray1", copy1);
}

Intake<Matrix<double>> extract_array2(py::Borrowed value) {
    return extract<Matrix<double>, 2>(value, "PyArray2", copy2);
}

std::string python_error_text(py::Error error) {
    // Error::fetch has normalised the error; a value that is still missing
    // leaves the type itself to be named.
    PyObject* value = error.value();
    PyTypeObject* type = value != nullptr ? Py_TYPE(value)
                         : PyType_Check(error.type()) ? reinterpret_cast<PyTypeObject*>(error.type())
                                                       : Py_TYPE(error.type());
    std::string text = "Python error: " + qualname_for_text(type);
    std::optional<std::string> message = value != nullptr ? exception_str(value) : std::string();
    if (message) {
        text += ": ";
        text += *message;
    } else {
        text += ": <exception str() failed>";
    }
    return text;
}

}  // namespace tarvix
