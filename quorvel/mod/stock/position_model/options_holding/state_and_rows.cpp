// The saved state (23 keys, the holding's own objects, no settle price) and
// the display rows of the long and the short side.
#include <array>
#include <string_view>
#include <vector>

#include "holding.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/state_checks.hpp"

namespace options_holding {
namespace {

// State keys after "order_book_id" and "last_price": each is its field's name
// without the leading underscore.
constexpr std::array<const char*, 21> kSavedFields{
    "_buy_old_holding_list",
    "_sell_old_holding_list",
    "_buy_today_holding_list",
    "_sell_today_holding_list",
    "_buy_avg_open_price",
    "_sell_avg_open_price",
    "_buy_transaction_cost",
    "_sell_transaction_cost",
    "_history_buy_holding_list",
    "_history_sell_holding_list",
    "_is_settled",
    "_is_pre_before_trading",
    "_is_before_trading",
    "_buy_realized_pnl_before_settle",
    "_sell_realized_pnl_before_settle",
    "_buy_realized_pnl",
    "_sell_realized_pnl",
    "_buy_avg_holding_price_before_settle",
    "_sell_avg_holding_price_before_settle",
    "_old_buy_pnl",
    "_old_sell_pnl",
};

py::dict get_state(py::object self) {
  py::dict state;
  state["order_book_id"] = qv::get<"_order_book_id">(self);
  state["last_price"] = last_price(self);
  for (const char* field : kSavedFields) state[field + 1] = self.attr(qv::interned(field));
  return state;
}

// What each saved field must hold: lot lists, trade histories, the three
// phase flags, and numbers for the rest.
qv::Kind saved_kind(std::string_view field) {
  if (field.find("holding_list") != std::string_view::npos)
    return field.starts_with("_history_") ? qv::Kind::TradeHistory : qv::Kind::LotList;
  if (field.starts_with("_is_")) return qv::Kind::Flag;
  return qv::Kind::Number;
}

// Every key is read and checked for its kind before any field is written, so
// a state that fails leaves the holding as it was. The contract check guards
// the book and is made whatever the host's assertion setting.
void set_state(py::object self, py::object state) {
  if (!qv::equals(qv::get<"_order_book_id">(self), state["order_book_id"])) qv::raise(PyExc_AssertionError);
  py::object last = qv::read_checked(state, "last_price", qv::Kind::Number);
  std::vector<py::object> values;
  values.reserve(kSavedFields.size());
  for (const char* field : kSavedFields) values.push_back(qv::read_checked(state, field + 1, saved_kind(field)));
  qv::set<"_last_price">(self, last);
  for (size_t i = 0; i < kSavedFields.size(); ++i) self.attr(kSavedFields[i]) = values[i];
}

py::dict row(py::handle self, Side side, py::handle markup) {
  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["asset_code"] = qv::get<"order_book_id">(self);
  row["profit_and_loss"] = side_pnl(self, side).to_python();
  row["avg_price"] = self.attr(fields(side).avg_open_price);
  row["close_price"] = last_price(self);
  row["pos_amount"] = side_quantity(self, side).to_python();
  Number quantity = side_quantity(self, side);
  Number price = Number::from(last_price(self));
  row["pos_value"] = (quantity * price * contract_multiplier(self)).to_python();
  row["pos_type"] = "OPTION";
  row["pos_direction"] = side == Side::Long ? "LONG" : "SHORT";
  row["margin"] = holding_cost(self, side).to_python();
  row["markup"] = markup;
  return row;
}

py::list output_json(py::object self) {
  py::object markup = qv::get<"markup">(self);
  py::dict long_row = row(self, Side::Long, markup);
  py::dict short_row = row(self, Side::Short, markup);
  py::list rows;
  for (const py::dict& each : {long_row, short_row})
    if (qv::is_true(each["pos_amount"])) rows.append(each);
  return rows;
}

}  // namespace

void add_state_and_rows(qv::ClassBuilder& cls) {
  cls.def("get_state", &get_state, py::arg("self"))
      .def("set_state", &set_state, py::arg("self"), py::arg("state"))
      .def("output_json", &output_json, py::arg("self"),
           "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示");
}

}  // namespace options_holding
