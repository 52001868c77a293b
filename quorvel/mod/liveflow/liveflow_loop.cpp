// The clock of a live or paper run: where the schedule resumes (start), and
// the day loop that runs a step every time_delta (run) or only at the day's
// target times (run_target). Step times are absolute: a late step delays the
// next ones, which then run back to back until the loop is level with the
// clock, and no step time is skipped.
//
// The clock and the pause are read through the module's `pd` and `time` at
// every use, so a test drives the loop with a fake clock.
#include <pybind11/pybind11.h>

#include <utility>

#include "liveflow_parts.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace liveflow {
namespace {

bool same_day_of_month(py::handle a, py::handle b) { return qv::equals(a.attr("day"), b.attr("day")); }

py::object midnight(py::handle ts) { return qv::call_method<"normalize">(ts); }

py::object plus(py::handle a, py::handle b) {
  return py::reinterpret_borrow<py::object>(a) + py::reinterpret_borrow<py::object>(b);
}

// The minute of `ts`: its seconds and anything finer set to zero.
py::object minute_of(py::handle ts) {
  return ts.attr("replace")(py::arg("second") = 0, py::arg("microsecond") = 0, py::arg("nanosecond") = 0);
}

bool trading_day(py::handle self, py::handle day) {
  return qv::is_true(self.attr("_is_trading_day")(day));
}

void run_due_step(py::handle self, py::handle dt) {
  py::object task = self.attr("get_task_async")(dt);
  self.attr("run_one")(dt, task);
}

bool is_target(py::handle dt, const py::list& targets) {
  for (py::handle target : targets)
    if (qv::equals(dt, target)) return true;
  return false;
}

// The day loop of run (targets unset: every step runs) and run_target.
py::object day_loop(py::object self, py::object recover_dt, py::object step, py::object target_time) {
  py::object one_day = timedelta(py::str("1 days"));
  py::object run_date = midnight(to_timestamp(recover_dt));
  while (true) {
    if (run_date > now()) return py::bool_(false);
    if (!trading_day(self, run_date)) {
      run_date = plus(run_date, one_day);
      continue;
    }
    py::object start_dt = plus(run_date, qv::get<"start_time">(self));
    py::object end_dt = plus(run_date, qv::get<"end_time">(self));
    py::list targets;
    if (target_time) {
      for (py::handle duration : target_time) targets.append(plus(run_date, duration));
    }
    while (now() < start_dt) pause(py::int_(1));
    py::object resume = to_timestamp(recover_dt);
    py::object fir_dt = minute_of(resume > start_dt ? resume : start_dt);
    py::object dt = fir_dt;
    while (dt <= end_dt) {
      if (!target_time || is_target(dt, targets)) run_due_step(self, dt);
      dt = plus(dt, step);
      if (!same_day_of_month(dt, fir_dt)) {
        if (!trading_day(self, midnight(dt))) break;
        fir_dt = dt;
      }
      py::object current = now();
      if (current > dt)
        pause(py::int_(0));
      else
        pause(qv::call_method<"total_seconds">(py::object(dt - current)));
    }
    run_date = same_day_of_month(dt, run_date) ? midnight(plus(dt, one_day)) : midnight(dt);
  }
}

py::object run(py::object self, py::object recover_dt) {
  log_info(py::str("start listen liveflow service."));
  return day_loop(self, recover_dt, qv::get<"time_delta">(self), py::object());
}

py::object run_target(py::object self, py::object target_time, py::object recover_dt) {
  log_info(py::str("start listen liveflow service."));
  py::object one_minute = timedelta(py::str("00:01:00"));
  return day_loop(self, recover_dt, one_minute, target_time);
}

// The early targets of today (before 09:30:00 and already past) when nothing
// was recorded today. Only on a trading day: a live step on a day without a
// market would place orders that can never fill.
void catch_up_today(py::object self) {
  py::object today = midnight(now());
  py::object last = qv::get<"last_run_dt">(self);
  if (!last.is_none() && !(qv::get<"last_run_dt">(self) < today)) return;
  if (!trading_day(self, today)) return;
  py::object first_bar_dt = plus(today, timedelta(py::str("09:30:00")));
  py::object schedule = globals.get<"runtime_conf">()[qv::get<"stock_market">(self)][py::str("DAILY")];
  for (py::handle target : schedule[py::int_(2)]) {
    py::object dt = plus(today, timedelta(target));
    if (dt < first_bar_dt && dt < now()) {
      py::object task = self.attr("get_task_async")(dt);
      self.attr("run_one")(dt, task);
    }
  }
}

// The step times from `resume` on that are already due, as the day loop would
// meet them: every `step` (or each target) of each trading day, from the
// resume point (the minute of it, on its own day) up to the current time.
// Gives their number and the first of them.
std::pair<long long, py::object> due_steps(py::handle self, py::handle resume, py::handle step,
                                           py::handle target_time) {
  py::object current = now();
  py::object one_day = timedelta(py::str("1 days"));
  long long count = 0;
  py::object first_due;
  for (py::object day = midnight(resume); !(day > current); day = plus(day, one_day)) {
    if (!trading_day(self, day)) continue;
    py::object start_dt = plus(day, qv::get<"start_time">(self));
    py::object end_dt = plus(day, qv::get<"end_time">(self));
    py::object first = minute_of(resume > start_dt ? resume : start_dt);
    py::object last = current < end_dt ? current : end_dt;
    if (first > last) continue;
    if (qv::is_true(target_time)) {
      for (py::handle duration : target_time) {
        py::object dt = plus(day, duration);
        if (dt < first || dt > last) continue;
        if (count++ == 0) first_due = dt;
      }
    } else {
      py::object span = py::object(last - first);
      if (count == 0) first_due = first;
      count += py::int_(span.attr("__floordiv__")(step)).cast<long long>() + 1;
    }
  }
  return {count, first_due};
}

py::object start(py::object self, py::object target_time, py::object recover_dt) {
  py::object resume = py::str("now");
  if (recover_dt.is(py::bool_(true))) {
    // A run whose first step was dropped unfinished starts again at that step.
    py::object point = recovery_point(self);
    if (!point.is_none()) resume = point;
  } else if (PyUnicode_Check(recover_dt.ptr()) && qv::equals(recover_dt, py::str("today"))) {
    catch_up_today(self);
  } else if (!recover_dt.is(py::bool_(false))) {
    resume = to_timestamp(recover_dt);
  }
  if (!PyUnicode_Check(resume.ptr())) {
    bool targets = qv::is_true(target_time);
    py::object step = targets ? timedelta(py::str("00:01:00")) : qv::get<"time_delta">(self);
    auto [missed, first] = due_steps(self, resume, step, target_time);
    if (missed > 0)
      log_info(py::str("liveflow {}: recovery replays {} missed steps from {}")
                   .format(qv::get<"name">(self), missed, first));
  }
  if (qv::is_true(target_time))
    self.attr("run_target")(target_time, resume);
  else
    self.attr("run")(resume);
  return self;
}

}  // namespace

void add_loop(qv::ClassBuilder& service) {
  service.def("run", &run, py::arg("self"), py::arg("recover_dt"))
      .def("run_target", &run_target, py::arg("self"), py::arg("target_time"), py::arg("recover_dt"));
}

void add_start(qv::ClassBuilder& service) {
  service.def("start", &start, py::arg("self"), py::arg("target_time"), py::arg("recover_dt") = false);
}

}  // namespace liveflow
