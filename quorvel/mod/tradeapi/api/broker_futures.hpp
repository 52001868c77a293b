// quorvel.mod.tradeapi.api.broker_futures, shared between its source files.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

#include "broker_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/module_globals.hpp"

namespace broker_futures {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.tradeapi.api.broker_futures";

extern qv::ModuleGlobals globals;

// One gateway operation of the call convention: its method, whether its answer
// streams, its events and its failure message (`texts.failure_format`, `%s`
// for the failure's text).
struct GatewayCall {
  const char* method;
  bool stream;
  broker::QueryTexts texts;
};

// `make_return(meta, payload)` of the object's client for one reply pair.
py::object make_return(py::handle client, py::handle pair);

// The failure text of a rejected reply: its `msg`, or "参数输入有误".
py::object rejection_text(py::handle reply);

// A query under the convention. `on_reply` receives the one reply of a
// single-answer call after the success event; for a streamed call it receives
// each accepted part's row, in arrival order, before the success event, and
// `answer` gives the result after it.
py::object run_query(py::handle self, const GatewayCall& call, py::dict params,
                     const std::function<py::object(py::handle)>& on_reply,
                     const std::function<py::object()>& answer = {});

// `str(datetime.datetime.now())` read through the module, for user messages.
py::object now_text();

void define_order_entry(qv::ClassBuilder& futures);
void define_queries(qv::ClassBuilder& futures);
void define_cancel(qv::ClassBuilder& futures);

}  // namespace broker_futures
