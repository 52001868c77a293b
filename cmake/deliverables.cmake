# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.stock.utils.custom_bar)
quorvel_module(quorvel.mod.stock.bar SOURCES bar_object.cpp bar_map.cpp)
quorvel_module(quorvel.mod.stock.tick)
quorvel_module(quorvel.mod.stock_paper.paper_event_feed)
