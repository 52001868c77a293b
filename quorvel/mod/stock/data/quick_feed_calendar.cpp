// QuickFeed: the trading calendar, the trading date of a moment and the
// trading minutes of a date.
//
// The calendar is fixed for the life of the process, so the previous and next
// trading dates are found by bisecting its nanosecond keys rather than by
// stepping one day at a time (the same answers, without walking the days a
// date far outside the calendar would cross). The minute window is found by
// bisecting the stored bar times, and only its rows are read.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/names.hpp"
#include "qv/python.hpp"
#include "quick_feed_parts.hpp"

namespace quick_feed {

namespace {

constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kNightStart = 20 * kHour;
constexpr int64_t kDayStart = 9 * kHour;
constexpr int64_t kDayEnd = 15 * kHour + 30 * kMinute;

// The calendar's keys, read from the instance's cached array.
struct Calendar {
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> keys;
  const int64_t* data() const { return keys.data(); }
  Py_ssize_t size() const { return keys.size(); }
  const int64_t* begin() const { return data(); }
  const int64_t* end() const { return data() + size(); }
  bool contains(int64_t day) const { return std::binary_search(begin(), end(), day); }
};

Calendar calendar_of(py::handle self) {
  py::object nano = qv::get<"trading_calendar_nano">(self);
  auto keys = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(nano);
  if (!keys || keys.ndim() != 1)
    qv::raise(PyExc_TypeError, "trading_calendar_nano is not a one-dimensional array of integers: " +
                                   py::repr(nano).cast<std::string>());
  return Calendar{keys};
}

[[noreturn]] void empty_calendar() {
  qv::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
}

// The latest trading date before the day `day` (a midnight), or nothing.
std::optional<int64_t> before(const Calendar& calendar, int64_t day) {
  if (calendar.size() == 0) empty_calendar();
  const int64_t* found = std::lower_bound(calendar.begin(), calendar.end(), day);
  if (found == calendar.begin()) return std::nullopt;
  return *(found - 1);
}

std::optional<int64_t> after(const Calendar& calendar, int64_t day) {
  if (calendar.size() == 0) empty_calendar();
  const int64_t* found = std::upper_bound(calendar.begin(), calendar.end(), day);
  if (found == calendar.end()) return std::nullopt;
  return *found;
}

py::object stamp_or_none(std::optional<int64_t> day) { return day ? timestamp(*day) : py::none(); }

py::object get_trading_calendar(py::handle self) {
  return qv::call_method<"get_trading_calendar">(qv::get<"_trading_dates">(self));
}

py::object trading_calendar_nano(py::handle self) {
  py::object calendar = qv::call_method<"get_trading_calendar">(qv::get<"_trading_dates">(self));
  py::object values = globals.get<"np">().attr("asarray")(qv::get<"values">(calendar), "datetime64[ns]");
  return qv::call_method<"astype">(values, globals.get<"np">().attr("int64"));
}

py::object get_pre_trade_date(py::handle self, py::handle trading_dt) {
  const int64_t day = date_of_ns(trading_dt);
  return stamp_or_none(before(calendar_of(self), day));
}

py::object get_after_trade_date(py::handle self, py::handle trading_dt) {
  const int64_t day = date_of_ns(trading_dt);
  return stamp_or_none(after(calendar_of(self), day));
}

// The trading date a moment belongs to: after 20:00 (the seconds of the
// moment compared as they are) the next trading date; a moment on a day that
// is not a trading date belongs to the next trading date (a night session
// running past midnight into a Saturday). None past the calendar's end.
py::object get_trading_date(py::handle self, py::handle trading_dt) {
  const int64_t moment = timestamp_ns(trading_dt, false);
  if (moment == kNaT) qv::raise(PyExc_ValueError, "no trading date for a missing time (NaT)");
  const int64_t day = floor_div(moment, kDay) * kDay;
  const int64_t minute_of_day = (moment - day) / kMinute;
  const Calendar calendar = calendar_of(self);
  std::optional<int64_t> trading;
  if (minute_of_day > kNightStart / kMinute) {
    trading = after(calendar, day);
  } else if (calendar.contains(day)) {
    trading = day;
  } else {
    trading = after(calendar, day);
  }
  if (!trading) return py::none();
  return qv::call_method<"date">(timestamp(*trading));
}

// ---- trading minutes -------------------------------------------------------------------------------

// Bar times of a table, bisected by cell without reading the table whole.
class BarTimes {
 public:
  explicit BarTimes(py::object rows) : rows_(std::move(rows)) {
    if (py::isinstance<py::array>(rows_)) {
      array_ = py::array_t<double, py::array::forcecast>::ensure(rows_);
      if (array_ && array_.ndim() == 2 && array_.shape(1) > 0) direct_ = true;
    }
    size_ = static_cast<Py_ssize_t>(py::len(rows_));
  }

  Py_ssize_t size() const { return size_; }

  double at(Py_ssize_t row) const {
    if (direct_) return array_.at(row, 0);
    return py::cast<double>(rows_[py::make_tuple(row, 0)]);
  }

  // First row whose time is at least `limit`.
  Py_ssize_t first_at_least(int64_t limit) const {
    Py_ssize_t lo = 0, hi = size_;
    while (lo < hi) {
      const Py_ssize_t mid = lo + (hi - lo) / 2;
      if (at_least(at(mid), limit)) hi = mid; else lo = mid + 1;
    }
    return lo;
  }

