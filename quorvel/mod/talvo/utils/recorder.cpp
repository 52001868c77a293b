// quorvel.mod.talvo.utils.recorder: the two process-wide run loggers.
//
// `in_log` (internal records) and `log` (the user's strategy log, with a level
// filter and a cap on info lines) write plain message text to the engine's
// `user_normal_log` while no run key is set; with a key set they write
// nothing and their errors become a one-time re-raise of the exception being
// handled. Setting a key starts a new run: its count and its error flag start
// afresh, so one run's error never silences the next run's.
//
// The engine names (Environment, system_log, user_normal_log, log_tofile) are
// bound here at import and read from this module at every call.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel.mod.talvo.utils.recorder";
constexpr const char* kKeyEncodingFailed = "回测标示编码失败！";
constexpr const char* kCapNotice = "日志条数超过限制,以下日志省略";

qv::ModuleGlobals globals;

py::object bound(const char* name) { return globals(name); }

py::object engine_log(const char* method) { return bound("user_normal_log").attr(method); }

bool writing(py::handle self) { return qv::equals(qv::get<"key">(self), py::bytes("")); }

// The level number of `level` in the instance's LIMIT_MSG.
py::object level_number(py::handle self, const char* level) {
  return qv::get<"LIMIT_MSG">(self)[py::str(level)];
}

bool filtered_out(py::handle self, const char* level) {
  return py::object(qv::get<"limited">(self)) > level_number(self, level);
}

// The positional arguments as one text: texts as they are, anything else by
// `str`, joined by single spaces.
py::object joined_message(const py::args& args) {
  py::list parts;
  for (py::handle arg : args) parts.append(PyUnicode_Check(arg.ptr()) ? py::reinterpret_borrow<py::object>(arg)
                                                                      : py::object(py::str(arg)));
  return py::str(" ").attr(qv::name<"join">())(parts);
}

// With a key set: re-raise the handled exception the first time, then stay
// silent until the next key.
void raise_once(py::object self) {
  if (py::bool_(qv::get<"has_error">(self))) return;
  qv::set<"has_error">(self, true);
  qv::reraise_handled_exception();
}

// ---- LogEncoder ---------------------------------------------------------------

py::object encoder_default(py::object self, py::object obj) {
  try {
    return qv::lookup("json", "JSONEncoder").attr(qv::name<"default">())(self, obj);
  } catch (py::error_already_set& error) {
    // Whatever the standard encoder refuses is written as text; an interrupt,
    // an exit or exhausted memory is no refusal and reaches the caller.
    if (!qv::is_ordinary(error)) throw;
    return py::str(obj);
  }
}

// ---- logtime_support ------------------------------------------------------------

py::object logtime_support(py::object dt_field) {
  py::cpp_function decorate(
      [dt_field](py::object f) {
        auto call = [f, dt_field](py::args args, py::kwargs kwargs) -> py::object {
          py::dict keywords = qv::checked(PyDict_Copy(kwargs.ptr()));
          if (!keywords.contains("datetime")) {
            py::object env = bound("Environment").attr(qv::name<"_env">());
            keywords["datetime"] = qv::getattr_or(env, dt_field, py::none());  // only a missing time is none
          }
          f(*args, **keywords);
          return py::none();
        };
        return qv::wraps(f, call, {"wrapper", "logtime_support.<locals>.decorator.<locals>.wrapper", kModule});
      },
      py::arg("f"));
  return qv::make_function(decorate, {"decorator", "logtime_support.<locals>.decorator", kModule});
}

// A logging method: a function named like the Python method it stands for,
// wrapped by logtime_support(dt_field).
template <typename Func, typename... Args>
py::object timed_method(py::object dt_field, const char* cls, const char* name, Func&& body, const Args&... args) {
  py::object inner = qv::make_function(py::cpp_function(std::forward<Func>(body), py::arg("self"), args...),
                                       {name, std::string(cls) + "." + name, kModule});
  return logtime_support(dt_field)(inner);
}

// ---- Log ----------------------------------------------------------------------------

void log_init(py::object self) {
  qv::set<"key">(self, py::bytes(""));
  qv::set<"limited">(self, level_number(self, "ALL"));
  qv::set<"log_num">(self, 0);
  qv::set<"is_limit">(self, true);
}

void set_key(py::object self, py::object key) {
  qv::set<"log_num">(self, 0);
  qv::set<"is_limit">(self, true);
  py::object encoded = key;
  if (!PyBytes_Check(key.ptr())) {
    try {
      encoded = qv::call_method<"encode">(key, "utf-8");
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;
      bound("system_log").attr(qv::name<"error">())(kKeyEncodingFailed);
      qv::raise(PyExc_Exception, kKeyEncodingFailed);
    }
  }
  qv::set<"key">(self, encoded);
  qv::set<"has_error">(self, false);  // a new run: its first error is raised again
}

void set_limited(py::object self, py::object values, py::object is_limit) {
  py::object level = qv::call_method<"lower">(values);
  qv::set<"is_limit">(self, is_limit);
  for (auto [text, name] : {std::pair{"info", "INFO"}, {"warn", "WARN"}, {"error", "ERROR"}}) {
    if (qv::equals(level, py::str(text))) {
      qv::set<"limited">(self, level_number(self, name));
      return;
    }
  }
}

