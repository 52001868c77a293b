# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.stock.order SOURCES order_styles.cpp order_record.cpp)
quorvel_module(quorvel.mod.stock.trade)
quorvel_module(quorvel.mod.stock.decider.commission SOURCES commission_stock.cpp commission_futures.cpp)
quorvel_module(quorvel.mod.stock.decider.tax)
quorvel_module(quorvel.mod.stock.frontend_validator.price_checker)
