// quorvel.mod.stock_paper.paper_event_feed: SimulateEventSource, the event
// source of live and paper runs.
//
// Such a run lasts one moment, the configuration's `current_dt`. For every
// trading day of the range the source works out the day's event times from
// its first and last trading minutes, moves the bar map to the current moment
// and yields the events due exactly then. A bar or auction event is preceded
// by a catch-up before-trading event when the broker has not run before
// trading yet. When two of a day's events share the moment (a first trading
// minute at minute 0 puts before trading on the first bar), both are yielded
// in schedule order, and the catch-up is left out once before trading has
// been yielded in that step.
#include <pybind11/pybind11.h>

#include <deque>
#include <memory>
#include <utility>

#include "qv/class_builder.hpp"
#include "qv/lazy_iterator.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

// What the module imports when it is loaded.
struct Imports {
  py::object timedelta;
  py::object event_class;
  py::object events;     // tvquant.events.EVENT
  py::object date_time;  // quorvel.mod.stock.utils.custom_bar.DateTime
};

qv::ModuleGlobals module_globals;

// The running environment, through the module's own `Environment`.
py::object environment() { return module_globals("Environment").attr(qv::name<"get_instance">())(); }

enum class Frequency { daily, minute };

// One event of the day's schedule that is due now.
struct Due {
  py::object event;
  bool is_before_trading = false;
  bool wants_catch_up = false;  // a bar or an auction
};

class Schedule {
 public:
  Schedule(py::object source, std::shared_ptr<const Imports> imports, py::object start_date, py::object end_date,
           py::object frequency)
      : source_(std::move(source)),
        imports_(std::move(imports)),
        start_date_(std::move(start_date)),
        end_date_(std::move(end_date)),
        frequency_(std::move(frequency)) {}

  // The next event, or an empty object after the last day.
  py::object next() {
    if (!days_) start();
    while (true) {
      if (!due_.empty()) return take_due();
      PyObject* day = PyIter_Next(days_.ptr());
      if (day == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is the end
        return py::object();
      }
      work_through(py::reinterpret_steal<py::object>(day));
    }
  }

 private:
  py::object env() const { return qv::get<"_env">(source_); }
  py::object current_dt() const { return env().attr(qv::name<"config">()).attr(qv::name<"base">()).attr(qv::name<"current_dt">()); }
  py::object minutes_before(py::handle time, long minutes) const {
    return time - imports_->timedelta(py::arg("minutes") = minutes);
  }
  py::object minutes_after(py::handle time, long minutes) const {
    return time + imports_->timedelta(py::arg("minutes") = minutes);
  }
  py::object event(const char* type, py::handle calendar_dt, py::handle trading_dt) const {
    return imports_->event_class(imports_->events.attr(type), py::arg("calendar_dt") = calendar_dt,
                                 py::arg("trading_dt") = trading_dt);
  }

  void start() {
    py::object trading_days = env().attr(qv::name<"data_proxy">()).attr(qv::name<"get_trading_dates">())(start_date_, end_date_);
    if (qv::is_true(environment().attr(qv::name<"data_proxy">()).attr(qv::name<"_is_invalid_date">()))) trading_days = py::list();
    if (qv::equals(frequency_, py::str("1d"))) {
      mode_ = Frequency::daily;
    } else if (qv::equals(frequency_, py::str("1m"))) {
      mode_ = Frequency::minute;
    } else {
      py::object message = module_globals("_")("Frequency {} is not support.");
      qv::raise(PyExc_NotImplementedError, py::str(qv::call_method<"format">(message, frequency_)).cast<std::string>());
    }
    days_ = py::iter(trading_days);
  }

