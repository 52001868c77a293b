// quorvel.mod.stock.account_model.equity_account: the stock account.
//
// `EquityAccount` derives from the engine's `BaseAccount`. Its state
// (`_total_cash`, `_frozen_cash`, `_positions`, ...) is attributes, which the
// portfolio, the benchmark account and the live trade proxy read and write
// directly; they live in the account's slots.
#include <pybind11/pybind11.h>

#include "equity_account_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace equity_account {
qv::ModuleGlobals global;
}  // namespace equity_account

QV_MODULE(equity_account, m) {
  py::object base_account = qv::import_from(m, "tvquant.model.base_account", "BaseAccount");
  qv::import_from(m, "tvquant.events", "EVENT");
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "tvquant.utils.logger", "user_system_log");
  qv::import_from(m, "tvquant.const", "SIDE");
  qv::import_from(m, "tvquant.const", "DEFAULT_ACCOUNT_TYPE");
  qv::import_from(m, "quorvel.mod.stock.utils.i18n", "gettext", "_");
  // The sibling order API of the parent package (`..api.api_equity`).
  qv::import_from(m, "quorvel.mod.stock.api.api_equity", "order_shares");
  equity_account::global.bind(m);

  qv::ClassBuilder cls(m, "EquityAccount", base_account);
  // Cash, holdings and tallies every order, fill and settlement reads live in
  // the account itself; the engine base's own fields included.
  cls.slots({"_total_cash", "_frozen_cash", "_positions", "_backward_trade_set", "_transaction_cost",
             "_dividend_receivable", "_dividend_value", "_dividend_stock", "_max_profit_rate", "_last_valid_prices"});
  cls.attr("__abandon_properties__", py::list());
  cls.attr("AGGRESSIVE_UPDATE_LAST_PRICE", py::bool_(true));
  equity_account::add_state_members(cls);
  equity_account::add_order_members(cls);
  equity_account::add_daily_members(cls);
  equity_account::add_dividend_members(cls);
  cls.finish();
}
