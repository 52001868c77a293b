// quorvel.mod.talvo.research.normal_query.table_builder: query texts over the
// tables of company financial data, written as host expressions.
//
// The builder only writes text; nothing here sends or checks a query. The
// tables are plain `StrModel` objects made once at import, one per table name,
// and a star import of the module brings in the tables alone.
#include <pybind11/pybind11.h>

#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "table_builder_parts.hpp"

namespace py = pybind11;

namespace table_builder {

qv::ModuleGlobals globals;

}  // namespace table_builder

namespace {

constexpr const char* kTables[] = {
    "bonus",      "valuation",   "balance",   "cashflow",      "income",     "profit_report", "profit_forecast",
    "operating",  "debtrepay",   "profit",    "growth",        "cashflow_sq", "income_sq",    "profit_sq",
    "growth_sq",  "asharevalue", "ashareoperate", "asharedebt", "ashareprofit",
};

}  // namespace

QV_MODULE(table_builder, m) {
  // The value encoding reads both from here at every call.
  m.attr(qv::name<"numbers">()) = py::module_::import("numbers");
  qv::import_from(m, "collections.abc", "Iterable");
  table_builder::globals.bind(m);

  py::handle object_base = py::module_::import("builtins").attr(qv::name<"object">());
  table_builder::add_terms(m, object_base);
  table_builder::add_query(m, object_base);

  py::object table = m.attr(qv::name<"StrModel">());
  py::list all;
  for (const char* name : kTables) {
    m.attr(name) = table(name);
    all.append(name);
  }
  m.attr(qv::name<"__all__">()) = all;
}
