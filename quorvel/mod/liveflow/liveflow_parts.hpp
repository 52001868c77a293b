// Shared by the sources of quorvel.mod.liveflow.liveflow: the module's
// globals, read at each use, and the members each source adds to the classes.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module_globals.hpp"

namespace liveflow {
namespace py = pybind11;

// The module's namespace: `pd`, `time`, `os`, `json`, the loggers, the path
// helpers, `main`, `ZqPaper`, `runtime_conf`. A test that replaces one of them
// on the module (a fake clock through `pd` and `time`) is seen at the next use.
extern qv::ModuleGlobals globals;

// The clock and the pause, through the module's `pd` and `time`.
py::object now();
void pause(py::object seconds);
// `pd.Timestamp(value)`; the text "now" is the current time read through `now()`.
py::object to_timestamp(py::handle value);
py::object timedelta(py::handle value);

// `basic_system_log.info(text)`.
void log_info(py::handle text);

// Refuses a step time that is not a point in local time, before anything of
// the step is recorded: a time recorded once is read back at every start, and
// one that cannot be read would stop the run from ever starting again. A
// date-time text ("YYYY-MM-DD HH:MM:SS") passes only where `text_allowed`.
void check_step_time(py::handle dt, bool text_allowed);

// Replaces the attributes file of a JSONAttrs with `attrs`, whole and atomically.
void write_attrs(py::handle json_attrs, py::handle attrs);

// The attribute that keeps, while a run has no step recorded as run, the time
// of the first step it was started at and that was dropped unfinished.
inline constexpr const char* kFirstStepDt = "first_step_dt";

// Where a recovery resumes the run: one minute after its last recorded step;
// else at its dropped first step; else none (the run never started).
py::object recovery_point(py::object self);

// The step's folder and its commit (liveflow_commit.cpp).
py::object lock_persist_folder(py::handle folder);      // held while the result lives
void recover_persist_folder(py::object self);           // applies or drops what a stopped step left
// The folder the engine runs the step in; `flush` makes its rename durable
// (get_task_async leaves that to its write of the attributes, right after).
py::object open_step(py::object self, py::handle dt, bool flush);
py::object step_folder(py::object self, py::handle dt);  // the step's folder, opened when not yet
void commit_step(py::object self, py::handle dt, bool book);
// Applies or settles, as a start would, a step of this process that stopped
// before its commit ended.
void settle_stopped_step(py::object self);

void add_attrs_class(py::module_& m);                   // JSONAttrs
void add_persistence(qv::ClassBuilder& service);        // constructor, persist members, records
void add_step(qv::ClassBuilder& service);               // run_one
void add_loop(qv::ClassBuilder& service);               // run, run_target
void add_start(qv::ClassBuilder& service);              // start
void add_run_time(py::module_& m);                      // RunTime

}  // namespace liveflow
