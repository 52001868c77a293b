// quorvel.mod.tradeapi.api.broker_margin: one margin (credit) account at the
// local trading terminal. The stock account's object with the margin
// account's kind ("2"), its own market-number table, and the request types,
// function ids and reply fields of the terminal's margin functions.
#include <pybind11/pybind11.h>

#include <array>

#include "broker_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/fast_function.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker_margin {
namespace {

namespace py = pybind11;
using broker::Convert;
using broker::Entry;
using broker::Read;

// This is the module name that the fast `secondary_orders` function reports as its own.
constexpr const char* kModule = "quorvel.mod.tradeapi.api.broker_margin";

// Bound to the module at init; every query reads NameDict, TradeAPI and pandas through it.
qv::ModuleGlobals globals;

// Each query pairs a request type and a function id, which broker::account_request writes as
// `ReqType` and `FunID`, with the texts that report its outcome.
constexpr broker::AccountQuery kPortfolio{1205, 501001, broker::kPortfolioTexts};
constexpr broker::AccountQuery kPositions{1206, 501002, broker::kPositionsTexts};
constexpr broker::AccountQuery kTrades{1208, 501004, broker::kTradesTexts};
constexpr broker::AccountQuery kOrders{1204, 500013, broker::kOrdersTexts};
constexpr broker::AccountQuery kStocks{1435, 501005, {"stocks_success", "stocks_fail", "标的查询失败(", "标的查询失败: %s"}};

// These are the reply field names broker::position_records reads for this account's positions;
// `SecurityID` and `NetMoney` are fixed there instead.
constexpr broker::PositionFields kMarginPosition{"Symbol", "ActualAmt", "FrozenAmt", "AvailableAmt",
                                                 "OutMainCntryUIndex", "AvgPx", "LastPx"};

// Funds entries: the two marked required are read by key, the others default
// to 0. Each is a number; cash available or frozen is never below 0 (debts,
// quotas and margins are left their sign).
struct FundsEntry {
  const char* key;
  const char* field;
  bool required;
  bool non_negative = false;
};
// `total_value` is read from `FundAsset` here, whereas the futures account sums it from available
// funds and margin.
constexpr std::array<FundsEntry, 10> kFunds{{
    {"available_cash", "EnableBalance", true, true},
    {"market_value", "MarketValue", false},
    {"total_value", "FundAsset", true},
    {"frozen_cash", "FrozenBalance", false, true},
    {"finance_debt", "FinCompactalance", false},
    {"stock_debt", "SloCompactBalance", false},
    {"total_debt", "TotalDebit", false},
    {"net_assets", "WT_ZJ_JZC", false},
    {"finance_available", "FinEnableQuota", false},
    {"available_margin", "AvailableMargin", false},
}};

// `symbol` is `SecurityID` with its market suffix from symbol_of. A missing `SettleDate` reads as
// empty text, but `TransactTime` is read by key and must be text.
constexpr std::array<Entry, 7> kTradeRecord{{
    {"symbol", "SecurityID", Read::key, Convert::symbol},
    {"name", "Symbol"},
    {"secondary_order_id", "OrderID"},
    {"amount", "TradeVolume", Read::key, Convert::quantity},
    {"side", "Side", Read::key, Convert::side},
    {"trade_price", "AvgPx", Read::key, Convert::number},
    {"datetime", "SettleDate", Read::or_empty, Convert::time, "TransactTime"},
}};

// Like the trade record, plus `price_type` and `status`, which become None when absent; both
// `amount` and `trade_amount` must be numbers not below 0.
constexpr std::array<Entry, 11> kOrderRecord{{
    {"symbol", "SecurityID", Read::key, Convert::symbol},
    {"name", "Symbol"},
    {"secondary_order_id", "OrderID"},
    {"amount", "OrderQty", Read::key, Convert::quantity},
    {"side", "Side", Read::key, Convert::side},
    {"price", "Price", Read::key, Convert::number},
    {"price_type", "OrderTypeMsg", Read::or_none},
    {"datetime", "TradeDate", Read::or_empty, Convert::time, "OrderEntryTime"},
    {"status", "OrderStatusMsg", Read::or_none},
    {"trade_amount", "TradeVolume", Read::key, Convert::quantity},
    {"trade_price", "AvgPx", Read::key, Convert::number},
}};

constexpr std::array<Entry, 3> kStockRecord{{
    {"symbol", "SecurityID", Read::key, Convert::symbol},
    {"name", "Symbol"},
    {"market", "MarketName"},
}};

// Runs TradeAPI's own initializer, then sets `_trade_type` to "2" on the instance.
void init(py::object self, py::object account_id) {
  qv::attr(globals.get<"TradeAPI">(), "__init__")(self, account_id);
  qv::set<"_trade_type">(self, py::str("2"));
}

py::object portfolio(py::object self) {
  return broker::run_account_query(self, kPortfolio, broker::services(globals), [&](py::handle result) -> py::object {
    // Only the first row of `Array` is read, and an empty `Array` makes the indexing fail.
    py::object row = broker::item(result, "Array")[py::int_(0)];
    broker::Record record(globals.get<"NameDict">());
    py::object zero = py::int_(0);
    for (const FundsEntry& entry : kFunds)
      record.set(entry.key, broker::checked_number(entry.required ? broker::item(row, entry.field)
                                                                   : broker::item_or(row, entry.field, zero),
                                                    entry.field, entry.non_negative));
    return record.done();
  });
}

py::object positions(py::object self) {
  // Produces one record per security, keyed by symbol, through position_records.
  return broker::run_account_query(self, kPositions, broker::services(globals), [&](py::handle result) {
    return broker::position_records(broker::row_context(self, globals), result, kMarginPosition);
  });
}

// Shared by trades, orders and stocks: each row of `Array` becomes one record, and a reply without
// `Array` gives an empty list.
template <size_t N>
py::object list_query(py::handle self, const broker::AccountQuery& query, const std::array<Entry, N>& entries) {
  return broker::run_account_query(self, query, broker::services(globals), [&](py::handle result) -> py::object {
    return broker::records_of(broker::row_context(self, globals), result, entries);
  });
}

py::object get_tradelogs(py::object self) { return list_query(self, kTrades, kTradeRecord); }
py::object secondary_orders(py::object self) { return list_query(self, kOrders, kOrderRecord); }
py::object get_stocks(py::object self) { return list_query(self, kStocks, kStockRecord); }

}  // namespace
}  // namespace broker_margin

