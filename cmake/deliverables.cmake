# One line per deliverable, by dotted path (see cmake/QuorvelModule.cmake).
quorvel_module(quorvel.utils.exception)
quorvel_module(quorvel.mod.stock.utils.const)
quorvel_module(quorvel.mod.talvo.setting)
quorvel_module(quorvel.mod.talvo.utils.normalize SOURCES normalize_query.cpp normalize_calendar.cpp)
quorvel_module(quorvel.mod.talvo.utils.deferred_import)
quorvel_module(quorvel.mod.stock.utils.event_hooks)
quorvel_module(quorvel.mod.talvo.utils.deco_utils SOURCES deco_retry.cpp deco_descriptors.cpp deco_results.cpp)
quorvel_module(quorvel.mod.talvo.utils.recorder)
