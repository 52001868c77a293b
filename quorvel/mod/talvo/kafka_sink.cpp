// quorvel.mod.talvo.kafka_sink: the run-event output of one engine run.
//
// `KafkaSink` publishes the run's opening snapshot, its trades (gathered per
// day or one by one), the values the strategy records, a progress message and
// a snapshot after every settlement, and the line profiler's text, through the
// recorder's `in_log` and `log`. It also points the engine's user loggers at
// the recorder's `log`, so their lines pass its level filter and line cap.
//
// Everything here is reading engine objects and handing dictionaries on; the
// only decisions are the snapshot's shape and the order of the messages.
#include <pybind11/pybind11.h>

#include <vector>

#include "qv/class_builder.hpp"
#include "qv/exception_flow.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel.mod.talvo.kafka_sink";

qv::ModuleGlobals global;

void init(py::object self, py::object env, py::object daily_last_event, py::object collect_trade,
          py::object style) {
  qv::set<"_env">(self, env);
  qv::set<"_trading_length">(self, 0);
  qv::set<"_process">(self, 0);
  qv::set<"_daily_last_event">(self, daily_last_event);
  qv::set<"_collect_trade">(self, collect_trade);
  qv::set<"_style">(self, style);
  qv::set<"trade_log">(self, py::list());
}

py::object recorder_log(const char* name) { return global(name); }

// The recorder's `log.error` is made for exception handlers: it ends by raising
// again the exception being handled. The engine's loggers also report errors
// outside any handler; there the line is written and nothing is raised.
py::object error_outside_handlers(py::object log_error) {
  auto call = [log_error](py::args args, py::kwargs kwargs) -> py::object {
    PyObject* handled = PyErr_GetHandledException();
    bool handling = handled != nullptr && handled != Py_None;
    Py_XDECREF(handled);
    if (handling) return log_error(*args, **kwargs);
    try {
      log_error(*args, **kwargs);
    } catch (py::error_already_set& error) {
      // Only the re-raise of a missing exception is dropped; any other failure is real.
      if (!error.matches(PyExc_RuntimeError) ||
          py::str(error.value()).cast<std::string>() != "No active exception to reraise")
        throw;
    }
    return py::none();
  };
  return qv::wraps(log_error, call, {"error", "KafkaSink.register_event.<locals>.error", kModule});
}

void register_event(py::object self) {
  py::object user_log = qv::lookup("tvquant.utils.logger", "user_log");
  py::object user_system_log = qv::lookup("tvquant.utils.logger", "user_system_log");
  py::object log = recorder_log("log");
  for (const char* method : {"info", "warn"}) {
    py::object replacement = log.attr(method);
    py::setattr(user_log, method, replacement);
    py::setattr(user_system_log, method, replacement);
  }
  py::object error = error_outside_handlers(log.attr("error"));
  py::setattr(user_log, "error", error);
  py::setattr(user_system_log, "error", error);

  py::object env = qv::get<"_env">(self);
  py::object events = global("EVENT");
  auto listen = [&](py::object event_type, const char* handler) {
    qv::get<"event_bus">(env).attr("add_listener")(event_type, self.attr(handler));
  };
  listen(events.attr("POST_USER_INIT"), "process_init");
  listen(events.attr("POST_SYSTEM_INIT"), "system_init");
  listen(events.attr("PRE_BEFORE_TRADING"), "trade_init");
  listen(events.attr("TRADE"), "trade_add");
  listen(events.attr("POST_SETTLEMENT"), "backtest_trade_data");
  listen(qv::get<"_daily_last_event">(self), "output_record");
  listen(events.attr("ON_LINE_PROFILER_RESULT"), "output_profile");
}

py::object get_backtest_data(py::object self) {
  py::dict snapshot;
  snapshot["tradelogs"] = py::list();
  snapshot["positions"] = py::dict();
  py::object length = qv::get<"_trading_length">(self);
  if (qv::is_true(length)) {
    snapshot["progress"] = qv::checked(PyNumber_TrueDivide(qv::get<"_process">(self).ptr(), length.ptr()));
  } else {
    snapshot["progress"] = length;
  }
  py::object portfolio = qv::get<"portfolio">(qv::get<"_env">(self));
  if (qv::equals(qv::get<"_style">(self), py::str("NORMAL"))) {
    // A copy of the day's rows: a reader may keep the message, and the next
    // trading day empties and refills `trade_log` in place.
    snapshot["tradelogs"] = qv::checked(PySequence_List(qv::get<"trade_log">(self).ptr()));  // py::list(list) would not copy
    py::list pairs;
    for (py::handle item : qv::get<"accounts">(portfolio).attr("items")()) {
      py::object account = qv::unpack(item, 2)[1];
      for (py::handle position : qv::get<"positions">(account).attr("items")()) {
        std::vector<py::object> pair = qv::unpack(position, 2);
        pairs.append(py::make_tuple(pair[0], qv::call_method<"output_json">(pair[1])));
      }
    }
    snapshot["positions"] = py::dict(pairs);
  }
  snapshot["portfolio_value"] = qv::get<"portfolio_value">(portfolio);
  snapshot["ending_cash"] = qv::get<"cash">(portfolio);
  snapshot["pnl"] = qv::get<"pnl">(portfolio);
  return snapshot;
}

