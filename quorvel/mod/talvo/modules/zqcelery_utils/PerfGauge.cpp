// quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge: the performance
// measures of a strategy's daily value curve against one or more benchmark
// indexes (class `PerfGauge`).
//
// The class keeps its state as attributes of the instance (others read them,
// a subclass replaces the price and calendar sources), its registry binds each
// measure key to the instance's method of that name, and measures reach one
// another through the object. The numbers are computed in C++ over the curve
// read once into doubles (perf_gauge_curve.cpp).
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "perf_gauge_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/membership.hpp"
#include "qv/module.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;
using namespace perf_gauge;

namespace {

struct Registered {
  const char* key;
  const char* method;
};

constexpr Registered kRegistry[] = {
    {"standard", "calculateStandard"},
    {"win_rate", "calculateWinRate"},
    {"benchmark_win_rate", "calculateBenchmarkWinRate"},
    {"annual_yield", "calculateAnnualizedReturns"},
    {"max_drawdown", "calculateMaxDrawdown"},
    {"alpha", "calculateAlpha"},
    {"win_loss_ratio", "calculateAssetWinLossRatio"},
    {"beta", "calculateBeta"},
    {"sharpe_ratio", "calculateSharpeRatio"},
    {"information_ratio", "calculateInformationRatio"},
    {"volatility", "calculateVolatility"},
    {"benchmark_volatility", "calculateBenchmarkVolatility"},
    {"max_volatility", "calculateMaxVolatility"},
    {"trade_times", "calculateTradeTimes"},
    {"win_times", "calculateWinTimes"},
    {"loss_times", "calculateLossTimes"},
    {"average_loss_yield", "calculateAverageLossYield"},
    {"average_win_yield", "calculateAverageWinYield"},
    {"average_win_loss_ratio", "calculateAverageWinLossRatio"},
    {"top5Win_ratio", "calculateTopPercentIncomeRatio"},
    {"beta+", "calculateDualBeta"},
    {"beta-", "calculateDualBeta"},
    {"alpha+", "calculateDualAlpha"},
    {"alpha-", "calculateDualAlpha"},
    {"treynor_ratio", "calculateTreynorRatio"},
    {"kelly_score", "calculateKellyScore"},
    {"calmar_ratio", "calculateCalmarRatio"},
    {"benchmark_annual_yield", "calculateBenchAnnuaReturns"},
    {"benchmark_yield", "calculateBenchYield"},
    {"yield", "calculateYield"},
    {"tracking_error", "calculateTrackingError"},
    {"downside_risk", "calculateDownsideRisk"},
    {"sortino", "calculateSortino"},
    {"average_yield", "calculateAverageYield"},
    {"average_extra_yield", "calculateAverage_Extra_Yield"},
    {"exceed_annual_yield", "calcExceedAnnualYield"},
    {"stock_score", "calculateStockScore"},
    {"futures_score", "calculateFuturesScore"},
};

py::object init(py::handle self) {
  qv::set<"index_code_list">(self, py::list());
  qv::call_method<"init_oneIndexData">(self);
  qv::call_method<"init_allIndexData">(self);
  qv::set<"hq_api">(self, globals.get<"get_price">());
  qv::set<"logger">(self, globals.get<"system_log">());
  qv::set<"fq">(self, py::str("post"));
  qv::set<"default_index">(self, py::str("000300.SH"));
  qv::set<"calculate_no_index">(self, py::bool_(false));
  qv::set<"calendarDays">(self, py::none());
  qv::set<"risk_free_rate">(self, py::float_(0.0325));
  py::list keys;
  py::dict functions;
  for (const Registered& entry : kRegistry) {
    py::str key(entry.key);
    keys.append(key);
    functions[key] = py::getattr(self, qv::interned(entry.method));
  }
  qv::set<"measure_list">(self, keys);
  qv::set<"measure_function">(self, functions);
  return py::none();
}

// ---- the registry and the lists ---------------------------------------------------------------------

py::object all_measure_list(py::handle self) { return qv::get<"measure_list">(self); }

py::object measure_function(py::handle self, py::handle measure) {
  py::object functions = qv::get<"measure_function">(self);
  if (py::object function = cached(functions, measure)) return function;
  return py::none();
}

bool contains(py::handle container, py::handle item) {
  return qv::checked_status(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

py::object white_measure_list(py::handle self, py::handle white_list, py::handle black_list) {
  py::object chosen = qv::call_method<"getAllMeaureList">(self);
  if (py::len(white_list) >= 1) chosen = py::reinterpret_borrow<py::object>(white_list);
  const qv::Membership black(black_list);
  py::list kept;
  for (py::handle key : chosen)
    if (!black.holds(key)) kept.append(key);
  return kept;
}

py::object filter_item_list(py::handle self, py::handle value_list, py::handle white_dates) {
  py::list kept;
  for (py::handle point : value_list) {
    std::vector<py::object> members = qv::unpack(point, 2);
    if (contains(white_dates, members[0])) kept.append(py::make_tuple(members[0], members[1]));
  }
  return kept;
}

py::object new_set(py::handle items) { return qv::checked(PySet_New(items.ptr())); }

// Whether the curve's dates are the benchmark's dates, in the same order, each
// after the one before: then both hold the same set of dates with none twice,
// and the sets need not be built.
bool same_increasing_dates(py::handle value_list, py::handle date_list) {
  if (!PyList_CheckExact(value_list.ptr()) || !PyList_CheckExact(date_list.ptr())) return false;
  const Py_ssize_t size = PyList_GET_SIZE(date_list.ptr());
  if (PyList_GET_SIZE(value_list.ptr()) != size) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* point = PyList_GET_ITEM(value_list.ptr(), i);
    PyObject* day = PyList_GET_ITEM(date_list.ptr(), i);
    if (!PyTuple_CheckExact(point) || PyTuple_GET_SIZE(point) < 1) return false;
    PyObject* date = PyTuple_GET_ITEM(point, 0);
    if (!PyUnicode_CheckExact(date) || !PyUnicode_CheckExact(day)) return false;
    if (date != day && PyUnicode_Compare(date, day) != 0) return false;
    if (i > 0 && PyUnicode_Compare(PyList_GET_ITEM(date_list.ptr(), i - 1), day) >= 0) return false;
  }
  return true;
}

py::object mod_value_list(py::handle self, py::handle value_list) {
  if (qv::is_true(qv::get<"calculate_no_index">(self))) return py::reinterpret_borrow<py::object>(value_list);
  if (same_increasing_dates(value_list, qv::get<"date_list">(self))) return py::reinterpret_borrow<py::object>(value_list);
  py::list curve_dates;
  for (py::handle point : value_list) curve_dates.append(py::reinterpret_borrow<py::sequence>(point)[0]);
  py::object date_list = qv::get<"date_list">(self);
  py::object common = new_set(curve_dates);
  common = qv::checked(PyNumber_InPlaceAnd(common.ptr(), new_set(date_list).ptr()));
  const size_t shared = py::len(common);
  if (shared == py::len(value_list) && shared == py::len(date_list)) return py::reinterpret_borrow<py::object>(value_list);
  py::handle filter = qv::name<"filterItemList">();
  qv::set<"market_price_list">(self, call(self, filter, qv::get<"market_price_list">(self), common));
  qv::set<"market_ratio_list">(self, call(self, filter, qv::get<"market_ratio_list">(self), common));
  py::object filtered = call(self, filter, value_list, common);
  qv::set<"date_list">(self, qv::lookup("builtins", "sorted")(common));
  return filtered;
}

// ---- the batch ------------------------------------------------------------------------------------

// A stored value as the batch reports it: "%.4f" read back, None for NaN and infinity.
py::object reported(py::handle self, py::handle key, py::handle value) {
  double number = 0;
  bool plain = PyFloat_Check(value.ptr());
  if (plain) {
    number = PyFloat_AS_DOUBLE(value.ptr());
  } else if (PyLong_CheckExact(value.ptr())) {
    number = PyLong_AsDouble(value.ptr());
    // by hand: -1.0 is also a value; an int past a float's range is not a plain one
    plain = !(number == -1.0 && PyErr_Occurred());
    PyErr_Clear();
  }
  try {
    if (!plain) {
      // Other kinds as the host tests and formats them.
      py::object np = globals.get<"np">();
      if (qv::is_true(np.attr("isnan")(value)) || qv::is_true(np.attr("isinf")(value))) return py::none();
      return py::float_(py::str("%.4f").attr("__mod__")(value));
    }
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    py::str message = py::str(error.value());
    warn(self, py::str("convert measure {} fail-warn: {}.").format(key, message));
    return py::none();
  }
  if (std::isnan(number) || std::isinf(number)) return py::none();
  char text[400];
  std::snprintf(text, sizeof text, "%.4f", number);
  return py::float_(std::strtod(text, nullptr));
}

// `format % value`, as the host fills it.
py::str filled(const char* format, py::handle value) {
  return qv::checked(PyUnicode_Format(py::str(format).ptr(), value.ptr()));
}

py::object batch_measure(py::handle self, py::handle value_list, py::handle white_list, py::handle black_list,
                         py::handle measure_dict) {
  return guarded(OnError::Report, [&]() -> py::object {
    py::object measure_list = qv::call_method<"getWhiteMeasureList">(self, qv::kw<"white_list">(white_list),
                                                                     qv::kw<"black_list">(black_list));
    const qv::Membership chosen(measure_list), black(black_list);
    py::dict result;
    for (py::handle code : py::list(qv::get<"index_code_list">(self))) {
      if (!qv::is_true(qv::call_method<"checkAndPreIndexOk">(self, code))) {
        warn(self, filled("prepare index not ok,code:%s", code));
        continue;
      }
      py::object curve = qv::call_method<"modValueList">(self, value_list);
      py::object working = measure_dict.is_none() ? py::dict() : globals.get<"copy">().attr("deepcopy")(measure_dict);
      // A curve with no day of this benchmark's (dates of another form, another span) or no day at all has
      // nothing to measure: no measure is given for it, rather than returns and spreads of zero.
      const bool nothing = py::len(curve) == 0;
      if (nothing)
        warn(self, py::len(value_list) == 0 ? filled("the value curve is empty, code:%s", code)
                                            : filled("no date of the value curve is in the benchmark, code:%s", code));
      py::object measures = nothing ? py::object(py::list()) : measure_list;
      for (py::handle measure : measures) {
        if (black.holds(measure) || contains(working, measure)) continue;
        py::object function = qv::call_method<"getMeasureFunction">(self, measure);
        if (function.is_none()) {
          warn(self, filled("unknown function for measure:%s", measure));
          continue;
        }
        if (!outcome(qv::call(function, curve, qv::kw<"measure_dict">(working))).ok)
          warn(self, filled("calculate measure %s fail-warn", measure));
      }
      py::dict values;
      // A mapping other than a dict gives whatever its own `items()` gives: each item is unpacked as the
      // host unpacks `for key, value in ...`, so an item that is no pair fails the batch with the host's error.
      py::object items = qv::checked(PyMapping_Items(working.ptr()));
      for (py::handle item : items) {
        std::vector<py::object> pair = qv::unpack(item, 2);
        if (!chosen.holds(pair[0])) continue;
        values[pair[0]] = reported(self, pair[0], pair[1]);
      }
      result[code] = values;
      result[py::none()] = values;
    }
    return success(result);
  });
}

py::object clear_measure(py::handle self) { return py::none(); }

}  // namespace

QV_MODULE(PerfGauge, m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("copy") = py::module_::import("copy");
  m.attr("datetime") = py::module_::import("datetime");
  qv::import_from(m, "tvquant.utils.logger", "system_log");
  qv::import_from(m, "quorvel.mod.talvo.modules.zqcelery_utils.cal_helpers", "getAllTradeDays");
  qv::import_from(m, "quorvel.mod.talvo.research.study_api", "get_price");
  globals.bind(m);

  // One empty list per default, made once and shared by every call, as a Python default is.
  py::list no_white_list, no_black_list;
  py::list no_white_list_of_batch, no_black_list_of_batch;

  qv::ClassBuilder cls(m, "PerfGauge", qv::lookup("builtins", "object"));
  cls.doc("各类指标计算类");
  cls.def("__init__", &init, py::arg("self"))
      .def("getAllMeaureList", &all_measure_list, py::arg("self"))
      .def("getMeasureFunction", &measure_function, py::arg("self"), py::arg("measure"))
      .def("getWhiteMeasureList", &white_measure_list, py::arg("self"), py::arg("white_list") = no_white_list,
           py::arg("black_list") = no_black_list)
      .def("filterItemList", &filter_item_list, py::arg("self"), py::arg("value_list"), py::arg("white_dates"))
      .def("modValueList", &mod_value_list, py::arg("self"), py::arg("value_list"))
      .def("batchMeasure", &batch_measure, py::arg("self"), py::arg("value_list"),
           py::arg("white_list") = no_white_list_of_batch, py::arg("black_list") = no_black_list_of_batch,
           py::arg("measure_dict") = py::none())
      .def("clearMeasure", &clear_measure, py::arg("self"));
  add_loading(cls);
  add_series(cls);
  add_texts(cls);
  add_simulation(cls);
  add_win_loss(cls);
  add_returns(cls);
  add_risk(cls);
  add_regression(cls);
  add_composites(cls);
  note_own_class(cls.finish());
}
