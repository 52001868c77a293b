// The result analyser's tear-down: the records of a finished run turned into
// the back-test result, written and handed to the report and plot writers.
#include <string>
#include <vector>

#include "analyser_records.hpp"
#include "qv/atomic_file.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace analyser {

namespace {

// Measures asked of the batch, in this order.
constexpr const char* kWhiteList[] = {"alpha",        "beta",           "sharpe_ratio",  "information_ratio",
                                      "max_drawdown", "sortino",        "tracking_error", "downside_risk",
                                      "volatility",   "annual_yield",   "benchmark_yield", "benchmark_annual_yield"};

// Summary key, measure key, in the summary's order.
constexpr std::pair<const char*, const char*> kSummaryMeasures[] = {
    {"alpha", "alpha"},
    {"beta", "beta"},
    {"sharpe", "sharpe_ratio"},
    {"information_ratio", "information_ratio"},
    {"downside_risk", "downside_risk"},
    {"tracking_error", "tracking_error"},
    {"sortino", "sortino"},
    {"volatility", "volatility"},
    {"max_drawdown", "max_drawdown"},
    {"annualized_returns", "annual_yield"},
    {"benchmark_total_returns", "benchmark_yield"},
    {"benchmark_annualized_returns", "benchmark_annual_yield"},
};

// Account type name, account key, positions key.
constexpr std::tuple<const char*, const char*, const char*> kAccountKeys[] = {
    {"STOCK", "equity_account", "equity_holdings"},
    {"FUTURE", "future_account", "futures_holdings"},
    {"OPTION", "option_account", "options_holdings"},
};

py::object convert(py::handle value) { return safe_convert(py::reinterpret_borrow<py::object>(value), py::int_(4)); }

py::object pandas() { return globals.get<"pd">(); }

py::object system_log() { return qv::lookup("tvquant.utils.logger", "system_log"); }

// The frame with its "date" column turned into time stamps, made the index and sorted.
py::object indexed_by_date(py::object frame) {
  // `assign` makes a new frame: an item assignment from here would look to pandas like a chained one.
  py::object dates = pandas().attr("to_datetime")(frame[py::str("date")]);
  return frame.attr("assign")(py::arg("date") = dates).attr("set_index")("date").attr("sort_index")();
}

py::object dated_frame(py::handle records) { return indexed_by_date(pandas().attr("DataFrame")(records)); }

bool has_column(py::handle frame, const char* name) {
  return qv::is_true(py::reinterpret_borrow<py::object>(frame).attr("columns").attr("__contains__")(name));
}

// "strategy_name": the file's base name cut before its first dot.
py::object strategy_name(py::handle strategy_file) {
  py::object base = qv::lookup("os.path", "basename")(strategy_file);
  return base.attr("split")(".").attr("__getitem__")(0);
}

// The measures of the twelve that are of the curve alone.
constexpr const char* kCurveOnly[] = {"sharpe_ratio", "max_drawdown", "volatility", "annual_yield"};

// `batchMeasure(curve, white_list=keys)`: the flag, and the benchmark's measures or nothing.
std::pair<bool, py::object> measured(py::object measure, py::object curve, py::object benchmark, py::list keys) {
  py::object batch = measure.attr("batchMeasure")(curve, py::arg("white_list") = keys);
  std::vector<py::object> parts = qv::unpack(batch, 2);
  if (!qv::is_true(parts[0]) || !qv::is_true(parts[1].attr("__contains__")(benchmark))) return {false, py::dict()};
  return {true, parts[1].attr("get")(benchmark, py::dict())};
}

// The twelve measures picked from the batch, NaN where it gave none. Says whether the benchmark's were missing.
bool pick_measures(py::dict& picked, py::object measure, py::object curve, py::object benchmark,
                   py::object load_result, bool loaded) {
  py::list white_list;
  for (const char* key : kWhiteList) white_list.append(key);
  auto [found, by_code] = measured(measure, curve, benchmark, white_list);
  if (!found) {
    // The run's result still stands; the missing measures read NaN, and the log says why.
    system_log().attr("warn")(py::str("benchmark {}: no measures, load gave {}").format(benchmark, load_result));
    if (!loaded && qv::is_true(qv::unpack(measure.attr("raw_load")(benchmark), 2)[0])) {
      // A benchmark that could not be loaded takes nothing from the curve's own measures: registered
      // without closes, it is measured unaligned, for the measures that need no benchmark only.
      py::list own;
      for (const char* key : kCurveOnly) own.append(key);
      by_code = measured(measure, curve, benchmark, own).second;
    }
  }
  for (py::handle item : by_code.attr("items")()) {
    std::vector<py::object> pair = qv::unpack(item, 2);
    if (!pair[1].is_none()) picked[pair[0]] = pair[1];
  }
  return !found;
}

py::object empty_benchmark_table() {
  py::list columns;
  columns.append("close");
  columns.append("unit_net_value");
  return pandas().attr("DataFrame")(py::arg("columns") = columns);
}

// The benchmark's closes over the span, with "unit_net_value" over the first close. A benchmark whose closes
// cannot be had (a code the store does not hold) gives the empty table: the run's result is kept, and the
// log says why unless the measures' warning already named the benchmark.
py::object benchmark_table(py::object measure, py::object benchmark, py::object first, py::object last,
                           bool warned) {
  py::list codes;
  codes.append(benchmark);
  py::list fields;
  fields.append("close");
  py::object frame;
  try {
    py::object prices = measure.attr("hq_api")(codes, py::arg("start_date") = first, py::arg("end_date") = last,
                                               py::arg("fields") = fields);
    frame = prices[benchmark];
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    if (!warned) {
      py::object reason = qv::lookup("traceback", "format_exception_only")(error.value());
      system_log().attr("warn")(
          py::str("benchmark {}: no closes, {}").format(benchmark, py::str("").attr("join")(reason).attr("strip")()));
    }
    return empty_benchmark_table();
  }
  // No bar in the span: no first close to divide by, so an empty table of the same columns.
  if (qv::is_true(frame.attr("empty"))) return empty_benchmark_table();
  // A new frame with the column added: the price function's own frame is left as it was.
  py::object close = frame[py::str("close")];
  return frame.attr("assign")(py::arg("unit_net_value") = close / close.attr("iloc")[py::int_(0)]);
}

// One row per date that any plotted series holds, the series in the order they first appear.
py::object plots_table(py::object plots) {
  py::dict rows;
  for (py::handle series : plots.attr("items")()) {
    std::vector<py::object> named = qv::unpack(series, 2);
    for (py::handle point : named[1].attr("items")()) {
      std::vector<py::object> pair = qv::unpack(point, 2);
      py::object row = rows.attr("setdefault")(pair[0], py::dict());
      row[named[0]] = pair[1];
      row[py::str("date")] = pair[0];
    }
  }
  py::list records(rows.attr("values")());
  if (records.empty()) {
    // A store without series: no row, but the date index a plotted table has, so a report writes its header.
    py::object dates = pandas().attr("DatetimeIndex")(py::list(), py::arg("name") = "date");
    return pandas().attr("DataFrame")(py::arg("index") = dates);
  }
  return dated_frame(records);
}

void write_result(py::object output_file, py::object result) {
  const std::string path = qv::fs_encoded(output_file);
  std::string content = py::bytes(qv::lookup("pickle", "dumps")(result));
  // The folders an output path names are made as the run ends, after the result could be serialised, so a
  // failed run leaves none behind; a symlinked result file is written through to its target.
  const std::string target = qv::replacement_target(path);
  py::bytes folder = qv::lookup("os.path", "dirname")(py::bytes(target));
  if (py::len(folder) > 0) qv::lookup("os", "makedirs")(folder, py::arg("exist_ok") = true);
  // A new file renamed over the old one: a failed write leaves an earlier result whole.
  qv::replace_file(path, content);
}

// Whether `load` gave (True, ...).
bool loaded(py::handle load_result) {
  PyObject* r = load_result.ptr();
  return PyTuple_Check(r) && PyTuple_GET_SIZE(r) >= 1 && qv::is_true(PyTuple_GET_ITEM(r, 0));
}

}  // namespace

