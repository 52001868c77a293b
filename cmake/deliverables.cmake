# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.stock.account_model.equity_account SOURCES equity_account_state.cpp equity_account_orders.cpp equity_account_daily.cpp equity_account_dividends.cpp)
quorvel_module(quorvel.mod.stock.account_model.index_account)
