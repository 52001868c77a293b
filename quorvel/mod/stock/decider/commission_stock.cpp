// StockCommission: the commission of a stock or fund fill.
//
// A share of the traded value (`rate`) times `multiplier`, never less than
// `min_commission` per fill. Public funds are charged at the fund's own rate
// with no minimum. A style registered under "default" can replace the rate
// and the minimum (a `PerShare`) or charge a fixed amount per fill (a
// `PerTrade`).
#include <pybind11/pybind11.h>

#include "commission_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"

namespace quorvel_commission {
namespace {

py::object default_style(py::handle self) { return qv::call_method<"get_symbol_cal_style">(self); }

// A value of the default style's settings when the style is of class `kind`,
// otherwise (or when the setting is absent) the decider's own `fallback`.
py::object style_setting(py::handle self, py::handle kind, const char* key, const char* fallback) {
  py::object style = default_style(self);
  if (!py::isinstance(style, kind)) return get(self, fallback);
  return qv::get<"values">(style).attr(qv::name<"get">())(key, get(self, fallback));
}

// The fund rule: on a buy the quoted rate r is charged as r / (1 + r), the
// fee taken out of the amount paid; a sale pays the quoted rate.
py::object public_fund_commission(py::handle self, py::handle trade, py::handle env, py::handle order_book_id,
                                  const Imports& imports) {
  py::object data_proxy = qv::get<"data_proxy">(env);
  py::object rate;
  if (qv::same_member(qv::get<"side">(trade), qv::class_attr<"BUY">(imports.side))) {
    rate = qv::call_method<"public_fund_commission">(data_proxy, order_book_id, true);
    rate = rate / (py::int_(1) + rate);
  } else {
    rate = qv::call_method<"public_fund_commission">(data_proxy, order_book_id, false);
  }
  return qv::get<"last_price">(trade) * qv::get<"last_quantity">(trade) * rate * qv::get<"multiplier">(self);
}

py::object stock_commission(py::handle self, py::handle trade, const Imports& imports) {
  py::object order_book_id = qv::get<"order_book_id">(trade);
  py::object env = qv::environment();
  py::object style = default_style(self);
  py::object instrument = qv::call_method<"instruments">(qv::get<"data_proxy">(env), order_book_id);
  if (qv::equals(qv::get<"type">(instrument), qv::name<"PublicFund">()))
    return public_fund_commission(self, trade, env, order_book_id, imports);

  if (py::len(qv::get<"values">(style)) != 0) {
    if (py::isinstance(style, imports.per_trade)) return qv::call_method<"get_per_trade_cost">(self);
    // A PerShare's settings become the decider's own, for this and every later fill.
    if (py::isinstance(style, imports.per_share)) {
      qv::set<"min_commission">(self, qv::call_method<"get_min_commission">(self));
      qv::set<"rate">(self, qv::call_method<"get_rate">(self));
    }
  }
  const qv::Number charge = qv::Number::from(qv::get<"last_price">(trade)) *
                            qv::Number::from(qv::get<"last_quantity">(trade)) * qv::Number::from(qv::get<"rate">(self)) *
                            qv::Number::from(qv::get<"multiplier">(self));
  py::object minimum = qv::get<"min_commission">(self);
  return charge < qv::Number::from(minimum) ? minimum : charge.to_python();
}

}  // namespace

void define_stock_commission(py::module_ m, py::object base, const Imports& imports) {
  qv::ClassBuilder(m, "StockCommission", base)
      .def("__init__",
           [base](py::object self, py::object multiplier, py::object min_commission) {
             qv::call_method<"__init__">(base, self);
             qv::set<"rate">(self, py::float_(0.00025));
             qv::set<"multiplier">(self, multiplier);
             qv::set<"min_commission">(self, min_commission);
           },
           py::arg("self"), py::arg("multiplier"), py::arg("min_commission") = 5)
      .def("get_per_trade_cost",
           [imports](py::object self) -> py::object {
             py::object style = default_style(self);
             if (!py::isinstance(style, imports.per_trade)) return qv::get<"min_commission">(self);
             py::object cost = qv::get<"values">(style).attr(qv::name<"get">())("cost", qv::get<"min_commission">(self));
             return imports.float64(cost) * qv::get<"multiplier">(self);
           },
           py::arg("self"))
      .def("get_rate",
           [imports](py::object self) { return style_setting(self, imports.per_share, "cost", "rate"); },
           py::arg("self"))
      .def("get_min_commission",
           [imports](py::object self) {
             return style_setting(self, imports.per_share, "min_trade_cost", "min_commission");
           },
           py::arg("self"))
      .def("get_commission",
           [imports](py::object self, py::object trade) { return stock_commission(self, trade, imports); },
           py::arg("self"), py::arg("trade"))
      .finish();
}

}  // namespace quorvel_commission
