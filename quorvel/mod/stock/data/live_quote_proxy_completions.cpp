// The completions of live rows: each fills the members a stored bar of its
// kind holds from the live row, the row kept before it and the last stored
// bar. Arithmetic stays the host's (stored values are numpy scalars, live
// values floats or None), except that a zero divisor gives NaN.
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "live_quote_proxy_parts.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "qv/kept.hpp"

namespace live_quote_proxy {
namespace {

// The four wrappers call the host's number protocol directly, so the result type, numpy scalar or
// float, comes from the operands, and a None live value raises the host's TypeError.
py::object sub(py::handle a, py::handle b) { return qv::checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return qv::checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return qv::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return qv::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// (a / b - 1) * 100, the change rate of a against the reference b.
py::object change_rate(py::handle a, py::handle b) { return mul(sub(ratio(a, b), py::int_(1)), py::int_(100)); }

// The builtin round is looked up once and then reused. round(x, 2) keeps the operand's type, and a
// NaN limit stays NaN because only round without digits raises on it.
py::object round2(py::handle value) {
  const py::object& round = qv::kept_for_process([] { return qv::lookup("builtins", "round"); });
  return round(value, 2);
}

// Raised as a plain Exception to reject the row being completed; the function never returns.
[[noreturn]] void useless() { qv::raise(PyExc_Exception, "useless value."); }

// The row is taken as a dict without a check. A bar stamped 09:30 gives "0930", which the callers
// compare with rm_mins or with the opening minutes.
py::object hour_minute(py::handle row) {
  return qv::call_method<"strftime">(py::reinterpret_borrow<py::dict>(row)[py::str("trade_date")], "%H%M");
}

// The live settlement when true, else the live close (else 0).
py::object live_settle(py::handle live) {
  // A missing, None or zero settlement is not true, so the live close is used instead, and 0 if
  // the close is missing too.
  py::object settle = member(live, "settle", py::none());
  return qv::is_true(settle) ? settle : member(live, "close", py::int_(0));
}

py::object nan() { return qv::nan(); }

// Built in the order close, stored_settle, settle, because the callers unpack it by position.
struct Settlement {
  py::object close, stored_settle, settle;
};

// The live close and settlement and the stored settlement, with "change"
// and "change1" against the latter written first, as both derivatives keep them.
Settlement changes_against_settlement(py::handle live, py::handle stored, py::dict& values) {
  // For example, a live close of 105, a live settle of None and a stored settle of 100 give change
  // 5 and change1 5.
  Settlement s{member(live, "close", py::int_(0)), member(stored, "settle", py::int_(0)), live_settle(live)};
  values["change"] = sub(s.close, s.stored_settle);
  values["change1"] = sub(s.settle, s.stored_settle);
  return s;
}

// The price-limit ratio of a stock: none without a stored limit, then by
// board (Beijing, growth boards), then by the ST flag.
py::object limit_ratio(py::handle live, py::handle stored) {
  // The checks run in order. A falsy limit (missing, None or 0) gives a NaN margin, and every
  // limit derived from it is then NaN. A ".BJ" id gets 0.3 even when it is ST. Ticker "300750"
  // gets 0.2, and "600000" gets 0.05 when is_st is true, else 0.1.
  if (!qv::is_true(member(stored, "high_limit", py::none()))) return nan();
  py::dict stored_row = py::reinterpret_borrow<py::dict>(stored);
  if (qv::is_true(qv::call_method<"endswith">(stored_row[py::str("order_book_id")], ".BJ"))) return py::float_(0.3);
  py::object ticker = py::reinterpret_borrow<py::dict>(live)[py::str("ticker")];
  if (qv::is_true(qv::call_method<"startswith">(ticker, py::make_tuple("30", "688", "689")))) return py::float_(0.2);
  if (qv::is_true(member(stored, "is_st", py::none()))) return py::float_(0.05);
  return py::float_(0.1);
}

}  // namespace

// The fallback is used only when the key is absent. A key present with None returns None, so
// member(live, "volume", 1) on a None volume is None, not 1.
py::object member(py::handle row, const char* key, py::handle fallback) {
  // Rows are plain dictionaries: read them directly; anything else answers its own `get`.
  if (!PyDict_CheckExact(row.ptr())) return qv::call_method<"get">(row, key, fallback);
  PyObject* value = PyDict_GetItemWithError(row.ptr(), qv::interned(key).ptr());
  if (value) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  return py::reinterpret_borrow<py::object>(fallback);
}

// The comparison uses the host's ==, so 0, 0.0 and numpy zeros all give NaN instead of
// ZeroDivisionError. The check is on the divisor only.
py::object ratio(py::handle a, py::handle b) {
  if (qv::equals(b, py::int_(0))) return qv::nan();
  return div(a, b);
}

// Completes one live stock row in place against the stored row and the preceding row. An empty
// rm_mins means the daily getter is running.
py::object data_fix(py::object live, py::object stored, py::object preceding, py::object rm_mins) {
  // The minute getter passes ["0930"], so a 09:30 bar raises before any value is computed.
  if (qv::checked_status(PySequence_Contains(rm_mins.ptr(), hour_minute(live).ptr()))) useless();
  const bool daily = py::len(rm_mins) == 0;
  py::object margin = limit_ratio(live, stored);
  py::object stored_close = member(stored, "close", py::int_(0));
  py::object one = py::int_(1), zero = py::int_(0), none = py::none();

  // With a stored close of 10.00 and a margin of 0.1, the limits are 11.0 and 9.0. A margin of 0.2
  // gives 12.0 and 8.0.
  py::object high_limit = round2(mul(stored_close, add(one, margin)));
  py::object low_limit = round2(mul(stored_close, sub(one, margin)));
  py::object factor = member(stored, "factor", none);
  py::object prev_close;
  if (daily) {
    // Without today's adjustment the stored close is the previous close.
    py::dict stored_row = py::reinterpret_borrow<py::dict>(stored);
    py::object close = member(stored, "close", none);
    // pre_field_fn is present only when the daily getter was asked for prev_close. It adjusts the
    // stored close for today's dividend, or returns it unchanged.
    prev_close = stored_row.contains("pre_field_fn") ? py::object(stored_row[py::str("pre_field_fn")](close)) : close;
  } else {
    prev_close = member(preceding, "close", member(stored, "close", none));
  }
  py::object is_paused;
  // Volume in either the live or the preceding row means trading, so the row is not paused.
  // Otherwise the stored flag is converted with float(), which raises on None.
  if (qv::is_true(member(live, "volume", none)) || qv::is_true(member(preceding, "volume", none)))
    is_paused = py::float_(0.0);
  else
    is_paused = qv::checked(PyNumber_Float(member(stored, "is_paused", none).ptr()));
  py::object is_st = member(stored, "is_st", none);
  // A missing volume reads as 1 and so takes the division branch. For example, turnover 1,000,000
  // over volume 50,000 gives 20.0. A volume of 0 falls back to the preceding average, then to the
  // stored one.
  py::object avg_price = qv::is_true(member(live, "volume", one))
                             ? div(member(live, "turnover", zero), member(live, "volume", one))
                             : member(preceding, "avg_price", member(stored, "avg_price", one));
  // A live close of 10.5 against a stored close of 10 gives 5.0, subject to float rounding. A
  // stored close of 0 gives NaN through ratio.
  py::object quote_rate = change_rate(member(live, "close", zero), member(stored, "close", one));
  py::object previous_volume = member(preceding, "volume", member(stored, "volume", one));
  // The previous turnover rate is scaled by the volume ratio. For example, 2,000 × 0.5 / 1,000
  // gives 1.0. With no live or previous volume, the earlier rate is carried over.
  py::object turnover_rate =
      qv::is_true(member(live, "volume", one)) && qv::is_true(previous_volume)
          ? div(mul(member(live, "volume", zero), member(preceding, "turnover_rate", member(stored, "turnover_rate", zero))),
                previous_volume)
          : member(preceding, "turnover_rate", member(stored, "turnover_rate", one));
  // High 10.6, low 10.0 and a previous close of 10 give 6.0. The reference is the preceding close,
  // else the stored close.
  py::object amp_rate = mul(ratio(sub(member(live, "high", zero), member(live, "low", zero)),
                                  member(preceding, "close", member(stored, "close", one))),
                            py::int_(100));

  // The live row must be a dict. It is changed and returned as the same object.
  py::dict row = py::reinterpret_borrow<py::dict>(live);
  row["high_limit"] = high_limit;
  row["low_limit"] = low_limit;
  row["factor"] = factor;
  row["prev_close"] = prev_close;
  row["is_paused"] = is_paused;
  row["is_st"] = is_st;
  row["avg_price"] = avg_price;
  row["quote_rate"] = quote_rate;
  row["turnover_rate"] = turnover_rate;
  row["amp_rate"] = amp_rate;
  return live;
}

// The first row at 09:00, 09:30 or 21:00 sets rm_before_dt in the stored dict and is rejected.
// Because the getter binds that same dict to every row, later opening rows pass.
py::object data_future_fix(py::object live, py::object stored) {
  py::object opening = hour_minute(live);
  py::dict stored_row = py::reinterpret_borrow<py::dict>(stored);
  for (const char* time : {"0900", "0930", "2100"}) {
    if (qv::equals(opening, py::str(time)) && !stored_row.contains("rm_before_dt")) {
      stored_row["rm_before_dt"] = true;
      useless();
    }
  }
  py::object zero = py::int_(0), one = py::int_(1);
  py::dict values;
  auto [close, stored_settle, settle] = changes_against_settlement(live, stored, values);
  // The amplitude is measured against the stored settlement, not the close. A settlement of 0
  // gives NaN.
  values["amp_rate"] = mul(ratio(sub(member(live, "high", zero), member(live, "low", zero)), member(stored, "settle", one)),
                           py::int_(100));
  // Futures rows carry no price limits, so the limits are NaN.
  values["high_limit"] = nan();
  values["low_limit"] = nan();
  values["settle"] = settle;
  values["prev_close"] = member(stored, "close", zero);
  values["prev_settle"] = stored_settle;
  // These values are copied from the stored row, and each absent key becomes 0.
  for (const char* carried : {"buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
                              "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"})
    values[carried] = member(stored, carried, zero);
  values["quote_rate"] = change_rate(close, member(stored, "settle", one));
  values["main_contract"] = member(stored, "main_contract", zero);
  // The change in open interest between the stored row and the live row.
  values["pos_change"] = sub(member(live, "open_interest", zero), member(stored, "open_interest", zero));
  // update merges the values into the live object, so any mapping with update works here.
  qv::call_method<"update">(live, values);
  return live;
}

py::object data_option_fix(py::object live, py::object stored, py::object preceding) {
  // Every 09:30 option bar is rejected, with no flag, unlike futures.
  if (qv::equals(hour_minute(live), py::str("0930"))) useless();
  py::object zero = py::int_(0), one = py::int_(1);
  py::dict values;
  auto [close, stored_settle, settle] = changes_against_settlement(live, stored, values);
  values["prev_close"] = member(stored, "close", zero);
  values["prev_settle"] = stored_settle;
  // The reference is the stored settle when the key exists, else the stored close.
  values["quote"] = sub(close, member(stored, "settle", member(stored, "close", zero)));
  values["quote_rate"] = change_rate(close, member(stored, "settle", member(stored, "close", one)));
  values["settle"] = settle;
  // Turnover per unit is divided again by 10,000. For example, 500,000 / 10 / 10,000 gives 5.0.
  values["avg_price"] = qv::is_true(member(live, "volume", one))
                            ? div(div(member(live, "turnover", zero), member(live, "volume", one)), py::int_(10000))
                            : member(preceding, "avg_price", member(stored, "avg_price", one));
  values["date"] = member(live, "trade_date", zero);
  // These values come from the live row itself, unlike the stored values carried for futures.
  for (const char* carried : {"delta", "implied_volatility", "exercise_amount", "volume_num"})
    values[carried] = member(live, carried, zero);
  qv::call_method<"update">(live, values);
  return live;
}

}  // namespace live_quote_proxy
