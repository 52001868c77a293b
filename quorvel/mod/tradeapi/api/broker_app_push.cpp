// TradeAPI.register_push: the account's order pushes, turned into order
// records and handed to the caller's callback on the client's push thread.
//
// The client keeps one push queue per connection and every account of the
// process shares that connection, so the latest subscription receives every
// push (a pushed row names no account). A subscription that takes the place of
// another account's is logged, naming both.
#include <pybind11/pybind11.h>

#include "broker_app.hpp"
#include "broker_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker_app {
namespace {

constexpr long kSubscribeReqType = 1601;

// The account whose subscription receives the pushes of each client, by the
// client's identity while it lives (weakly held).
const py::object& subscribers() {
  return qv::kept_for_process([] { return qv::call(qv::lookup("weakref", "WeakKeyDictionary")); });
}

py::object account_of(py::handle self) {
  return py::make_tuple(qv::get<"account_id">(self), qv::get<"_trade_type">(self));
}

// Notes who now receives the pushes of `client`; a replaced subscription of
// another account gets a warning in the system log.
void note_subscriber(py::handle client, py::handle self) {
  py::object account = account_of(self);
  py::object previous;
  try {
    previous = qv::call_method<"get">(subscribers(), client);
    subscribers()[client] = account;
  } catch (py::error_already_set& error) {
    // A client that takes no weak reference (a stand-in) is not tracked.
    if (!error.matches(PyExc_TypeError)) throw;
    return;
  }
  if (previous.is_none() || qv::equals(previous, account)) return;
  py::dict details;
  details["previous_account_id"] = previous[py::int_(0)];
  details["previous_trade_type"] = previous[py::int_(1)];
  details["account_id"] = account[py::int_(0)];
  details["trade_type"] = account[py::int_(1)];
  details["reason"] = "推送只送往最新的订阅";
  broker::log_event(globals.get<"system_log">(), "warn", "register_push_replaced", details);
}

py::object make_handler(py::object self, py::object orderpush) {
  return py::cpp_function(
      [self, orderpush](py::object m, py::object d) -> py::object {
        (void)m;  // every packet of the push queue is a push
        py::object record = qv::call_method<"_trans_order">(self, py::object(d[py::str("params")]));
        if (qv::is_true(orderpush)) return qv::call(orderpush, record);
        return orderpush;
      },
      py::name("_handler"), py::arg("m"), py::arg("d"));
}

py::object register_push(py::object self, py::object orderpush) {
  py::dict params;
  params["action"] = "subscribe";
  params["Subkey"] = "entrustret";
  params["fund_token"] = qv::call_method<"_get_account_token">(self);
  py::dict request;
  request["ReqType"] = py::int_(kSubscribeReqType);
  request["params"] = params;
  py::object client = qv::get<"_trader_rpc">(self);
  py::object reply = qv::call_method<"call_rpc_json">(client, request);
  if (qv::is_true(broker::item_or(reply, "error", py::none()))) {
    py::object text = py::str("委托推送注册失败(") + py::str(broker::item_or(reply, "id", py::none())) +
                      py::str("): ") + py::str(broker::reply_error_message(reply, broker::kBadInput));
    qv::raise_instance(globals.get<"TradeException">()(text));
  }
  qv::call_method<"register_callback">(client, make_handler(self, orderpush));
  note_subscriber(client, self);
  return py::none();
}

}  // namespace

void define_order_push(qv::ClassBuilder& trade_api) {
  trade_api.def("register_push", &register_push, py::arg("self"), py::arg("orderpush") = py::none());
}

}  // namespace broker_app
