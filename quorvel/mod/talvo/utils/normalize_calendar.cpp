// The calendar windows: the `n` most recent weeks, months or years up to a
// given day, each as (first day 00:00:00, last day 23:59:59, days between),
// oldest first, the current period last and cut at the given day.
//
// The day is parsed by the host's strptime (its errors are the callers'
// contract); the window arithmetic is plain C++ on civil days.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "normalize_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace normalize {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int kMinYear = 1;  // the host's date range starts at 0001-01-01

// The first eight characters of `dtstr`, read as "%Y%m%d".
year_month_day parse_day(py::object dtstr) {
  py::object text = dtstr;
  if (py::len(dtstr) != 8) text = dtstr[py::slice(py::none(), py::int_(8), py::none())];
  py::object parsed = qv::lookup("datetime", "datetime").attr(qv::name<"strptime">())(text, "%Y%m%d");
  return year_month_day{std::chrono::year{py::cast<int>(qv::get<"year">(parsed))},
                        std::chrono::month{py::cast<unsigned>(qv::get<"month">(parsed))},
                        std::chrono::day{py::cast<unsigned>(qv::get<"day">(parsed))}};
}

// The count of full windows before the current one, as the loop over
// `range(n - 2, -1, -1)` reads `n`: the host's subtraction and index rules.
long long full_windows(py::object n) {
  py::object start = qv::checked(PyNumber_Subtract(n.ptr(), py::int_(2).ptr()));
  py::object index = qv::checked(PyNumber_Index(start.ptr()));
  const long long last_count = PyLong_AsLongLong(index.ptr());
  if (last_count == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a count
  return last_count < 0 ? 0 : last_count + 1;
}

// "%Y-%m-%d %H:%M:%S" as the host writes it on this platform (the year is not
// padded to four digits).
py::str stamp(year_month_day day, const char* clock) {
  char text[48];
  std::snprintf(text, sizeof text, "%d-%02u-%02u %s", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), clock);
  return py::str(text);
}

py::tuple window(year_month_day first, year_month_day last) {
  const long long span = (sys_days{last} - sys_days{first}).count();
  return py::make_tuple(stamp(first, "00:00:00"), stamp(last, "23:59:59"), span);
}

// Further back than any date of the host's range from any day of it.
constexpr long long kMaxDaysBack = 10000LL * 366;

// A date `back` days before `day`, refused below the host's range with its text.
year_month_day days_before(year_month_day day, long long back) {
  const sys_days first_day{std::chrono::year{kMinYear} / 1 / 1};
  if (back > kMaxDaysBack || sys_days{day} - days{back} < first_day)
    qv::raise(PyExc_OverflowError, "date value out of range");
  return year_month_day{sys_days{day} - days{back}};
}

year_month_day civil(long long year, unsigned month, unsigned day) {
  if (year < kMinYear) qv::raise(PyExc_ValueError, "year " + std::to_string(year) + " is out of range");
  return year_month_day{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month}, std::chrono::day{day}};
}

unsigned last_day_of(long long year, unsigned month) {
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  if (month != 2) return 31;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

// The shared shape: the full windows from `count` = n-2 down to 0, then the
// current one.
py::list windows(py::object dtstr, py::object n, const std::function<py::tuple(year_month_day, long long)>& full,
                 const std::function<year_month_day(year_month_day)>& period_start) {
  const year_month_day day = parse_day(dtstr);
  py::list result;
  for (long long count = full_windows(n) - 1; count >= 0; --count) result.append(full(day, count));
  result.append(window(period_start(day), day));
  return result;
}

long long iso_weekday(year_month_day day) {
  return std::chrono::weekday{sys_days{day}}.iso_encoding();
}

}  // namespace

py::list week_windows(py::object dtstr, py::object n) {
  auto full = [](year_month_day day, long long count) {
    if (count > kMaxDaysBack / 7) qv::raise(PyExc_OverflowError, "date value out of range");
    const year_month_day sunday = days_before(day, iso_weekday(day) + 7 * count);
    return window(days_before(sunday, 6), sunday);
  };
  auto monday = [](year_month_day day) { return days_before(day, iso_weekday(day) - 1); };
  return windows(dtstr, n, full, monday);
}

py::list month_windows(py::object dtstr, py::object n) {
  auto full = [](year_month_day day, long long count) {
    const long long month = static_cast<unsigned>(day.month());
    const long long year = static_cast<int>(day.year());
    long long target_month = month - count - 1;
    long long target_year = year;
    if (month - count <= 1) {  // the target falls in an earlier year
      const long long years_back = (std::llabs(month - count) + 1) / 12;
      target_month = month - count + 11 + 12 * years_back;
      target_year = year - (1 + years_back);
    }
    const auto m = static_cast<unsigned>(target_month);
    return window(civil(target_year, m, 1), civil(target_year, m, last_day_of(target_year, m)));
  };
  auto first_of_month = [](year_month_day day) { return day.year() / day.month() / std::chrono::day{1}; };
  return windows(dtstr, n, full, first_of_month);
}

py::list year_windows(py::object dtstr, py::object n) {
  auto full = [](year_month_day day, long long count) {
    const long long year = static_cast<int>(day.year()) - count - 1;
    return window(civil(year, 1, 1), civil(year, 12, 31));
  };
  auto new_year = [](year_month_day day) { return day.year() / std::chrono::January / std::chrono::day{1}; };
  return windows(dtstr, n, full, new_year);
}

}  // namespace normalize
