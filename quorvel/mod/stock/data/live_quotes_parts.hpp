// Shared pieces of quorvel.mod.stock.data.live_quotes: the module's globals,
// the time codes, and the row loop every quote kind runs over its answer.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/module_globals.hpp"

namespace live_quotes {
namespace py = pybind11;

inline const char* const kModule = "quorvel.mod.stock.data.live_quotes";

// The module's namespace: `tv_api`, `system_log`, `pd`, `ET`, `time`, `sys`,
// `json` and the field tables are read from it at each call, as a Python
// module's functions read their globals.
extern qv::ModuleGlobals globals;

// `_convert_dt(date_obj, binary=0)`.
py::object convert_dt(py::object date_obj, py::object binary);
// `trans_talvo_code(instrument, with_market=False)`.
py::object trans_talvo_code(py::object instrument, py::object with_market);

// True when the error is an ordinary exception (not an exit or interrupt):
// only those are caught by the guards of this module.
bool is_ordinary(const py::error_already_set& error);

// The field name of an item id: names[ids.index(id)], the look-up error
// (ValueError) reaching the caller.
py::object field_name(py::handle names, py::handle ids, py::handle id);

// float(value), or None when the host refuses it (None included).
py::object to_float_or_none(py::handle value);

// pd.DataFrame(rows): no rows give a frame without columns.
py::object frame(py::handle rows);

// How an XML answer's item "1" is read.
enum class TimeForm { Decimal, Text, DateOrDecimal };

// The rows of a gb2312 XML answer (stock and option kinds), each completed
// by `data_fix_fn` with the preceding row, as a frame.
py::object parse_xml_answer(py::handle answer, py::handle names, py::handle ids, py::handle data_fix_fn,
                            TimeForm time_form);

// One "get_live_quotes_end" record: the seconds since `started`, the size of
// the answer and the request's kind.
void log_end(double started, py::handle answer, py::handle trade_type);

// time.time(), read through the module's `time`.
double now_seconds();

// The "datetime" parameter: "12289(<code>-<code>)" for minute bars,
// "16384(<YYYYMMDD>-<YYYYMMDD>)" otherwise.
py::object period_text(bool minute, py::handle start, py::handle end);

// ",".join(ids)
py::object joined_ids(py::handle ids);

void add_codes(py::module_& m);
void add_requests(py::module_& m, py::object base_request);
py::object add_base_request(py::module_& m);
void add_driver(py::module_& m);

}  // namespace live_quotes