void process_init(py::object self, py::object event) {
  py::object env = qv::get<"_env">(self);
  py::object start = qv::get<"start_date">(qv::get<"base">(qv::get<"config">(env)));
  py::object previous = qv::get<"data_proxy">(env).attr("get_previous_trading_date")(start);
  py::object snapshot = get_backtest_data(self);
  py::object stamp = previous.attr("replace")(py::arg("hour") = 15, py::arg("minute") = 30);
  recorder_log("in_log").attr("info")(snapshot, py::arg("datetime") = stamp);
}

void system_init(py::object self, py::object event) {
  py::object calendar = qv::get<"trading_calendar">(qv::get<"base">(qv::get<"config">(qv::get<"_env">(self))));
  qv::set<"_trading_length">(self, py::int_(py::len(calendar)));
}

void trade_init(py::object self, py::object event) { qv::call_method<"clear">(qv::get<"trade_log">(self)); }

void trade_add(py::object self, py::object event) {
  py::object trade = qv::getattr_or(event, "trade", py::none());
  if (!qv::is_true(trade)) return;
  py::object row = qv::call_method<"output_json">(trade);
  if (qv::is_true(qv::get<"_collect_trade">(self))) {
    qv::call_method<"append">(qv::get<"trade_log">(self), row);
    return;
  }
  py::list rows;
  rows.append(row);
  py::dict message;
  message["tradelogs"] = rows;
  recorder_log("in_log").attr("info")(message, py::arg("type") = "TRADE");
}

void output_record(py::object self, py::object event) {
  py::object env = qv::get<"_env">(self);
  py::object records = qv::get<"record_dict">(env);
  if (!qv::is_true(records)) return;
  recorder_log("in_log").attr("info")(records, py::arg("type") = "RECORD");
  qv::set<"record_dict">(env, py::dict());
}

void backtest_trade_data(py::object self, py::object event) {
  qv::set<"_process">(self, py::object(qv::get<"_process">(self)) + py::int_(1));
  py::dict snapshot = get_backtest_data(self);
  py::dict daily;
  for (const char* key : {"progress", "portfolio_value", "ending_cash", "pnl"}) daily[key] = snapshot[key];
  py::object info = recorder_log("in_log").attr("info");
  info(daily);
  info(snapshot);
}

void output_profile(py::object self, py::object event) {
  qv::with_context(global("TempDir")(), [&] {
    py::object buffer = global("six").attr("StringIO")();
    qv::get<"profile_deco">(qv::get<"_env">(self)).attr("print_stats")(buffer);
    py::object text = buffer.attr("getvalue")().attr("rstrip")();
    return recorder_log("log").attr("info")(text);
  });
}

}  // namespace

QV_MODULE(kafka_sink, m) {
  m.attr("six") = py::module_::import("six");
  qv::import_from(m, "tvquant.events", "EVENT");
  qv::import_from(m, "quorvel.mod.talvo.utils.recorder", "in_log");
  qv::import_from(m, "quorvel.mod.talvo.utils.recorder", "log");
  qv::import_from(m, "quorvel.mod.talvo.utils.paths", "TempDir");
  global.bind(m);

  qv::ClassBuilder(m, "KafkaSink", qv::lookup("builtins", "object"))
      .def("__init__", &init, py::arg("self"), py::arg("env"), py::arg("daily_last_event"),
           py::arg("collect_trade") = true, py::arg("style") = "NORMAL")
      .def("register_event", &register_event, py::arg("self"))
      .def("process_init", &process_init, py::arg("self"), py::arg("event"))
      .def("system_init", &system_init, py::arg("self"), py::arg("event"))
      .def("trade_init", &trade_init, py::arg("self"), py::arg("event"))
      .def("trade_add", &trade_add, py::arg("self"), py::arg("event"))
      .def("output_record", &output_record, py::arg("self"), py::arg("event"))
      .def("backtest_trade_data", &backtest_trade_data, py::arg("self"), py::arg("event"))
      .def("output_profile", &output_profile, py::arg("self"), py::arg("event"))
      .def("get_backtest_data", &get_backtest_data, py::arg("self"))
      .finish();
}
