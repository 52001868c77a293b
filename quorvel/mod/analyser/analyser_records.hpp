// The result analyser's members, shared by its records and its tear-down.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "qv/module_globals.hpp"

namespace analyser {
namespace py = pybind11;

// The module's own globals (EXIT_CODE, EVENT, get_perf_gauge, pd, ...), read at each use.
extern qv::ModuleGlobals globals;

void init(py::object self);
void start_up(py::object self, py::object env, py::object mod_config);
void process_init(py::object self, py::object event);
void collect_daily(py::object self, py::object event, py::object date);
void collect_trade(py::object self, py::object event);
void collect_order(py::object self, py::object event);
py::object symbol(py::object self, py::object order_book_id);
py::object safe_convert(py::object value, py::object ndigits);
py::object portfolio_record(py::object self, py::object date, py::object portfolio);
py::object account_record(py::object self, py::object date, py::object account);
py::object position_records(py::object self, py::object date, py::object order_book_id, py::object position);
py::object trade_record(py::object self, py::object trade);
py::object tear_down(py::object self, py::object code, py::object exception);

}  // namespace analyser
