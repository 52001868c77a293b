// Benchmark loading of `PerfGauge`: the closes of every benchmark code over a
// span, kept for trading days only, with their day ratios; the switch between
// loaded benchmarks; and the buy-and-hold simulation over the loaded ratios.
//
// The price function and the calendar are asked through the object
// (`get_index_price`, `get_all_trade_days`), so a subclass's sources are used.
//
// `fq` and `calculate_no_index` are decided per load: a load ending today or
// later asks for prices without adjustment and puts the earlier mode back when
// it returns, also when it fails; `load` clears `calculate_no_index` first and
// only `raw_load` sets it. A later load over a past span therefore gets the
// adjusted prices and the aligned curve again.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "perf_gauge_parts.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"

namespace perf_gauge {
namespace {

// ---- the per-index containers ---------------------------------------------------------------------

py::object init_one_index_data(py::handle self) {
  qv::set<"market_ratio_dict">(self, py::dict());
  qv::set<"market_price_dict">(self, py::dict());
  qv::set<"market_price_list">(self, py::list());
  qv::set<"market_value_list">(self, py::list());
  qv::set<"market_ratio_list">(self, py::list());
  qv::set<"date_list">(self, py::list());
  return py::none();
}

py::object init_all_index_data(py::handle self) {
  qv::set<"market_ratio_dict_dict">(self, py::dict());
  qv::set<"market_price_dict_dict">(self, py::dict());
  qv::set<"market_price_list_dict">(self, py::dict());
  qv::set<"market_value_list_dict">(self, py::dict());
  qv::set<"market_ratio_list_dict">(self, py::dict());
  qv::set<"date_list_dict">(self, py::dict());
  return py::none();
}

py::object init_code_index_data(py::handle self, py::handle index_code) {
  store(qv::get<"market_price_dict_dict">(self), index_code, qv::get<"market_price_dict">(self));
  store(qv::get<"market_ratio_dict_dict">(self), index_code, qv::get<"market_ratio_dict">(self));
  store(qv::get<"market_price_list_dict">(self), index_code, qv::get<"market_price_list">(self));
  store(qv::get<"market_ratio_list_dict">(self), index_code, qv::get<"market_ratio_list">(self));
  store(qv::get<"date_list_dict">(self), index_code, qv::get<"date_list">(self));
  return py::none();
}

py::object check_and_pre_index_ok(py::handle self, py::handle index_code) {
  for (py::handle per_code : {qv::get<"date_list_dict">(self), qv::get<"market_price_dict_dict">(self),
                              qv::get<"market_ratio_dict_dict">(self), qv::get<"market_price_list_dict">(self),
                              qv::get<"market_ratio_list_dict">(self)})
    if (!holds(per_code, index_code)) return py::bool_(false);
  qv::set<"market_price_dict">(self, qv::get<"market_price_dict_dict">(self)[index_code]);
  qv::set<"market_ratio_dict">(self, qv::get<"market_ratio_dict_dict">(self)[index_code]);
  qv::set<"market_price_list">(self, qv::get<"market_price_list_dict">(self)[index_code]);
  qv::set<"market_ratio_list">(self, qv::get<"market_ratio_list_dict">(self)[index_code]);
  qv::set<"date_list">(self, qv::get<"date_list_dict">(self)[index_code]);
  return py::bool_(true);
}

// ---- the sources ----------------------------------------------------------------------------------

py::object get_index_price(py::handle self, py::handle symbol, py::handle start_date, py::handle end_date) {
  py::list fields;
  fields.append("close");
  py::object table = qv::get<"hq_api">(self)(symbol, py::arg("start_date") = start_date,
                                              py::arg("end_date") = end_date, py::arg("fields") = fields,
                                              py::arg("fq") = qv::get<"fq">(self));
  if (qv::is_true(table.attr("empty"))) return qv::lookup("pandas", "Series")();
  return table[py::str("close")];
}

py::object get_all_trade_days(py::handle self) { return globals.get<"getAllTradeDays">()(); }

// ---- loading ----------------------------------------------------------------------------------------

// `index_code_list` from the argument: one code, a list of codes, or the default.
void register_codes(py::handle self, py::object index_code) {
  if (!qv::is_true(index_code)) index_code = qv::get<"default_index">(self);
  py::list codes;
  codes.append(index_code);
  qv::set<"index_code_list">(self, codes);
  if (PyList_Check(index_code.ptr())) qv::set<"index_code_list">(self, index_code);
}

// Whether a label of the closes stands for no date at all: pandas' NaT, None or NaN.
bool is_dateless(py::handle label, py::handle not_a_time) {
  PyObject* p = label.ptr();
  return p == not_a_time.ptr() || p == Py_None || (PyFloat_Check(p) && std::isnan(PyFloat_AS_DOUBLE(p)));
}

// The series' labels as YYYYMMDD texts, None for a label without a date.
py::list day_texts(py::handle series) {
  py::object index = series.attr("index");
  if (py::isinstance(index, qv::lookup("pandas", "DatetimeIndex"))) {
    py::list days = index.attr("strftime")("%Y%m%d").attr("tolist")();
    // pandas writes NaN for NaT; every other label gives a text.
    for (size_t i = 0; i < py::len(days); ++i)
      if (!PyUnicode_Check(py::handle(days[i]).ptr())) days[i] = py::none();
    return days;
  }
  py::object not_a_time = qv::lookup("pandas", "NaT");
  py::list days;
  for (py::handle label : index)
    days.append(is_dateless(label, not_a_time) ? py::none() : label.attr("strftime")("%Y%m%d"));
  return days;
}

// `a < b` of two day texts, as the host compares them.
bool earlier(py::handle a, py::handle b) {
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
    return text_order(a.ptr(), b.ptr()) < 0;
  }
  return a < b;
}

// The positions of the first `size` days in date order, those without a date left out. The day ratios are
// changes from one trading day to the next, so closes given out of order (a table read back shuffled or
// newest first) are taken in date order; two closes of one day keep the order they were given in, so the
// later one stays the day's close.
std::vector<size_t> date_order(const py::list& dates, size_t size) {
  std::vector<size_t> order;
  order.reserve(size);
  for (size_t i = 0; i < size; ++i)
    if (!py::handle(dates[i]).is_none()) order.push_back(i);
  bool ascending = true;
  for (size_t k = 1; k < order.size() && ascending; ++k) ascending = !earlier(dates[order[k]], dates[order[k - 1]]);
  if (!ascending)
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return earlier(dates[a], dates[b]); });
  return order;
}

