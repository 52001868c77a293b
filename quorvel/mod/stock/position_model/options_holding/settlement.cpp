// The end of the day: the snapshot of the average holding prices, the daily
// settlement that folds the day's profit into the earlier days' profit and
// collapses each side into one old lot at the settle price, and exercise,
// which changes nothing.
#include "holding.hpp"
#include "qv/lots.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace options_holding {
namespace {

void record_holding_price(py::object self) {
  for (Side side : {Side::Long, Side::Short})
    self.attr(fields(side).avg_holding_price_before_settle) = avg_holding_price(self, side).to_python();
}

py::list old_lot(py::handle price, const Number& quantity) {
  py::list lots;
  lots.append(qv::make_lot(price, quantity));
  return lots;
}

void apply_settlement(py::object self) {
  for (Side side : {Side::Long, Side::Short})
    self.attr(fields(side).realized_pnl_before_settle) = self.attr(fields(side).realized_pnl);
  for (Side side : {Side::Long, Side::Short}) {
    Number day = daily_pnl(self, side);
    self.attr(fields(side).old_pnl) = (Number::from(self.attr(fields(side).old_pnl)) + day).to_python();
  }
  py::object trading_date = environment().attr(qv::name<"calendar_dt">());
  py::object settle_price =
      environment().attr(qv::name<"data_proxy">()).attr(qv::name<"get_settle_price">())(qv::get<"order_book_id">(self), trading_date);

  const Number long_quantity = side_quantity(self, Side::Long);
  const Number short_quantity = side_quantity(self, Side::Short);
  if (is_present(settle_price)) {
    self.attr(fields(Side::Long).old_list) = old_lot(settle_price, long_quantity);
    self.attr(fields(Side::Short).old_list) = old_lot(settle_price, short_quantity);
  } else {
    // A lot priced NaN would turn the side's margin and profit into NaN until
    // it is closed; the lots keep their own prices instead.
    qv::warn_missing_settle_price(qv::get<"order_book_id">(self));
    for (Side side : {Side::Long, Side::Short})
      self.attr(fields(side).old_list) =
          qv::lots_kept_unsettled(self.attr(fields(side).today_list), self.attr(fields(side).old_list));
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
