// TradeAPI's list queries: trades and orders through the terminal's account
// functions, order instructions through its instruction manager, and the row
// translators the instruction query and the order push use.
#include <pybind11/pybind11.h>

#include <array>

#include "broker_app.hpp"
#include "broker_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/fast_function.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace broker_app {
namespace {

using broker::Convert;
using broker::Entry;
using broker::Read;

// Filled by broker::percent with one value: the reply's msg (or broker::kBadInput when that is
// empty) when the terminal returns no result, or the formatted traceback when the query fails.
constexpr const char* kInstructionFailure = "委托查询失败: %s";
// Used by time_text to render a start or end time as year-month-day hour:minute:second text for
// the instruction query.
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
// Sent as the instruction query's ReqType, together with the method name new_instmanage.
constexpr long kInstructionReqType = 151553;

// Run by broker::run_account_query for get_tradelogs and secondary_orders respectively.
constexpr broker::AccountQuery kTrades{1203, 500014, broker::kTradesTexts};
constexpr broker::AccountQuery kOrders{1204, 500013, broker::kOrdersTexts};

// Each entry maps an output key to a row key, with a read mode and a conversion; entries that give
// only two names use the Entry defaults, and the datetime entry names a second row field for the
// time.
constexpr std::array<Entry, 8> kTradeRecord{{
    {"symbol", "SecurityID", Read::key, Convert::symbol},
    {"name", "SecurityName"},
    {"secondary_order_id", "OrderID"},
    {"amount", "TradeVolume", Read::key, Convert::quantity},
    {"side", "Side", Read::key, Convert::side},
    {"trade_price", "AvgPx", Read::key, Convert::number},
    {"datetime", "SettleDate", Read::or_empty, Convert::time, "TransactTime"},
    {"commission", "Commission", Read::key, Convert::number},
}};

// Differs from kPushedOrderRecord only in the price_type field (OrderTypeMsg instead of OrderType)
// and in the datetime entry, which reads OrderDate with Read::or_empty instead of Read::key and
// takes its time from OrderTime instead of OrderEntryTime.
constexpr std::array<Entry, 11> kOrderRecord{{
    {"symbol", "SecurityID", Read::key, Convert::symbol},
    {"name", "SecurityName"},
    {"secondary_order_id", "OrderID"},
    {"amount", "OrderQty", Read::key, Convert::quantity},
    {"side", "Side", Read::key, Convert::side},
    {"price", "OrderPrice", Read::key, Convert::number},
    {"price_type", "OrderTypeMsg"},
    {"datetime", "OrderDate", Read::or_empty, Convert::time, "OrderTime"},
    {"status", "OrderStatusMsg", Read::or_none},
    {"trade_amount", "TradeVolume", Read::key, Convert::quantity},
    {"trade_price", "AvgPx", Read::key, Convert::number},
}};

// The same record as a push row carries it.
constexpr std::array<Entry, 11> kPushedOrderRecord{{
    {"symbol", "SecurityID", Read::key, Convert::symbol},
    {"name", "SecurityName"},
    {"secondary_order_id", "OrderID"},
    {"amount", "OrderQty", Read::key, Convert::quantity},
    {"side", "Side", Read::key, Convert::side},
    {"price", "OrderPrice", Read::key, Convert::number},
    {"price_type", "OrderType"},
    {"datetime", "OrderDate", Read::key, Convert::time, "OrderEntryTime"},
    {"status", "OrderStatusMsg", Read::or_none},
    {"trade_amount", "TradeVolume", Read::key, Convert::quantity},
    {"trade_price", "AvgPx", Read::key, Convert::number},
}};

// Only this record carries order_id, cancel_amount and message, and only here is price_type
// converted through Convert::price_type.
constexpr std::array<Entry, 13> kInstructionRecord{{
    {"symbol", "security", Read::key, Convert::symbol},
    {"order_id", "instructionid"},
    {"secondary_order_id", "orderid"},
    {"amount", "qty", Read::key, Convert::quantity},
    {"side", "side", Read::key, Convert::side},
    {"price", "price", Read::key, Convert::number},
    {"price_type", "pricetype", Read::key, Convert::price_type},
    {"datetime", "date", Read::key, Convert::time, "time"},
    {"status", "statusmsg", Read::or_none},
    {"cancel_amount", "qtycancel", Read::key, Convert::quantity},
    {"trade_amount", "qtytrade", Read::key, Convert::quantity},
    {"trade_price", "avgpx", Read::key, Convert::number},
    {"message", "msg", Read::or_none},
}};

py::object get_tradelogs(py::object self) {
  return broker::run_account_query(self, kTrades, broker::services(globals), [&](py::handle result) {
    return broker::records_of(broker::row_context(self, globals), result, kTradeRecord);
  });
}

// Not bound directly: define_list_queries exposes it only through limited, so it shares the
// process-wide call limiter.
py::object secondary_orders(py::object self) {
  return broker::run_account_query(self, kOrders, broker::services(globals), [&](py::handle result) {
    return broker::records_of(broker::row_context(self, globals), result, kOrderRecord);
  });
}

py::object time_text(py::handle value) {
  py::object stamp = qv::call(qv::get<"Timestamp">(globals.get<"pd">()), value);
  return qv::call_method<"strftime">(stamp, kTimeFormat);
}

// The date range is sent only when both start_time and end_time are truthy; if only one is given,
// neither is sent.
py::dict instruction_request(py::handle self, py::handle order_id, py::handle start_time, py::handle end_time) {
  py::dict params;
  params["action"] = "query";
  params["instructionid"] = order_id;
  // The first call may query the terminal for the token; later calls return the cached one.
  params["fund_token"] = qv::call_method<"_get_account_token">(self);
  params["type"] = py::int_(1);
  if (qv::is_true(start_time) && qv::is_true(end_time)) {
    params["startdate"] = time_text(start_time);
    params["enddate"] = time_text(end_time);
  }
  py::dict request;
  request["ReqType"] = py::int_(kInstructionReqType);
  request["method"] = "new_instmanage";
  request["params"] = params;
  return request;
}

py::object get_orders(py::object self, py::object order_id, py::object start_time, py::object end_time) {
  py::dict request = instruction_request(self, order_id, start_time, end_time);
  broker::Services logs = broker::services(globals);
  try {
    py::object reply = qv::call_method<"call_rpc_json">(qv::get<"_trader_rpc">(self), request);
    py::object result = broker::item_or(reply, "result", py::none());
    // A missing, None or empty result counts as a failure and raises with the reply's msg.
    if (!qv::is_true(result)) {
      py::object message = broker::item_or(reply, "msg", py::none());
      if (!qv::is_true(message)) message = py::str(broker::kBadInput);
      qv::raise_instance(logs.trade_exception(broker::percent(kInstructionFailure, message)));
    }
    broker::log_event(logs.system_log, "info", "get_orders_success",
                      broker::event_extra({{"status", broker::literal_text("success")}}, request));
    broker::RowContext context = broker::row_context(self, globals);
    py::list records;
    // Only rows whose fund_token equals this account's token are kept; a row without fund_token
    // raises KeyError from broker::item. Within one call the token comes from the cache after the
    // first lookup.
    for (py::handle row : broker::rows_of(result, "orders")) {
      py::object token = qv::call_method<"_get_account_token">(self);
      if (!qv::equals(broker::item(row, "fund_token"), token)) continue;
      records.append(qv::call_method<"_trans_inst">(self, row));
    }
    return records;
  } catch (py::error_already_set& error) {
    // Errors that qv::is_ordinary rejects pass on unchanged; every other error is logged as
    // get_orders_fail and re-raised as the host's TradeException.
    if (!qv::is_ordinary(error)) throw;
    // Logs the failure event with the request (fund_token masked), then raises TradeException with
    // the formatted traceback, chained to the caught error.
    broker::fail_with_trace(logs, "get_orders_fail",
                            broker::event_extra({{"status", broker::literal_text("fail")}}, request),
                            kInstructionFailure, error);
  }
}

// Called by get_orders for each kept instruction row.
py::object trans_inst(py::object self, py::object item) {
  return broker::build_record(broker::row_context(self, globals), item, kInstructionRecord);
}

// Called by register_push's handler with each push packet's params.
py::object trans_order(py::object self, py::object item) {
  return broker::build_record(broker::row_context(self, globals), item, kPushedOrderRecord);
}

}  // namespace

void define_list_queries(qv::ClassBuilder& trade_api) {
  // A fast function taking only self. limited wraps it with one call per period of 3 and the
  // message broker::kQueryLimit; each call may pass raise_on_limit=False to get None instead of an
  // exception when the limiter refuses, or sleep_on_limit=True to wait and retry.
  py::object orders = qv::make_fast_function(&secondary_orders,
                                             {"secondary_orders", "TradeAPI.secondary_orders", py::str(kModule), py::none()},
                                             {{"self"}});
  trade_api.def("get_tradelogs", &get_tradelogs, py::arg("self"))
      .attr("secondary_orders", limited(orders, py::int_(1), py::int_(3), py::str(broker::kQueryLimit)))
      .def("get_orders", &get_orders, py::arg("self"), py::arg("order_id") = py::none(),
           py::arg("start_time") = py::none(), py::arg("end_time") = py::none())
      .def("_trans_inst", &trans_inst, py::arg("self"), py::arg("item"))
      .def("_trans_order", &trans_order, py::arg("self"), py::arg("item"));
}

}  // namespace broker_app
