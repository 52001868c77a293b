// FutureCommission: the commission of a futures fill.
//
// Fees come from the contract's record: by traded value (a fraction of price
// times quantity times the contract multiplier) or by number of contracts,
// with separate fees for opening, closing and closing what was opened today.
// A style registered under the contract's variety code can replace the fees;
// it is applied to a deep copy, so the environment's record never changes.
#include <pybind11/pybind11.h>

#include <array>
#include <utility>

#include "commission_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace quorvel_commission {
namespace {

// Style setting names and the contract fee each one stands for.
constexpr std::array<std::pair<const char*, const char*>, 3> kFeeNames = {
    {{"open_cost", "open_position_fee"},
     {"close_cost", "close_position_fee"},
     {"close_today_cost", "close_today_position_fee"}}};

// A fee of the contract as a float: numbers keep their value, numeric texts are parsed.
py::object fee(py::handle instrument, const char* name) { return py::float_(get(instrument, name)); }

// Puts the variety's registered style onto the contract copy. The style's own
// settings gain the contract's fee names, so that a style given in its own
// names ("open_cost", ...) replaces the fees; the style applies only when it
// names this variety and is meant for futures accounts.
void apply_variety_style(py::handle self, py::handle instrument, const Imports& imports) {
  py::object variety = qv::get<"futures_variety_code">(instrument);
  py::object style = qv::call_method<"get_symbol_cal_style">(self, variety);
  py::object values = qv::get<"values">(style);
  for (const auto& [setting, fee_name] : kFeeNames)
    if (values.contains(setting)) values[fee_name] = values[setting];

  const bool for_this_variety = qv::call_method<"get">(values, "symbol", "IGNORESYMBOLE").equal(variety);
  if (!for_this_variety) return;
  py::object account_kind = qv::get<"type">(style).attr(qv::name<"upper">())();
  if (!account_kind.equal(get(imports.default_account_type.attr(qv::name<"FUTURE">()), "name"))) return;

  py::dict fields = py::reinterpret_borrow<py::dict>(qv::get<"__dict__">(instrument));
  for (py::handle key : py::list(values)) {
    if (fields.contains(key)) py::setattr(instrument, key, style[key]);
  }
}

py::object future_commission(py::handle self, py::handle trade, const Imports& imports) {
  py::object env = qv::environment();
  py::object commission = py::int_(0);
  py::object instrument =
      qv::lookup("copy", "deepcopy")(qv::call_method<"get_instrument">(env, qv::get<"order_book_id">(trade)));
  apply_variety_style(self, instrument, imports);

  py::object basis = qv::get<"account_type">(instrument);
  const bool by_money =
      basis.equal(py::str("按成交额")) || basis.equal(imports.commission_type.attr(qv::name<"BY_MONEY">()));

  py::object position_effect = qv::get<"position_effect">(trade);
  const bool opens = position_effect.equal(imports.position_effect.attr(qv::name<"OPEN">()));
  py::object price = qv::get<"last_price">(trade);
  py::object quantity = qv::get<"last_quantity">(trade);
  py::object today = qv::get<"close_today_amount">(trade);

  if (by_money) {
    py::object multiplier = qv::get<"contract_multiplier">(instrument);
    if (opens) {
      commission = commission + price * quantity * multiplier * fee(instrument, "open_position_fee");
    } else if (position_effect.equal(imports.position_effect.attr(qv::name<"CLOSE_ONLY_TODAY">()))) {
      commission = commission + price * today * multiplier * fee(instrument, "close_today_position_fee");
    } else {
      // A close is split into the part opened before today and the part opened today.
      commission = commission + price * (quantity - today) * multiplier * fee(instrument, "close_position_fee");
      commission = commission + price * today * multiplier * fee(instrument, "close_today_position_fee");
    }
  } else if (opens) {
    commission = commission + quantity * fee(instrument, "open_position_fee");
  } else {
    commission = commission + (quantity - today) * fee(instrument, "close_position_fee");
    commission = commission + today * fee(instrument, "close_today_position_fee");
  }
  return commission;
}

}  // namespace

void define_future_commission(py::module_ m, py::object base, const Imports& imports) {
  qv::ClassBuilder(m, "FutureCommission", base)
      .def("__init__",
           [base](py::object self, py::object multiplier, py::object hedge_type) {
             qv::call_method<"__init__">(base, self);
             qv::set<"multiplier">(self, multiplier);
             qv::set<"hedge_type">(self, hedge_type);
           },
           py::arg("self"), py::arg("multiplier"), py::arg("hedge_type") = imports.hedge_type.attr(qv::name<"SPECULATION">()))
      .def("get_commission",
           [imports](py::object self, py::object trade) { return future_commission(self, trade, imports); },
           py::arg("self"), py::arg("trade"))
      .finish();
}

}  // namespace quorvel_commission
