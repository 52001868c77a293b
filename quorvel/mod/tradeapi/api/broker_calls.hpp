// What the three trading interfaces share around one request to the broker:
// reading reply rows the way their records say (by key, or with a default),
// the events of the system log, the formatted trace of a failure and the
// exception raised from it, and the time stamp joined from a date and a time.
//
// Compiled once into a static library linked into each interface module
// (cmake/deliverables.cmake); every object of the host it needs is passed in
// or read from the calling module's globals, at call time, so each module's
// own names stay the ones a test may replace.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "qv/module_globals.hpp"
#include "qv/python.hpp"

namespace broker {
namespace py = pybind11;

// The texts the interfaces show alike.
inline constexpr const char* kBadInput = "参数输入有误";  // a rejected reply that says nothing
inline constexpr const char* kQueryLimit = "该查询函数使用最小间隔为3秒，请稍后重试。";

// The events and failure texts of one kind of account query, the same in every
// interface: the prefix before a rejected reply's id, and the format of a
// caught failure's trace (`%s`).
struct QueryTexts {
  const char* success_event;
  const char* fail_event;
  const char* failure_prefix;
  const char* failure_format;
};
inline constexpr QueryTexts kPortfolioTexts{"portfolio_success", "portfolio_fail", "账号资金查询失败(",
                                            "账号资金查询失败: %s"};
inline constexpr QueryTexts kPositionsTexts{"positions_success", "positions_fail", "账号持仓查询失败(",
                                            "账号持仓查询失败: %s"};
inline constexpr QueryTexts kTradesTexts{"tradelogs_success", "tradelogs_fail", "账号成交查询失败(",
                                         "账号成交查询失败: %s"};
inline constexpr QueryTexts kOrdersTexts{"orders_success", "orders_fail", "账号委托查询失败(", "账号委托查询失败: %s"};

// The module's `system_log` and `TradeException`, read from its globals when
// an operation starts.
struct Services {
  py::object system_log;
  py::object trade_exception;
};
Services services(const qv::ModuleGlobals& globals);

// The interned name of a text literal of this system, as a new reference, for a
// value given to the host (an event's status).
inline py::object literal_text(const char* text) { return py::reinterpret_borrow<py::object>(qv::interned(text)); }

// `row[key]`: a missing key is the host's KeyError. `name` is a key's
// interned name, resolved once where a loop reads the same keys row by row.
py::object item(py::handle row, const char* key);
py::object item(py::handle row, py::handle name);

// `row.get(key, fallback)`.
py::object item_or(py::handle row, const char* key, py::handle fallback);
py::object item_or(py::handle row, py::handle name, py::handle fallback);

// The fields a loop reads from every row of one reply, by position in the
// list of interned names given. Rows that `json.loads` made share their key
// objects, equal texts that are not the system's names, so a lookup by our name
// finds the row's key only by comparing texts. `adopt(row)`, given the first
// row, takes for each name the row's own key object where that is an exact
// `str` equal to the name; later rows of the same reply are then matched by
// identity. Only plain dictionaries are searched with an adopted key, and a
// lookup that misses with one is made again with the name, so a row answers
// exactly as `item(row, name)` and `item_or(row, name, fallback)` would.
class RowKeys {
 public:
  explicit RowKeys(std::initializer_list<py::handle> names);

  void adopt(py::handle row);

  py::object item(py::handle row, size_t field) const;
  py::object item_or(py::handle row, size_t field, py::handle fallback) const;

  // The name itself (for what the host sees: a KeyError, a subclass's lookup).
  py::handle name(size_t field) const { return names_[field]; }

 private:
  // The row's value under the adopted key, or nullptr when there is none
  // (a row that is not a plain dictionary, no key adopted, or a miss).
  PyObject* adopted_value(py::handle row, size_t field) const;

  std::vector<py::handle> names_;
  std::vector<py::object> keys_;  // adopted key objects; empty where none
};

// The request's entries for a log line: a new dictionary of `lead` (in order)
// followed by every top-level entry of `request`. A fund token (top-level or in
// a dictionary entry such as "params") is written as "***": the request itself
// keeps it.
py::dict event_extra(std::initializer_list<std::pair<const char*, py::object>> lead, py::handle request);

// `system_log.info(event, extra=details)` or `.error(...)`; `level` and
// `event` are text literals of this system.
void log_event(py::handle logger, const char* level, const char* event, const py::dict& details);

// The host's report of `error` as `traceback.format_exc()` would write it
// while it is handled: the call trace and a last line with its kind and text.
py::object formatted_trace(const py::error_already_set& error);

// `format % value` with Python's `%` formatting.
py::object percent(const char* format, py::handle value);

// Raises `exception_type(text)` chained to `caught`, as `raise` inside the
// `except` block that caught it would.
[[noreturn]] void raise_from_handler(py::handle exception_type, py::object text, const py::error_already_set& caught);

// How every operation fails: the failure event logged with `details`, then
// `TradeException(failure_format % trace)` raised chained to `caught`, as the
// `except` block that caught it would.
[[noreturn]] void fail_with_trace(const Services& services, const char* fail_event, const py::dict& details,
                                  const char* failure_format, const py::error_already_set& caught);

// The text of `date`, one blank when that is not empty, then `time`, joined
// with the host's `+`, made a time stamp by `timestamp` (pandas `Timestamp`).
py::object joined_time(py::handle timestamp, py::handle date, py::handle time);

// How records of the interfaces' name dictionary type are made and written,
// judged once per query. A type whose item assignment and `get` are dict's own
// (the name dictionary adds only attribute access) is written and read through
// the dictionary itself, and a record made for a known list of keys starts
// with room for all of them, in that order; any other type goes through the
// host: `type()`, `record[key] = value`, `record.get(key, fallback)`.
class RecordType {
 public:
  explicit RecordType(py::handle type);

  // A dictionary of `keys` (interned names), in order, for `make`.
  static py::dict layout(std::span<const py::handle> keys);

  // A new record, `type()`. Given a layout and a plain type, an empty record
  // gets the layout's keys, in its order, each None until set: the caller then
  // sets every one of them, so the record holds what setting them in that
  // order gives.
  py::object make(py::handle layout = py::handle()) const;

  // `record[key] = value`.
  void set(py::handle record, py::handle key, py::handle value) const;

  // `record.get(key, fallback)`.
  py::object get(py::handle record, py::handle key, py::handle fallback) const;

 private:
  // An instance of the judged type itself (its `__new__` may return another).
  bool is_plain(py::handle record) const {
    return plain_ && Py_TYPE(record.ptr()) == reinterpret_cast<PyTypeObject*>(type_.ptr());
  }

  py::object type_;
  bool plain_;
};

// A new record of the interfaces' name dictionary type, filled entry by entry.
class Record {
 public:
  explicit Record(py::handle name_dict_type);
  Record& set(const char* key, py::handle value);
  py::object done() { return std::move(record_); }

 private:
  py::object record_;
};

}  // namespace broker