py::object set_tofile(py::object self, py::object filename) {
  if (!writing(self)) return py::bool_(false);
  return bound("log_tofile")(bound("user_normal_log"), filename);
}

// The base class's logging methods: NotImplementedError naming the method.
constexpr char kInfo[] = "log.info";
constexpr char kError[] = "log.error";

template <const char* Text>
void abstract_method(py::object, py::object, py::args, py::kwargs) {
  qv::raise(PyExc_NotImplementedError, Text);
}

// ---- BacktestLog ------------------------------------------------------------------

void backtest_info(py::object self, py::object message, py::args, py::kwargs) {
  if (writing(self)) engine_log("info")(message);
}

void backtest_error(py::object self, py::object message, py::args, py::kwargs) {
  if (writing(self)) {
    engine_log("error")(message);
    return;
  }
  raise_once(self);
}

// ---- ShowLog --------------------------------------------------------------------------

void show_info(py::object self, py::args args, py::kwargs) {
  if (filtered_out(self, "INFO")) return;
  py::object message = joined_message(args);
  if (py::bool_(qv::get<"is_limit">(self))) {
    py::object count = qv::get<"log_num">(self);
    py::object cap = qv::get<"LOG_LIMIT_NUM">(self);
    if (count > cap) return;
    if (qv::equals(count, cap)) message = py::str(kCapNotice);
    qv::set<"log_num">(self, count + py::int_(1));
  }
  if (writing(self)) engine_log("info")(message);
}

void show_warn(py::object self, py::args args, py::kwargs) {
  if (filtered_out(self, "WARN")) return;
  py::object message = joined_message(args);
  if (writing(self)) engine_log("warn")(message);
}

void show_error(py::object self, py::args args, py::kwargs) {
  if (filtered_out(self, "ERROR")) return;
  py::object message = joined_message(args);
  if (writing(self)) {
    engine_log("error")(message);
    qv::reraise_handled_exception();
  }
  raise_once(self);
}

}  // namespace

QV_MODULE(recorder, m) {
  globals.bind(m);
  m.attr(qv::name<"Environment">()) = qv::lookup("tvquant.environment", "Environment");
  for (const char* name : {"system_log", "user_normal_log", "log_tofile"})
    m.attr(name) = qv::lookup("tvquant.utils.logger", name);

  py::object object_base = py::module_::import("builtins").attr(qv::name<"object">());

  qv::ClassBuilder(m, "LogEncoder", qv::lookup("json", "JSONEncoder"))
      .def("default", &encoder_default, py::arg("self"), py::arg("obj"))
      .finish();

  m.def("logtime_support", &logtime_support, py::arg("dt_field"));

  py::dict limit_msg;
  for (auto [level, number] : {std::pair{"ALL", 0}, {"INFO", 1}, {"WARN", 2}, {"ERROR", 3}}) limit_msg[level] = number;

  py::object log =
      qv::ClassBuilder(m, "Log", object_base)
          .doc("记录数据，送入消息中间件\n    ")
          .attr("topic", py::str("Log"))
          .attr("has_error", py::bool_(false))
          .attr("LIMIT_MSG", limit_msg)
          .attr("LOG_LIMIT_NUM", py::int_(10000))
          .def("__init__", &log_init, py::arg("self"))
          .def("set_key", &set_key, py::arg("self"), py::arg("key"))
          .def("set_limited", &set_limited, py::arg("self"), py::arg("values"), py::arg("is_limit") = true)
          .def("set_tofile", &set_tofile, py::arg("self"), py::arg("filename"))
          .def("info", &abstract_method<kInfo>, py::arg("self"), py::arg("message"))
          .def("error", &abstract_method<kError>, py::arg("self"), py::arg("message"))
          .finish();

  py::str calendar_dt("calendar_dt"), trading_dt("trading_dt");
  py::object backtest_log =
      qv::ClassBuilder(m, "BacktestLog", log)
          .doc("记录内部计算用的日志信息\n    ")
          .attr("info", timed_method(calendar_dt, "BacktestLog", "info", &backtest_info, py::arg("message")))
          .attr("error", timed_method(calendar_dt, "BacktestLog", "error", &backtest_error, py::arg("message")))
          .finish();
  py::object show_log =
      qv::ClassBuilder(m, "ShowLog", log)
          .doc("记录外部展示用的日志信息\n    ")
          .attr("info", timed_method(trading_dt, "ShowLog", "info", &show_info))
          .attr("error", timed_method(trading_dt, "ShowLog", "error", &show_error))
          .attr("warn", timed_method(trading_dt, "ShowLog", "warn", &show_warn))
          .finish();

  m.attr(qv::name<"in_log">()) = backtest_log();
  m.attr(qv::name<"log">()) = show_log();
  py::list all;
  all.append("in_log");
  all.append("log");
  m.attr(qv::name<"__all__">()) = all;
}
