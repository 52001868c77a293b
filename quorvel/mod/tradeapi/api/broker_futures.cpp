// quorvel.mod.tradeapi.api.broker_futures: one futures account at its
// broker's gateway, through a gateway client of its own.
//
// Every operation follows one call convention: the request fields, a guard
// catching the host's `Exception` family, the call, `make_return` on each
// reply pair (streamed parts saying "结果为空" are skipped), the success or
// failure event with the request fields, and a `TradeException` carrying the
// formatted trace. Order entry routes its failures through
// `_handle_exception` instead (broker_futures_orders.cpp).
#include <pybind11/pybind11.h>

#include <utility>

#include "broker_futures.hpp"
#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/datetime_text.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace broker_futures {

// The module's names, filled by `bind` once module init has imported them; each `globals.get`
// afterwards reads the module's current value.
qv::ModuleGlobals globals;

namespace {

// A streamed part that is refused but whose `msg` holds this text is skipped rather than raised as
// a failure.
constexpr const char* kEmptyResult = "结果为空";

// The ids and password are stored as text whatever the caller passed, so an account id of 12345 is
// kept as "12345".
py::object text_of(py::handle value) { return py::str(value); }

void init(py::object self, py::object broker_id, py::object account_id, py::object password, py::object encoding,
          py::object ignore_order_exception, py::object order_policy) {
  qv::set<"broker_id">(self, text_of(broker_id));
  qv::set<"account_id">(self, text_of(account_id));
  qv::set<"password">(self, text_of(password));
  qv::set<"encoding">(self, encoding);
  qv::set<"user_id">(self, qv::call(globals.get<"get_user_id">()));
  qv::set<"order_policy">(self, order_policy);
  qv::set<"ignore_order_exception">(self, ignore_order_exception);
  // This runs last because `_connect_rpc` reads the broker id, account id and password set above.
  // It is called through the instance, so a subclass's override runs instead.
  qv::call_method<"_connect_rpc">(self);
}

// Only an `OrderException` is swallowed, and only while `ignore_order_exception` is true: its text
// goes to the user log and None is returned, which order entry then returns. Any other exception,
// or the flag false, is raised again.
py::object handle_exception(py::object self, py::object e) {
  if (qv::is_true(qv::get<"ignore_order_exception">(self))) {
    if (py::isinstance(e, globals.get<"OrderException">())) {
      qv::call_method<"error">(globals.get<"user_log">(), py::str(e));
      return py::none();
    }
  }
  qv::raise_instance(e);
}

// Each object gets a client of its own, built from its stored credentials; a second call replaces
// the first client.
void connect_rpc(py::object self) {
  qv::set<"_trader_rpc">(self, qv::call(globals.get<"GatewayClient">(), qv::get<"broker_id">(self),
                                        qv::get<"account_id">(self), qv::get<"password">(self)));
}

bool is_empty_result(py::handle reply) {
  py::object message = broker::item(reply, "msg");
  // When `msg` is text, this is a substring test, so a message that merely contains "结果为空" counts
  // as empty.
  return qv::checked_status(PySequence_Contains(message.ptr(), py::str(kEmptyResult).ptr())) == 1;
}

// Raised inside `run_query`'s guard, so a refused reply takes the same path as any other caught
// failure.
[[noreturn]] void reject(const GatewayCall& call, py::handle reply) {
  py::object trade_exception = globals.get<"TradeException">();
  qv::raise_instance(trade_exception(broker::percent(call.texts.failure_format, rejection_text(reply))));
}

}  // namespace

py::object make_return(py::handle client, py::handle pair) {
  // A reply pair must unpack to exactly two values, `(meta, payload)`, which the client turns into
  // one reply dictionary.
  std::vector<py::object> parts = qv::unpack(pair, 2);
  return qv::call_method<"make_return">(client, parts[0], parts[1]);
}

py::object rejection_text(py::handle reply) {
  py::object message = broker::item_or(reply, "msg", py::none());
  // A `msg` that is missing, None or empty falls back to the generic bad-input text.
  return qv::is_true(message) ? message : py::object(py::str(broker::kBadInput));
}

py::object now_text() {
  py::object now = qv::call_method<"now">(qv::get<"datetime">(globals.get<"datetime">()));
  return qv::datetime_text(now);
}

