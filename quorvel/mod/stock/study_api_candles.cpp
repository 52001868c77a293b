// Futures candles: the candle query, minute candles (with the relabelling of
// candle times) and day-and-longer candles folded from daily bars.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "qv/numpy_sum.hpp"
#include "study_api_parts.hpp"

namespace study_api {
namespace {

// Serves futures candle queries on top of the host's get_price. get_candle_stick_future chooses a
// path by fre_step. Week, month and year windows go to day_step_process, which reads the daily
// bars once and folds each window's bars into one candle through CandleSeries and Column.
// Supported "Nm" steps go to minute_candles, which reads the complete candles up to the start of
// the still-open candle and appends the newest one-minute bar. "Nd" steps go to get_price
// unchanged. operate_index and minute_step_process relabel minute candles and join a partial
// candle, reaching the other functions through the globals lookups.
constexpr int64_t kSecond = 1'000'000'000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Every argument is positional except bar_count and is_panel, which go as keywords, so the order
// of the first seven must match get_price's own parameters.
py::object call_get_price(py::handle codes, py::handle start, py::handle end, py::handle period, py::handle fields,
                          py::handle skip_paused, py::handle fq, py::handle bar_count, py::handle is_panel) {
  return globals.get<"get_price">()(codes, start, end, period, fields, skip_paused, fq, py::arg("bar_count") = bar_count,
                                    py::arg("is_panel") = is_panel);
}

py::object concat_rows(py::handle top, py::handle bottom) { return pandas().concat(py::make_tuple(top, bottom)); }

// Uses the same "minor" orient as get_price_future, so items are fields and major axis entries are
// codes' rows.
py::object panel_of(py::handle mapping) {
  return globals.get<"pd_Panel">().attr("from_dict")(mapping, py::arg("orient") = "minor");
}

int minute_of_hour(py::handle time) { return py::cast<int>(qv::get<"minute">(time)); }

// Goes through timestamp first, so text, numpy and pandas times all come back as a plain datetime
// with a .minute.
py::object plain_datetime(py::handle time) { return qv::call_method<"to_pydatetime">(timestamp(time)); }

// ---- minute candles ----------------------------------------------------------

py::object get_trade_minutes(std::vector<py::object>& a) {
  py::object symbol = a[0], start_date = a[1], end_date = a[2], count = a[3];
  // For a list, only the first code's minutes are read; every caller treats them as the trading
  // minutes for all codes.
  if (PyList_Check(symbol.ptr())) symbol = symbol[py::int_(0)];
  py::list fields;
  fields.append("open");
  py::object get_price = globals.get<"get_price">();
  py::object frame;
  // With a start date the whole range is read and count is ignored; without one, the last count
  // bars up to end_date are read. Only "open" is asked for because only the index is used.
  if (qv::is_true(start_date))
    frame = get_price(symbol, start_date, end_date, "1m", fields, py::arg("skip_paused") = false, py::arg("fq") = "pre");
  else
    frame = get_price(symbol, py::none(), end_date, "1m", fields, py::arg("skip_paused") = false, py::arg("fq") = "pre",
                      py::arg("bar_count") = count);
  // An empty frame yields None rather than an empty list; callers test is_none for "no minute
  // bars".
  if (py::len(frame) >= 1) return py::list(frame.attr("index"));
  return py::none();
}

// Candle times move from a candle's last minute to its closing minute; the
// new labels are filled from the row at or before each.
py::object operate_index(std::vector<py::object>& a) {
  py::object frame = a[0], end_dt = a[1], oneminute = a[2];
  const bool one_minute = qv::is_true(oneminute);
  const size_t rows = py::len(frame);
  if (rows == 0) return frame;
  std::vector<int64_t> labels = index_nanoseconds(frame.attr("index"));
  py::object end = timestamp(end_dt);
  // True only when end's hour is not 14 and its minute is not 59. Examples: 15:00 qualifies, but
  // 14:30 and 10:59 do not.
  const bool end_qualifies = py::cast<int>(qv::get<"hour">(end)) != 14 && py::cast<int>(qv::get<"minute">(end)) != 59;

  std::vector<int64_t> relabelled;
  relabelled.reserve(rows + 1);
  for (size_t i = 0; i < rows; ++i) {
    const int64_t t = labels[i];
    // Floor division down to that day's midnight, also for times before the epoch (t = -1 gives
    // day = -kDay), so of_day always lies in [0, kDay).
    const int64_t day = (t >= 0 ? t / kDay : -((-t + kDay - 1) / kDay)) * kDay;
    const int64_t of_day = t - day;
    const int hour = static_cast<int>(of_day / kHour);
    const int minute = static_cast<int>((of_day / kMinute) % 60);
    const bool last = i + 1 == rows;
    const bool at_1459 = hour == 14 && minute == 59;
    if (one_minute) {
      relabelled.push_back(t);
      if (last && at_1459 && end_qualifies) relabelled.push_back(day + 15 * kHour);
    } else if (!last) {
      // Minutes ending in 4 or 9 close a five-minute group; for example 10:04 becomes 10:05. All
      // other rows keep their time.
      const int digit = minute % 10;
      if (digit == 4 || digit == 9) {
        // 14:59 and 11:29 are set to the exact 15:00 and 11:30, which drops any seconds that t +
        // kMinute would keep.
        if (at_1459)
          relabelled.push_back(day + 15 * kHour);
        else if (hour == 11 && minute == 29)
          relabelled.push_back(day + 11 * kHour + 30 * kMinute);
        else
          relabelled.push_back(t + kMinute);
      } else {
        relabelled.push_back(t);
      }
    } else {
      relabelled.push_back(at_1459 && end_qualifies ? day + 15 * kHour : t);
    }
  }
  // The pad reindex needs ascending labels. Each new label takes the original row at or before it,
  // so 10:05 takes 10:05's own row if it exists, otherwise 10:04's.
  py::object padded = frame.attr("reindex")(datetime_index(relabelled), py::arg("method") = "pad");
  // Example: three rows ending at 14:59 give four labels, and the slice keeps the last three,
  // ending at 15:00.
  if (one_minute && relabelled.size() > rows)
    return padded.attr("iloc")[py::slice(py::int_(1), py::none(), py::none())];
  return padded;
}

py::object minute_step_process(std::vector<py::object>& a) {
  py::object securities = a[0], fre_step = a[1], fields = a[2], skip_paused = a[3], fq = a[4], end_date = a[5];
  py::object step = a[6], bar_count = a[7], frequency = a[8], is_panel = a[9];
  py::object trade_minutes = globals.get<"get_trade_minutes">();
  py::object get_price = globals.get<"get_price">();

  // Asks for at most step minutes ending at end_date, enough to reach the last step boundary.
  py::object minutes = trade_minutes(securities, py::none(), py::arg("end_date") = end_date, py::arg("count") = step);
  py::object partial = py::none();
  py::object cut = end_date;
  py::list recent;
  // Without minute bars up to the end there is no open candle to complete:
  // only the complete candles are read.
  if (!minutes.is_none()) {
    py::list converted;
    for (py::handle minute : minutes) converted.append(plain_datetime(minute));
    py::object newest_first = qv::lookup("builtins", "sorted")(converted, py::arg("reverse") = true);
    // walked counts the minutes visited including the current one. position is the index before
    // this minute, so the newest minute (position 0) never counts as a boundary.
    long walked = 0;
    py::ssize_t position = 0;
    for (py::handle minute : newest_first) {
      ++walked;
      py::object remainder = qv::checked(PyNumber_Remainder(py::int_(minute_of_hour(minute)).ptr(), step.ptr()));
      // Example: step 5 and newest-first minutes 10:13, 10:12, 10:11, 10:10. At 10:10, position is
      // 3 and walked is 4, so the period is "4m" and cut becomes 10:09.
      if (qv::equals(remainder, py::int_(0)) && position > 0) {
        cut = py::reinterpret_borrow<py::object>(minute);
        recent = py::list(trade_minutes(securities, py::arg("start_date") = py::none(), py::arg("end_date") = end_date,
                                        py::arg("count") = step));
        py::object period = py::str(std::to_string(walked)) + frequency;
        partial = get_price(securities, plain_datetime(recent[0]), recent[py::len(recent) - 1], period, fields,
                            skip_paused, fq, py::arg("bar_count") = 0);
        // An empty partial keeps cut at this minute and the walk goes on to older minutes.
        if (py::len(partial) > 0) {
          cut = py::reinterpret_borrow<py::object>(minute) - qv::lookup("datetime", "timedelta")(py::arg("seconds") = 60);
          break;
        }
      }
      ++position;
    }
  }

  // Reads one candle fewer than asked, leaving the last place for the partial candle.
  py::object bar_count_less_one = bar_count - py::int_(1);
  py::object complete = get_price(securities, py::none(), cut, fre_step, fields, skip_paused, fq,
                                  py::arg("bar_count") = bar_count_less_one);
  py::object relabel = globals.get<"operate_index">();

  if (PyList_Check(securities.ptr())) {
    if (qv::is_true(partial)) {
      // partial is a mapping of codes to frames here. Only its first code's frame decides whether
      // any code gets joined.
      py::object first_key = py::iter(partial).attr("__next__")();
      if (!qv::is_true(py::object(partial[first_key]).attr("empty"))) {
        // Iterates the codes of complete, so every code in complete must also be a key of partial,
        // or the lookup raises.
        for (py::handle key : py::list(complete)) {
          py::object joined = concat_rows(complete[key], partial[key]);
          complete[key] = relabel(joined, end_date);
        }
      }
    }
    if (qv::is_true(is_panel)) return panel_of(complete);
    return complete;
  }
  if (PyUnicode_Check(securities.ptr())) {
    py::object frame = complete;
    // Only the partial row at the newest listed minute is appended, because loc is given that
    // single label in a list.
    if (!recent.empty() && py::len(partial) >= 1) {
      py::list label;
      label.append(recent[py::len(recent) - 1]);
      frame = concat_rows(complete, partial.attr("loc")[label]);
    }
    return relabel(frame, end_date);
  }
  return py::none();
}

// ---- the candle query ---------------------------------------------------------

bool is_minute_step(py::handle step) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(step.ptr(), &overflow);
  // PyErr_Occurred distinguishes a real error from a step whose value is -1.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a step's value
  // A value beyond long long can't be a supported step, so it is refused rather than raised.
  if (overflow != 0) return false;
  return value == 1 || value == 5 || value == 15 || value == 30 || value == 60;
}

py::object minute_candles(py::object securities, py::object end_date, py::object fre_step, py::object fields,
                          py::object skip_paused, py::object fq, py::object bar_count, py::object is_panel,
                          long long step) {
  // A future end is clamped to the current minute with seconds zeroed, so the minute queries below
  // never look past now.
  if (now() < timestamp(end_date)) end_date = qv::call_method<"strftime">(now(), "%Y%m%d %H:%M:00");

  py::object minutes = globals.get<"get_trade_minutes">()(securities, py::none(), py::arg("end_date") = end_date,
                                                          py::arg("count") = step);
  // No minute bars up to the end: nothing is open, the complete candles are asked for.
  if (minutes.is_none())
    return call_get_price(securities, py::none(), end_date, fre_step, fields, skip_paused, fq, bar_count, is_panel);

  py::list converted;
  for (py::handle minute : minutes) converted.append(plain_datetime(minute));
  py::list newest_first = qv::lookup("builtins", "sorted")(converted, py::arg("reverse") = true);
  py::ssize_t boundary = 0;
  // Finds the first newest-first minute whose minute of hour is a multiple of step. If none
  // matches, boundary ends at the last index.
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(newest_first)); ++i) {
    boundary = i;
    int minute = minute_of_hour(newest_first[i]);
    if (step == 60 ? minute == 0 : minute % step == 0) break;
  }
  // With step 60, index 59 is the oldest of 60 minutes read; it is treated like a boundary at the
  // newest minute.
  if (step == 60 && boundary == 59) boundary = 0;

  // boundary 0 means the newest minute itself sits on a step multiple (step 5, newest 10:15), so
  // the plain candle query is used.
  if (boundary == 0)
    return call_get_price(securities, py::none(), end_date, fre_step, fields, skip_paused, fq, bar_count, is_panel);
  // With one bar asked for, only the newest one-minute bar is returned, standing in for the open
  // candle.
  if (qv::equals(bar_count, py::int_(1)))
    return call_get_price(securities, py::none(), end_date, py::str("1m"), fields, skip_paused, fq, bar_count,
                          is_panel);

  py::object latest = call_get_price(securities, py::none(), end_date, py::str("1m"), fields, skip_paused, fq,
                                     py::int_(1), py::bool_(false));
  // Example: step 5 and newest-first minutes 10:13, 10:12, 10:11, 10:10 give boundary 3. Complete
  // candles end at 10:10, and the 10:13 minute bar follows them.
  py::object boundary_end = qv::call_method<"strftime">(newest_first[boundary], "%Y%m%d %H:%M:00");
  py::object complete = call_get_price(securities, py::none(), boundary_end, fre_step, fields, skip_paused, fq,
                                       bar_count - py::int_(1), py::bool_(false));

  if (PyList_Check(securities.ptr())) {
    for (py::handle code : securities) {
      const int in_latest = qv::checked_status(PySequence_Contains(latest.ptr(), code.ptr()));
      // Codes without a latest bar keep their complete candles unchanged. A code found only in
      // latest gets the latest bar alone.
      if (!in_latest) continue;
      const int in_complete = qv::checked_status(PySequence_Contains(complete.ptr(), code.ptr()));
      complete[code] = in_complete ? concat_rows(complete[code], latest[code]) : py::object(latest[code]);
    }
    if (qv::is_true(is_panel)) return panel_of(complete);
    return complete;
  }
  if (PyUnicode_Check(securities.ptr())) return concat_rows(complete, latest);
  // Securities that are neither a list nor a string get the complete candles without the latest
  // bar.
  return complete;
}

