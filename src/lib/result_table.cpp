// Placeholder until the result table lands.
#include "result_table.hpp"

namespace tarvix {

py::Result<py::Owned> build_result_table(const Vector<double>&, const Vector<double>&,
                                         const std::vector<std::string>&,
                                         const std::vector<std::size_t>&) {
    return py::Error::make(PyExc_NotImplementedError, "result table");
}

}  // namespace tarvix