py::object tear_down(py::object self, py::object code, py::object exception) {
  if (!qv::equals(code, globals.get<"EXIT_CODE">().attr("EXIT_SUCCESS")) || !qv::is_true(qv::get<"_enabled">(self)))
    return py::none();
  py::list records = qv::get<"_total_portfolios">(self);
  if (records.empty()) return py::none();

  py::object env = qv::get<"_env">(self);
  py::object config = qv::get<"base">(qv::get<"config">(env));
  py::object mod_config = qv::get<"_mod_config">(self);
  py::str date_format("%Y-%m-%d");
  py::dict summary;
  summary["strategy_name"] = strategy_name(config.attr("strategy_file"));
  summary["start_date"] = config.attr("start_date").attr("strftime")(date_format);
  summary["end_date"] = config.attr("end_date").attr("strftime")(date_format);
  summary["strategy_file"] = config.attr("strategy_file");
  summary["run_type"] = config.attr("run_type").attr("value");
  summary["benchmark"] = config.attr("benchmark");
  for (py::handle item : config.attr("accounts").attr("items")()) {
    std::vector<py::object> pair = qv::unpack(item, 2);
    summary[pair[0]] = pair[1];
  }

  py::object measure = globals.get<"get_perf_gauge">()(config.attr("stock_market"));
  py::object benchmark = config.attr("benchmark");
  if (!qv::is_true(benchmark)) benchmark = measure.attr("default_index");
  py::str curve_format("%Y%m%d");
  py::list curve;
  for (py::handle record : records)
    curve.append(py::make_tuple(record["date"].attr("strftime")(curve_format), record["total_value"]));
  py::object first = py::tuple(curve[0])[0];
  py::object last = py::tuple(curve[py::len(curve) - 1])[0];
  py::object load_result = measure.attr("load")(first, last, config.attr("benchmark"));

  py::dict measures;
  const bool used = loaded(load_result);
  const bool warned = pick_measures(measures, measure, curve, benchmark, load_result, used);
  // The benchmark the measures and the table are of; none when it could not be loaded.
  if (used) summary["benchmark"] = benchmark;
  else if (qv::is_true(config.attr("benchmark"))) summary["benchmark"] = py::str("");
  for (auto [summary_key, measure_key] : kSummaryMeasures)
    summary[summary_key] = convert(measures.contains(measure_key) ? py::object(measures[measure_key]) : qv::nan());
  py::object portfolio = qv::get<"portfolio">(env);
  summary["total_value"] = convert(qv::get<"total_value">(portfolio));
  summary["cash"] = convert(qv::get<"cash">(portfolio));
  summary["total_returns"] = convert(qv::get<"total_returns">(portfolio));
  summary["unit_net_value"] = convert(qv::get<"unit_net_value">(portfolio));
  summary["units"] = qv::get<"units">(portfolio);

  py::object pd = pandas();
  py::object trades = pd.attr("DataFrame")(qv::get<"_trades">(self));
  if (has_column(trades, "datetime")) trades = trades.attr("set_index")("datetime");

  py::dict result;
  result["summary"] = summary;
  result["trades"] = trades;
  result["portfolio"] = dated_frame(records);
  result["benchmark_portfolio"] = benchmark_table(measure, benchmark, first, last, warned);
  if (!qv::get<"plot_store">(env).is_none())
    result["plots"] = plots_table(env.attr("get_plot_store")().attr("get_plots")());

  py::object accounts_by_type = qv::get<"_sub_accounts">(self);
  py::object positions_by_type = qv::get<"_positions">(self);
  for (py::handle item : qv::get<"accounts">(portfolio).attr("items")()) {
    py::object type_name = qv::unpack(item, 2)[0];
    for (auto [name, account_key, positions_key] : kAccountKeys) {
      if (!qv::equals(type_name, py::str(name))) continue;
      result[account_key] = dated_frame(accounts_by_type[type_name]);
      // A type that never held anything has no "date" column: its empty table keeps the default index.
      py::object holdings = pd.attr("DataFrame")(positions_by_type[type_name]);
      result[positions_key] = has_column(holdings, "date") ? indexed_by_date(holdings) : holdings;
    }
  }

  if (qv::is_true(mod_config.attr("output_file"))) write_result(mod_config.attr("output_file"), result);
  if (qv::is_true(mod_config.attr("report_save_path"))) {
    qv::lookup("quorvel.mod.analyser.report", "generate_report")(result, mod_config.attr("report_save_path"));
  }
  if (qv::is_true(mod_config.attr("plot")) || qv::is_true(mod_config.attr("plot_save_file"))) {
    qv::lookup("quorvel.mod.analyser.plot", "plot_result")(result, mod_config.attr("plot"),
                                                           mod_config.attr("plot_save_file"));
  }
  return result;
}

}  // namespace analyser