py::object get_candle_stick_future(std::vector<py::object>& a) {
  py::object securities = a[0], end_date = a[1], fre_step = a[2], fields = a[3], skip_paused = a[4], fq = a[5];
  py::object bar_count = a[6], is_panel = a[7];
  if (securities.is_none()) return py::none();
  // PyObject_RichCompareBool returns -1 on a failed comparison; checked_status turns that into the
  // raised error.
  const int negative = qv::checked_status(PyObject_RichCompareBool(bar_count.ptr(), py::int_(0).ptr(), Py_LT));
  if (negative) return py::none();

  for (const char* calendar : {"week", "month", "year"}) {
    if (!qv::equals(fre_step, py::str(calendar))) continue;
    py::object windows;
    if (calendar[0] == 'w')
      windows = globals.get<"get_wek_interval">()(end_date, bar_count);
    else if (calendar[0] == 'm')
      windows = globals.get<"get_mon_interval">()(end_date, bar_count);
    else
      windows = globals.get<"get_yea_interval">()(end_date, bar_count);
    // The window list is reversed before use because day_step_process reads index 0 as the newest
    // window and index -1 as the oldest. Its frequency argument is not read.
    py::list newest_first(windows);
    newest_first.attr("reverse")();
    return globals.get<"day_step_process">()("d", newest_first, securities, fields, skip_paused, fq, bar_count,
                                             is_panel);
  }

  py::object unit;
  py::object step;
  py::object stripped = fre_step.attr("strip")();
  // A bare unit such as "m" means one unit and is rewritten as "1m" for get_price. Longer text is
  // split into a leading count and a final unit, taken from the unstripped text.
  if (py::len(stripped) == 1) {
    unit = stripped;
    step = py::int_(1);
    fre_step = py::str("1") + unit;
  } else {
    step = qv::to_int(fre_step[py::slice(py::none(), py::int_(-1), py::none())]);
    unit = fre_step[py::int_(-1)];
  }
  if (qv::equals(unit, py::str("m"))) {
    // Only steps of 1, 5, 15, 30 and 60 minutes are served; others give None, not an error.
    if (!is_minute_step(step)) return py::none();
    return minute_candles(securities, end_date, fre_step, fields, skip_paused, fq, bar_count, is_panel,
                          py::cast<long long>(step));
  }
  if (qv::equals(unit, py::str("d")))
    return call_get_price(securities, py::none(), end_date, fre_step, fields, skip_paused, fq, bar_count, is_panel);
  // Units other than m and d, and calendar names that don't match exactly, give None.
  return py::none();
}

