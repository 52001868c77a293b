// quorvel.mod.liveflow.liveflow: the live run service.
//
// `liveflow_trade` looks the market's schedule up in `runtime_conf`, builds a
// LiveflowService for one strategy and starts it; the service's loop runs in
// the calling thread, one engine run per due time, with the run's state kept
// in its persist folder between steps and between restarts. The module binds
// its outside names at import and reads them back at every use.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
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

bool digits(std::string_view text, size_t at, size_t count) {
  if (text.size() < at + count) return false;
  for (size_t i = at; i < at + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "YYYY-MM-DD", optionally followed by a blank or "T" and "HH:MM", ":SS" and
// a fraction: a point in time by itself. The time library reads many other
// texts too, but as a time that depends on the clock ("now", "10:00") or as
// one nobody meant ("1/3" is 3 January of the year 1).
bool is_date_time_form(std::string_view text) {
  if (!digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2))
    return false;
  if (text.size() == 10) return true;
  if ((text[10] != ' ' && text[10] != 'T') || !digits(text, 11, 2) || text.size() < 16 || text[13] != ':' ||
      !digits(text, 14, 2))
    return false;
  if (text.size() == 16) return true;
  if (text[16] != ':' || !digits(text, 17, 2)) return false;
  if (text.size() == 19) return true;
  return text[19] == '.' && text.size() > 20 && text.size() <= 29 && digits(text, 20, text.size() - 20);
}

// A date-time (a pandas Timestamp included) or a numpy datetime64, not NaT
// and without a time zone: the run's times are local wall-clock times.
bool is_local_time(py::handle value) {
  if (value.is(qv::lookup("pandas", "NaT"))) return false;
  if (py::isinstance(value, qv::lookup("datetime", "datetime"))) return value.attr("tzinfo").is_none();
  if (py::isinstance(value, qv::lookup("numpy", "datetime64")))
    return !qv::is_true(qv::lookup("numpy", "isnat")(value));
  return false;
}

bool names_a_local_time(py::handle text) {
  // Any character outside ASCII (a lone surrogate included) fails the form.
  py::bytes ascii = text.attr("encode")("ascii", "replace");
  if (!is_date_time_form(ascii.cast<std::string>())) return false;
  try {
    return is_local_time(globals.get<"pd">().attr(qv::name<"Timestamp">())(text));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;  // a month 13, a 30 February
    return false;
  }
}

}  // namespace

void check_step_time(py::handle dt, bool text_allowed) {
  const bool text = PyUnicode_Check(dt.ptr());
  if (text_allowed && text ? names_a_local_time(dt) : is_local_time(dt)) return;
  const bool right_kind =
      (text_allowed && text) || py::isinstance(dt, qv::lookup("datetime", "datetime")) ||
      py::isinstance(dt, qv::lookup("numpy", "datetime64"));
  const char* wanted = text_allowed ? "a timestamp without a time zone, or a date-time text 'YYYY-MM-DD HH:MM:SS'"
                                    : "a timestamp without a time zone";
  qv::raise(right_kind ? PyExc_ValueError : PyExc_TypeError,
            py::str("step time {!r} is not a time: a step time is {}").format(dt, wanted).cast<std::string>());
}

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
