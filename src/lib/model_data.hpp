// What the intake hands on to the later stages of a call.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "dense.hpp"

namespace tarvix {

struct ModelData {
    ModelKind kind = ModelKind::Logit;
    std::vector<std::string> names;  // UTF-8, one per regressor as the model gives them
    Matrix<double> exog;             // N x k
    Vector<double> params;           // k
    Matrix<double> cov;              // k x k
};

// An intake failure, raised by ame as RuntimeError with exactly this text.
struct IntakeError {
    std::string text;
};

template <class T>
using Intake = std::variant<T, IntakeError>;

}  // namespace tarvix
