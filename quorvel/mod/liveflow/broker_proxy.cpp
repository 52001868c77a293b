// quorvel.mod.liveflow.broker_proxy: what a live run uses to reach its broker.
//
// OrderPolicy hands back the amount and price it was built with. BrokerProxy
// forwards orders to every bound trading interface, answers account and
// position queries from the first, and copies the broker's cash and positions
// into the engine's stock account.
//
// The copy reads the broker once (one account query, one positions query),
// checks every value it will write and refuses a futures interface before it
// writes anything, so a broker that fails, a record that lacks a field or
// holds a value of another kind, or a portfolio without a stock account leave
// the account as it was. The writes then come from that one snapshot: a holding
// closed at the broker between two queries can no longer survive the copy.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/declared_function.hpp"
#include "qv/handling_exception.hpp"
#include "qv/kept.hpp"
#include "qv/membership.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

// ---- OrderPolicy ------------------------------------------------------------------

void policy_init(py::object self, py::object symbol, py::object amount, py::object price) {
  qv::set<"symbol">(self, symbol);
  qv::set<"amount">(self, amount);
  qv::set<"price">(self, price);
}

// ---- BrokerProxy: construction, orders, queries ----------------------------------------

void proxy_init(py::object self, py::object trade_api, py::object signal_mode) {
  if (PyList_Check(trade_api.ptr())) {
    qv::set<"trade_api">(self, trade_api[py::int_(0)]);  // an empty list fails here, as indexing does
    qv::set<"trade_apis">(self, trade_api);
  } else {
    qv::set<"trade_api">(self, trade_api);
    qv::set<"trade_apis">(self, py::none());
  }
  qv::set<"signal_mode">(self, signal_mode);
}

// `error.sent_results = results` inside the `except` that caught it: an error
// that cannot take the attribute (AttributeError) leaves without it; any other
// error of the assignment (an interrupt, a memory error, a failing
// `__setattr__`) leaves in its place, chained to it.
void attach_sent_results(py::error_already_set& error, py::handle results) {
  qv::HandlingException handling(error.value());
  try {
    qv::checked_status(PyObject_SetAttr(error.value().ptr(), qv::name<"sent_results">().ptr(), results.ptr()));
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_AttributeError)) throw;
  }
}

// Orders go to every bound interface in list order. When one fails, the
// results of the interfaces already called travel with its error as
// `sent_results`, so a caller knows which orders went out and never sends
// them again.
py::object order(py::args args, py::kwargs kwargs) {
  py::object self;
  py::tuple rest;
  if (!args.empty()) {
    self = args[0];
    rest = qv::checked(PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr())));
  } else if (kwargs.contains("self")) {  // `def order(self, *args, **kwargs)` takes self by keyword too
    self = kwargs.attr("pop")("self");
    rest = py::tuple();
  } else {
    qv::raise(PyExc_TypeError, "BrokerProxy.order() missing 1 required positional argument: 'self'");
  }
  py::object apis = qv::get<"trade_apis">(self);
  if (apis.is_none()) return qv::get<"trade_api">(self).attr(qv::name<"order">())(*rest, **kwargs);
  py::list results;
  for (py::handle api : py::reinterpret_borrow<py::iterable>(apis)) {
    py::dict own_kwargs = qv::checked(PyDict_Copy(kwargs.ptr()));
    try {
      results.append(api.attr(qv::name<"order">())(*rest, **own_kwargs));
    } catch (py::error_already_set& error) {
      attach_sent_results(error, results);
      throw;
    }
  }
  return results;
}

// The interface queries answer from: a wrapped interface (`trade_api` of the
// primary one) is looked through once.
py::object account_source(py::handle self) {
  py::object primary = qv::get<"trade_api">(self);
  if (qv::has_attr(primary, "trade_api")) return primary.attr("trade_api");
  return primary;
}

// ---- the copy: module functions ---------------------------------------------------------

// ---- checks of what the broker reports ------------------------------------------------

[[noreturn]] void refuse(const std::string& text) {
  qv::raise(qv::lookup("quorvel.utils.exception", "TradeException"), text);
}

