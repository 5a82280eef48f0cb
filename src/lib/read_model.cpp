// Placeholder until the intake lands.
#include "read_model.hpp"

namespace tarvix {

Intake<ModelKind> read_model_kind(py::Borrowed) { return IntakeError{"Expected Logit or Probit model"}; }
Intake<ModelData> read_model(py::Borrowed) { return IntakeError{"Expected Logit or Probit model"}; }

}  // namespace tarvix