// ---- day and longer candles ----------------------------------------------------

enum class Reduce { First, Last, Sum, Max, Min };

bool reduction_of(py::handle name, Reduce& how) {
  // Names that aren't strings, or that aren't listed below, have no reduction. candle_fields then
  // drops them, so such fields never appear in candles.
  if (!PyUnicode_Check(name.ptr())) return false;
  const std::string text = py::cast<std::string>(name);
  if (text == "open") how = Reduce::First;
  else if (text == "close" || text == "settle" || text == "open_interest") how = Reduce::Last;
  else if (text == "volume" || text == "turnover") how = Reduce::Sum;
  else if (text == "high") how = Reduce::Max;
  else if (text == "low") how = Reduce::Min;
  else return false;
  return true;
}

struct Field {
  py::object name;
  Reduce how;
};

// The fields a candle carries, in the order asked, each once.
std::vector<Field> candle_fields(py::handle show_fields) {
  // Duplicates keep their first position, so ["close", "open", "close"] gives close, then open.
  std::vector<Field> out;
  for (py::handle name : show_fields) {
    Reduce how;
    if (!reduction_of(name, how)) continue;
    bool seen = false;
    for (const Field& field : out) seen = seen || qv::equals(field.name, name);
    if (!seen) out.push_back({py::reinterpret_borrow<py::object>(name), how});
  }
  return out;
}