// A value the copy writes as money or a quantity: a real number, not a flag.
void check_number(py::handle value, const std::string& what) {
  const py::object& real = qv::kept_for_process([] { return qv::lookup("numbers", "Real"); });
  const bool number = !PyBool_Check(value.ptr()) && py::isinstance(value, real);
  if (!number) refuse("同步失败: " + what + " 不是数值: " + py::repr(value).cast<std::string>());
}

// The number as a double; a value too large for one (OverflowError) is
// infinite here. Any other error of the conversion is raised.
double as_double(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  // by hand: -1.0 is also a value; an OverflowError is the answer "too large"
  if (number == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return std::numeric_limits<double>::infinity();
  }
  return number;
}

// A price the broker reports (a cost basis may be below zero once gains
// were taken out): finite.
void check_price(py::handle value, const std::string& what) {
  check_number(value, what);
  if (!std::isfinite(as_double(value)))
    refuse("同步失败: " + what + " 不是有限数值: " + py::repr(value).cast<std::string>());
}

// Cash: finite and not below zero. NaN, an infinity or a debt taken into the
// stock account would spread through every value of the book.
void check_money(py::handle value, const std::string& what) {
  check_number(value, what);
  const double number = as_double(value);
  if (!std::isfinite(number) || number < 0)
    refuse("同步失败: " + what + " 不是有限的非负金额: " + py::repr(value).cast<std::string>());
}

// Shares above this cannot each be counted in a double; no account holds so many.
constexpr double kMostShares = 9007199254740992.0;  // 2**53

// A share count: a whole number from zero to 2**53.
void check_shares(py::handle value, const std::string& what) {
  check_number(value, what);
  const double number = as_double(value);
  if (!std::isfinite(number) || number < 0 || number > kMostShares || std::floor(number) != number)
    refuse("同步失败: " + what + " 不是有效的股数 (0 到 2**53 的整数): " + py::repr(value).cast<std::string>());
}

void write_cash(py::handle account, py::handle available, py::handle frozen) {
  py::object total = py::reinterpret_borrow<py::object>(available) + py::reinterpret_borrow<py::object>(frozen);
  qv::set<"_frozen_cash">(account, frozen);
  qv::set<"_total_cash">(account, total);
}

void write_position(py::handle position, py::handle amount, py::handle cost_basis, py::handle frozen_amount) {
  qv::set<"_quantity">(position, amount);
  qv::set<"_avg_price">(position, cost_basis);
  qv::set<"_non_closable">(position, py::int_(0));
  qv::set<"_frozen">(position, frozen_amount);
  qv::set<"_transaction_cost">(position, py::int_(0));
}

void async_account(py::object account, py::object real_account) {
  py::object frozen = real_account.attr("frozen_cash");
  py::object available = real_account.attr("available_cash");
  check_money(available, "available_cash");
  check_money(frozen, "frozen_cash");
  write_cash(account, available, frozen);
}

// Codes are collected first and deleted afterwards, so the container is not
// changed while it is iterated.
void clean_positions(py::object positions, py::object real_positions) {
  std::vector<py::object> gone;
  const qv::Membership reported(real_positions);  // a list of codes too, without a walk per holding
  for (py::handle code : positions)
    if (!reported.holds(code)) gone.push_back(py::reinterpret_borrow<py::object>(code));
  for (const py::object& code : gone)
    qv::checked_status(PyObject_DelItem(positions.ptr(), code.ptr()));
}

void async_position(py::object position, py::object real_position) {
  py::object amount = real_position.attr("amount");
  py::object cost_basis = real_position.attr("cost_basis");
  py::object frozen_amount = real_position.attr("frozen_amount");
  check_shares(amount, "amount");
  check_price(cost_basis, "cost_basis");
  check_shares(frozen_amount, "frozen_amount");
  write_position(position, amount, cost_basis, frozen_amount);
}

// ---- the copy: one checked snapshot -------------------------------------------------------

// A futures interface keeps no stock positions: its records have no cost
// basis, and copying them would empty the stock account.
bool is_futures_interface(py::handle source) {
  py::object futures_module;
  try {
    futures_module = py::module_::import("quorvel.mod.tradeapi.api.broker_futures");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return false;  // no futures interface in this installation, so none can be bound
  }
  return py::isinstance(source, futures_module.attr("BrokerFutures"));
}

