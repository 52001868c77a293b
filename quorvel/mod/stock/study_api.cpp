// quorvel.mod.stock.study_api: the research functions for futures and stock
// bars, multi-period futures candles, contracts and dominant contracts, security
// lists, dividends, option codes and ticks.
//
// Everything reads through one data proxy over the process-wide back-test data
// source, made when the module is imported; nothing else is kept. The names the
// body imports are read back from the module's namespace at each call, as a
// Python function reads its globals.
#include <pybind11/pybind11.h>

#include "qv/module.hpp"
#include "study_api_parts.hpp"

namespace study_api {

qv::ModuleGlobals globals;

namespace {

Pandas* taken_pandas = nullptr;

py::object clock_now() { return pandas().Timestamp.attr("now")(); }

}  // namespace

const Pandas& pandas() { return *taken_pandas; }

py::object now() { return globals.get<"_now">()(); }

py::object run_environment() { return qv::get<"_env">(globals.get<"Environment">()); }

py::object study_date(py::object date) {
  if (!date.is_none()) return date;
  py::object env = run_environment();
  py::object reference = env.is_none() ? now() : timestamp(qv::get<"trading_dt">(env));
  py::object day = qv::call_method<"previous_execution_day">(globals.get<"data_proxy">(), reference);
  return qv::call_method<"normalize">(day);
}

void invalid(py::handle message) {
  PyErr_SetObject(globals.get<"TVInvalidArgument">().ptr(), message.ptr());
  throw py::error_already_set();
}

py::object help_text(const std::vector<const char*>& lines) {
  std::string text = "\n";
  for (const char* line : lines) {
    if (*line != '\0') text += std::string("    ") + line;
    text += "\n";
  }
  text += "    ";
  return py::str(text);
}

py::object python_function(const char* name, std::vector<qv::Parameter> parameters, py::object doc,
                           std::function<py::object(std::vector<py::object>&)> body) {
  py::list defaults;
  for (const qv::Parameter& parameter : parameters)
    if (parameter.default_value) defaults.append(parameter.default_value);
  auto call = [name = std::string(name), parameters, body](py::args args, py::kwargs kwargs) -> py::object {
    std::vector<py::object> values = qv::bind_arguments(name, parameters, args, kwargs);
    return body(values);
  };
  py::object defaults_tuple = defaults.empty() ? py::object() : py::object(py::tuple(defaults));
  return qv::make_function_wrapper(call, {name, "", kModule, doc, defaults_tuple, qv::shown_parameters(parameters)});
}

std::vector<int64_t> index_nanoseconds(py::handle index) {
  py::object converted = pandas().DatetimeIndex(index);
  converted = converted.attr("as_unit")("ns");
  py::array_t<int64_t> values = py::object(converted.attr("asi8"));
  std::vector<int64_t> out(values.data(), values.data() + values.size());
  return out;
}

std::vector<double> column_doubles(py::handle column) {
  py::array_t<double, py::array::c_style | py::array::forcecast> values =
      qv::lookup("numpy", "asarray")(column, py::arg("dtype") = "float64");
  return std::vector<double>(values.data(), values.data() + values.size());
}

void set_column(py::handle frame, py::handle key, py::handle value) {
  py::object first = py::reinterpret_borrow<py::object>(frame);
  py::object second = first;
  qv::checked_status(PyObject_SetItem(second.ptr(), key.ptr(), value.ptr()));
}

py::object datetime_index(const std::vector<int64_t>& nanoseconds, py::handle name) {
  py::object values = py::object(to_array(nanoseconds)).attr("view")("M8[ns]");
  return pandas().DatetimeIndex(values, py::arg("name") = name);
}

}  // namespace study_api

namespace py = pybind11;

QV_MODULE(study_api, m) {
  namespace sa = study_api;
  // The libraries first, bound as the module's own names.
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("six") = py::module_::import("six");
  m.attr("re") = py::module_::import("re");
  m.attr("datetime") = py::module_::import("datetime");
  // Then the outside and sibling names, in this order.
  qv::import_from(m, "quorvel.mod.stock.data.data_proxy", "DataProxy");
  qv::import_from(m, "quorvel.mod.stock.data.quick_feed", "QuickFeed");
  qv::import_from(m, "tvquant.utils.exception", "TVInvalidArgument");
  qv::import_from(m, "quorvel.mod.talvo.utils.compat", "pd_Panel");
  qv::import_from(m, "quorvel.mod.talvo.utils.pyvalid", "accepts");
  qv::import_from(m, "quorvel.mod.talvo.utils.pyvalid", "DateValidator");
  qv::import_from(m, "quorvel.mod.talvo.research.study_api", "get_price");
  qv::import_from(m, "quorvel.mod.talvo.research.study_api", "get_trade_days");
  qv::import_from(m, "quorvel.mod.stock.utils.const", "FUTURES_DAILY_FIELDS");
  qv::import_from(m, "quorvel.mod.stock.utils.const", "FUTURES_MINUTE_FIELDS");
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "quorvel.mod.stock.utils.i18n", "gettext", "_");
  sa::globals.bind(m);

  py::module_ pandas_module = py::module_::import("pandas");
  sa::taken_pandas = new sa::Pandas{pandas_module.attr("Timestamp"), pandas_module.attr("DataFrame"),
                                    pandas_module.attr("Index"),     pandas_module.attr("DatetimeIndex"),
                                    pandas_module.attr("concat"),    pandas_module.attr("to_datetime"),
                                    pandas_module.attr("Timedelta")};

  // The clock every function reads (one place to freeze it).
  m.attr("_now") = sa::python_function("_now", {}, py::none(), [](std::vector<py::object>&) { return sa::clock_now(); });

  // One data source per process; the proxy over it serves every function.
  py::object feed = sa::globals.get<"QuickFeed">()();
  m.attr("data_proxy") = sa::globals.get<"DataProxy">()(feed);

  sa::add_bar_functions(m);
  sa::add_candle_functions(m);
  sa::add_window_functions(m);
  sa::add_reference_functions(m);

  py::list all;
  for (const char* name : {"get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
                           "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code",
                           "get_tick"})
    all.append(name);
  m.attr("__all__") = all;
}
