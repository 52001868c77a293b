// quorvel.mod.stock.position_model.equity_holding: the stock position model.
//
// EquityHolding keeps one instrument's holding in a stock account: units held,
// the average cost per unit with costs folded in, the units locked until the
// next trading day (T+1), the units reserved by open sell orders and the costs
// paid. Other subsystems write `_quantity`, `_avg_price`, `_non_closable`,
// `_frozen` and `_transaction_cost` directly: they are attributes, kept in the
// holding's slots, and everything else is computed when it is read.
#include <pybind11/pybind11.h>

#include "equity_holding_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace equity_holding {
qv::ModuleGlobals global;
}  // namespace equity_holding

QV_MODULE(equity_holding, m) {
  m.attr(qv::name<"math">()) = py::module_::import("math");
  equity_holding::Imports imports;
  imports.base_position = qv::import_from(m, "tvquant.model.base_position", "BasePosition");
  imports.default_account_type = qv::import_from(m, "tvquant.const", "DEFAULT_ACCOUNT_TYPE");
  imports.side = qv::import_from(m, "tvquant.const", "SIDE");
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "tvquant.utils.logger", "user_system_log");
  imports.event = qv::import_from(m, "tvquant.events", "EVENT");
  qv::import_from(m, "quorvel.mod.stock.utils.i18n", "gettext", "_");
  imports.update_invalid_nan = qv::import_from(m, "quorvel.mod.stock.utils", "update_invalid_nan");
  imports.instrument_type = qv::import_from(m, "quorvel.mod.stock.model", "INSTRUMENT_TYPE");
  imports.take_members();
  equity_holding::global.bind(m);

  py::list abandoned;
  for (const char* name : {"bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"})
    abandoned.append(py::str(name));

  qv::ClassBuilder cls(m, "EquityHolding", imports.base_position);
  // The fields every fill, order and valuation reads live in the holding
  // itself; the engine base's own fields included.
  cls.slots({"_order_book_id", "_env", "_instrument", "_last_price", "_quantity", "_avg_price", "_non_closable",
             "_frozen", "_transaction_cost", "_position_days", "_max_profit_rate"});
  cls.attr("__abandon_properties__", abandoned)
      .attr("stock_t1", py::bool_(true))
      .attr("cash_return_by_stock_delisted", py::bool_(true));
  equity_holding::add_fields_and_state(cls, imports);
  equity_holding::add_fills(cls, imports);
  equity_holding::add_corporate_actions_and_order_hooks(cls, imports);
  equity_holding::add_prices_and_valuation(cls, imports);
  cls.finish();
}