// The base class and its helpers come from broker_app, and pandas and traceback are set as module
// attributes before the globals are bound.
QV_MODULE(broker_margin, m) {
  using namespace broker_margin;
  py::object trade_api = qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "TradeAPI");
  qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "NameDict");
  qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "system_log");
  qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "TradeException");
  py::object rate_limit = qv::import_from(m, "quorvel.mod.tradeapi.api.broker_app", "rate_limit");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("traceback") = py::module_::import("traceback");
  globals.bind(m);

  // Codes ending in .SZ or .SH, and codes ending in .OF whose first character is 1 or 5, map to
  // the numbers given. The table becomes `re_convert` of a MARKET class derived from
  // TradeAPI.MARKET.
  py::dict to_number;
  to_number["^(.+)\\.SZ$"] = 81;
  to_number["^(.+)\\.SH$"] = 82;
  to_number["^(1.+)\\.OF$"] = 81;
  to_number["^(5.+)\\.OF$"] = 82;
  py::object market = qv::ClassBuilder(m, "MARKET", trade_api.attr("MARKET")).attr("re_convert", to_number).finish();

  // Built as a standalone function so that rate_limit can wrap it with `calls=1, period=3` and
  // broker::kQueryLimit as its message.
  py::object orders = qv::make_fast_function(
      &secondary_orders, {"secondary_orders", "BrokerMargin.secondary_orders", py::str(kModule), py::none()},
      {{"self"}});
  py::object limit =
      rate_limit(py::arg("calls") = 1, py::arg("period") = 3, py::arg("raise_message") = broker::kQueryLimit);
  // BrokerMargin derives from TradeAPI and carries the MARKET built above; its `secondary_orders`
  // is the rate-limited function rather than a plain method.
  qv::ClassBuilder(m, "BrokerMargin", trade_api)
      .attr("MARKET", market)
      .def("__init__", &init, py::arg("self"), py::arg("account_id"))
      .def_property("portfolio", &portfolio)
      .def_property("positions", &positions)
      .def("get_tradelogs", &get_tradelogs, py::arg("self"))
      .attr("secondary_orders", limit(orders))
      .def("get_stocks", &get_stocks, py::arg("self"))
      .finish();

  // `BrokerMargin` is the only name exported by a star import.
  py::list exported;
  exported.append("BrokerMargin");
  m.attr("__all__") = exported;
}
