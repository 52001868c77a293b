// The parts of quorvel.mod.talvo.research.normal_query.table_builder kept in
// their own files: the table and column-term classes, and the query class.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/module_globals.hpp"

namespace table_builder {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.talvo.research.normal_query.table_builder";

// The module's own names (`numbers`, `Iterable`, `StrModelAttr`), read when a
// method runs, as a Python method resolves its globals.
extern qv::ModuleGlobals globals;

// `StrModelAttr` (a column term) and `StrModel` (a table), bound in `m`.
void add_terms(py::module_& m, py::handle object_base);

// `StrQuery`, bound in `m`.
void add_query(py::module_& m, py::handle object_base);

}  // namespace table_builder
