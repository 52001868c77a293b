// quorvel.mod.stock.decider.commission: how much commission one fill costs.
//
// The engine's matcher hands each trade to the decider of its account kind.
// Every decider keeps a registry of commission styles (the package model's
// `PerShare` and `PerTrade`) that a run can fill to replace the decider's own
// rates. Results stay Python numbers (the integer minimum, float products, a
// numpy float for a per-trade style), exactly as the arithmetic gives them.
#include <pybind11/pybind11.h>

#include "commission_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;
using namespace quorvel_commission;

namespace {

py::object define_base(py::module_ m, const Imports& imports) {
  py::object abstract_base =
      qv::lookup("six", "with_metaclass")(qv::lookup("abc", "ABCMeta"), qv::lookup("builtins", "object"));
  py::object defaultdict = qv::lookup("collections", "defaultdict");
  py::object per_share = imports.per_share;
  return qv::ClassBuilder(m, "BaseCommission", abstract_base)
      .def("__init__",
           // Reading a key not registered yet creates and keeps a default PerShare.
           [defaultdict, per_share](py::object self) { qv::set<"cal_styles">(self, defaultdict(per_share)); },
           py::arg("self"))
      .def_abstract("get_commission", [](py::object self, py::object trade) -> py::object {
             qv::raise(PyExc_NotImplementedError);
           }, py::arg("self"), py::arg("trade"))
      .def("set_symbol_cal_style",
           [](py::object self, py::object cal_style) {
             py::object registry = qv::get<"cal_styles">(self);
             registry[qv::get<"symbol">(cal_style)] = cal_style;
           },
           py::arg("self"), py::arg("cal_style"))
      .def("get_symbol_cal_style",
           [](py::object self, py::object symbol) -> py::object {
             py::object registry = qv::get<"cal_styles">(self);
             return registry[symbol];
           },
           py::arg("self"), py::arg("symbol") = "default")
      .finish();
}

// Options: a fixed cost per contract; opening a short position is free.
void define_option_commission(py::module_ m, py::object base, const Imports& imports) {
  py::object side = imports.side;
  py::object position_effect = imports.position_effect;
  qv::ClassBuilder(m, "OptionCommission", base)
      .def("__init__",
           [base](py::object self) {
             qv::call_method<"__init__">(base, self);
             qv::set<"cost">(self, py::int_(5));
           },
           py::arg("self"))
      .def("get_commission",
           [side, position_effect](py::object self, py::object trade) -> py::object {
             if (qv::same_member(qv::get<"side">(trade), qv::class_attr<"SELL">(side)) &&
                 qv::get<"position_effect">(trade).equal(qv::get<"OPEN">(position_effect)))
               return py::int_(0);
             return qv::get<"last_quantity">(trade) * qv::get<"cost">(self);
           },
           py::arg("self"), py::arg("trade"))
      .finish();
}

}  // namespace

QV_MODULE(commission, m) {
  m.attr(qv::name<"abc">()) = py::module_::import("abc");
  m.attr(qv::name<"copy">()) = py::module_::import("copy");
  m.attr(qv::name<"with_metaclass">()) = qv::lookup("six", "with_metaclass");
  m.attr(qv::name<"defaultdict">()) = qv::lookup("collections", "defaultdict");
  const Imports imports{qv::lookup("tvquant.const", "SIDE"),
                        qv::lookup("tvquant.const", "COMMISSION_TYPE"),
                        qv::lookup("tvquant.const", "DEFAULT_ACCOUNT_TYPE"),
                        qv::lookup("tvquant.const", "HEDGE_TYPE"),
                        qv::lookup("quorvel.mod.stock.utils.const", "POSITION_EFFECT"),
                        qv::lookup("quorvel.mod.stock.model", "PerShare"),
                        qv::lookup("quorvel.mod.stock.model", "PerTrade"),
                        qv::lookup("numpy", "float64")};
  m.attr(qv::name<"HEDGE_TYPE">()) = imports.hedge_type;
  m.attr(qv::name<"COMMISSION_TYPE">()) = imports.commission_type;
  m.attr(qv::name<"SIDE">()) = imports.side;
  m.attr(qv::name<"DEFAULT_ACCOUNT_TYPE">()) = imports.default_account_type;
  m.attr(qv::name<"POSITION_EFFECT">()) = imports.position_effect;
  m.attr(qv::name<"Environment">()) = qv::lookup("tvquant.environment", "Environment");
  m.attr(qv::name<"PerShare">()) = imports.per_share;
  m.attr(qv::name<"PerTrade">()) = imports.per_trade;
  m.attr(qv::name<"numpy">()) = py::module_::import("numpy");

  py::object base = define_base(m, imports);
  define_stock_commission(m, base, imports);
  define_future_commission(m, base, imports);
  define_option_commission(m, base, imports);
}
