// The module object and its initialiser.
#include <atomic>

#include "ame.hpp"
#include "internal_failure.hpp"
#include "py.hpp"

namespace tarvix {
namespace {

PyMethodDef ame_method = {
    "ame",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&ame)),
    METH_FASTCALL | METH_KEYWORDS,
    "ame(model, precise=...)\n--\n\n",
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvix",
    "",  // present, so that __doc__ is the empty string rather than None
    0,   // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module is single-phase and keeps its function record in static
// storage: a second initialisation in the same process (after the module was
// dropped from sys.modules, or in a second interpreter) is refused outright.
std::atomic<bool> initialised{false};

// The C-API version the module is built against, as CPython 3.x defines it.
constexpr int kApiVersion = 1013;

std::optional<py::Error> add_module_functions(py::Borrowed module) {
    const char* module_name = PyModule_GetName(module.get());
    if (module_name == nullptr) return py::Error::fetch();
    py::Owned name_str = py::new_str(module_name);

    py::Owned function = py::Owned::steal(PyCFunction_NewEx(&ame_method, module.get(), name_str.get()));
    if (!function) return py::Error::fetch();

    auto function_name = py::getattr(function.borrow(), "__name__");
    if (!py::ok(function_name)) return std::get<py::Error>(std::move(function_name));
    py::Owned name = std::get<py::Owned>(std::move(function_name));

    py::Owned all;
    auto existing = py::getattr(module, "__all__");
    if (py::ok(existing)) {
        all = std::get<py::Owned>(std::move(existing));
    } else {
        py::Error error = std::get<py::Error>(std::move(existing));
        if (!error.matches(PyExc_AttributeError)) return error;
        all = py::new_list(0);
        if (PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) return py::Error::fetch();
    }
    if (PyList_Check(all.get())) {
        if (PyList_Append(all.get(), name.get()) != 0) return py::Error::fetch();
    } else {
        py::Owned appended = py::Owned::steal(PyObject_CallMethod(all.get(), "append", "O", name.get()));
        if (!appended) return py::Error::fetch();
    }
    if (PyObject_SetAttr(module.get(), name.get(), function.get()) != 0) return py::Error::fetch();
    return std::nullopt;
}

}  // namespace
}  // namespace tarvix

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvix() {
    using namespace tarvix;
    return boundary([]() -> PyObject* {
        py::Owned module = py::Owned::steal(PyModule_Create2(&module_def, kApiVersion));
        if (!module) {
            py::Error::fetch().restore();
            return nullptr;
        }
        // The flag is set even when the module body then fails: the once
        // rule counts initialisations, not successes.
        if (initialised.exchange(true)) {
            PyErr_SetString(PyExc_ImportError,
                            "tarvix may be initialised only once per interpreter process");
            return nullptr;
        }
        if (auto error = add_module_functions(module.borrow())) {
            std::move(*error).restore();
            return nullptr;
        }
        return module.release();
    });
}
