// The parts of quorvel.mod.talvo.utils.deco_utils, one file each: the retry
// decorators, the cached-value descriptors and the result decorators.
#pragma once
#include <pybind11/pybind11.h>

namespace deco_utils {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.talvo.utils.deco_utils";

void add_retry(py::module_& m);
void add_descriptors(py::module_& m);
void add_result_decorators(py::module_& m);

}  // namespace deco_utils