// One column of a daily frame, read once, and the candle values taken from it.
struct Column {
  // The kind follows the dtype from to_numpy: float64 and int64 are read straight from the buffer,
  // and anything else goes through the series' own methods.
  enum Kind { Float, Int, Other } kind = Other;
  Reduce how = Reduce::First;
  py::object series;
  py::array_t<double> floats;
  py::array_t<int64_t> ints;
  std::vector<double> float_out;
  std::vector<int64_t> int_out;
  py::list other_out;

  Column(py::handle frame, const Field& field) : how(field.how) {
    series = frame[field.name];
    py::object values = series.attr("to_numpy")();
    if (py::array_t<double>::check_(values)) {
      kind = Float;
      floats = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    } else if (py::array_t<int64_t>::check_(values)) {
      kind = Int;
      ints = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    }
  }

  // rows must be non-empty and ascending: First and Last use its front and back. Every call
  // appends exactly one value to the kind's output.
  void take(const std::vector<size_t>& rows) {
    if (kind == Float) {
      const double* v = floats.data();
      double out = 0;
      switch (how) {
        case Reduce::First: out = v[rows.front()]; break;
        case Reduce::Last: out = v[rows.back()]; break;
        case Reduce::Sum: {
          std::vector<double> picked;
          picked.reserve(rows.size());
          // NaN counts as 0 in a sum, so [1, NaN, 2] gives 3 and an all-NaN window gives 0.
          for (size_t r : rows) picked.push_back(std::isnan(v[r]) ? 0.0 : v[r]);
          out = qv::pairwise_sum(picked.data(), picked.size(), -0.0);  // the frame library's column sum
          break;
        }
        case Reduce::Max:
        case Reduce::Min: {
          // Max and Min skip NaN; a window of NaN only gives NaN.
          out = std::numeric_limits<double>::quiet_NaN();
          for (size_t r : rows) {
            if (std::isnan(v[r])) continue;
            if (std::isnan(out) || (how == Reduce::Max ? v[r] > out : v[r] < out)) out = v[r];
          }
          break;
        }
      }
      float_out.push_back(out);
    } else if (kind == Int) {
      const int64_t* v = ints.data();
      // Starting from the first row gives Max and Min a real value without a sentinel, and it is
      // already the answer for First.
      int64_t out = v[rows.front()];
      switch (how) {
        case Reduce::First: break;
        case Reduce::Last: out = v[rows.back()]; break;
        case Reduce::Sum: {
          uint64_t total = 0;  // wraps as numpy's int64 sum does
          for (size_t r : rows) total += static_cast<uint64_t>(v[r]);
          out = static_cast<int64_t>(total);
          break;
        }
        case Reduce::Max: for (size_t r : rows) out = std::max(out, v[r]); break;
        case Reduce::Min: for (size_t r : rows) out = std::min(out, v[r]); break;
      }
      int_out.push_back(out);
    } else {
      py::list positions;
      for (size_t r : rows) positions.append(r);
      // iloc with a list of positions keeps a Series, so the series' sum, max and min apply to
      // just the window's rows.
      py::object picked = series.attr("iloc")[positions];
      switch (how) {
        case Reduce::First: other_out.append(picked.attr("iloc")[py::int_(0)]); break;
        case Reduce::Last: other_out.append(picked.attr("iloc")[py::int_(-1)]); break;
        case Reduce::Sum: other_out.append(picked.attr("sum")()); break;
        case Reduce::Max: other_out.append(picked.attr("max")()); break;
        case Reduce::Min: other_out.append(picked.attr("min")()); break;
      }
    }
  }