  // First row whose time is past `limit`.
  Py_ssize_t first_after(int64_t limit) const {
    Py_ssize_t lo = 0, hi = size_;
    while (lo < hi) {
      const Py_ssize_t mid = lo + (hi - lo) / 2;
      if (!at_most(at(mid), limit)) hi = mid; else lo = mid + 1;
    }
    return lo;
  }

  // The times of rows [first, last), as stored (doubles holding whole nanoseconds).
  std::vector<int64_t> range(Py_ssize_t first, Py_ssize_t last) const {
    std::vector<int64_t> times;
    if (last <= first) return times;
    times.reserve(static_cast<size_t>(last - first));
    if (direct_) {
      for (Py_ssize_t i = first; i < last; ++i) times.push_back(static_cast<int64_t>(array_.at(i, 0)));
      return times;
    }
    py::object block = globals.get<"np">().attr("asarray")(
        rows_[py::slice(first, last, 1)], py::arg("dtype") = "float64");
    auto column = py::array_t<double, py::array::forcecast>::ensure(block);
    for (Py_ssize_t i = 0; i < last - first; ++i) times.push_back(static_cast<int64_t>(column.at(i, 0)));
    return times;
  }

 private:
  py::object rows_;
  py::array_t<double, py::array::forcecast> array_;
  bool direct_ = false;
  Py_ssize_t size_ = 0;
};

// A time at a clock time of its day (seconds and smaller units zeroed).
int64_t at_clock(int64_t moment, int64_t clock) { return floor_div(moment, kDay) * kDay + clock; }

py::object get_trading_minutes_for(py::handle self, py::handle instrument, py::handle trading_dt_arg,
                                   py::handle fill_miss) {
  py::object trading_dt = globals.get<"pd">().attr("Timestamp")(trading_dt_arg);
  const int64_t moment = qv::get<"value">(trading_dt).cast<int64_t>();
  py::object pre_dt = qv::call_method<"get_pre_trade_date">(self, trading_dt);
  const bool has_pre = !pre_dt.is_none();
  const int64_t pre_day = has_pre ? timestamp_ns(pre_dt, true) : 0;
  const int64_t start = has_pre ? pre_day + kNightStart : at_clock(moment, kDayStart);
  const int64_t end = at_clock(moment, kDayEnd);

  py::object order_book_id = qv::get<"order_book_id">(instrument);
  py::object store = bar_store(self, order_book_id, py::str("m"));
  BarTimes times(qv::call_method<"get_bars">(store, order_book_id, py::int_(moment)));

  std::vector<int64_t> kept = times.range(times.first_at_least(start), times.first_after(end));
  if (qv::is_true(fill_miss) && has_pre) {
    const int64_t pre_end = pre_day + kDayEnd;
    const int64_t pre_delta = end - pre_end;
    const int64_t pre_start = kept.empty() ? start - kDay : kept.back() - pre_delta;
    for (int64_t t : times.range(times.first_at_least(pre_start), times.first_after(pre_end)))
      kept.push_back(t + pre_delta);
  }
  py::array_t<int64_t> values(static_cast<py::ssize_t>(kept.size()));
  std::copy(kept.begin(), kept.end(), values.mutable_data());
  py::object index = globals.get<"pd">().attr("DatetimeIndex")(
      qv::call_method<"astype">(values, "datetime64[ns]"));
  return py::set(index);
}

py::object available_data_range(py::handle, py::handle) {
  py::object date = qv::lookup("datetime", "date");
  py::object today = qv::call_method<"today">(date);
  return py::make_tuple(date(2005, 1, 1), today.attr("replace")(py::arg("month") = 12, py::arg("day") = 31));
}

py::object is_live_quotes(py::handle, py::handle end_dt) {
  py::object timestamp_cls = globals.get<"pd">().attr("Timestamp");
  py::object now = qv::call_method<"now">(timestamp_cls);
  return py::bool_(now > timestamp_cls(end_dt));
}

py::object method_function(const char* name, py::object (*body)(py::handle)) {
  return qv::make_fast_function([body](py::handle self) -> py::object { return body(self); },
                                 {name, std::string("QuickFeed.") + name, py::str(kModule), py::none()},
                                 {{"self"}});
}

}  // namespace

void add_calendar_members(qv::ClassBuilder& cls) {
  cls.def("get_trading_calendar", &get_trading_calendar, py::arg("self"));
  cls.def("get_trading_minutes_for", &get_trading_minutes_for, py::arg("self"), py::arg("instrument"),
          py::arg("trading_dt"), py::arg("fill_miss") = false);
  cls.def("get_pre_trade_date", &get_pre_trade_date, py::arg("self"), py::arg("trading_dt"));
  cls.def("get_after_trade_date", &get_after_trade_date, py::arg("self"), py::arg("trading_dt"));
  cls.def("get_trading_date", &get_trading_date, py::arg("self"), py::arg("trading_dt"));
  cls.attr("trading_calendar_nano",
           globals.get<"lazy_property">()(method_function("trading_calendar_nano", &trading_calendar_nano)));
  cls.def("available_data_range", &available_data_range, py::arg("self"), py::arg("frequency"));
  cls.def("is_live_quotes", &is_live_quotes, py::arg("self"), py::arg("end_dt"));
}

}  // namespace quick_feed
