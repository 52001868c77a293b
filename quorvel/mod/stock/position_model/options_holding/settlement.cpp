// The end of the day: the snapshot of the average holding prices, the daily
// settlement that folds the day's profit into the earlier days' profit and
// collapses each side into one old lot at the settle price, and exercise,
// which changes nothing.
#include <algorithm>

#include "holding.hpp"
#include "qv/python.hpp"

namespace options_holding {
namespace {

void record_holding_price(py::object self) {
  for (Side side : {Side::Long, Side::Short})
    self.attr(fields(side).avg_holding_price_before_settle) = avg_holding_price(self, side).to_python();
}

// The price a side's lots collapse to when the day has no settle price: their
// own price when they share one, else their quantity-weighted mean, so the
// side's premium value stays what it was. None for a side without contracts.
std::optional<py::object> own_lot_price(py::handle self, Side side) {
  std::vector<qv::Lot> lots = side_lots(self, side);
  Number quantity = qv::total_quantity(lots);
  if (quantity == Number::integer(0)) return std::nullopt;
  const bool one_price = std::all_of(lots.begin(), lots.end(),
                                     [&](const qv::Lot& lot) { return qv::equals(lot.price, lots.front().price); });
  if (one_price) return lots.front().price;
  return (qv::total_value(lots, [] { return Number::integer(1); }) / quantity).to_python();
}

py::list old_lot(py::handle price, const Number& quantity) {
  py::list lots;
  lots.append(qv::make_lot(price, quantity));
  return lots;
}

void warn_no_settle_price(py::handle self, py::handle date) {
  py::str text("{}: no settle price on {}, its lots keep their prices");
  qv::lookup("tvquant.utils.logger", "user_system_log").attr("warn")(text.format(self.attr("order_book_id"), date));
}

void apply_settlement(py::object self) {
  for (Side side : {Side::Long, Side::Short})
    self.attr(fields(side).realized_pnl_before_settle) = self.attr(fields(side).realized_pnl);
  for (Side side : {Side::Long, Side::Short}) {
    Number day = daily_pnl(self, side);
    self.attr(fields(side).old_pnl) = (Number::from(self.attr(fields(side).old_pnl)) + day).to_python();
  }
  py::object trading_date = environment().attr("calendar_dt");
  py::object settle_price =
      environment().attr("data_proxy").attr("get_settle_price")(self.attr("order_book_id"), trading_date);

  const Number long_quantity = side_quantity(self, Side::Long);
  const Number short_quantity = side_quantity(self, Side::Short);
  if (is_present(settle_price)) {
    self.attr(fields(Side::Long).old_list) = old_lot(settle_price, long_quantity);
    self.attr(fields(Side::Short).old_list) = old_lot(settle_price, short_quantity);
  } else {
    // A lot priced NaN would turn the side's margin and profit into NaN until
    // it is closed; the lots keep their own value instead.
    warn_no_settle_price(self, trading_date);
    std::optional<py::object> long_price = own_lot_price(self, Side::Long);
    std::optional<py::object> short_price = own_lot_price(self, Side::Short);
    self.attr(fields(Side::Long).old_list) = long_price ? old_lot(*long_price, long_quantity) : py::list();
    self.attr(fields(Side::Short).old_list) = short_price ? old_lot(*short_price, short_quantity) : py::list();
  }
  for (Side side : {Side::Long, Side::Short}) self.attr(fields(side).today_list) = py::list();
  for (Side side : {Side::Long, Side::Short}) self.attr(fields(side).realized_pnl) = py::float_(0.0);
}

}  // namespace

void add_settlement(qv::ClassBuilder& cls) {
  cls.def("record_holding_price", &record_holding_price, py::arg("self"))
      .def("apply_settlement", &apply_settlement, py::arg("self"))
      .def("apply_exercise", [](py::object) {}, py::arg("self"));
}

}  // namespace options_holding