  // The candle values collected, oldest candle first.
  py::object values_oldest_first() {
    // The reversal is in place, so a second call returns the values newest first again. Each
    // caller calls it once.
    if (kind == Float) {
      std::reverse(float_out.begin(), float_out.end());
      return to_array(float_out);
    }
    if (kind == Int) {
      std::reverse(int_out.begin(), int_out.end());
      return to_array(int_out);
    }
    other_out.attr("reverse")();
    return qv::lookup("pandas", "Series")(other_out).attr("to_numpy")();
  }
};

// The candles of one security: its daily frame read once, one candle per
// window that holds bars, newest first until the frame is made.
struct CandleSeries {
  py::object frame;
  std::vector<int64_t> times;
  std::vector<int64_t> labels;
  std::vector<Column> columns;
  bool columns_read = false;

  explicit CandleSeries(py::object daily) : frame(std::move(daily)) {
    // An empty frame leaves times empty, so every add returns false and make gives an empty frame.
    if (py::len(frame) > 0) times = index_nanoseconds(frame.attr("index"));
  }

  // Adds the candle of the bars from `start` to `end`, both included; false
  // when no bar falls in the window.
  bool add(int64_t start, int64_t end, py::handle fields, std::vector<Field>& field_list, bool& fields_read) {
    // Both bounds are inclusive on the nanosecond. A window ending at a date's midnight takes that
    // date's daily bar.
    std::vector<size_t> rows;
    for (size_t i = 0; i < times.size(); ++i)
      if (times[i] >= start && times[i] <= end) rows.push_back(i);
    if (rows.empty()) return false;
    // field_list and fields_read belong to the caller and are shared by every series, so the field
    // names are parsed once. Columns are read per series.
    if (!fields_read) {
      field_list = candle_fields(fields);
      fields_read = true;
    }
    if (!columns_read) {
      for (const Field& field : field_list) columns.emplace_back(frame, field);
      columns_read = true;
    }
    // The candle's label is its last bar's time. A week with bars Monday to Thursday is labelled
    // Thursday.
    labels.push_back(times[rows.back()]);
    for (Column& column : columns) column.take(rows);
    return true;
  }