constexpr const char* kFuturesRefused = "同步失败: 期货接口的资金和持仓不能同步到股票账户";

struct PositionRow {
  py::object symbol, amount, cost_basis, frozen_amount;
};

struct Snapshot {
  py::object available, frozen;
  py::object real_positions;  // the mapping as the broker answered it
  std::vector<PositionRow> rows;
};

Snapshot read_snapshot(py::handle self) {
  py::object source = account_source(self);
  if (is_futures_interface(source)) refuse(kFuturesRefused);
  Snapshot snapshot;
  py::object real_account = source.attr("portfolio");
  snapshot.frozen = real_account.attr("frozen_cash");
  snapshot.available = real_account.attr("available_cash");
  check_money(snapshot.available, "available_cash");
  check_money(snapshot.frozen, "frozen_cash");
  snapshot.real_positions = source.attr("positions");
  for (py::handle pair : qv::call_method<"items">(snapshot.real_positions)) {
    py::object entry = pair[py::int_(1)];
    std::string key = py::str(pair[py::int_(0)]).cast<std::string>();
    if (!qv::has_attr(entry, "cost_basis")) refuse(kFuturesRefused);
    PositionRow row{entry.attr("symbol"), entry.attr("amount"), entry.attr("cost_basis"),
                    entry.attr("frozen_amount")};
    if (!PyUnicode_Check(row.symbol.ptr()))
      refuse("同步失败: 持仓 " + key + " 的 symbol 不是文本: " + py::repr(row.symbol).cast<std::string>());
    check_shares(row.amount, "持仓 " + key + " 的 amount");
    check_price(row.cost_basis, "持仓 " + key + " 的 cost_basis");
    check_shares(row.frozen_amount, "持仓 " + key + " 的 frozen_amount");
    snapshot.rows.push_back(std::move(row));
  }
  return snapshot;
}

py::object sync_to_portfolio(py::object self, py::object portfolio_obj) {
  py::object account = qv::get<"equity_account">(portfolio_obj);
  Snapshot snapshot = read_snapshot(self);
  if (account.is_none()) refuse("同步失败: 组合中没有股票账户");
  py::object positions = qv::get<"_positions">(account);
  write_cash(account, snapshot.available, snapshot.frozen);
  clean_positions(positions, snapshot.real_positions);
  for (const PositionRow& row : snapshot.rows)
    write_position(qv::call_method<"get_or_create">(positions, row.symbol), row.amount, row.cost_basis,
                   row.frozen_amount);
  return portfolio_obj;
}

}  // namespace

QV_MODULE(broker_proxy, m) {
  py::object object = qv::lookup("builtins", "object");
  qv::ClassBuilder(m, "OrderPolicy", object)
      .def("__init__", &policy_init, py::arg("self"), py::arg("symbol"), py::arg("amount"), py::arg("price"))
      .def("get_vary_amount", [](py::object self) { return qv::get<"amount">(self); }, py::arg("self"))
      .def("get_vary_price", [](py::object self) { return qv::get<"price">(self); }, py::arg("self"))
      .finish();
  qv::ClassBuilder(m, "BrokerProxy", object)
      .def("__init__", &proxy_init, py::arg("self"), py::arg("trade_api"), py::arg("signal_mode") = true)
      .attr("order", qv::declared_function(&order, m, "BrokerProxy.order",
                                           {{"self"},
                                            {"args", qv::ShownParameter::Kind::var_positional},
                                            {"kwargs", qv::ShownParameter::Kind::var_keyword}}))
      .def_property("portfolio", [](py::object self) { return py::object(account_source(self).attr("portfolio")); })
      .def_property("positions", [](py::object self) { return py::object(account_source(self).attr("positions")); })
      .def("sync_to_portfolio", &sync_to_portfolio, py::arg("self"), py::arg("portfolio_obj"))
      .finish();
  qv::def_function(m, "_async_account", &async_account, {{"account"}, {"real_account"}});
  qv::def_function(m, "_clean_positions", &clean_positions, {{"positions"}, {"real_positions"}});
  qv::def_function(m, "_async_position", &async_position, {{"position"}, {"real_position"}});
}
