// The intake: the family check and the reads of the model's values, each
// converted into an owned value right after it is read.
#pragma once

#include "model_data.hpp"
#include "py.hpp"

namespace tarvix {

Intake<ModelKind> read_model_kind(py::Borrowed model);
Intake<ModelData> read_model(py::Borrowed model);

}  // namespace tarvix
