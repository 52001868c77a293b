// QuickFeed: daily facts and prices of one security (dividends, share ratios,
// suspension and ST flags, settle and close prices, margin terms) and ticks.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "quick_feed_parts.hpp"

namespace quick_feed {

namespace {

// Hands the code and date unchanged to the `_dividends` store's get_dividends_with_ex_date and
// returns its answer as is.
py::object get_dividend(py::handle self, py::handle order_book_id, py::handle dt) {
  return qv::call_method<"get_dividends_with_ex_date">(qv::get<"_dividends">(self), order_book_id, dt);
}


// The share ratio of a day: 1 / split_ratio for a split, plus the stock
// dividend's ratio (plus 1 when there is no split). A split recorded with a
// ratio of 0 cannot be applied: it is skipped with a warning.
py::object get_split(py::handle self, py::handle order_book_id, py::handle dt) {
  py::object store = qv::get<"_dividends">(self);
  // Starts at the integer 0, so a day with no usable split and no stock dividend stays falsy and
  // ends as None below.
  py::object ratio = py::int_(0);
  bool split_seen = false;
  py::object split = qv::call_method<"get_splits_with_ex_date">(store, order_book_id, dt);
  if (qv::is_true(split)) {
    py::object split_ratio = qv::get<"split_ratio">(split);
    if (qv::equals(split_ratio, py::int_(0))) {
      qv::lookup("tvquant.utils.logger", "system_log")
          .attr("warning")(py::str("split of {} on {} has split_ratio 0: skipped").format(order_book_id, dt));
    } else {
      // Python true division: a split_ratio of 0.5 adds 2.0, and a split_ratio of 2 adds 0.5.
      ratio = ratio + py::int_(1) / split_ratio;
      split_seen = true;
    }
  }
  py::object dividend = qv::call_method<"get_stock_dividends_with_ex_date">(store, order_book_id, dt);
  if (qv::is_true(dividend)) {
    // The 1 stands for the shares already held, counted once. With a split, that holding is
    // already in the split term. Example: dividend_ratio 0.3 and no split gives 1.3; with a
    // split_ratio of 0.5 it gives 2.0 + 0.3 = 2.3.
    py::object share = qv::get<"dividend_ratio">(dividend) + py::int_(split_seen ? 0 : 1);
    ratio = ratio + share;
  }
  // Any total equal to zero, including the untouched starting 0, is reported as None rather than
  // as a ratio.
  if (!qv::is_true(ratio)) return py::none();
  return ratio;
}

// The value of `field` in the day's bar of the code's daily store, or None.
py::object daily_flag(py::handle store, py::handle converter, py::handle order_book_id,
                      py::handle day, py::handle field) {
  // The converter turns the day into the key form that the daily store's get_bar is called with.
  py::object key = py::reinterpret_borrow<py::object>(converter)(day);
  py::object bar = qv::call_method<"get_bar">(store, order_book_id, key);
  return qv::call_method<"get">(bar, field);
}

// Picks the "d" entry of the converters held in `_frequncy_dt_normal`, so flags are looked up by
// day keys.
py::object daily_converter(py::handle self) {
  return py::object(qv::get<"_frequncy_dt_normal">(self)[py::str("d")]);
}

// Fetches the store and converter once, then returns one is_paused flag per item of trading_dates,
// in the same order, as a tuple. An empty input gives an empty tuple.
py::object is_suspended(py::handle self, py::handle order_book_id, py::handle trading_dates) {
  py::object store = bar_store(self, order_book_id, py::str("d"));
  py::object converter = daily_converter(self);
  py::list flags;
  for (py::handle day : py::reinterpret_borrow<py::object>(trading_dates))
    flags.append(daily_flag(store, converter, order_book_id, day, py::str("is_paused")));
  return py::tuple(flags);
}

// An 8-digit integer is a day written YYYYMMDD (the bar view passes its bar's
// trade date so); as nanoseconds it would be a moment of 1970.
py::object day_of(py::handle value) {
  // Bools are rejected first because they also pass PyIndex_Check. Datetimes, texts and other
  // non-integers come back unchanged.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object number = qv::checked(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long digits = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (digits == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  // Only integers from 10000000 to 99999999 are read as days. Shorter or longer ones, and ones too
  // big for long long, come back unchanged.
  if (overflow != 0 || digits < 10000000 || digits > 99999999) return py::reinterpret_borrow<py::object>(value);
  // Integer division splits the digits: digits / 10000 is the year, digits / 100 % 100 the month
  // and digits % 100 the day.
  return qv::lookup("datetime", "datetime")(digits / 10000, digits / 100 % 100, digits % 100);
}

// Unlike is_suspended, this takes trading_dates as a single day, not a sequence, and returns one
// is_st flag.
py::object is_st(py::handle self, py::handle order_book_id, py::handle trading_dates) {
  py::object store = bar_store(self, order_book_id, py::str("d"));
  py::object converter = daily_converter(self);
  return daily_flag(store, converter, order_book_id, day_of(trading_dates), py::str("is_st"));
}

// Reads the daily bar through the class's own get_bar with the frequency text "1d".
py::object daily_bar(py::handle self, py::handle instrument, py::handle date) {
  return qv::call_method<"get_bar">(self, instrument, date, py::str("1d"));
}

// `bar.get(field, nan)`.
py::object bar_value(py::handle bar, const char* field) {
  return qv::call_method<"get">(bar, py::str(field), qv::nan());
}

// Returns NaN when the day's bar has no "settle" entry.
py::object get_settle_price(py::handle self, py::handle instrument, py::handle date) {
  return bar_value(daily_bar(self, instrument, date), "settle");
}

// The close of the date, or of the trading dates before it, one at a time,
// until a close that is a number. The walk ends with NaN at the calendar's
// start, or at a date before the security's first stored bar (no bar in
// force: every earlier date would answer the same).
py::object close_walking_back(py::handle self, py::handle instrument, py::object date) {
  while (true) {
    py::object bar = daily_bar(self, instrument, date);
    // An empty bar means nothing is stored for the date, and nothing will be for any earlier one.
    if (py::len(bar) == 0) return qv::nan();
    py::object price = bar_value(bar, "close");
    if (!qv::is_nan(price)) return price;
    // Example: the close on the date is NaN and the previous trading day has a numeric close, so
    // the second pass returns that close.
    date = qv::call_method<"get_pre_trade_date">(self, date);
    if (date.is_none()) return qv::nan();
  }
}

py::object get_close_price(py::handle self, py::handle instrument, py::handle trade_date) {
  return close_walking_back(self, instrument, py::reinterpret_borrow<py::object>(trade_date));
}

// Starts the walk at the trading day before trade_date, so trade_date's own close is never used.
// Returns NaN when there is no earlier trading day.
py::object get_pre_close_price(py::handle self, py::handle instrument, py::handle trade_date) {
  py::object previous = qv::call_method<"get_pre_trade_date">(self, trade_date);
  if (previous.is_none()) return qv::nan();
  return close_walking_back(self, instrument, previous);
}

// Prefers the day bar's own prev_settle entry. Falls back to the settle of the previous trading
// day when that entry cannot be read.
py::object get_pre_settle_price(py::handle self, py::handle instrument, py::handle trade_date) {
  py::object current = daily_bar(self, instrument, trade_date);
  try {
    return py::object(current[py::str("prev_settle")]);
  } catch (py::error_already_set& error) {
    // Only errors that qv::is_ordinary accepts lead to the fallback. Every other error propagates.
    if (!qv::is_ordinary(error)) throw;
  }
  py::object previous = qv::call_method<"get_pre_trade_date">(self, trade_date);
  if (previous.is_none()) return qv::nan();
  // Goes through the method on self, so a subclass's get_settle_price is the one used.
  return qv::call_method<"get_settle_price">(self, instrument, previous);
}

// self is not read. Both the long and the short ratio are the instrument's single margin
// attribute, and margin_type is its account_type.
py::object get_margin_info(py::handle, py::handle instrument) {
  py::dict info;
  info["margin_type"] = instrument.attr("account_type");
  info["long_margin_ratio"] = instrument.attr("margin");
  info["short_margin_ratio"] = instrument.attr("margin");
  return info;
}

// ---- ticks -----------------------------------------------------------------------------------------

py::object tick_store(py::handle self, py::handle order_book_id) { return bar_store(self, order_book_id, py::str("k")); }

// Takes the code from instrument.order_book_id and asks the "k" tick store for ticks between
// start_dt and end_dt.
py::object get_ticks(py::handle self, py::handle instrument, py::handle start_dt, py::handle end_dt,
                     py::handle fields) {
  py::object order_book_id = qv::get<"order_book_id">(instrument);
  return qv::call_method<"get_ticks">(tick_store(self, order_book_id), order_book_id, start_dt, end_dt, fields);
}

py::object history_ticks(py::handle self, py::handle instrument, py::handle bar_count, py::handle fields,
                         py::handle dt) {
  // Asks the store for ticks up to dt, limited by bar_count, then keeps the frame's last bar_count
  // rows.
  py::object order_book_id = qv::get<"order_book_id">(instrument);
  py::object store = tick_store(self, order_book_id);
  py::object frame = store.attr("get_ticks")(order_book_id, py::none(), dt, fields, py::arg("bar_count") = bar_count);
  // The negation is computed through Python's number protocol, so bar_count must support unary
  // minus. A bar_count of 5 gives iloc[-5:].
  py::object from_end = qv::checked(PyNumber_Negative(bar_count.ptr()));
  return qv::get<"iloc">(frame)[py::slice(from_end, py::none(), py::none())];
}

py::object get_merge_ticks(py::handle self, py::handle order_book_id_list, py::handle trading_date,
                           py::handle last_dt) {
  // Starts at last_dt when it is truthy, otherwise at trading_date. Ends at 23:59 of trading_date.
  py::object pd = globals.get<"pd">();
  py::object start = qv::is_true(last_dt) ? py::reinterpret_borrow<py::object>(last_dt)
                                          : py::reinterpret_borrow<py::object>(trading_date);
  py::object end = pd.attr("Timestamp")(trading_date).attr("replace")(py::arg("hour") = 23, py::arg("minute") = 59);
  py::list frames;
  for (py::handle code : py::reinterpret_borrow<py::object>(order_book_id_list)) {
    py::object frame = qv::call_method<"get_ticks">(tick_store(self, code), code, start, end);
    // Each frame gets an order_book_id column before merging, so its rows stay tied to their code
    // after concatenation.
    frame[py::str("order_book_id")] = code;
    frames.append(frame);
  }
  // An empty code list would make pandas concat raise, so an empty DataFrame is built instead.
  py::object merged = frames.size() ? pd.attr("concat")(frames, py::arg("ignore_index") = true) : pd.attr("DataFrame")();
  if (py::len(merged) == 0) return pd.attr("DataFrame")();
  // Rows are ordered by trade_date, with order_book_id breaking ties. reset_index(drop=True) then
  // numbers them from 0 and discards the old index.
  py::object sorted = qv::call_method<"sort_values">(merged, py::list(py::make_tuple("trade_date", "order_book_id")));
  return sorted.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

// Binds each function above under its Python method name. Every method takes self first, and only
// get_merge_ticks has a default argument (last_dt = None).
void add_fact_members(qv::ClassBuilder& cls) {
  cls.def("get_dividend", &get_dividend, py::arg("self"), py::arg("order_book_id"), py::arg("dt"));
  cls.def("get_split", &get_split, py::arg("self"), py::arg("order_book_id"), py::arg("dt"));
  cls.def("is_suspended", &is_suspended, py::arg("self"), py::arg("order_book_id"), py::arg("trading_dates"));
  cls.def("is_st", &is_st, py::arg("self"), py::arg("order_book_id"), py::arg("trading_dates"));
  cls.def("get_settle_price", &get_settle_price, py::arg("self"), py::arg("instrument"), py::arg("date"));
  cls.def("get_close_price", &get_close_price, py::arg("self"), py::arg("instrument"), py::arg("trade_date"));
  cls.def("get_pre_close_price", &get_pre_close_price, py::arg("self"), py::arg("instrument"),
          py::arg("trade_date"));
  cls.def("get_pre_settle_price", &get_pre_settle_price, py::arg("self"), py::arg("instrument"),
          py::arg("trade_date"));
  cls.def("get_margin_info", &get_margin_info, py::arg("self"), py::arg("instrument"));
  cls.def("get_ticks", &get_ticks, py::arg("self"), py::arg("instrument"), py::arg("start_dt"), py::arg("end_dt"),
          py::arg("fields"));
  cls.def("get_merge_ticks", &get_merge_ticks, py::arg("self"), py::arg("order_book_id_list"),
          py::arg("trading_date"), py::arg("last_dt") = py::none());
  cls.def("history_ticks", &history_ticks, py::arg("self"), py::arg("instrument"), py::arg("bar_count"),
          py::arg("fields"), py::arg("dt"));
}

}  // namespace quick_feed