// Fills the current containers from one code's closes and records them under the code.
void load_code(py::handle self, py::handle code, py::handle series) {
  py::object trade_days = qv::call_method<"get_all_trade_days">(self);
  py::object trading = qv::checked(PySet_New(trade_days.ptr()));
  qv::call_method<"init_oneIndexData">(self);
  py::list dates = day_texts(series);
  py::list closes = series.attr("tolist")();
  py::list date_list = qv::get<"date_list">(self);
  py::object price_dict = qv::get<"market_price_dict">(self);
  py::list price_list = qv::get<"market_price_list">(self);
  const size_t size = std::min(py::len(dates), py::len(closes));
  const std::vector<size_t> order = date_order(dates, size);
  // A close without a date (NaT in the table) belongs to no trading day: it is dropped, and said.
  if (order.size() < size)
    warn(self, py::str("dropped {} close(s) without a date, code:{}").format(size - order.size(), code));
  for (size_t i : order) {
    py::handle date = dates[i];
    if (qv::checked_status(PySet_Contains(trading.ptr(), date.ptr())) == 0) continue;
    date_list.append(date);
    store(price_dict, date, closes[i]);
    price_list.append(py::make_tuple(date, closes[i]));
  }
  py::object ratio_dict = qv::get<"market_ratio_dict">(self);
  py::list ratio_list = qv::get<"market_ratio_list">(self);
  for (size_t k = 1; k < py::len(date_list); ++k) {
    py::handle previous_date = date_list[k - 1], date = date_list[k];
    const double previous = to_double(price_dict[previous_date]);
    const double close = to_double(price_dict[date]);
    py::float_ ratio((close - previous) * 1.0 / previous);  // a zero close gives infinity or NaN
    store(ratio_dict, date, ratio);
    ratio_list.append(py::make_tuple(date, ratio));
  }
  qv::call_method<"init_codeIndexData">(self, code);
}

bool ends_today_or_later(py::handle end_date_str) {
  py::object datetime = globals.get<"datetime">();
  py::object end = datetime.attr("datetime").attr("strptime")(end_date_str, "%Y%m%d").attr("date")();
  py::object today = datetime.attr("date").attr("today")();
  return end >= today;
}

py::object load_codes(py::handle self, py::handle start_date_str, py::handle end_date_str) {
  for (py::handle code : py::list(qv::get<"index_code_list">(self))) {
    py::object series = qv::call_method<"get_index_price">(self, code, qv::kw<"start_date">(start_date_str),
                                                           qv::kw<"end_date">(end_date_str));
    if (py::len(series) == 0 || series.contains("error_msg"))
      return failure(py::str("getTargetIndexDateData wrong code:%s").attr("__mod__")(code));
    load_code(self, code, series);
  }
  Outcome rate = outcome(qv::call_method<"getRiskFreeRate">(self, start_date_str, end_date_str));
  if (!rate.ok)
    warn(self, "getRiskFreeRate error");
  else
    qv::set<"risk_free_rate">(self, rate.value);
  return success(py::str("load ok"));
}

// Runs a load's steps; a caught failure is logged with its report and returned, an interrupt passes on.
template <typename Body>
py::object logged_guard(py::handle self, Body&& body) {
  py::object report;
  try {
    return body();
  } catch (...) {
    qv::pass_on_unless_ordinary();
    report = caught_report();
  }
  warn(self, report);
  return failure(report);
}

