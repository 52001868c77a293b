// BrokerFutures order entry and cancellation.
//
// An order is checked before anything is sent, dry runs included: a symbol
// that is not a plausible contract code, a price that is not a number or not
// a finite one at or above 0, and an amount that is not a whole number of
// contracts (a bool, text, a fraction, not finite, or beyond the gateway's
// 32-bit volume) are refused through `_handle_exception`; an amount of 0 gets
// a user warning and is not sent. The caller's extra keywords may replace any
// field, so the price, volume, direction and contract code are checked again
// as they will be sent.
//
// An order the gateway accepted is never reported as failed: when its reply
// carries no order number, or cannot be read, the call says so in the user
// log and returns None, so no caller sends it again. A reply that did not
// come in time leaves the order's fate unknown, and the error says so.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "broker_futures.hpp"
#include "qv/arguments_rest.hpp"
#include "qv/class_builder.hpp"
#include "qv/handling_exception.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace broker_futures {
namespace {

constexpr const char* kBadPrice = "委托失败: 价格输入格式错误 {}";
constexpr const char* kBadVolume = "委托失败: 委托数量输入格式错误 {}";
constexpr const char* kBadDirection = "委托失败: 买卖方向输入格式错误 {}";
constexpr const char* kBadSymbol = "委托失败: 合约代码输入格式错误 {}";
constexpr const char* kFateUnknown = "Symbol {} 委托结果未知: {}; 请先查询账户委托, 再决定是否重新下单";
// The largest volume the gateway's order field holds (a signed 32-bit integer).
constexpr long long kLargestVolume = 2147483647;
constexpr const char* kZeroVolume = "Symbol {} 委托失败: 委托数量不能为0";
constexpr const char* kPlaced = "Symbol {} 已委托, 委托时间 {}, 委托编号 {}";
constexpr const char* kNoOrderNumber = "Symbol {} 已委托, 回报中没有委托编号";
constexpr const char* kOrderFailed = "Symbol {} 委托失败: {}";
constexpr const char* kCancelled = "Order {} 撤单成功, 撤单时间 {}";
constexpr const char* kCancelFailure = "撤单失败: %s";

// `templ.format(...)`, called on the template's interned text without a bound method.
py::object format(const char* templ, py::handle a) {
  return qv::call_method<"format">(qv::interned(templ), a);
}
py::object format(const char* templ, py::handle a, py::handle b) {
  return qv::call_method<"format">(qv::interned(templ), a, b);
}
py::object format(const char* templ, py::handle a, py::handle b, py::handle c) {
  return qv::call_method<"format">(qv::interned(templ), a, b, c);
}

// A limit price is a finite number at or above 0 that is sent as a finite
// float. A NaN of any kind is told apart first (it is not equal to itself): a
// decimal NaN would raise on the ordered comparisons instead of being refused
// with the price text. What cannot be compared or converted (a complex
// number, an integer beyond a float's range) is no price either.
bool price_accepted(py::handle price) {
  if (PyFloat_CheckExact(price.ptr())) {
    const double value = PyFloat_AS_DOUBLE(price.ptr());
    return value >= 0 && std::isfinite(value);
  }
  try {
    if (!qv::equals(price, price)) return false;
    py::object infinity = qv::get<"inf">(globals.get<"np">());
    if (!(py::int_(0) <= price && price < infinity)) return false;
    return std::isfinite(qv::checked(PyNumber_Float(price.ptr())).cast<double>());
  } catch (py::error_already_set& error) {
    // A signalling decimal NaN raises even on equality.
    if (error.matches(qv::lookup("decimal", "InvalidOperation")) || error.matches(PyExc_TypeError) ||
        error.matches(PyExc_ValueError) || error.matches(PyExc_OverflowError))
      return false;
    throw;
  }
}

// Whether a price as the caller gave it is refused: one that is not a number
// (text among them, whose emptiness would otherwise read as "no price"), or a
// true one outside the accepted range. None and a zero are no price.
bool price_refused(py::handle price) {
  if (price.is_none()) return false;
  if (!PyNumber_Check(price.ptr())) return true;
  return qv::is_true(price) && !price_accepted(price);
}

bool is_bool(py::handle value) {
  return PyBool_Check(value.ptr()) || py::isinstance(value, qv::get<"bool_">(globals.get<"np">()));
}

// A volume as the gateway takes it: a plain integer (not a bool) from 1 to
// the largest its field holds.
bool volume_fits(py::handle volume) {
  if (!PyLong_Check(volume.ptr()) || PyBool_Check(volume.ptr())) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(volume.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  return overflow == 0 && value >= 1 && value <= kLargestVolume;
}

// What an amount asks for: nothing (it equals 0), a volume of whole
// contracts and its side, or a refusal.
struct Contracts {
  enum class Kind { none, some, refused } kind;
  py::object volume;  // a plain integer, when some
  bool sell = false;
};

Contracts no_contracts() { return {Contracts::Kind::none, {}}; }
Contracts refused_amount() { return {Contracts::Kind::refused, {}}; }

Contracts some(py::object volume, bool sell) {
  if (!volume_fits(volume)) return refused_amount();
  return {Contracts::Kind::some, std::move(volume), sell};
}

// An exact int or float is read here; any other number is asked through the
// host: `amount == 0`, then `abs(amount)`, its `int` and whether the two are
// equal (a fraction of a contract is refused, never cut), then `amount < 0`.
Contracts contracts_of(py::handle amount) {
  PyObject* raw = amount.ptr();
  if (is_bool(amount) || !PyNumber_Check(raw)) return refused_amount();
  if (PyLong_CheckExact(raw)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(raw, &overflow);
    if (overflow != 0 || value < -kLargestVolume || value > kLargestVolume) return refused_amount();
    if (value == 0) return no_contracts();
    return some(py::int_(value < 0 ? -value : value), value < 0);
  }
  if (PyFloat_CheckExact(raw)) {
    const double value = PyFloat_AS_DOUBLE(raw);
    if (value == 0) return no_contracts();
    const double size = std::fabs(value);
    if (!(size <= static_cast<double>(kLargestVolume)) || std::floor(size) != size) return refused_amount();
    return some(py::int_(static_cast<long long>(size)), value < 0);
  }
  try {
    if (qv::equals(amount, py::int_(0))) return no_contracts();
    py::object size = qv::checked(PyNumber_Absolute(raw));
    py::object volume = qv::to_int(size);
    if (!qv::equals(size, volume)) return refused_amount();
    return some(volume, amount < py::int_(0));
  } catch (py::error_already_set& error) {
    // Not finite (int's ValueError or OverflowError), a decimal signal, or a
    // number without an order or a size (TypeError): no whole contracts.
    if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError) || error.matches(PyExc_ArithmeticError))
      return refused_amount();
    throw;
  }
}

