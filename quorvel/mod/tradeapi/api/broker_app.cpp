// quorvel.mod.tradeapi.api.broker_app: the stock account at the local trading
// terminal, and the vocabulary every trading interface shares.
//
// The side enumeration and its reverse lookup, the market tables between
// instrument codes and the terminal's market numbers, the price-type labels,
// the accessor of the process's one terminal client and the call limiter live
// here; `TradeAPI` itself is in broker_app_account.cpp (token, funds,
// holdings), broker_app_lists.cpp (trades, orders, instructions) and
// broker_app_push.cpp (order pushes).
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "broker_app.hpp"
#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker_app {

qv::ModuleGlobals globals;

namespace {

py::object object_type() { return qv::lookup("builtins", "object"); }

// ---- sides --------------------------------------------------------------------------------------

py::object side_name(py::object cls, py::object num) {
  try {
    return qv::get<"name">(qv::call(cls, num));
  } catch (py::error_already_set& error) {
    // Only "no member has that value" hands the value back.
    if (!error.matches(PyExc_ValueError)) throw;
    return num;
  }
}

py::object make_side_mixin(py::module_& m) {
  return qv::ClassBuilder(m, "SideMixin", object_type())
      .def_classmethod("revert", &side_name, py::arg("cls"), py::arg("num"))
      .finish();
}

py::object make_sides(py::module_& m, py::object mixin) {
  static const std::pair<const char*, int> kMembers[] = {
      {"BUY", 0},         {"SALE", 1},         {"PURCHASE", 4},      {"REDEEM", 5},
      {"FINANCE_BUY", 6}, {"STOCK_SALE", 7},   {"SALE_REPAY", 8},    {"BUY_REPAY", 9},
      {"DIRECT_REPAY", 10}, {"STOCK_REPAY", 11}, {"STOCK_REPAY_TRANSFER", 14}, {"STOCK_LEFT_TRANSFER", 15},
      {"IPO", 16}};
  py::list members;
  for (const auto& [name, value] : kMembers) members.append(py::make_tuple(name, value));
  py::object sides = globals.get<"Enum">()("SIDE", members, py::arg("module") = kModule,
                                           py::arg("qualname") = "SIDE", py::arg("type") = mixin);
  m.attr("SIDE") = sides;
  return sides;
}

// ---- markets and price types --------------------------------------------------------------------

// The value of the first pattern of `table` matching the whole of `symbol`.
py::object first_match(py::handle table, py::handle symbol) {
  py::object match = qv::get<"match">(globals.get<"re">());
  for (auto [pattern, value] : py::reinterpret_borrow<py::dict>(table)) {
    if (!qv::call(match, pattern, symbol).is_none()) return py::reinterpret_borrow<py::object>(value);
  }
  return py::none();
}

py::object make_market(py::module_& m) {
  py::dict to_number;
  to_number["^(.+)\\.SZ$"] = 1;
  to_number["^(.+)\\.SH$"] = 2;
  to_number["^(1.+)\\.OF$"] = 1;
  to_number["^(5.+)\\.OF$"] = 2;
  to_number["^(.+)\\.BJ$"] = 3;
  py::dict to_suffix;
  to_suffix["^(00|12|30|15|16|17|18)\\d+$"] = "SZ";
  to_suffix["^(11|60|688|689|5)\\d+$"] = "SH";
  to_suffix["^(4|8|9)\\d+$"] = "BJ";
  return qv::ClassBuilder(m, "MARKET", object_type())
      .attr("re_convert", to_number)
      .attr("re_revert", to_suffix)
      .def_classmethod(
          "convert", [](py::object cls, py::object symbol) { return first_match(qv::get<"re_convert">(cls), symbol); },
          py::arg("cls"), py::arg("symbol"))
      .def_classmethod(
          "revert", [](py::object cls, py::object symbol) { return first_match(qv::get<"re_revert">(cls), symbol); },
          py::arg("cls"), py::arg("symbol"))
      .finish();
}

py::object make_price_types(py::module_& m) {
  py::dict labels;
  labels[py::int_(0)] = "限价单";
  labels[py::int_(3)] = "市价单";
  return qv::ClassBuilder(m, "PRICETYPE", object_type())
      .attr("price_revert", labels)
      .def_classmethod(
          "revert",
          [](py::object cls, py::object num) { return qv::call_method<"get">(qv::get<"price_revert">(cls), num); },
          py::arg("cls"), py::arg("num"))
      .finish();
}

// ---- the terminal client ------------------------------------------------------------------------

// `TraderRPC()` is the client itself: made on the first call, kept after.
py::object trader_rpc_new(py::object cls) {
  py::object client = qv::get<"_instance">(cls);
  if (client.is_none()) {
    client = qv::call(globals.get<"MorvexClient">());
    qv::set<"_instance">(cls, client);
  }
  return client;
}

void make_trader_rpc(py::module_& m) {
  qv::ClassBuilder(m, "TraderRPC", object_type())
      .attr("_instance", py::none())
      .def_staticmethod("__new__", &trader_rpc_new, py::arg("cls"))
      .finish();
}

// ---- the call limiter ---------------------------------------------------------------------------

py::object pop_keyword(py::kwargs& kwargs, const char* name, py::object fallback) {
  return kwargs.attr("pop")(name, fallback);
}

// One call of a limited operation. The limiter is shared by every caller of the
// operation in the process, so the call's `raise_on_limit` is never written
// onto it (a thread between the write and the limiter's read would get the
// other caller's switch): the limiter keeps refusing by raising, and a caller
// that asked for no exception gets None for a refusal, decided here per call.
// Only the limiter's own refusal becomes None: one raised by the operation
// after it was let through passes unchanged.
py::object call_limited(py::object limiter, py::object operation, py::args args, py::kwargs kwargs) {
  if (args.size() == 0)
    qv::raise(PyExc_TypeError, "wrapper() missing 1 required positional argument: 'self'");
  const bool raise_on_limit = qv::is_true(pop_keyword(kwargs, "raise_on_limit", py::bool_(true)));
  py::object sleep_on_limit = pop_keyword(kwargs, "sleep_on_limit", py::bool_(false));
  if (raise_on_limit) {
    py::object guarded = qv::call(limiter, operation);
    if (qv::is_true(sleep_on_limit)) {
      py::object retried = qv::call(globals.get<"sleep_and_retry">(), guarded);
      return retried(*args, **py::dict(kwargs));
    }
    return guarded(*args, **kwargs);
  }
  auto let_through = std::make_shared<bool>(false);
  py::object marked = py::cpp_function([operation, let_through](py::args call_args, py::kwargs call_kwargs) {
    *let_through = true;
    return operation(*call_args, **call_kwargs);
  });
  py::object guarded = qv::call(limiter, marked);
  try {
    return guarded(*args, **kwargs);
  } catch (py::error_already_set& error) {
    if (*let_through || !error.matches(qv::lookup("quorvel.mod.talvo.utils.ratelimit", "RateLimitException"))) throw;
    return py::none();
  }
}

py::object rate_limit(py::object calls, py::object period, py::object raise_message) {
  auto decorate = [calls, period, raise_message](py::object func) {
    return limited(func, calls, period, raise_message);
  };
  return qv::make_function(py::cpp_function(decorate, py::arg("func")),
                           {"decorator", "rate_limit.<locals>.decorator", kModule});
}

}  // namespace