py::object load(py::handle self, py::handle start_date_str, py::handle end_date_str, py::handle index_code) {
  return logged_guard(self, [&]() -> py::object {
    qv::set<"calculate_no_index">(self, py::bool_(false));
    register_codes(self, py::reinterpret_borrow<py::object>(index_code));
    qv::call_method<"init_allIndexData">(self);
    if (!ends_today_or_later(end_date_str)) return load_codes(self, start_date_str, end_date_str);
    // Unadjusted prices for this load only.
    py::object previous_fq = qv::get<"fq">(self);
    qv::set<"fq">(self, py::none());
    try {
      py::object loaded = load_codes(self, start_date_str, end_date_str);
      qv::set<"fq">(self, previous_fq);
      return loaded;
    } catch (qv::ThreadEnd&) {
      qv::on_thread_end();  // nothing is set through a host that is gone
    } catch (...) {
      qv::set<"fq">(self, previous_fq);
      throw;
    }
  });
}

py::object raw_load(py::handle self, py::handle index_code) {
  return logged_guard(self, [&]() -> py::object {
    register_codes(self, py::reinterpret_borrow<py::object>(index_code));
    qv::call_method<"init_allIndexData">(self);
    for (py::handle code : py::list(qv::get<"index_code_list">(self)))
      qv::call_method<"init_codeIndexData">(self, code);
    qv::set<"calculate_no_index">(self, py::bool_(true));
    return success(py::str("load ok"));
  });
}

// ---- getters ----------------------------------------------------------------------------------------

py::object all_bench_mark_value_list(py::handle self) { return qv::get<"market_value_list_dict">(self); }
py::object bench_mark_value_list(py::handle self) { return qv::get<"market_value_list">(self); }
py::object bench_mark_price_list(py::handle self) { return qv::get<"market_price_list">(self); }
py::object bench_mark_ratio_list(py::handle self) { return qv::get<"market_ratio_list">(self); }

// ---- the buy-and-hold simulation ---------------------------------------------------------------------

py::object simulate_bench_mark(py::handle self, py::handle cache, py::handle buy_commission,
                               py::handle sell_commission) {
  return guarded(OnError::Report, [&]() -> py::object {
    py::dict curves;
    qv::set<"market_value_list_dict">(self, curves);
    py::object start_cache = py::reinterpret_borrow<py::object>(cache);
    py::object one = py::int_(1);
    for (py::handle code : py::list(qv::get<"index_code_list">(self))) {
      if (!qv::is_true(qv::call_method<"checkAndPreIndexOk">(self, code))) {
        py::object logger = qv::get<"logger">(self);
        qv::call_method<"info">(logger, py::str("prepare index not ok,code:%s").attr("__mod__")(code));
        continue;
      }
      py::list curve;
      qv::set<"market_value_list">(self, curve);
      py::object money = start_cache;
      curve.append(py::make_tuple(qv::get<"date_list">(self)[py::int_(0)], money));
      money = money * (one - py::reinterpret_borrow<py::object>(buy_commission));
      for (py::handle pair : qv::get<"market_ratio_list">(self)) {
        std::vector<py::object> members = qv::unpack(pair, 2);
        money = money * (one + members[1]);
        curve.append(py::make_tuple(members[0], money));
      }
      py::object last = curve[py::int_(-1)];
      curve[py::int_(-1)] = py::make_tuple(py::object(last[py::int_(0)]),
                                           py::object(last[py::int_(1)]) *
                                               (one - py::reinterpret_borrow<py::object>(sell_commission)));
      curves[code] = curve;
    }
    return success(curves);
  });
}

}  // namespace

void add_loading(qv::ClassBuilder& cls) {
  cls.def("init_oneIndexData", &init_one_index_data, py::arg("self"))
      .def("init_allIndexData", &init_all_index_data, py::arg("self"))
      .def("init_codeIndexData", &init_code_index_data, py::arg("self"), py::arg("index_code"))
      .def("get_index_price", &get_index_price, py::arg("self"), py::arg("symbol"), py::arg("start_date"),
           py::arg("end_date"))
      .def("get_all_trade_days", &get_all_trade_days, py::arg("self"))
      .def("load", &load, py::arg("self"), py::arg("start_date_str"), py::arg("end_date_str"),
           py::arg("index_code") = py::none())
      .def("raw_load", &raw_load, py::arg("self"), py::arg("index_code") = py::none())
      .def("checkAndPreIndexOk", &check_and_pre_index_ok, py::arg("self"), py::arg("index_code"))
      .def("getAllBenchMarkValueList", &all_bench_mark_value_list, py::arg("self"))
      .def("getBenchMarkValueList", &bench_mark_value_list, py::arg("self"))
      .def("getBenchMarkPriceList", &bench_mark_price_list, py::arg("self"))
      .def("getBenchMarkRatioList", &bench_mark_ratio_list, py::arg("self"));
}

void add_simulation(qv::ClassBuilder& cls) {
  cls.def("simulateBenchMark", &simulate_bench_mark, py::arg("self"), py::arg("cache") = 100000.0,
          py::arg("buy_commission") = 0.001, py::arg("sell_commission") = 0.001);
}

}  // namespace perf_gauge
