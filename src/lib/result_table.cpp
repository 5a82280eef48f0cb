#include "result_table.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "failure.hpp"
#include "kernels.hpp"

namespace tarvix {
namespace {

// Below this a standard error is treated as no standard error at all: a
// ratio over it would only show the rounding noise of the delta method.
constexpr double kMinStdError = 1e-15;

constexpr std::string_view kNoMark = "";

// The mark of the first bound that p lies strictly below; a NaN p lies
// below none of them.
std::string_view significance(double p) noexcept {
    if (p < 0.001) return "***";
    if (p < 0.01) return "**";
    if (p < 0.05) return "*";
    if (p < 0.1) return ".";
    return kNoMark;
}

// The table in native storage, one entry per shown row.  Everything the
// numbers need is settled here, before the first interpreter object is made,
// so that a failure of the inputs never leaves half a table behind.
struct Columns {
    std::vector<double> effect, std_error, z, p;
    std::vector<std::string_view> mark;  // views of the constant marks
    std::vector<std::string> index;
};

Columns gather(const Vector<double>& effects, const Vector<double>& std_errors,
               const std::vector<std::string>& names, const std::vector<std::size_t>& left_out) {
    Columns columns;
    auto next_left_out = left_out.begin();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (next_left_out != left_out.end() && *next_left_out == i) {
            ++next_left_out;
            continue;
        }
        check_index(i, effects.size());
        check_index(i, std_errors.size());
        const double a = effects[i];
        const double s = std_errors[i];
        double z = 0.0;
        double p = 1.0;
        std::string_view mark = kNoMark;
        if (!(std::fabs(s) < kMinStdError)) {
            z = a / s;
            // Twice the upper tail, each taken from 1.0: p is exactly 0.0 once
            // the normal distribution function rounds to 1.0.
            const double tail = 1.0 - normal_cdf(std::fabs(z));
            p = tail + tail;
            mark = significance(p);
        }
        columns.effect.push_back(a);
        columns.std_error.push_back(s);
        columns.z.push_back(z);
        columns.p.push_back(p);
        columns.mark.push_back(mark);
        columns.index.push_back(names[i]);
    }
    return columns;
}

py::Owned float_list(const std::vector<double>& values) {
    py::Owned list = py::new_list(static_cast<Py_ssize_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_float(values[i]).release());
    }
    return list;
}

template <class Text>
py::Owned str_list(const std::vector<Text>& texts) {
    py::Owned list = py::new_list(static_cast<Py_ssize_t>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_str(texts[i]).release());
    }
    return list;
}

// Stores value under a new str key; the dict keeps references of its own.
std::optional<py::Error> set_item(py::Borrowed dict, std::string_view key, py::Owned value) {
    py::Owned key_str = py::new_str(key);
    if (PyDict_SetItem(dict.get(), key_str.get(), value.get()) != 0) return py::Error::fetch();
    return std::nullopt;
}

}  // namespace

py::Result<py::Owned> build_result_table(const Vector<double>& effects,
                                         const Vector<double>& std_errors,
                                         const std::vector<std::string>& names,
                                         const std::vector<std::size_t>& left_out) {
    const Columns columns = gather(effects, std_errors, names, left_out);

    // Insertion order is the column order of the frame.
    py::Owned data = py::new_dict();
    if (auto error = set_item(data.borrow(), "dy/dx", float_list(columns.effect))) return std::move(*error);
    if (auto error = set_item(data.borrow(), "Std. Err", float_list(columns.std_error))) {
        return std::move(*error);
    }
    if (auto error = set_item(data.borrow(), "z", float_list(columns.z))) return std::move(*error);
    if (auto error = set_item(data.borrow(), "Pr(>|z|)", float_list(columns.p))) return std::move(*error);
    if (auto error = set_item(data.borrow(), "Significance", str_list(columns.mark))) {
        return std::move(*error);
    }

    py::Owned kwargs = py::new_dict();
    if (auto error = set_item(kwargs.borrow(), "data", std::move(data))) return std::move(*error);
    if (auto error = set_item(kwargs.borrow(), "index", str_list(columns.index))) return std::move(*error);

    // Imported at every call and only now, so that a missing pandas is
    // reported after the numbers were made and not cached across calls.
    py::Result<py::Owned> pandas = py::import("pandas");
    if (!py::ok(pandas)) return std::get<py::Error>(std::move(pandas));
    py::Result<py::Owned> frame_type = py::getattr(std::get<py::Owned>(pandas).borrow(), "DataFrame");
    if (!py::ok(frame_type)) return std::get<py::Error>(std::move(frame_type));

    py::Owned args = py::empty_tuple();
    PyObject* frame = PyObject_Call(std::get<py::Owned>(frame_type).get(), args.get(), kwargs.get());
    if (frame == nullptr) return py::Error::fetch();
    return py::Owned::steal(frame);
}

}  // namespace tarvix