py::object limited(py::object operation, py::object calls, py::object period, py::object raise_message) {
  py::object limiter = globals.get<"limits">()(py::arg("calls") = calls, py::arg("period") = period,
                                               py::arg("raise_message") = raise_message);
  py::object wrapper = qv::make_function_wrapper(
      [limiter, operation](py::args args, py::kwargs kwargs) {
        return call_limited(limiter, operation, std::move(args), std::move(kwargs));
      },
      {"wrapper", "rate_limit.<locals>.decorator.<locals>.wrapper", kModule});
  return qv::call(globals.get<"wraps">()(operation), wrapper);
}

}  // namespace broker_app

QV_MODULE(broker_app, m) {
  using namespace broker_app;
  m.attr("re") = py::module_::import("re");
  m.attr("pd") = py::module_::import("pandas");
  qv::import_from(m, "enum", "Enum");
  qv::import_from(m, "quorvel.utils.logger", "system_log");
  qv::import_from(m, "quorvel.utils.exception", "TradeException");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.utils", "NameDict");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.gw_client", "MorvexClient");
  qv::import_from(m, "quorvel.mod.talvo.utils.ratelimit", "limits");
  qv::import_from(m, "quorvel.mod.talvo.utils.ratelimit", "sleep_and_retry");
  qv::import_from(m, "quorvel.mod.talvo.utils.ratelimit", "wraps");
  globals.bind(m);

  py::object mixin = make_side_mixin(m);
  py::object sides = make_sides(m, mixin);
  py::object market = make_market(m);
  py::object price_types = make_price_types(m);
  make_trader_rpc(m);
  qv::def_function(m, "rate_limit", &rate_limit, {{"calls", py::int_(1)}, {"period", py::int_(3)}, {"raise_message", py::none()}});
  make_trade_api(m, sides, market, price_types);
  py::list exported;
  exported.append("TradeAPI");
  m.attr("__all__") = exported;
}
