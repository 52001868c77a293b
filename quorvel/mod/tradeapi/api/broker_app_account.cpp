// TradeAPI: one stock account at the local trading terminal. Its token is
// found among the terminal's online accounts on the first query and kept;
// funds and holdings are asked afresh on every read.
#include <pybind11/pybind11.h>

#include "broker_app.hpp"
#include "broker_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace broker_app {
namespace {

constexpr long kOnlineAccountsReqType = 594177;
constexpr const char* kNoSuchAccount = "该账户不存在!";
constexpr const char* kLookupFailed = "获取账户({})：失败({}).";
constexpr const char* kMalformedAccounts = "账户列表回报格式有误";

constexpr broker::AccountQuery kPortfolio{1201, 500016, broker::kPortfolioTexts};
constexpr broker::AccountQuery kPositions{1202, 500015, broker::kPositionsTexts};

constexpr broker::PositionFields kStockPosition{"SecurityName", "ActualAmt", "FrozenQty", "AvailableStockBalance",
                                                "MarketValue", "CostPrice", "MarketPrice"};

void init(py::object self, py::object account_id) {
  qv::set<"account_id">(self, account_id);
  qv::set<"_trader_rpc">(self, qv::call(globals.get<"TraderRPC">()));
  qv::set<"timeout">(self, py::int_(6));
  qv::set<"_trade_type">(self, py::str("0"));
  qv::set<"_account_token">(self, py::none());
}

// The reply's `id`, or None where the reply is not a dictionary or has none.
py::object reply_id(py::handle reply) {
  return PyDict_Check(reply.ptr()) ? broker::item_or(reply, "id", py::none()) : py::object(py::none());
}

[[noreturn]] void lookup_failed(py::handle reply, py::object message) {
  py::object text = py::str(kLookupFailed).attr("format")(reply_id(reply), message);
  qv::raise_instance(globals.get<"TradeException">()(text));
}

// The token of the first online account that is this object's, or empty when
// none is. Raises the host's error where the reply is not shaped as the
// terminal's list of accounts (a text where a dictionary belongs, a matching
// entry without a token).
py::object find_token(py::handle self, py::handle reply) {
  if (!PyDict_Check(reply.ptr())) qv::raise(PyExc_TypeError, "reply is not a dictionary");
  py::object result = broker::item_or(reply, "result", py::none());
  if (result.is_none()) result = py::dict();
  py::object account_id = qv::get<"account_id">(self);
  py::object trade_type = qv::get<"_trade_type">(self);
  for (py::handle entry : broker::item_or(result, "Accounts", py::list())) {
    if (!qv::equals(broker::item_or(entry, "AccountID", py::none()), account_id)) continue;
    if (!qv::equals(broker::item_or(entry, "TradeType", py::none()), trade_type)) continue;
    py::object token = broker::item(entry, "fund_token");
    if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0)
      qv::raise(PyExc_TypeError, "fund_token is not a text");
    return token;
  }
  return py::object();
}

py::object get_account_token(py::object self, py::object force) {
  if (!qv::is_true(force)) {
    py::object cached = qv::get<"_account_token">(self);
    if (!cached.is_none()) return cached;
  }
  py::dict params;
  params["action"] = "getOnlineAccount";
  py::dict request;
  request["ReqType"] = py::int_(kOnlineAccountsReqType);
  request["params"] = params;
  // Transport failures pass unchanged; a reply the lookup cannot read is the
  // lookup's own failure, chained to what went wrong in it.
  py::object reply = qv::call_method<"call_rpc_json">(qv::get<"_trader_rpc">(self), request);
  py::object token;
  try {
    token = find_token(self, reply);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    py::object text = py::str(kLookupFailed).attr("format")(reply_id(reply), py::str(kMalformedAccounts));
    broker::raise_from_handler(globals.get<"TradeException">(), text, error);
  }
  if (!token) lookup_failed(reply, broker::reply_error_message(reply, kNoSuchAccount));
  qv::set<"_account_token">(self, token);
  return token;
}

py::object portfolio(py::object self) {
  return broker::run_account_query(self, kPortfolio, broker::services(globals), [&](py::handle result) -> py::object {
    py::object row = broker::item(result, "Array")[py::int_(0)];
    // Each a number; cash available or frozen is never below 0.
    return broker::Record(globals.get<"NameDict">())
        .set("available_cash", broker::checked_number(broker::item(row, "AvailableValue"), "AvailableValue", true))
        .set("market_value", broker::checked_number(broker::item(row, "MarketValue"), "MarketValue"))
        .set("total_value", broker::checked_number(broker::item(row, "TotalAssets"), "TotalAssets"))
        .set("frozen_cash", broker::checked_number(broker::item(row, "FrozenValue"), "FrozenValue", true))
        .done();
  });
}

py::object positions(py::object self) {
  return broker::run_account_query(self, kPositions, broker::services(globals), [&](py::handle result) {
    return broker::position_records(broker::row_context(self, globals), result, kStockPosition);
  });
}

// The shared client stays with `TraderRPC`; only this object's reference goes.
// Only its absence (AttributeError) is quiet; an interrupt, a memory error or
// a failing `__delattr__` is raised.
void finalize(py::object self) {
  try {
    qv::checked_status(PyObject_DelAttr(self.ptr(), qv::name<"_trader_rpc">().ptr()));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
  }
}

}  // namespace

py::object make_trade_api(py::module_& m, py::object sides, py::object market, py::object price_types) {
  qv::ClassBuilder trade_api(m, "TradeAPI", qv::lookup("builtins", "object"));
  trade_api.attr("SIDE", sides)
      .attr("MARKET", market)
      .attr("PRICETYPE", price_types)
      .def("__init__", &init, py::arg("self"), py::arg("account_id"))
      .def("_get_account_token", &get_account_token, py::arg("self"), py::arg("force") = false)
      .def_property("portfolio", &portfolio)
      .def_property("positions", &positions);
  define_list_queries(trade_api);
  define_order_push(trade_api);
  trade_api.def("__del__", &finalize, py::arg("self"));
  return trade_api.finish();
}

}  // namespace broker_app
