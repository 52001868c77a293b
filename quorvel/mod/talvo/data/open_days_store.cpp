// quorvel.mod.talvo.data.open_days_store: the trading calendar, cached on disk
// as a bcolz carray of YYYYMMDD dates fetched from the data service.
//
// The cache is read first and fetched only when it is missing. A directory
// that is there but cannot be opened or read is reported as damaged, never
// taken for missing (bcolz answers FileNotFoundError for a folder without its
// metadata), so it is not silently refetched over. A calendar that ends before
// today is fetched once more, because a stale one would end every run at its
// last date; when that fetch fails the cached calendar still serves. The
// cache's layout is checked before the table library opens it: metadata the
// library would trust blindly (a chunk length of 0 divides by zero in its C
// code) is a damaged cache too. A replacing writer swaps the new cache in for
// the old one in one step, and a read that met the swap is made again, so a
// reader meets the old calendar or the new one.
#include <pybind11/pybind11.h>

#include <string>

#include "../utils/table_layout.hpp"
#include "cache_dirs.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals globals;

const char* const kDoc = "合约交易日获取方式，缓存方式为bcolz";
const char* const kWhat = "trading-dates";

py::object fetch_dates(py::handle table) {
  return globals.get<"tv_api">().attr("trading_dates")(py::arg("mod") = table);
}

bool is_empty(py::handle answer) { return py::len(answer) == 0; }

// Opens the cache at `f` read-only once its layout is checked; a layout the
// library cannot read safely raises OSError saying why.
py::object open_checked(py::handle f) {
  const std::string why = table_layout::check_table(py::reinterpret_borrow<py::object>(f));
  if (!why.empty()) qv::raise(PyExc_OSError, why);
  return globals.get<"bcolz">().attr("open")(f, py::arg("mode") = "r");
}

// Writes `answer` as the cache at `f`, replacing an old one when asked.
void store(py::handle f, py::handle answer, bool replace) {
  py::object bcolz = globals.get<"bcolz">();
  cache_dirs::install(f, replace, [&](py::handle rootdir) {
    py::object array = bcolz.attr("carray")(answer, py::arg("rootdir") = rootdir);
    qv::call_method<"flush">(array);
  });
}

// Writes `answer` as the cache at `f` and opens what is there afterwards:
// ours, or the cache of a writer that won.
py::object write_cache(py::handle f, py::handle answer) {
  store(f, answer, false);
  return open_checked(f);
}

py::object to_timestamps(py::handle dates) {
  py::object timestamp = globals.get<"pd">().attr("Timestamp");
  py::list parsed;
  for (py::handle date : dates) parsed.append(timestamp(py::str(date)));
  return parsed;
}

// The built-in fetcher. An empty answer serves the construction that asked
// for it but is not cached: the next one asks the service again. Dates that
// do not parse are refused before anything is written, or every later
// construction would fail on them.
py::object process_fn(py::object, py::object f, py::object table) {
  py::object answer = fetch_dates(table);
  if (is_empty(answer)) return answer;
  to_timestamps(answer);
  return write_cache(f, answer);
}

py::object all_rows(py::handle table) { return table[py::slice(py::none(), py::none(), py::none())]; }

// The stored dates, read whole so that a damaged chunk shows up here, or
// nothing when there is no cache.
py::object read_stored(py::handle f) {
  py::object opened;
  try {
    opened = open_checked(f);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_FileNotFoundError) && !qv::is_true(qv::lookup("os.path", "lexists")(f)))
      return py::object();
    if (!qv::is_ordinary(error)) throw;
    cache_dirs::raise_damaged(error, kWhat, f);
  }
  try {
    return all_rows(opened);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    cache_dirs::raise_damaged(error, kWhat, f);
  }
}

// The same, read again when another process replaced the cache meanwhile:
// the dates are the old cache's or the new one's.
py::object read_cache(py::handle f) {
  return cache_dirs::read_unreplaced(f, [&] { return read_stored(f); });
}

py::object today() {
  py::object now = qv::lookup("time", "time")();
  return qv::lookup("datetime", "date").attr("fromtimestamp")(now);
}

bool ends_before_today(py::handle timestamps) {
  if (py::len(timestamps) == 0) return false;
  py::object last = py::reinterpret_borrow<py::list>(timestamps)[py::len(timestamps) - 1];
  return qv::call_method<"date">(last) < today();
}

// One more fetch of a stale calendar; on failure the cached one is kept and
// the failure logged, since a run on yesterday's calendar beats no run.
py::object refreshed(py::handle f, py::handle table, py::object cached) {
  try {
    py::object answer = fetch_dates(table);
    if (is_empty(answer)) return cached;
    to_timestamps(answer);
    store(f, answer, true);
    return to_timestamps(cache_dirs::read_unreplaced(f, [&] { return all_rows(open_checked(f)); }));
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    py::dict details;
    details["path"] = f;
    details["reason"] = py::str(error.value());
    qv::lookup("tvquant.utils.logger", "system_log")
        .attr("warning")("trading_dates_refresh_fail", py::arg("extra") = details);
    return cached;
  }
}

void init(py::object self, py::object f, py::object table, py::object process_fn_arg) {
  py::object dates = read_cache(f);
  py::object timestamps;
  if (!dates) {
    py::object fetched = qv::is_true(process_fn_arg) ? process_fn_arg(f, table)
                                                     : qv::call_method<"_process_fn">(self, f, table);
    timestamps = to_timestamps(fetched);
  } else {
    timestamps = to_timestamps(dates);
    if (ends_before_today(timestamps)) timestamps = refreshed(f, table, timestamps);
  }
  qv::set<"_dates">(self, globals.get<"pd">().attr("Index")(timestamps));
}

py::object get_trading_calendar(py::object self) { return qv::get<"_dates">(self); }

}  // namespace

QV_MODULE(open_days_store, m) {
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("pd") = py::module_::import("pandas");
  qv::import_from(m, "quorvel.mod.talvo.utils.tvrpc", "tv_api");
  globals.bind(m);

  qv::ClassBuilder(m, "OpenDaysStore", py::module_::import("builtins").attr("object"))
      .doc(kDoc)
      .def("__init__", &init, py::arg("self"), py::arg("f"), py::arg("table"), py::arg("process_fn") = py::none())
      .def("_process_fn", &process_fn, py::arg("self"), py::arg("f"), py::arg("table"))
      .def("get_trading_calendar", &get_trading_calendar, py::arg("self"))
      .finish();
}
