# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.talvo.setting)
quorvel_module(quorvel.mod.talvo.utils.normalize SOURCES normalize_query.cpp normalize_calendar.cpp)