// The longest contract code taken. Exchange codes, option codes and spread
// codes are far shorter; anything longer is a mistake, never a contract.
constexpr Py_ssize_t kLongestCode = 64;

// A contract code as the gateway takes it: text of printable ASCII
// characters (spread codes hold a blank and '&'), neither empty nor longer
// than kLongestCode, not starting or ending with a blank.
bool plausible_code(py::handle code) {
  PyObject* raw = code.ptr();
  if (!PyUnicode_Check(raw) || !PyUnicode_IS_ASCII(raw)) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
  if (length == 0 || length > kLongestCode) return false;
  const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(raw));
  for (Py_ssize_t i = 0; i < length; ++i)
    if (chars[i] < 0x20 || chars[i] > 0x7e) return false;
  return chars[0] != ' ' && chars[length - 1] != ' ';
}

py::object route(py::handle self, py::object exception) {
  return qv::call_method<"_handle_exception">(self, exception);
}

py::object order_exception(py::object text) { return qv::call(globals.get<"OrderException">(), text); }

// The refusal of a contract code, shown in a bounded form: a code may be
// empty, hold control characters or run to megabytes.
py::object code_refusal(py::handle code) {
  return order_exception(format(kBadSymbol, qv::lookup("reprlib", "repr")(code)));
}

// The order number of an accepted reply's payload: `payload["order"]["order_no"]`
// where the payload and its `order` are dictionaries, else None.
py::object order_number(py::handle payload) {
  if (!PyDict_Check(payload.ptr())) return py::none();
  py::object order = broker::item_or(payload, "order", py::none());
  if (!PyDict_Check(order.ptr())) return py::none();
  return broker::item_or(order, "order_no", py::none());
}

// `params[key] = value` of a request dictionary made here.
void put(const py::dict& params, const char* key, py::handle value) {
  qv::checked_status(PyDict_SetItem(params.ptr(), qv::interned(key).ptr(), value.ptr()));
}

py::dict order_fields(py::handle symbol, const Contracts& contracts, py::handle price, const py::dict& order_params) {
  py::dict params;
  const bool priced = qv::is_true(price);
  if (priced) put(params, "limit_price", qv::checked(PyNumber_Float(price.ptr())));
  put(params, "direction", py::int_(contracts.sell ? 2 : 1));
  put(params, "order_price_type", py::int_(priced ? 1 : 4));
  put(params, "volume_total_original", contracts.volume);
  py::object info = qv::call(globals.get<"get_security_info">(), qv::call_method<"upper">(symbol));
  py::object code = qv::getattr_or(info, qv::name<"symbol_hq">(), qv::interned(""));
  put(params, "instrument_id", qv::is_true(code) ? code : py::reinterpret_borrow<py::object>(symbol));
  put(params, "comb_offset_flag", qv::interned("0"));
  put(params, "comb_hedge_flag", qv::interned("0"));
  qv::checked_status(PyDict_Update(params.ptr(), order_params.ptr()));
  return params;
}