py::object run_query(py::handle self, const GatewayCall& call, py::dict params,
                     const std::function<py::object(py::handle)>& on_reply, const std::function<py::object()>& answer) {
  // The services are read once, before the guard, so the success and failure events go to the same
  // logger that was current when the call started.
  const broker::Services services = broker::services(globals);
  try {
    py::object client = qv::get<"_trader_rpc">(self);
    py::object method = py::str(call.method);
    if (!call.stream) {
      py::object reply = make_return(client, qv::call_method<"call_rpc">(client, method, params));
      if (!qv::is_true(broker::item(reply, "success"))) reject(call, reply);
      broker::log_event(services.system_log, "info", call.texts.success_event,
                        broker::event_extra({{"status", broker::literal_text("success")}}, params));
      // A single-answer call hands `on_reply` the whole reply, and its return value is the query's
      // result.
      return on_reply(reply);
    }
    py::object parts = qv::attr(client, "call_rpc")(method, params, py::arg("stream") = true);
    for (py::handle pair : parts) {
      py::object reply = make_return(client, pair);
      if (!qv::is_true(broker::item(reply, "success"))) {
        // With every part empty, `on_reply` never runs and `answer` sees nothing gathered.
        if (is_empty_result(reply)) continue;
        reject(call, reply);
      }
      // Only the part's `result` is passed on, and `on_reply`'s return value is dropped.
      on_reply(broker::item(reply, "result"));
    }
    broker::log_event(services.system_log, "info", call.texts.success_event,
                      broker::event_extra({{"status", broker::literal_text("success")}}, params));
    return answer();
  } catch (py::error_already_set& error) {
    // Errors outside the ordinary family propagate unchanged, with no failure event logged.
    if (!qv::is_ordinary(error)) throw;
    broker::fail_with_trace(services, call.texts.fail_event,
                            broker::event_extra({{"status", broker::literal_text("fail")}}, params),
                            call.texts.failure_format, error);
  }
}

}  // namespace broker_futures

QV_MODULE(broker_futures, m) {
  using namespace broker_futures;
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  qv::import_from(m, "enum", "Enum");
  qv::import_from(m, "quorvel.utils.logger", "user_log");
  qv::import_from(m, "quorvel.utils.logger", "system_log");
  qv::import_from(m, "quorvel.mod.talvo.utils.paths", "get_user_id");
  qv::import_from(m, "quorvel.utils.exception", "TradeException");
  qv::import_from(m, "quorvel.utils.exception", "OrderException");
  qv::import_from(m, "quorvel.mod.talvo.research.study_api", "get_security_info");
  py::object trade_api = qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "TradeAPI");
  py::object mixin = qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "SideMixin");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.utils", "NameDict");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.futures_gw_client", "GatewayClient");
  // The imports above must all be done before this bind, since `globals` resolves names that the
  // module already holds.
  globals.bind(m);

  py::list members;
  for (const auto& [name, value] : {std::pair{"BUY", 1}, {"SALE", 2}, {"PURCHASE", 4}, {"REDEEM", 5}})
    members.append(py::make_tuple(name, value));
  // Setting `module` and `qualname` makes the functional `Enum` API report `SIDE` as this module's
  // own, with members BUY=1, SALE=2, PURCHASE=4 and REDEEM=5.
  py::object sides = globals.get<"Enum">()("SIDE", members, py::arg("module") = kModule, py::arg("qualname") = "SIDE",
                                           py::arg("type") = mixin);
  m.attr("SIDE") = sides;

  qv::ClassBuilder futures(m, "BrokerFutures", trade_api);
  futures.attr("SIDE", sides)
      .def("__init__", &init, py::arg("self"), py::arg("broker_id"), py::arg("account_id"), py::arg("password"),
           py::arg("encoding") = "utf-8", py::arg("ignore_order_exception") = false,
           py::arg("order_policy") = py::none())
      .def("_handle_exception", &handle_exception, py::arg("self"), py::arg("e"))
      .def("_connect_rpc", &connect_rpc, py::arg("self"));
  // The order, query and cancel methods from the other source files are added before `finish`
  // completes the class.
  define_order_entry(futures);
  define_queries(futures);
  define_cancel(futures);
  futures.finish();

  py::list exported;
  exported.append("BrokerFutures");
  // Star imports export only `BrokerFutures`, not `SIDE` or the imported names.
  m.attr("__all__") = exported;
}
