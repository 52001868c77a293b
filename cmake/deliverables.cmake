# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.stock.position_model.options_holding SOURCES options_holding/identity.cpp options_holding/quantities.cpp options_holding/money_values.cpp options_holding/trade_application.cpp options_holding/prices_and_phases.cpp options_holding/settlement.cpp options_holding/state_and_rows.cpp)
