// Calendar windows: the weeks, months or years that lead up to a date, oldest
// first, the last one the current period up to that date.
//
// The date is parsed by the host's `strptime` (its lenient reading and its
// errors); the window arithmetic is done on day numbers here. A window that
// would fall outside the years 1 to 9999 fails with the host's own error.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "study_api_parts.hpp"

namespace study_api {
namespace {

struct Civil {
  long long year;
  int month;
  int day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool is_leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(long long year, int month) {
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  if (month == 2) return is_leap(year) ? 29 : 28;
  return 31;
}

const long long kFirstDay = days_from_civil(1, 1, 1);
const long long kLastDay = days_from_civil(9999, 12, 31);

// The host's error for a day count outside the date type's range.
[[noreturn]] void date_out_of_range() {
  py::object datetime_type = qv::lookup("datetime", "datetime");
  datetime_type(1, 1, 1) - qv::lookup("datetime", "timedelta")(py::arg("days") = 1);
  throw std::logic_error("date arithmetic past the first day did not fail");
}

// Checks a calendar date the way the host's datetime constructor does.
void check_year(long long year, int month, int day) {
  if (year >= 1 && year <= 9999) return;
  qv::lookup("datetime", "datetime")(year, month, day);
  throw std::logic_error("a year outside 1 to 9999 was accepted");
}

py::str date_text(long long days, const char* time) {
  if (days < kFirstDay || days > kLastDay) date_out_of_range();
  const Civil c = civil_from_days(days);
  if (c.year < 1000) {  // the host writes such years without padding
    py::object day = qv::lookup("datetime", "datetime")(c.year, c.month, c.day);
    return py::str(qv::call_method<"strftime">(day, "%Y-%m-%d")) + py::str(" ") + py::str(time);
  }
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %s", c.year, c.month, c.day, time);
  return py::str(text);
}

py::tuple window(long long first, long long last) {
  return py::make_tuple(date_text(first, "00:00:00"), date_text(last, "23:59:59"), py::int_(last - first));
}

struct Request {
  Civil date;
  long long days;
  std::vector<long long> counts;  // n - 2 down to 0
};

Request read_request(py::handle dtstr, py::handle n) {
  py::object text = py::len(dtstr) == 8 ? py::reinterpret_borrow<py::object>(dtstr)
                                        : py::object(dtstr[py::slice(py::none(), py::int_(8), py::none())]);
  py::object parsed = qv::lookup("datetime", "datetime").attr("strptime")(text, "%Y%m%d");
  Request request;
  request.date = {py::cast<long long>(qv::get<"year">(parsed)), py::cast<int>(qv::get<"month">(parsed)),
                  py::cast<int>(qv::get<"day">(parsed))};
  request.days = days_from_civil(request.date.year, request.date.month, request.date.day);
  py::object counts = qv::lookup("builtins", "range")(py::reinterpret_borrow<py::object>(n) - py::int_(2), -1, -1);
  for (py::handle count : counts) request.counts.push_back(py::cast<long long>(count));
  return request;
}

py::object get_wek_interval(std::vector<py::object>& a) {
  const Request r = read_request(a[0], a[1]);
  const long long weekday = ((r.days % 7) + 7 + 3) % 7 + 1;  // 1970-01-01 was a Thursday
  py::list out;
  for (long long count : r.counts) {
    const long long last = r.days - (weekday + 7 * count);
    out.append(window(last - 6, last));
  }
  out.append(window(r.days - (weekday - 1), r.days));
  return out;
}

py::object get_mon_interval(std::vector<py::object>& a) {
  const Request r = read_request(a[0], a[1]);
  py::list out;
  for (long long count : r.counts) {
    const long long k = r.date.month - count;
    long long month, year;
    if (k <= 1) {
      const long long q = static_cast<long long>(static_cast<double>(std::llabs(k) + 1) / 12.0);
      month = k + 11 + 12 * q;
      year = r.date.year - 1 - q;
    } else {
      month = k - 1;
      year = r.date.year;
    }
    const int m = static_cast<int>(month);
    const int last_day = month_length(year, m);
    check_year(year, m, 1);
    out.append(window(days_from_civil(year, m, 1), days_from_civil(year, m, last_day)));
  }
  out.append(window(days_from_civil(r.date.year, r.date.month, 1), r.days));
  return out;
}

py::object get_yea_interval(std::vector<py::object>& a) {
  const Request r = read_request(a[0], a[1]);
  py::list out;
  for (long long count : r.counts) {
    const long long year = r.date.year - count - 1;
    check_year(year, 1, 1);
    out.append(window(days_from_civil(year, 1, 1), days_from_civil(year, 12, 31)));
  }
  out.append(window(days_from_civil(r.date.year, 1, 1), r.days));
  return out;
}

}  // namespace

void add_window_functions(py::module_& m) {
  m.attr("get_wek_interval") = python_function("get_wek_interval", {{"dtstr"}, {"n"}}, py::none(), &get_wek_interval);
  m.attr("get_mon_interval") = python_function("get_mon_interval", {{"dtstr"}, {"n"}}, py::none(), &get_mon_interval);
  m.attr("get_yea_interval") = python_function("get_yea_interval", {{"dtstr"}, {"n"}}, py::none(), &get_yea_interval);
}

}  // namespace study_api
