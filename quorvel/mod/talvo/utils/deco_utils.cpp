// quorvel.mod.talvo.utils.deco_utils: decorators and descriptors shared by the
// package: retrying calls (deco_retry.cpp), values computed on demand
// (deco_descriptors.cpp), and a process-wide result cache and result copies
// (deco_results.cpp).
#include <pybind11/pybind11.h>

#include "deco_utils_parts.hpp"
#include "qv/module.hpp"

namespace py = pybind11;

QV_MODULE(deco_utils, m) {
  deco_utils::add_retry(m);
  deco_utils::add_descriptors(m);
  deco_utils::add_result_decorators(m);
}
