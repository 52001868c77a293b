// The parts of quorvel.mod.stock.decider.commission: the base with its style
// registry, and one decider per account kind.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/python.hpp"

namespace quorvel_commission {
namespace py = pybind11;

// What the module body takes from the engine and the package model.
struct Imports {
  py::object side;                  // tvquant.const.SIDE
  py::object commission_type;       // tvquant.const.COMMISSION_TYPE
  py::object default_account_type;  // tvquant.const.DEFAULT_ACCOUNT_TYPE
  py::object hedge_type;            // tvquant.const.HEDGE_TYPE
  py::object position_effect;       // the package's own POSITION_EFFECT
  py::object per_share;             // quorvel.mod.stock.model.PerShare
  py::object per_trade;             // quorvel.mod.stock.model.PerTrade
  py::object float64;               // numpy.float64
};

// `StockCommission`, for stocks and funds.
void define_stock_commission(py::module_ m, py::object base, const Imports& imports);

// `FutureCommission`.
void define_future_commission(py::module_ m, py::object base, const Imports& imports);

// An attribute as a plain object (accessors have no arithmetic).
inline py::object get(py::handle object, const char* name) { return object.attr(qv::interned(name)); }

}  // namespace quorvel_commission
