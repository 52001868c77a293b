// FuturesHolding: the text form and the display rows of the position.
#include <array>

#include "futures_holding_members.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

// The properties the text form lists, in order.
constexpr std::array<const char*, 22> kShown{
    "symbol",           "pnl",          "daily_pnl",          "transaction_cost", "margin",
    "market_value",     "long_transaction_cost", "long_margin", "long_today_amount", "long_amount",
    "long_cost_basis",  "short_transaction_cost", "short_margin", "short_today_amount", "short_amount",
    "short_cost_basis", "last_price",   "datetime",           "position_days",    "profit_rate",
    "draw_down",        "markup"};

// Each property in kShown is read through the instance, so subclass overrides and guarded getters
// give what they would give anywhere. The dict keeps kShown's order, and the text lists the
// properties in that order.
py::str text_form(py::handle self) {
  py::dict shown;
  for (const char* name : kShown) shown[name] = qv::attr(self, name);
  return py::str("FuturesHolding({})").format(shown);
}

// Builds one side's display row, reading every value as `self.<member>`. pos_value is amount ×
// last_price × contract_multiplier, multiplied left to right: 3 contracts at 4000 with a
// multiplier of 10 give 120000.
template <typename Side>
py::dict row(py::handle self) {
  py::dict out;
  out["symbol_ty"] = "CUSTOM";
  out["asset_code"] = qv::get<"order_book_id">(self);
  out["profit_and_loss"] = qv::get<Side::pnl>(self);
  out["avg_price"] = qv::get<Side::cost_basis>(self);
  out["close_price"] = qv::get<"last_price">(self);
  out["pos_amount"] = qv::get<Side::amount>(self);
  // The amount is read a second time, as a number for pos_value; pos_amount above keeps the object
  // exactly as the instance returned it.
  Number value = Number::from(qv::get<Side::amount>(self));
  value = value * number(self, "last_price");
  out["pos_value"] = (value * number(self, "contract_multiplier")).to_python();
  out["pos_type"] = "FUTURE";
  out["pos_direction"] = Side::direction;
  out["margin"] = qv::get<Side::margin>(self);
  out["markup"] = qv::get<"markup">(self);
  return out;
}

// Both rows are built in full before the sides without contracts are dropped.
py::list output_json(py::handle self) {
  // The long row is built and listed first, so a position with contracts on both sides shows long
  // before short.
  const std::array<py::dict, 2> rows{row<LongSide>(self), row<ShortSide>(self)};
  // A side with 0 contracts is left out, so a flat position gives an empty list.
  py::list shown;
  for (const py::dict& each : rows)
    if (Number::from(each["pos_amount"]) > Number::integer(0)) shown.append(each);
  return shown;
}

}  // namespace

void add_output(qv::ClassBuilder& cls) {
  cls.def("__repr__", &text_form, py::arg("self"))
      .def("output_json", &output_json, py::arg("self"),
           "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示");
}

}  // namespace futures_holding
