// retry and retry_on_result: call a function again, after a logged warning
// and a growing sleep, while an attempt raises a chosen exception or returns
// a chosen failure value.
//
// The settings are taken once, when the decorator is applied; each call keeps
// its own attempt count and wait. Counts, waits and the back-off keep the
// host's number semantics (`int(delay)` in the warning, `*=` for the wait),
// and the sleep is the host's `time.sleep`, looked up at each wait.
#include <pybind11/pybind11.h>

#include "deco_utils_parts.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace deco_utils {
namespace {

const char* const kRetryDoc = "重试机制修饰器\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    ";
const char* const kRetryOnResultDoc =
    "重试机制修饰器by结果\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    ";

struct Schedule {
  py::object tries, delay, backoff, logger;
};

// One call's attempts: the count still allowed and the next wait.
class Attempts {
 public:
  explicit Attempts(const Schedule& schedule)
      : schedule_(schedule), left_(schedule.tries), wait_(schedule.delay) {}

  bool more_than_one_left() const { return left_ > py::int_(1); }
  const py::object& wait() const { return wait_; }

  // Warns with `text`, sleeps the current wait and counts the attempt off.
  void back_off(py::object text) {
    schedule_.logger.attr(qv::name<"warn">())(text);
    qv::lookup("time", "sleep")(wait_);
    left_ = left_ - py::int_(1);
    wait_ *= schedule_.backoff;
  }

 private:
  const Schedule& schedule_;
  py::object left_, wait_;
};

// `int(wait)`: the host's conversion, truncating toward zero.
py::object whole_seconds(const py::object& wait) {
  return qv::checked(PyNumber_Long(wait.ptr()));
}

// The decorator a factory returns: `deco_retry(f)` builds the wrapper.
py::object decorator(const char* factory, std::function<py::object(py::object)> wrap) {
  return qv::make_function(py::cpp_function([wrap](py::object f) { return wrap(f); }, py::arg("f")),
                           {"deco_retry", std::string(factory) + ".<locals>.deco_retry", kModule});
}

py::object retry(py::object except_check, py::object tries, py::object delay, py::object backoff, py::object logger) {
  Schedule schedule{tries, delay, backoff, logger};
  return decorator("retry", [except_check, schedule](py::object f) {
    auto call = [f, except_check, schedule](py::args args, py::kwargs kwargs) -> py::object {
      Attempts attempts(schedule);
      while (attempts.more_than_one_left()) {
        try {
          return f(*args, **kwargs);
        } catch (py::error_already_set& error) {
          if (!error.matches(except_check)) throw;
          py::str text = py::str("{}, Retrying in {} seconds...")
                             .format(py::str(error.value()), py::str(whole_seconds(attempts.wait())));
          attempts.back_off(text);
        }
      }
      return f(*args, **kwargs);
    };
    return qv::wraps(f, call, {"f_retry", "retry.<locals>.deco_retry.<locals>.f_retry", kModule});
  });
}

py::object retry_on_result(py::object except_result, py::object except_return, py::object tries, py::object delay,
                           py::object backoff, py::object logger) {
  Schedule schedule{tries, delay, backoff, logger};
  return decorator("retry_on_result", [except_result, except_return, schedule](py::object f) {
    auto call = [f, except_result, except_return, schedule](py::args args, py::kwargs kwargs) -> py::object {
      Attempts attempts(schedule);
      while (attempts.more_than_one_left()) {
        py::object result = f(*args, **kwargs);
        if (!qv::equals(result, except_result)) return result;
        py::tuple seconds = py::make_tuple(attempts.wait());
        py::object text = qv::checked(PyUnicode_Format(py::str("Retrying in %d seconds...").ptr(), seconds.ptr()));
        attempts.back_off(text);
      }
      py::object result = f(*args, **kwargs);
      // The identity test comes first: with no replacement the result is
      // never compared.
      if (!except_return.is_none() && qv::equals(result, except_result)) return except_return;
      return result;
    };
    return qv::wraps(f, call, {"f_retry", "retry_on_result.<locals>.deco_retry.<locals>.f_retry", kModule});
  });
}

}  // namespace

void add_retry(py::module_& m) {
  // The default logger is the engine's system log as it is now, bound once.
  py::object system_log = qv::lookup("tvquant.utils.logger", "system_log");
  py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
  m.attr(qv::name<"system_log">()) = system_log;

  m.attr(qv::name<"retry">()) = qv::make_function(
      py::cpp_function(&retry, py::arg("except_check") = exception, py::arg("tries") = 1, py::arg("delay") = 1,
                       py::arg("backoff") = 1, py::arg("logger") = system_log),
      {"retry", "", kModule, py::str(kRetryDoc), py::make_tuple(exception, 1, 1, 1, system_log)});
  m.attr(qv::name<"retry_on_result">()) = qv::make_function(
      py::cpp_function(&retry_on_result, py::arg("except_result"), py::arg("except_return") = py::none(),
                       py::arg("tries") = 1, py::arg("delay") = 1, py::arg("backoff") = 1,
                       py::arg("logger") = system_log),
      {"retry_on_result", "", kModule, py::str(kRetryOnResultDoc), py::make_tuple(py::none(), 1, 1, 1, system_log)});
}

}  // namespace deco_utils
