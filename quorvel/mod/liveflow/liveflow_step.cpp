// One live run step: one engine run of the strategy for one target time,
// resumed from the run's persisted state, with its start, end or failure lines
// and one timing record. A failed step is logged and raised again unchanged.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <optional>

#include "liveflow_parts.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace liveflow {
namespace {

py::object step_line(const char* form, py::handle id, py::handle dt, py::handle user_id) {
  return py::str(form).format(id, dt, user_id);
}

// The partial configuration of the step, its values read in this order. The
// engine restores from and persists to the step's own folder, which the
// commit makes the run's state (liveflow_commit.cpp).
py::dict step_config(py::object self, py::handle dt, py::handle task) {
  py::dict base;
  base["frequency"] = qv::call_method<"get">(qv::get<"map_frequncy">(self), qv::get<"frequency">(self));
  base["start_date"] = dt;
  base["end_date"] = dt;
  base["benchmark"] = qv::call_method<"get">(task, "benchmark");
  base["current_dt"] = dt;
  base["resume_mode"] = true;
  base["persist"] = true;
  base["persist_mode"] = "on_normal_exit";
  py::dict extra;
  extra["force_run_init_when_pt_resume"] = task[py::str("non_init")];
  py::dict talvo;
  talvo["enable_kafka_sink"] = false;
  py::dict live;
  live["enabled"] = true;
  live["priority"] = 110;
  live["persist_path"] = step_folder(self, dt);
  live["trade_api"] = qv::get<"trade_api">(self);
  live["signal_mode"] = qv::get<"signal_mode">(self);
  py::dict mod;
  mod["talvo"] = talvo;
  mod["liveflow"] = live;
  py::dict config;
  config["base"] = base;
  config["extra"] = extra;
  config["mod"] = mod;
  return config;
}

// `committing` is set once the engine run has returned and its commit begins.
void run_step(py::object self, py::handle dt, py::handle task, py::handle id, py::handle user_id,
              bool& committing) {
  log_info(step_line("start run liveflow({0}, {1}, {2})", id, dt, user_id));
  py::object source_code = qv::get<"source_code">(self);
  py::object market = qv::call_method<"lower">(qv::get<"stock_market">(self));
  py::object generate = qv::get<"gen_mod_config">(self);
  py::dict partial = step_config(self, dt, task);
  py::object config = generate(partial, market, qv::get<"capital_base">(self), py::arg("source_code") = source_code);
  globals.get<"main">().attr(qv::name<"run">())(config, py::arg("source_code") = source_code);
  committing = true;
  commit_step(self, dt, true);
  log_info(step_line("end run liveflow({0}, {1}, {2})", id, dt, user_id));
}

// Errors of a storage that took no more writes: the step's own state could not
// be kept, whatever the strategy did.
bool is_storage_failure(const py::error_already_set& error) {
  if (!error.matches(PyExc_OSError)) return false;
  py::object number = qv::get<"errno">(error.value());
  if (!PyLong_Check(number.ptr())) return false;
  const long code = number.cast<long>();
  return code == ENOSPC || code == EDQUOT || code == EIO || code == EFBIG || code == EROFS;
}

// A step stopped from outside (an interrupt, an exit), by the process running
// out of memory or by a write of its own is no step that raised: like a kill,
// it commits nothing.
bool stops_the_step(const py::error_already_set& error) {
  return !qv::is_ordinary(error) || is_storage_failure(error);
}

// Settles a stopped step at once, as the next start would. When that fails
// too, the next start settles it; an interrupt of the settling goes on.
void settle_after_stop(py::object self) {
  try {
    settle_stopped_step(self);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
  }
}

py::object seconds_between(py::handle later, py::handle earlier) {
  py::object span = py::reinterpret_borrow<py::object>(later) - py::reinterpret_borrow<py::object>(earlier);
  return qv::call_method<"total_seconds">(span);
}

void log_timing(py::object self, py::handle dt, py::handle started, py::handle id, py::handle user_id,
                const char* status) {
  py::object ended = now();
  py::dict record;
  record["run_delta"] = seconds_between(ended, dt);
  record["run_target_dt"] = py::str(dt);
  record["run_end_dt"] = py::str(ended);
  record["backtest_id"] = py::str(id);
  record["usetime"] = seconds_between(ended, started);
  record["user_id"] = user_id;
  record["market"] = qv::get<"stock_market">(self);
  record["frequency"] = qv::get<"frequency">(self);
  record["status"] = status;
  globals.get<"basic_system_log">().attr(qv::name<"info">())("liveflow_run_time_delta", py::arg("extra") = record);
}

// Every failure of the step is caught, interrupts included, logged with its
// trace and raised again as the same object. A step that raised is committed
// with its time alone: it counts as run, and the book and trade log stay as
// the last committed step left them. A step stopped by an interrupt, an exit,
// a failed write of its own or a failed commit commits nothing and is settled
// as after a kill. A failure of the failure path replaces it (the status
// stays "start"); the timing record is written in every case, and its own
// failure replaces whatever was on its way out.
void run_one(py::object self, py::object dt, py::object task) {
  check_step_time(dt, false);  // before the task is touched or anything logged
  py::object id = qv::call_method<"pop">(task, "_id");
  py::object user_id = qv::call_method<"pop">(task, "user_id");
  const char* status = "start";
  py::object started = now();
  std::optional<py::error_already_set> failure;
  bool committing = false, stopped = false;
  try {
    run_step(self, dt, task, id, user_id, committing);
    status = "success";
  } catch (py::error_already_set& error) {
    try {
      log_info(step_line("fail run liveflow({0}, {1}, {2})", id, dt, user_id));
      // A failure raised inside this module has no traceback yet.
      py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
      py::object lines = qv::lookup("traceback", "format_exception")(error.type(), error.value(), trace);
      globals.get<"basic_system_log">().attr(qv::name<"warn">())(py::str("").attr(qv::name<"join">())(lines));
      status = "fail";
      stopped = committing || stops_the_step(error);
      failure.emplace(std::move(error));
      if (!stopped) commit_step(self, dt, false);
    } catch (py::error_already_set& newer) {
      failure.emplace(std::move(newer));
    }
  }
  log_timing(self, dt, started, id, user_id, status);
  if (stopped) settle_after_stop(self);
  if (failure) throw std::move(*failure);
}

}  // namespace

void add_step(qv::ClassBuilder& service) {
  service.def("run_one", &run_one, py::arg("self"), py::arg("dt"), py::arg("backtest"));
}

}  // namespace liveflow
