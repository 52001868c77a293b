// The members of Portfolio and the mixed positions view, by concern;
// portfolio.cpp assembles them into the module's classes.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/python.hpp"

namespace portfolio {
namespace py = pybind11;

// Names the module binds when it loads, kept for the members that use them.
struct Imports {
  py::module_ module;              // this module: its names (MixedPositions, Positions, merge_dicts) are read
                                   // from it when used, as a Python method reads its globals
  py::object days_cnt;             // tvquant.const.DAYS_CNT
  py::object default_account_type; // tvquant.const.DEFAULT_ACCOUNT_TYPE
  py::object event;                // tvquant.events.EVENT
};

// `obj.<name>` read now, as an object that arithmetic and comparison take.
inline py::object get(py::handle obj, const char* name) { return obj.attr(qv::interned(name)); }

// Constructor, order routing, saved state, the start-of-day snapshot, copy and
// text form.
void add_book(qv::ClassBuilder& cls, const Imports& imports);

// Totals over the accounts, unit net value, returns, accounts by type and the
// positions view.
void add_valuation(qv::ClassBuilder& cls, const Imports& imports);

// The mapping over every account's positions, sorted by code.
void add_mixed_positions(qv::ClassBuilder& cls, const Imports& imports);

}  // namespace portfolio
