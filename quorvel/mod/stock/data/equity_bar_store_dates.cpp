// The last valid bar time of the trading sessions at a moment. The session
// bounds are made from the moment itself (its date, seconds, fraction and time
// zone kept, only hour and minute replaced), so the answer is of the
// moment's own type, a standard date-time or a pandas Timestamp, and the
// comparisons are the host's, time zones included.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "equity_bar_store_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace equity_bar_store {
namespace {

struct Clock {
  int hour, minute;
};

struct Window {
  py::object start, end;
};

py::object at(const py::object& moment, Clock clock) {
  return qv::attr(moment, "replace")(py::arg("hour") = clock.hour, py::arg("minute") = clock.minute);
}

py::object one_day() { return qv::attr(globals.get<"datetime">(), "timedelta")(py::arg("days") = 1); }

// The windows in order; `now` inside one is itself valid. Before a window,
// the end of the one before it is the last valid time; before the first, the
// last window's end a day earlier. That end can lie after `now` when the last
// window runs past midnight (a night session until 02:00): `now` is then
// still inside yesterday's session and is valid itself, never a later time.
py::object last_valid(const py::object& now, const std::vector<Window>& windows) {
  py::object result = py::none();
  for (size_t index = 0; index < windows.size(); ++index) {
    const Window& window = windows[index];
    if (!(now < window.start) && !(window.end < now)) return now;
    if (now < window.start) {
      if (index > 0) return windows[index - 1].end;
      py::object previous_end = windows.back().end - one_day();
      return previous_end < now ? previous_end : now;
    }
    result = window.end;
  }
  return result;
}

py::object get_valid_stock_date(py::object now) {
  return last_valid(now, {{at(now, {9, 31}), at(now, {11, 30})}, {at(now, {13, 1}), at(now, {15, 0})}});
}

py::object get_valid_future_date(py::object now) {
  py::object after_date = now + one_day();
  return last_valid(now, {{at(now, {9, 1}), at(now, {10, 14})},
                          {at(now, {10, 30}), at(now, {11, 30})},
                          {at(now, {13, 1}), at(now, {15, 0})},
                          {at(now, {21, 1}), at(after_date, {2, 0})}});
}

}  // namespace

void add_valid_dates(py::module_& m) {
  qv::def_function(m, "get_valid_stock_date", &get_valid_stock_date, {{"now"}});
  qv::def_function(m, "get_valid_future_date", &get_valid_future_date, {{"now"}});
}

}  // namespace equity_bar_store
