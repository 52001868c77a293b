// The parts of quorvel.mod.stock.data.quick_feed, one source file each:
// construction and the instrument catalogue (quick_feed.cpp), bar lookup,
// history windows and extra tables (quick_feed_bars.cpp), the calendar and
// trading minutes (quick_feed_calendar.cpp), daily facts and ticks
// (quick_feed_facts.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qv/class_builder.hpp"
#include "qv/module_globals.hpp"

namespace quick_feed {
namespace py = pybind11;

// The module's globals (`pd`, `np`, `setting`, the stores...), read at each use.
extern qv::ModuleGlobals globals;
extern const char* const kModule;

// ---- times ----------------------------------------------------------------------------------------

constexpr int64_t kDay = 86400LL * 1000000000LL;
constexpr int64_t kMinute = 60LL * 1000000000LL;
constexpr int64_t kNaT = INT64_MIN;

int64_t floor_div(int64_t a, int64_t b);
// Nanoseconds since the epoch of the midnight of a civil date.
int64_t midnight_ns(int year, int month, int day);
// `pd.Timestamp(value).value`, and `.normalize().value` when `midnight`; a
// naive date-time is converted here, anything else by pandas.
int64_t timestamp_ns(py::handle value, bool midnight);
// `pd.Timestamp(nanoseconds)`.
py::object timestamp(int64_t nanoseconds);
// The midnight of `value.date()` in nanoseconds (the attribute error of a value
// without `date()` propagates).
int64_t date_of_ns(py::handle value);

// `value <= limit` and `value >= limit` for a stored float key and an integer,
// compared exactly (NaN is neither).
bool at_most(double value, int64_t limit);
bool at_least(double value, int64_t limit);

// The converters of `_frequncy_dt_normal`.
py::dict make_converters();

// The live instrument view installed on the class (a borrowed reference, kept
// alive by the class).
extern PyObject* own_live_view;

// ---- routing -------------------------------------------------------------------------------------

// The rough kind word of a code ("futures", "option", "fund", "repo", "stock").
py::str rough_kind(py::handle self, py::handle order_book_id);
// The last character of a frequency text ("" for an empty one).
py::object unit_letter(py::handle frequency);
// `self._convert_to_type_bar_obj(...)`, raising NotImplementedError when None.
py::object bar_store(py::handle self, py::handle order_book_id, py::handle date_type);

// ---- class members, added to the one class builder ------------------------------------------------

void add_catalogue_members(qv::ClassBuilder& cls);
void add_bar_members(qv::ClassBuilder& cls);
void add_calendar_members(qv::ClassBuilder& cls);
void add_fact_members(qv::ClassBuilder& cls);

// `raise NotImplementedError` (no message).
[[noreturn]] void not_implemented();

}  // namespace quick_feed