// `order_params.pop("dry_run", False)` of the keywords dictionary the call collected.
py::object pop_dry_run(const py::dict& order_params) {
  const py::handle key = qv::name<"dry_run">();
  PyObject* found = PyDict_GetItemWithError(order_params.ptr(), key.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    return py::bool_(false);
  }
  py::object value = py::reinterpret_borrow<py::object>(found);
  qv::checked_status(PyDict_DelItem(order_params.ptr(), key.ptr()));
  return value;
}

py::object accepted(py::handle symbol, py::handle order_no, const py::dict& params) {
  py::object user_log = globals.get<"user_log">();
  qv::call_method<"info">(user_log, format(kPlaced, symbol, now_text(), order_no));
  broker::log_event(globals.get<"system_log">(), "info", "order_success",
                    broker::event_extra({{"status", broker::literal_text("success")}, {"order_id", py::reinterpret_borrow<py::object>(order_no)}}, params));
  if (order_no.is_none()) {
    qv::call_method<"warn">(user_log, format(kNoOrderNumber, symbol));
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(order_no);
}

py::object warn_zero_volume(py::handle symbol) {
  qv::call_method<"warn">(globals.get<"user_log">(), format(kZeroVolume, symbol));
  return py::none();
}

// The price, volume and direction of a request whose fields the caller's
// keywords may have replaced, checked as they will be sent: empty when they
// pass; None after the zero-volume warning; else the OrderException to route.
// A price field that is there is a number (None among the refused).
py::object refused_field(py::handle symbol, const py::dict& params) {
  if (PyObject* price = PyDict_GetItemWithError(params.ptr(), qv::name<"limit_price">().ptr())) {
    py::handle value(price);
    if (value.is_none() || price_refused(value)) return order_exception(format(kBadPrice, value));
  } else if (PyErr_Occurred()) {  // by hand: null alone is a missing key
    throw py::error_already_set();
  }
  py::object volume = broker::item(params, "volume_total_original");
  if (PyLong_Check(volume.ptr()) && !PyBool_Check(volume.ptr()) && qv::equals(volume, py::int_(0)))
    return warn_zero_volume(symbol);
  if (!volume_fits(volume)) return order_exception(format(kBadVolume, volume));
  py::object direction = broker::item(params, "direction");
  const bool known = PyLong_Check(direction.ptr()) && !PyBool_Check(direction.ptr()) &&
                     (qv::equals(direction, py::int_(1)) || qv::equals(direction, py::int_(2)));
  if (!known) return order_exception(format(kBadDirection, direction));
  return py::object();
}

// Whether a caught error of the insert call is the gateway SDK failing to read
// a reply that came without its header (`meta`): the gateway answered, so the
// order reached it, and only its number is unknown.
bool is_reply_without_meta(const py::error_already_set& error) {
  if (!error.matches(PyExc_KeyError)) return false;
  py::object args = qv::get<"args">(error.value());
  return PyTuple_GET_SIZE(args.ptr()) == 1 && qv::equals(py::handle(PyTuple_GET_ITEM(args.ptr(), 0)), py::str("meta"));
}

py::object place(py::handle self, py::handle symbol, py::object amount, py::object price, py::dict order_params) {
  if (!plausible_code(symbol)) return route(self, code_refusal(symbol));
  py::object policy = qv::get<"order_policy">(self);
  if (qv::is_true(policy)) {
    py::object varied = qv::call(policy, symbol, amount, price);
    if (qv::is_true(varied)) {
      py::object new_amount = qv::call_method<"get_vary_amount">(varied);
      py::object new_price = qv::call_method<"get_vary_price">(varied);
      amount = new_amount;
      price = new_price;
    }
  }
  if (price_refused(price)) return route(self, order_exception(format(kBadPrice, price)));
  const Contracts contracts = contracts_of(amount);
  if (contracts.kind == Contracts::Kind::none) return warn_zero_volume(symbol);
  if (contracts.kind == Contracts::Kind::refused) return route(self, order_exception(format(kBadVolume, amount)));
  py::object dry_run = pop_dry_run(order_params);
  py::dict params = order_fields(symbol, contracts, price, order_params);
  // The code sent may be the lookup's or a keyword's rather than the symbol.
  py::object code = broker::item(params, "instrument_id");
  if (!plausible_code(code)) return route(self, code_refusal(code));
  // The caller's keywords replaced fields: what will be sent is checked as the
  // positional values were.
  if (PyDict_GET_SIZE(order_params.ptr()) != 0) {
    if (py::object refused = refused_field(symbol, params)) return refused.is_none() ? refused : route(self, refused);
  }
  if (qv::is_true(dry_run)) return params;

  py::object order_no;
  try {
    py::object client = qv::get<"_trader_rpc">(self);
    py::object answer;
    try {
      answer = qv::call_method<"call_rpc">(client, qv::interned("insert_order"), params);
    } catch (py::error_already_set& error) {
      if (!is_reply_without_meta(error)) throw;
      return accepted(symbol, py::none(), params);
    }
    py::object reply = make_return(client, answer);
    if (!qv::is_true(broker::item(reply, "success")))
      return route(self, order_exception(format(kOrderFailed, symbol, rejection_text(reply))));
    order_no = order_number(broker::item(reply, "result"));
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    py::object reason = broker::formatted_trace(error);
    broker::log_event(globals.get<"system_log">(), "error", "order_fail",
                      broker::event_extra({{"status", broker::literal_text("fail")}, {"reason", reason}}, params));
    qv::HandlingException handling(error.value());
    // No reply in time: the gateway may have placed the order, so the caller
    // is told to look before placing it again (nothing is re-sent here).
    const char* text = error.matches(PyExc_TimeoutError) ? kFateUnknown : kOrderFailed;
    return route(self, order_exception(format(text, symbol, py::str(error.value()))));
  }
  return accepted(symbol, order_no, params);
}

std::vector<qv::Parameter> order_parameters(bool with_close_today) {
  std::vector<qv::Parameter> parameters{{"self"}, {"symbol"}, {"amount"}, {"price", py::none()}};
  if (with_close_today) parameters.push_back({"close_today", py::bool_(false)});
  return parameters;
}

// A shortcut: the direction and offset flag it fixes, then the caller's
// further keywords (which may replace them), sent through `order`.
py::object shortcut(int direction, const char* offset, bool has_close_today, std::vector<py::object>& values,
                    py::dict& order_params) {
  py::dict keywords;
  keywords["direction"] = py::int_(direction);
  keywords["comb_offset_flag"] = has_close_today && qv::is_true(values[4]) ? "3" : offset;
  qv::checked_status(PyDict_Update(keywords.ptr(), order_params.ptr()));
  return qv::attr(values[0], "order")(values[1], values[2], values[3], **keywords);
}

py::object order_method(const char* name, bool with_close_today, qv::RestBody body) {
  return qv::rest_function({name, std::string("BrokerFutures.") + name, kModule}, order_parameters(with_close_today),
                           "order_params", std::move(body));
}

py::object cancel_order(py::object self, py::object order_id) {
  py::dict params;
  params["order_no"] = order_id;
  const broker::Services services = broker::services(globals);
  try {
    py::object client = qv::get<"_trader_rpc">(self);
    py::object reply = make_return(client, qv::call_method<"call_rpc">(client, qv::interned("cancel_order"), params));
    if (!qv::is_true(broker::item(reply, "success")))
      qv::raise_instance(services.trade_exception(broker::percent(kCancelFailure, rejection_text(reply))));
    py::object number = order_number(broker::item(reply, "result"));
    if (!qv::is_true(number)) number = order_id;
    qv::call_method<"info">(globals.get<"user_log">(), format(kCancelled, number, now_text()));
    py::dict details;
    details["status"] = "success";
    details["order_no"] = order_id;
    broker::log_event(services.system_log, "info", "cancel_success", details);
    return broker::Record(globals.get<"NameDict">()).set("order_id", number).done();
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    py::dict details;
    details["status"] = "fail";
    details["order_no"] = order_id;
    broker::fail_with_trace(services, "cancel_fail", details, kCancelFailure, error);
  }
}


// The shortcuts, in the order the class lists them.
struct Shortcut {
  const char* name;
  int direction;
  const char* offset;
  bool has_close_today;
};
constexpr Shortcut kShortcuts[] = {
    {"buy_open", 1, "0", false}, {"sell_close", 2, "1", true}, {"sell_open", 2, "0", false}, {"buy_close", 1, "1", true}};

}  // namespace

void define_order_entry(qv::ClassBuilder& futures) {
  futures.attr("order", order_method("order", false, [](std::vector<py::object>& values, py::dict& order_params) {
    return place(values[0], values[1], values[2], values[3], order_params);
  }));
  for (const Shortcut& entry : kShortcuts) {
    futures.attr(entry.name, order_method(entry.name, entry.has_close_today,
                                          [entry](std::vector<py::object>& values, py::dict& order_params) {
                                            return shortcut(entry.direction, entry.offset, entry.has_close_today,
                                                            values, order_params);
                                          }));
  }
}

void define_cancel(qv::ClassBuilder& futures) {
  futures.def("cancel_order", &cancel_order, py::arg("self"), py::arg("order_id"));
}

}  // namespace broker_futures
