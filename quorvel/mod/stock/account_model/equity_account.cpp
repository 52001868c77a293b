// quorvel.mod.stock.account_model.equity_account: the stock account.
//
// `EquityAccount` derives from the engine's `BaseAccount` and keeps all of its
// state in the instance dictionary (`_total_cash`, `_frozen_cash`,
// `_positions`, ...), which the portfolio, the benchmark account and the live
// trade proxy read and write directly.
#include <pybind11/pybind11.h>

#include "equity_account_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

QV_MODULE(equity_account, m) {
  py::object base_account = qv::lookup("tvquant.model.base_account", "BaseAccount");
  m.attr("BaseAccount") = base_account;
  m.attr("EVENT") = qv::lookup("tvquant.events", "EVENT");
  m.attr("Environment") = qv::lookup("tvquant.environment", "Environment");
  m.attr("user_system_log") = qv::lookup("tvquant.utils.logger", "user_system_log");
  m.attr("SIDE") = qv::lookup("tvquant.const", "SIDE");
  m.attr("DEFAULT_ACCOUNT_TYPE") = qv::lookup("tvquant.const", "DEFAULT_ACCOUNT_TYPE");
  m.attr("_") = qv::lookup("quorvel.mod.stock.utils.i18n", "gettext");
  // The sibling order API of the parent package (`..api.api_equity`).
  m.attr("order_shares") = qv::lookup("quorvel.mod.stock.api.api_equity", "order_shares");
  equity_account::bind_module(m);

  qv::ClassBuilder cls(m, "EquityAccount", base_account);
  cls.attr("__abandon_properties__", py::list());
  cls.attr("AGGRESSIVE_UPDATE_LAST_PRICE", py::bool_(true));
  equity_account::add_state_members(cls);
  equity_account::add_order_members(cls);
  equity_account::add_daily_members(cls);
  equity_account::add_dividend_members(cls);
  cls.finish();
}
