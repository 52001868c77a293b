# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.stock.position_model.futures_holding SOURCES futures_holding_state.cpp futures_holding_quantities.cpp futures_holding_profit.cpp futures_holding_margins.cpp futures_holding_trades.cpp futures_holding_phases.cpp futures_holding_output.cpp)