  // Finds the events of `day` due now and moves the bar map to now.
  void work_through(py::object day) {
    before_trading_yielded_ = false;
    py::object date = qv::call_method<"to_pydatetime">(day);
    py::object minutes = qv::call_method<"_get_trading_minutes">(source_, date);
    py::object begin = minutes[py::int_(0)];
    py::object end = minutes[py::int_(-1)];
    const long m = qv::get<"minute">(begin).cast<long>();

    // The day's moments, as the engine's trading times, in schedule order.
    py::object split_dividend = qv::get<"replace">(begin)(py::arg("hour") = 4, py::arg("minute") = 0);
    before_trading_ = minutes_before(begin, m % 30 == 1 ? 31 : m);
    py::object auction = imports_->date_time.attr(qv::name<"make_dt">())(minutes_before(begin, 4 + m % 30),
                                                             py::arg("bar_name") = "open_auction");
    py::object settlement = minutes_after(end, 15);
    py::object after_trading = minutes_after(end, 30);
    date_ = date;

    py::object now = current_dt();
    if (qv::equals(split_dividend, now)) due_.push_back({event("SPLIT_AND_DIVIDEND", split_dividend, split_dividend)});
    if (qv::equals(before_trading_, now)) due_.push_back({before_trading_event(), true, false});
    if (qv::equals(auction, now)) due_.push_back({event("OPEN_AUCTION", on_date(auction), auction), false, true});
    if (mode_ == Frequency::daily && qv::equals(begin, now))
      due_.push_back({event("BAR", on_date(begin), begin), false, true});
    if (qv::equals(settlement, now)) due_.push_back({event("SETTLEMENT", settlement, settlement)});
    if (qv::equals(after_trading, now)) due_.push_back({event("AFTER_TRADING", after_trading, after_trading)});
    if (mode_ == Frequency::minute) add_minute_bar(minutes);

    environment().attr(qv::name<"bar_dict">()).attr(qv::name<"update_dt">())(current_dt());
  }

  // In minute runs every trading minute is a bar, the list's own element.
  void add_minute_bar(py::handle minutes) {
    py::object now = current_dt();
    const int found = qv::checked_status(PySequence_Contains(minutes.ptr(), now.ptr()));
    if (found == 0) return;
    py::object bar_dt = minutes[qv::call_method<"index">(minutes, current_dt())];
    due_.push_back({event("BAR", bar_dt, bar_dt), false, true});
  }

  py::object take_due() {
    Due& next = due_.front();
    if (next.wants_catch_up && !before_trading_yielded_) {
      next.wants_catch_up = false;  // asked once; the event itself follows on the next request
      if (env().attr(qv::name<"broker">()).attr(qv::name<"is_running_before">()).ptr() == Py_False) {
        before_trading_yielded_ = true;
        return before_trading_event();
      }
    }
    py::object event = std::move(next.event);
    before_trading_yielded_ = before_trading_yielded_ || next.is_before_trading;
    due_.pop_front();
    return event;
  }

  py::object before_trading_event() const { return event("BEFORE_TRADING", on_date(before_trading_), before_trading_); }

  // The time moved onto the day's date by its own replace (a DateTime keeps its bar_name).
  py::object on_date(py::handle time) const {
    return qv::get<"replace">(time)(py::arg("year") = qv::get<"year">(date_), py::arg("month") = qv::get<"month">(date_),
                                py::arg("day") = qv::get<"day">(date_));
  }

  py::object source_;
  std::shared_ptr<const Imports> imports_;
  py::object start_date_, end_date_, frequency_;
  Frequency mode_ = Frequency::daily;
  py::object days_;
  py::object date_;
  py::object before_trading_;
  std::deque<Due> due_;
  bool before_trading_yielded_ = false;
};

}  // namespace

QV_MODULE(paper_event_feed, m) {
  auto imports = std::make_shared<Imports>();
  py::module_ datetime_module = py::module_::import("datetime");
  m.attr(qv::name<"datetime">()) = datetime_module;
  imports->timedelta = qv::get<"timedelta">(datetime_module);
  imports->events = qv::import_from(m, "tvquant.events", "EVENT");
  imports->event_class = qv::import_from(m, "tvquant.events", "Event");
  qv::import_from(m, "tvquant.utils.i18n", "gettext", "_");
  qv::import_from(m, "tvquant.environment", "Environment");
  imports->date_time = qv::import_from(m, "quorvel.mod.stock.utils.custom_bar", "DateTime");
  py::object base = qv::import_from(m, "quorvel.mod.stock.simulation_event_source", "SimulationEventSource");
  module_globals.bind(m);

  qv::ClassBuilder(m, "SimulateEventSource", base)
      .doc("\n    仿真交易事件源:"
           "\n    期货交易日的夜盘属于第二天交易日，但是在该天晚上也需要使用今天的交易日执行\n")
      .def(
          "events",
          [imports](py::object self, py::object start_date, py::object end_date, py::object frequency) {
            auto schedule = std::make_shared<Schedule>(self, imports, start_date, end_date, frequency);
            return qv::make_lazy_iterator([schedule]() { return schedule->next(); });
          },
          py::arg("self"), py::arg("start_date"), py::arg("end_date"), py::arg("frequency"))
      .finish();
}
