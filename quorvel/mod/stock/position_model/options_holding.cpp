// quorvel.mod.stock.position_model.options_holding: the position of one option
// contract in an options account, with its long and short lots, the history of
// its opening fills, its daily phases and its settlement.
//
// The class derives from the engine's BasePosition; the options account
// constructs it, applies fills, drives the phases and saves its state. Its
// members are split by concern over options_holding/*.cpp.
#include <pybind11/pybind11.h>

#include "options_holding/holding.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

QV_MODULE(options_holding, m) {
  options_holding::remember_module(m);
  py::module_ engine_const = py::module_::import("tvquant.const");
  m.attr(qv::name<"SIDE">()) = qv::get<"SIDE">(engine_const);
  m.attr(qv::name<"DEFAULT_ACCOUNT_TYPE">()) = qv::get<"DEFAULT_ACCOUNT_TYPE">(engine_const);
  m.attr(qv::name<"BasePosition">()) = qv::lookup("tvquant.model.base_position", "BasePosition");
  m.attr(qv::name<"Environment">()) = qv::lookup("tvquant.environment", "Environment");
  m.attr(qv::name<"property_repr">()) = qv::lookup("tvquant.utils.repr", "property_repr");
  m.attr(qv::name<"POSITION_EFFECT">()) = qv::lookup("quorvel.mod.stock.utils.const", "POSITION_EFFECT");

  qv::ClassBuilder cls(m, "OptionsHolding", m.attr(qv::name<"BasePosition">()));
  cls.attr("__abandon_properties__", py::list());
  // The engine's function itself, so the text form is whatever it makes of the properties.
  cls.attr("__repr__", m.attr(qv::name<"property_repr">()));
  options_holding::add_identity(cls);
  options_holding::add_quantities(cls);
  options_holding::add_money_values(cls);
  options_holding::add_trade_application(cls);
  options_holding::add_prices_and_phases(cls);
  options_holding::add_settlement(cls);
  options_holding::add_state_and_rows(cls);
  cls.finish();
}