  // Drops every candle (the single-security collection restarting).
  void clear() {
    // Columns stay read and only their outputs are dropped, so the next add appends to empty
    // lists.
    labels.clear();
    for (Column& column : columns) {
      column.float_out.clear();
      column.int_out.clear();
      column.other_out = py::list();
    }
  }

  py::object make(const std::vector<Field>& field_list) {
    if (labels.empty()) return pandas().DataFrame();
    std::vector<int64_t> oldest_first(labels.rbegin(), labels.rend());
    py::dict data;
    // columns were built from field_list in order, so index i pairs each column with its field's
    // name.
    for (size_t i = 0; i < columns.size(); ++i) data[field_list[i].name] = columns[i].values_oldest_first();
    return pandas().DataFrame(data, py::arg("index") = datetime_index(oldest_first));
  }
};

py::object day_step_process(std::vector<py::object>& a) {
  py::object date_list = a[1], securities = a[2], fields = a[3], skip_paused = a[4], fq = a[5];
  py::object bar_count = a[6], is_panel = a[7];
  // date_list is newest first, and each window is a pair of start and end texts. One daily read
  // covers from the oldest start to the newest end.
  py::object oldest = date_list[py::int_(-1)];
  py::object newest = date_list[py::int_(0)];
  py::object daily = globals.get<"get_price">()(securities, oldest[py::int_(0)], newest[py::int_(1)], "1d", fields,
                                                skip_paused, fq, py::arg("bar_count") = 0);
  const bool by_code = PyList_Check(securities.ptr());
  py::object trade_days = globals.get<"get_trade_days">();

  std::vector<py::object> codes;
  std::vector<CandleSeries> series;
  if (by_code) {
    // The codes come from the keys of get_price's result, not from the list asked for.
    for (py::handle code : daily) {
      codes.push_back(py::reinterpret_borrow<py::object>(code));
      series.emplace_back(daily[code]);
    }
  } else {
    series.emplace_back(daily);
  }
  std::vector<Field> field_list;
  bool fields_read = false;
  bool started = false;       // the first window with trading days has been collected
  bool single_empty = true;   // the single security's result is empty (no rows or no columns)

  for (py::handle window : date_list) {
    py::object start_text = window[py::int_(0)], end_text = window[py::int_(1)];
    // Windows without trading days are skipped entirely and don't count toward started.
    if (py::len(py::list(trade_days(start_text, end_text))) == 0) continue;
    const int64_t start = py::cast<int64_t>(qv::get<"value">(timestamp(start_text)));
    const int64_t end = py::cast<int64_t>(qv::get<"value">(timestamp(end_text)));
    bool enough = false;
    if (by_code) {
      for (CandleSeries& one : series) {
        one.add(start, end, fields, field_list, fields_read);
        // The count is checked only from the second window with trading days onward. Reading stops
        // once any code has at least bar_count candles.
        if (started && py::int_(one.labels.size()) >= bar_count) enough = true;
      }
      started = true;
    } else {
      CandleSeries& one = series.front();
      // Until a window yields a candle with fields, each window restarts the collection. The
      // window that first succeeds is not checked against bar_count.
      if (single_empty) {
        // The window's candle replaces what was collected.
        one.clear();
        one.add(start, end, fields, field_list, fields_read);
        single_empty = one.labels.empty() || field_list.empty();
      } else {
        one.add(start, end, fields, field_list, fields_read);
        enough = py::int_(one.labels.size()) >= bar_count;
      }
    }
    if (enough) break;
  }

  if (!by_code) return series.front().make(field_list);
  py::dict result;
  // If no window had trading days, the result is an empty dict.
  if (started)
    for (size_t i = 0; i < codes.size(); ++i) result[codes[i]] = series[i].make(field_list);
  if (qv::is_true(is_panel)) return panel_of(result);
  return result;
}

