// quorvel.mod.liveflow.liveflow: the live run service.
//
// `liveflow_trade` looks the market's schedule up in `runtime_conf`, builds a
// LiveflowService for one strategy and starts it; the service's loop runs in
// the calling thread, one engine run per due time, with the run's state kept
// in its persist folder between steps and between restarts. The module binds
// its outside names at import and reads them back at every use.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "liveflow_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/arguments_rest.hpp"
#include "qv/declared_function.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace liveflow {

qv::ModuleGlobals globals;

py::object now() { return globals.get<"pd">().attr(qv::name<"Timestamp">()).attr(qv::name<"now">())(); }

void pause(py::object seconds) { globals.get<"time">().attr(qv::name<"sleep">())(seconds); }

py::object to_timestamp(py::handle value) {
  if (PyUnicode_Check(value.ptr()) && qv::equals(value, py::str("now"))) return now();
  return globals.get<"pd">().attr(qv::name<"Timestamp">())(value);
}

py::object timedelta(py::handle value) { return globals.get<"pd">().attr(qv::name<"Timedelta">())(value); }

void log_info(py::handle text) { globals.get<"basic_system_log">().attr(qv::name<"info">())(text); }

namespace {

constexpr const char* kServiceDoc = "只能当天运行，运行完指定时间就退出";

// ---- the schedule table --------------------------------------------------------------------

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

py::list entry(const char* start, const char* end, py::list targets) {
  py::list out;
  out.append(py::str(start));
  out.append(py::str(end));
  out.append(std::move(targets));
  return out;
}

py::dict schedule_table() {
  auto futures_targets = [] {
    return texts({"04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                  "15:30:00", "20:30:00", "21:01:00"});
  };
  py::dict stock, futures, stkfus, fund, table;
  stock["DAILY"] = entry("04:00:00", "15:30:00",
                         texts({"04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                                "15:30:00"}));
  stock["MINUTE"] = entry("04:00:00", "15:30:00", py::list());
  futures["DAILY"] = entry("04:00:00", "21:01:00", futures_targets());
  futures["MINUTE"] = entry("04:00:00", "21:01:00", py::list());
  stkfus["DAILY"] = entry("04:00:00", "21:01:00", futures_targets());
  stkfus["MINUTE"] = entry("04:00:00", "21:01:00", py::list());
  fund["DAILY"] = entry("09:00:00", "15:30:00", texts({"09:00:00", "09:31:00", "15:15:00", "15:30:00"}));
  table["STOCK"] = stock;
  table["FUTURES"] = futures;
  table["STKFUS"] = stkfus;
  table["FUND"] = fund;
  return table;
}

// ---- liveflow_trade ------------------------------------------------------------------------

const std::vector<const char*> kScheduleKeywords = {"stock_market", "frequency", "start_time", "end_time"};

py::object liveflow_trade(py::args args, py::kwargs kwargs) {
  // Made at each call, nothing kept: the call starts a whole run.
  const std::vector<qv::Parameter> parameters = {
      {"stock_market", py::str("STOCK")}, {"frequency", py::str("DAILY")}, {"dry_run", py::bool_(false)},
      {"recover_dt", py::bool_(false)}};
  py::dict rest;  // the keywords for the service
  std::vector<py::object> bound = qv::bind_arguments("liveflow_trade", parameters, args, kwargs, rest);
  const py::object &stock_market = bound[0], &frequency = bound[1], &dry_run = bound[2], &recover_dt = bound[3];

  py::object schedule = globals.get<"runtime_conf">()[stock_market][frequency];
  py::object start_time = timedelta(schedule[py::int_(0)]);
  py::object end_time = timedelta(schedule[py::int_(1)]);
  py::list targets;
  for (py::handle text : schedule[py::int_(2)]) targets.append(timedelta(text));

  py::object service_cls = globals.get<"LiveflowService">();
  for (const char* keyword : kScheduleKeywords)
    if (rest.contains(keyword))
      qv::raise(PyExc_TypeError, py::str("{}.{}() got multiple values for keyword argument '{}'")
                                     .format(service_cls.attr("__module__"), service_cls.attr("__qualname__"),
                                             keyword)
                                     .cast<std::string>());
  py::dict call;
  call["stock_market"] = stock_market;
  call["frequency"] = frequency;
  call["start_time"] = start_time;
  call["end_time"] = end_time;
  for (auto [key, value] : rest) call[key] = value;
  py::object service = service_cls(**call);
  if (qv::is_true(dry_run)) return service;
  return service.attr("start")(targets, recover_dt);
}

// ---- RunTime ---------------------------------------------------------------------------------

void run_time_init(py::object self, py::object user_id) {
  globals.get<"User">().attr("user_id") = user_id;
}

void run_time_enter(py::object self) {
  globals.get<"os">().attr(qv::name<"chdir">())(globals.get<"get_user_path">()());
  py::object path = globals.get<"sys">().attr(qv::name<"path">());
  if (!path.contains(py::str(""))) qv::call_method<"insert">(path, 0, py::str(""));
}

py::object run_time_exit(py::args) {
  globals.get<"os">().attr(qv::name<"chdir">())(globals.get<"WORK_DIR">());
  return py::none();
}

}  // namespace

void add_run_time(py::module_& m) {
  qv::ClassBuilder(m, "RunTime", qv::lookup("builtins", "object"))
      .def("__init__", &run_time_init, py::arg("self"), py::arg("user_id"))
      .def("__enter__", &run_time_enter, py::arg("self"))
      .def("__exit__", &run_time_exit)
      .finish();
}

}  // namespace liveflow

QV_MODULE(liveflow, m) {
  using namespace liveflow;
  for (const char* name : {"os", "sys", "time", "json", "traceback"}) m.attr(name) = py::module_::import(name);
  m.attr("pd") = py::module_::import("pandas");
  qv::import_from(m, "tvquant.utils.logger", "basic_system_log");
  qv::import_from(m, "quorvel.mod.talvo.modules.zqcelery_utils.zqpaper", "ZqPaper");
  for (const char* name : {"User", "get_user_id", "get_user_path", "WORK_DIR"})
    qv::import_from(m, "quorvel.mod.talvo.utils.paths", name);
  py::object simulate_service = qv::import_from(m, "quorvel.mod.talvo.simulate", "SimulateService");
  qv::import_from(m, "quorvel.mod.talvo.simulate", "main");
  py::object statistics = qv::import_from(m, "quorvel.mod.liveflow.statistics", "StatisticsMixin");
  globals.bind(m);

  add_attrs_class(m);
  qv::ClassBuilder service(m, "LiveflowService", py::make_tuple(simulate_service, statistics));
  service.doc(kServiceDoc);
  add_persistence(service);
  add_loop(service);
  add_step(service);
  add_start(service);
  service.finish();
  add_run_time(m);
  m.attr("runtime_conf") = schedule_table();
  // Its body binds its own arguments; `inspect` and help() are shown what it binds.
  using Shown = qv::ShownParameter::Kind;
  m.attr("liveflow_trade") = qv::declared_function(
      &liveflow_trade, m, "liveflow_trade",
      {{"stock_market", Shown::positional_or_keyword, py::str("STOCK")},
       {"frequency", Shown::positional_or_keyword, py::str("DAILY")},
       {"dry_run", Shown::positional_or_keyword, py::bool_(false)},
       {"recover_dt", Shown::positional_or_keyword, py::bool_(false)},
       {"kwargs", Shown::var_keyword}});
}
