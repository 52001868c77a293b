# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.stock.position_model.equity_holding SOURCES equity_holding_state.cpp equity_holding_fills.cpp equity_holding_actions.cpp equity_holding_prices.cpp)
quorvel_module(quorvel.mod.stock.portfolio SOURCES portfolio_book.cpp portfolio_valuation.cpp mixed_positions.cpp)