py::object generate_pd_data(std::vector<py::object>& a) {
  py::object origin = a[0], show_fields = a[1];
  // Folds the whole frame into one candle. An empty frame returns early, because Column::take
  // needs at least one row.
  const size_t rows = py::len(origin);
  if (rows == 0) return pandas().DataFrame();
  std::vector<Field> field_list = candle_fields(show_fields);
  std::vector<size_t> all(rows);
  for (size_t i = 0; i < rows; ++i) all[i] = i;
  py::dict data;
  for (const Field& field : field_list) {
    Column column(origin, field);
    column.take(all);
    data[field.name] = column.values_oldest_first();
  }
  py::list label;
  // The single candle is labelled with the frame's last index entry.
  label.append(py::object(origin.attr("index"))[py::int_(-1)]);
  return pandas().DataFrame(data, py::arg("index") = pandas().Index(label));
}

}  // namespace

// Each parameter list below matches, in order, the a[i] reads of its function, so names and
// defaults must stay in step with those positions.
void add_candle_functions(py::module_& m) {
  m.attr("get_candle_stick_future") = python_function(
      "get_candle_stick_future",
      {{"securities"}, {"end_date", py::str("20180101")}, {"fre_step", py::str("1d")}, {"fields", py::none()},
       {"skip_paused", py::bool_(false)}, {"fq", py::str("pre")}, {"bar_count", py::int_(0)},
       {"is_panel", py::bool_(false)}},
      py::none(), &get_candle_stick_future);
  m.attr("operate_index") = python_function("operate_index", {{"result_frame"}, {"end_dt"}, {"oneminute", py::bool_(false)}},
                                            py::none(), &operate_index);
  m.attr("minute_step_process") = python_function(
      "minute_step_process",
      {{"securities"}, {"fre_step"}, {"fields"}, {"skip_paused"}, {"fq"}, {"end_date"}, {"step"}, {"bar_count"},
       {"frequency"}, {"is_panel"}},
      py::none(), &minute_step_process);
  m.attr("get_trade_minutes") = python_function(
      "get_trade_minutes", {{"symbol"}, {"start_date"}, {"end_date"}, {"count"}}, py::none(), &get_trade_minutes);
  m.attr("day_step_process") = python_function(
      "day_step_process",
      {{"frequency"}, {"date_list"}, {"securities"}, {"fields"}, {"skip_paused"}, {"fq"}, {"bar_count"}, {"is_panel"}},
      py::none(), &day_step_process);
  m.attr("generate_pd_data") =
      python_function("generate_pd_data", {{"orgin_data"}, {"show_fields"}}, py::none(), &generate_pd_data);
}

}  // namespace study_api
