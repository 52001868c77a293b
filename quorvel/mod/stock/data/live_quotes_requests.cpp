// The quote request classes: the shared base and the stock, futures and
// option kinds. One request object serves one contract for one fetch; its
// handlers send the parameters through the data-service client and turn
// the answer into a frame of completed rows.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "live_quotes_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/declared_function.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/kept.hpp"

namespace live_quotes {
namespace {

// The one default `extra_params` dictionary every request built without
// one shares; nothing writes into it.
py::object shared_extra_params() {
  // kept_for_process builds the dictionary on first use and hands back the same object afterwards,
  // so every request built without extra_params holds that one dictionary.
  return qv::kept_for_process([] { return py::dict(); });
}

py::object object_base() { return qv::lookup("builtins", "object"); }

// The `self` of a `def __init__(self, *args, **kwargs)` call, bound as the
// host binds it (by position, else by keyword, with its texts), and the rest.
std::tuple<py::object, py::args, py::kwargs> split_self(const char* qualname, const py::args& args,
                                                       const py::kwargs& kwargs) {
  // Everything after the first positional argument; an empty args gives an empty tail.
  py::args tail = qv::checked(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
  const bool self_named = kwargs.contains(qv::name<"self">());
  // Common case: self is given by position and not by keyword.
  if (!args.empty() && !self_named) return {args[0], tail, kwargs};
  // Rare: `self` by keyword, or missing, or given twice. The keywords are the
  // call's own dictionary, so taking `self` out of it changes nothing else.
  py::dict named;
  // Popping self keeps it out of the keywords passed on. When self comes both by position and by
  // keyword, head and named both hold it and bind_arguments sees the doubled case; when neither
  // holds it, bind_arguments sees the missing one.
  if (self_named) named[qv::name<"self">()] = kwargs.attr("pop")(qv::name<"self">());
  py::args head = qv::checked(PyTuple_GetSlice(args.ptr(), 0, 1));
  py::object self = qv::bind_arguments(qualname, {{"self"}}, head, py::reinterpret_borrow<py::kwargs>(named))[0];
  return {self, tail, kwargs};
}

void base_init(py::handle self, const py::args& args, const py::kwargs& kwargs) {
  // self is put back in front, which fixes the positions: 0 self, 1 instrument, 2 extra_params, 3
  // data_fix_fn. The defaults are the shared dictionary and None.
  std::vector<py::object> bound = qv::bind_arguments(
      "BaseDataRequest.__init__",
      {{"self"}, {"instrument"}, {"extra_params", shared_extra_params()}, {"data_fix_fn", py::none()}},
      py::reinterpret_borrow<py::args>(py::make_tuple(self) + args), kwargs);
  qv::set<"extra_params">(self, bound[2]);
  qv::set<"instrument">(self, bound[1]);
  // A first symbol taken from order_book_id; the stock and futures constructors replace it after
  // this call, while options keep it and add symbol_hq.
  qv::set<"symbol">(self, qv::get<"order_book_id">(bound[1]));
  qv::set<"data_fix_fn">(self, bound[3]);
  qv::set<"start_date">(self, py::none());
  qv::set<"end_dates">(self, py::none());
  // Placeholder kind; each subclass sets its own after base_init returns, and the kind is what
  // gets logged as tradeType.
  qv::set<"type">(self, py::str("default"));
  // Read from the module globals once, at construction; vaultra_request then uses this attribute
  // rather than the global.
  qv::set<"tv_api">(self, globals.get<"tv_api">());
}

py::object vaultra_request(py::handle self, const char* service, const char* url, py::handle data) {
  return qv::attr(qv::get<"tv_api">(self), "vaultra_request")(py::arg("service") = service, py::arg("url") = url,
                                                                py::arg("data") = data);
}

// method, codelist or code, datetime, datatype: the shape every kind sends.
py::dict quote_params(py::handle code_key, py::handle code, py::object period, py::handle ids) {
  // datatype is the comma-joined item ids, the same ids later used to name the answer's fields.
  py::dict params;
  params["method"] = "quote";
  params[code_key] = code;
  params["datetime"] = period;
  params["datatype"] = joined_ids(ids);
  return params;
}

py::str code_key(py::handle symbol) {
  // Any symbol containing an opening parenthesis is sent as codelist, otherwise as code;
  // checked_status turns a failed containment test into a raised error.
  return py::str(qv::checked_status(PySequence_Contains(symbol.ptr(), py::str("(").ptr())) ? "codelist" : "code");
}

// ---- stock -------------------------------------------------------------------------------------

void stock_init(py::args args, py::kwargs kwargs) {
  // The base is set up first, then the stock fields; the symbol is recomputed from the instrument
  // with the market included.
  auto [self, rest, keywords] = split_self("StockBaseDataRequest.__init__", args, kwargs);
  base_init(self, rest, keywords);
  qv::set<"fields">(self, globals.get<"STOCK_FIELDS_REMOTE">());
  qv::set<"fields_id">(self, globals.get<"STOCK_FIELDS_REMOTE_ID">());
  qv::set<"type">(self, py::str("stock"));
  qv::set<"symbol">(self, trans_talvo_code(qv::get<"instrument">(self), py::bool_(true)));
}

py::object stock_handle_minute(py::object self, py::object freq) {
  // Only "m" means minute bars. handle_daily passes "d", and any other text is also treated as
  // daily, with the Text time form.
  const bool minute = qv::equals(freq, py::str("m"));
  py::object symbol = qv::get<"symbol">(self);
  py::object ids = qv::get<"fields_id">(self);
  py::dict params = quote_params(code_key(symbol), symbol,
                                 period_text(minute, qv::get<"start_date">(self), qv::get<"end_dates">(self)), ids);
  double started = now_seconds();
  py::object answer = vaultra_request(self, "quotation-level2.quota", "kelbor", params);
  log_end(started, answer, qv::get<"type">(self));
  return parse_xml_answer(answer, qv::get<"fields">(self), ids, qv::get<"data_fix_fn">(self),
                          minute ? TimeForm::Decimal : TimeForm::Text);
}

// ---- futures -----------------------------------------------------------------------------------

// Keywords named after the parameters bind to them; the others (the row
// completion) are handed to the base as given.
std::pair<py::kwargs, py::dict> split_keywords(const py::kwargs& kwargs, std::initializer_list<const char*> names) {
  // Keys are compared with each name by Python equality. Example: futures_init given instrument=x
  // and data_fix_fn=f gets named {instrument: x} and rest {data_fix_fn: f}.
  py::kwargs named;
  py::dict rest;
  for (auto [key, value] : kwargs) {
    bool taken = false;
    for (const char* name : names) taken = taken || qv::equals(key, py::str(name));
    (taken ? static_cast<py::dict&>(named) : rest)[key] = value;
  }
  return {named, rest};
}

void futures_init(py::args args, py::kwargs kwargs) {
  auto [named, rest] = split_keywords(kwargs, {"self", "instrument", "extra_params"});
  std::vector<py::object> bound = qv::bind_arguments(
      "FutureBaseDataRequest.__init__", {{"self"}, {"instrument"}, {"extra_params", shared_extra_params()}}, args,
      named);
  py::object self = bound[0];
  // instrument and extra_params go on by position and everything else by keyword, so data_fix_fn
  // reaches the base only as a keyword.
  base_init(self, py::reinterpret_borrow<py::args>(py::make_tuple(bound[1], bound[2])),
            py::reinterpret_borrow<py::kwargs>(rest));
  qv::set<"symbol">(self, trans_talvo_code(qv::get<"instrument">(self), py::bool_(true)));
  qv::set<"type">(self, py::str("futures"));
}

// A refused or unreadable answer still gives an empty frame, but is logged
// once, so a signed-out client does not read as "no bars yet".
py::object futures_failure(py::handle self, py::handle reason) {
  // Logged through the module's system_log, not through a logger held by the request.
  py::dict extra;
  extra["reason"] = reason;
  extra["tradeType"] = qv::get<"type">(self);
  qv::attr(globals.get<"system_log">(), "warn")("get_live_quotes_error", py::arg("extra") = extra);
  return frame(py::list());
}

py::object vaultra_quota(py::args args, py::kwargs kwargs) {
  // All keywords except self and freq become the request body; futures_handle supplies method,
  // code or codelist, datetime and datatype this way.
  auto [named, params] = split_keywords(kwargs, {"self", "freq"});
  std::vector<py::object> bound =
      qv::bind_arguments("FutureBaseDataRequest.vaultra_quota", {{"self"}, {"freq"}}, args, named);
  py::object self = bound[0];
  const bool minute = qv::equals(bound[1], py::str("m"));
  py::object names = minute ? globals.get<"FUTURE_FIELDS_REMOTE">() : globals.get<"FUTURE_DAILY_REMOTE">();
  py::object ids = minute ? globals.get<"FUTURE_FIELDS_ID">() : globals.get<"FUTURE_DAILY_REMOTE_ID">();
  // Set only for minute bars of UGFF instruments: their time item goes through convert_dt(raw, 1)
  // and they never take the column fast path.
  const bool minute_code = minute && qv::equals(qv::get<"market_hq">(qv::get<"instrument">(self)), py::str("UGFF"));

  py::object answer;
  try {
    bool ugf = qv::equals(qv::get<"market_hq">(qv::get<"instrument">(self)), py::str("UGFF"));
    // The UGFF test is made again here, so daily requests also pick the UGFF service.
    py::object text = vaultra_request(self, ugf ? "vynhq-serv-ugf" : "cnfutures.quota", "quote", params);
    answer = qv::call_method<"loads">(globals.get<"json">(), text);
    // Indexing with [] means an answer without an error key raises inside the try and is handled
    // by the catch like any other ordinary failure.
    py::object error = answer[py::str("error")];
    if (!error.is_none()) return futures_failure(self, py::str(error));
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    return futures_failure(self, py::str(error.value()));
  }

  // These reads sit outside the try, so an answer without result, data or a first entry raises to
  // the caller rather than giving an empty frame.
  py::object first = answer[py::str("result")][py::str("data")][py::int_(0)];
  py::object ticker = first[py::str("4")];
  py::object records = first[py::str("table")];
  py::object data_fix_fn = qv::get<"data_fix_fn">(self);
  // An empty object from the fast path means nothing was called yet, so the row loop below can run
  // data_fix_fn without running it twice.
  if (!minute_code && own_pandas()) {
    py::object done = futures_columns_frame(records, ticker, names, ids, data_fix_fn);
    if (done) return done;
  }
  py::object pd_timestamp = globals.get<"pd">().attr("Timestamp");
  py::list rows;
  py::str time_id("1"), ticker_id("5");
  for (py::handle record : records) {
    py::dict row;
    row["ticker"] = ticker;
    for (py::handle id : record) {
      // Item "5" is skipped; every row's ticker comes from item "4" of the first entry instead.
      if (qv::equals(id, ticker_id)) continue;
      py::object value = py::none();
      try {
        py::object raw = record[id];
        if (!qv::equals(id, time_id)) {
          // Example: a raw value that float() refuses becomes None, and item "1" becomes a
          // Timestamp, or convert_dt's result for minute codes.
          value = to_float_or_none(raw);
        } else {
          value = minute_code ? convert_dt(raw, py::int_(1)) : pd_timestamp(py::str(raw));
        }
      } catch (py::error_already_set& error) {
        if (!qv::is_ordinary(error)) throw;
        // A failed conversion empties only that field; the rest of the row is kept.
        value = py::none();
      }
      // This lookup is outside the try, so an id missing from ids raises ValueError to the caller.
      row[field_name(names, ids, id)] = value;
    }
    try {
      // A falsy data_fix_fn leaves the row as built; otherwise the row that data_fix_fn returns is
      // the one kept.
      rows.append(qv::is_true(data_fix_fn) ? data_fix_fn(row) : py::object(row));
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;  // the completion dropped this bar
    }
  }
  return frame(rows);
}

py::object futures_handle(py::object self, bool minute) {
  py::object symbol = qv::get<"symbol">(self);
  py::object ids = minute ? globals.get<"FUTURE_FIELDS_ID">() : globals.get<"FUTURE_DAILY_REMOTE_ID">();
  py::dict params = quote_params(code_key(symbol), symbol,
                                 period_text(minute, qv::get<"start_date">(self), qv::get<"end_dates">(self)), ids);
  // freq travels with the body keywords and is split off again by vaultra_quota; the call goes
  // through the attribute, so an override applies.
  params["freq"] = minute ? "m" : "d";
  return qv::attr(self, "vaultra_quota")(**params);
}

// ---- option ------------------------------------------------------------------------------------

void option_init(py::args args, py::kwargs kwargs) {
  auto [self, rest, keywords] = split_self("OptionBaseDataRequest.__init__", args, kwargs);
  base_init(self, rest, keywords);
  // Options keep the base symbol and send symbol_hq instead.
  qv::set<"symbol_hq">(self, trans_talvo_code(qv::get<"instrument">(self), py::bool_(true)));
  qv::set<"fields">(self, globals.get<"OPTION_FIELDS_REMOTE">());
  qv::set<"fields_id">(self, globals.get<"OPTION_FIELDS_REMOTE_ID">());
  qv::set<"type">(self, py::str("option"));
}

py::object option_gen_params(py::object self, py::object fre_type) {
  bool minute = qv::equals(fre_type, py::str("minute"));
  // Any fre_type other than minute or daily yields an empty dictionary, so base then sends a
  // request with no parameters.
  if (!minute && !qv::equals(fre_type, py::str("daily"))) return py::dict();
  return quote_params(py::str("codelist"), qv::get<"symbol_hq">(self),
                      period_text(minute, qv::get<"start_date">(self), qv::get<"end_dates">(self)),
                      qv::get<"fields_id">(self));
}

py::object option_base(py::args args, py::kwargs kwargs) {
  // Every keyword except self is sent as the body.
  auto [named, params] = split_keywords(kwargs, {"self"});
  std::vector<py::object> bound = qv::bind_arguments("OptionBaseDataRequest.base", {{"self"}}, args, named);
  py::object self = bound[0];
  double started = now_seconds();
  py::object answer = vaultra_request(self, "serv-shoptions.quota", "kelbor", params);
  log_end(started, answer, qv::get<"type">(self));
  // Parsing goes through the attribute, so a subclass's parse_result is used.
  return qv::call_method<"parse_result">(self, answer);
}

py::object option_parse_result(py::object self, py::object return_data) {
  return parse_xml_answer(return_data, qv::get<"fields">(self), qv::get<"fields_id">(self),
                          qv::get<"data_fix_fn">(self), TimeForm::DateOrDecimal);
}

py::object option_handle(py::object self, const char* fre_type) {
  // gen_params builds the body and base sends it; both are looked up on self.
  py::object params = qv::call_method<"gen_params">(self, fre_type);
  return qv::attr(self, "base")(**params);
}

// `(self, *args, **kwargs)`: a constructor passing its arguments on.
qv::ShownParameters self_and_any() {
  return {{"self"}, {"args", qv::ShownParameter::Kind::var_positional}, {"kwargs", qv::ShownParameter::Kind::var_keyword}};
}

}  // namespace

py::object add_base_request(py::module_& m) {
  // The built class is returned so add_requests can make it the base of the three kinds; the shown
  // __init__ signature lists the same defaults that base_init binds.
  return qv::ClassBuilder(m, "BaseDataRequest", object_base())
      .attr("__init__", qv::declared_function(
                            [](py::args args, py::kwargs kwargs) {
                              auto [self, rest, keywords] = split_self("BaseDataRequest.__init__", args, kwargs);
                              base_init(self, rest, keywords);
                            },
                            m, "BaseDataRequest.__init__",
                            {{"self"}, {"instrument"}, {"extra_params", qv::ShownParameter::Kind::positional_or_keyword, shared_extra_params()},
                             {"data_fix_fn", qv::ShownParameter::Kind::positional_or_keyword, py::none()}}))
      .def("set_start", [](py::object self, py::object start) { qv::set<"start_date">(self, start); },
           py::arg("self"), py::arg("start"))
      .def("set_end", [](py::object self, py::object end) { qv::set<"end_dates">(self, end); }, py::arg("self"),
           py::arg("end"))
      .def("handle_daily", [](py::object) -> py::object { qv::raise(PyExc_NotImplementedError); }, py::arg("self"))
      .def("handle_minute", [](py::object) -> py::object { qv::raise(PyExc_NotImplementedError); }, py::arg("self"))
      .finish();
}

void add_requests(py::module_& m, py::object base_request) {
  // The stock daily handler is the minute handler called with "d".
  qv::ClassBuilder(m, "StockBaseDataRequest", base_request)
      .attr("__init__", qv::declared_function(&stock_init, m, "StockBaseDataRequest.__init__", self_and_any()))
      .def("handle_minute", &stock_handle_minute, py::arg("self"), py::arg("freq") = "m")
      .def("handle_daily",
           [](py::object self) -> py::object { return qv::call_method<"handle_minute">(self, "d"); }, py::arg("self"))
      .finish();
  // The shown signature has no *args, matching futures_init, which names only self, instrument and
  // extra_params as positional parameters.
  qv::ClassBuilder(m, "FutureBaseDataRequest", base_request)
      .attr("__init__", qv::declared_function(&futures_init, m, "FutureBaseDataRequest.__init__",
                                              {{"self"}, {"instrument"},
                                               {"extra_params", qv::ShownParameter::Kind::positional_or_keyword, shared_extra_params()},
                                               {"kwargs", qv::ShownParameter::Kind::var_keyword}}))
      .def("handle_minute", [](py::object self) { return futures_handle(self, true); }, py::arg("self"))
      .def("handle_daily", [](py::object self) { return futures_handle(self, false); }, py::arg("self"))
      .attr("vaultra_quota", qv::declared_function(&vaultra_quota, m, "FutureBaseDataRequest.vaultra_quota",
                                                   {{"self"}, {"freq"}, {"params", qv::ShownParameter::Kind::var_keyword}}))
      .finish();
  qv::ClassBuilder(m, "OptionBaseDataRequest", base_request)
      .attr("__init__", qv::declared_function(&option_init, m, "OptionBaseDataRequest.__init__", self_and_any()))
      .def("gen_params", &option_gen_params, py::arg("self"), py::arg("fre_type"))
      .attr("base", qv::declared_function(&option_base, m, "OptionBaseDataRequest.base",
                                          {{"self"}, {"params", qv::ShownParameter::Kind::var_keyword}}))
      .def("parse_result", &option_parse_result, py::arg("self"), py::arg("return_data"))
      .def("handle_minute", [](py::object self) { return option_handle(self, "minute"); }, py::arg("self"))
      .def("handle_daily", [](py::object self) { return option_handle(self, "daily"); }, py::arg("self"))
      .finish();
}

}  // namespace live_quotes
