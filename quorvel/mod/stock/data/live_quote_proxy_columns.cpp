// The stock minute completion over the columns of a parsed answer: the same
// members, in the same order and with the same host number types (int, float,
// numpy float64), as `_data_fix` gives row by row, for the stored rows whose
// values are of those kinds. A row the host would drop by an exception is
// dropped; where numpy would warn about a floating-point error the answer
// goes back to the row-by-row path, which warns as the host does.
#include <pybind11/pybind11.h>

#include <cfenv>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live_quote_proxy_parts.hpp"
#include "live_quote_rows.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/kept.hpp"

namespace live_quote_proxy {
namespace {

using live_quote_rows::Answer;
using live_quote_rows::Cell;
using live_quote_rows::Kind;

struct Drop {};    // the host raises: the row is dropped
struct Unsure {};  // the host would warn or go beyond these kinds: the rows go back to it

Cell int_cell(long long value) { return {Kind::Int, 0.0, value}; }
Cell float_cell(double value) { return {Kind::Float, value}; }

double as_double(const Cell& c) { return c.kind == Kind::Int ? static_cast<double>(c.whole) : c.number; }

bool truthy(const Cell& c) {
  switch (c.kind) {
    case Kind::Int: return c.whole != 0;
    case Kind::Float:
    case Kind::NpFloat: return c.number != 0.0;  // NaN is true
    default: return false;                        // None
  }
}

bool is_zero(const Cell& c) {
  return (c.kind == Kind::Int && c.whole == 0) ||
         ((c.kind == Kind::Float || c.kind == Kind::NpFloat) && c.number == 0.0);
}

// a <op> b with the host's rules for int, float and numpy float64 operands.
Cell arith(char op, const Cell& a, const Cell& b) {
  if (a.kind == Kind::None || b.kind == Kind::None) throw Drop{};  // TypeError
  if (a.kind == Kind::Int && b.kind == Kind::Int && op != '/') {
    long long out;
    bool overflow = op == '+'   ? __builtin_add_overflow(a.whole, b.whole, &out)
                    : op == '-' ? __builtin_sub_overflow(a.whole, b.whole, &out)
                                : __builtin_mul_overflow(a.whole, b.whole, &out);
    if (overflow) throw Unsure{};
    return int_cell(out);
  }
  const double x = as_double(a), y = as_double(b);
  const bool numpy = a.kind == Kind::NpFloat || b.kind == Kind::NpFloat;
  if (!numpy && op == '/' && y == 0.0) throw Drop{};  // ZeroDivisionError
  std::feclearexcept(FE_ALL_EXCEPT);
  double r = op == '+' ? x + y : op == '-' ? x - y : op == '*' ? x * y : x / y;
  if (numpy && std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW)) throw Unsure{};
  return {numpy ? Kind::NpFloat : Kind::Float, r};
}

// a / b, NaN for a zero divisor (the completion's own rule).
Cell ratio(const Cell& a, const Cell& b) {
  if (is_zero(b)) return float_cell(std::nan(""));
  return arith('/', a, b);
}

// A stored value of a kind computed here exactly; false for any other.
bool classify(PyObject* value, Cell& out) {
  PyObject* float64 = qv::kept_for_process([] { return qv::lookup("numpy", "float64"); }).ptr();
  if (!value) return out = Cell{}, true;  // absent
  if (value == Py_None) return out = Cell::none(), true;
  if (PyFloat_CheckExact(value)) return out = float_cell(PyFloat_AS_DOUBLE(value)), true;
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(float64)) {
    double d = PyFloat_AsDouble(value);
    if (!std::isfinite(d) || std::fabs(d) > 1e300) return false;
    return out = Cell{Kind::NpFloat, d}, true;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || v > (1LL << 31) || v < -(1LL << 31)) return false;
    return out = int_cell(v), true;
  }
  return false;
}

// dict.get(key, fallback) over classified values.
Cell or_else(const Cell& value, const Cell& fallback) { return value.kind == Kind::Absent ? fallback : value; }

PyObject* item(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemWithError(dict, qv::interned(key).ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  return value;
}

struct Limits {
  bool dropped = false;
  Cell high, low;
};

// Writes the completed members of the rows kept into the answer's columns.
template <std::size_t N>
void put_members(Answer& answer, const char* const (&names)[N], const std::vector<std::vector<Cell>>& members,
                 const std::vector<char>& kept) {
  int slots[N];
  for (std::size_t m = 0; m < N; ++m) slots[m] = answer.slot(qv::interned(names[m]));
  for (std::size_t r = 0; r < kept.size(); ++r)
    if (kept[r])
      for (std::size_t m = 0; m < N; ++m) answer.put(r, slots[m], members[m][r]);
}

const char* const kMembers[] = {"high_limit", "low_limit", "factor",    "prev_close",    "is_paused",
                                "is_st",      "avg_price", "quote_rate", "turnover_rate", "amp_rate"};
constexpr int kMemberCount = 10;
static_assert(std::size(kMembers) == kMemberCount);

// Completes every row with `complete_row(r)`: a row whose completion throws
// Drop is not kept; an Unsure anywhere means the answer cannot be completed
// here (false), and the row-by-row completion takes it.
template <typename CompleteRow>
bool each_row(std::size_t rows, std::vector<char>& kept, CompleteRow complete_row) {
  try {
    for (std::size_t r = 0; r < rows; ++r) {
      try {
        complete_row(r);
      } catch (Drop&) {
        kept[r] = 0;
      }
    }
  } catch (Unsure&) {
    return false;
  }
  return true;
}

// The minute of the day (0 to 1439) of a row's bar time; a row without a
// time is dropped, as the host's `strftime` on it fails.
long long bar_minute(const Cell& time) {
  if (time.kind != Kind::Time) throw Drop{};
  const long long minute = time.whole / 60'000'000'000LL % 1440;
  return minute < 0 ? minute + 1440 : minute;
}

// A futures or option row's settlement: its own settle when that is true,
// else its close (0 when absent).
Cell row_settlement(const Cell& live_settle, const Cell& live_close) {
  return truthy(live_settle) ? live_settle : or_else(live_close, int_cell(0));
}

bool complete_stock(Answer& answer, PyObject* keywords, std::vector<char>& kept) {
  PyObject* stored = item(keywords, "last_data");
  PyObject* rm_mins = item(keywords, "rm_mins");
  if (PyDict_GET_SIZE(keywords) != 2 || !stored || !PyDict_CheckExact(stored) || !rm_mins ||
      !PyList_CheckExact(rm_mins) || PyList_GET_SIZE(rm_mins) == 0)
    return false;
  std::vector<std::string> rejected;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rm_mins); ++i) {
    PyObject* text = PyList_GET_ITEM(rm_mins, i);
    if (!PyUnicode_CheckExact(text)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
    rejected.emplace_back(utf8, static_cast<std::size_t>(size));
  }

  Cell close, high_limit, is_st, factor, is_paused, avg_price, volume, turnover_rate;
  if (!classify(item(stored, "close"), close) || !classify(item(stored, "high_limit"), high_limit) ||
      !classify(item(stored, "is_st"), is_st) || !classify(item(stored, "factor"), factor) ||
      !classify(item(stored, "is_paused"), is_paused) || !classify(item(stored, "avg_price"), avg_price) ||
      !classify(item(stored, "volume"), volume) || !classify(item(stored, "turnover_rate"), turnover_rate))
    return false;
  PyObject* order_book_id = item(stored, "order_book_id");
  if (order_book_id && !PyUnicode_CheckExact(order_book_id)) return false;
  const Cell none = Cell::none(), zero = int_cell(0), one = int_cell(1), hundred = int_cell(100);

  auto slot_of = [&](const char* name) -> int {
    for (std::size_t s = 0; s < answer.names.size(); ++s)
      if (PyUnicode_CompareWithASCIIString(answer.names[s].ptr(), name) == 0) return static_cast<int>(s);
    return -1;
  };
  const int s_time = slot_of("trade_date"), s_volume = slot_of("volume"), s_turnover = slot_of("turnover"),
            s_close = slot_of("close"), s_high = slot_of("high"), s_low = slot_of("low"), s_ticker = slot_of("ticker");
  auto live = [&](int slot, std::size_t row) { return slot < 0 ? Cell{} : answer.columns[slot][row]; };

  // The limit ratio and the two limits, the same for every row of one ticker.
  std::vector<std::pair<PyObject*, Limits>> limits_by_ticker;
  auto limits_of = [&](const Cell& ticker) -> const Limits& {
    PyObject* key = ticker.kind == Kind::Object ? ticker.object : Py_None;
    for (auto& [known, limits] : limits_by_ticker)
      if (known == key) return limits;
    Limits limits;
    double margin = std::nan("");
    try {
      if (truthy(high_limit)) {
        if (!order_book_id) throw Drop{};  // KeyError
        Py_ssize_t size = 0;
        const char* id = PyUnicode_AsUTF8AndSize(order_book_id, &size);
        if (!id) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
        std::string_view id_text(id, static_cast<std::size_t>(size));
        if (id_text.size() >= 3 && id_text.substr(id_text.size() - 3) == ".BJ") {
          margin = 0.3;
        } else {
          if (key == Py_None || !PyUnicode_CheckExact(key)) throw Drop{};  // no startswith
          const char* t = PyUnicode_AsUTF8AndSize(key, &size);
          if (!t) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
          std::string_view text(t, static_cast<std::size_t>(size));
          if (text.rfind("30", 0) == 0 || text.rfind("688", 0) == 0 || text.rfind("689", 0) == 0)
            margin = 0.2;
          else
            margin = truthy(is_st) ? 0.05 : 0.1;
        }
      }
      // round(close * (1 ± margin), 2), by the host's rounding of the product's type.
      Cell stored_close = or_else(close, zero);
      const py::object& round = qv::kept_for_process([] { return qv::lookup("builtins", "round"); });
      const py::object& float64 = qv::kept_for_process([] { return qv::lookup("numpy", "float64"); });
      auto rounded = [&](double factor_value) {
        Cell product = arith('*', stored_close, float_cell(factor_value));
        const bool numpy = product.kind == Kind::NpFloat;
        py::object value = numpy ? float64(product.number) : py::object(py::float_(product.number));
        py::object result = round(value, 2);
        double number = PyFloat_AsDouble(result.ptr());
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1.0 is also a value
        return Cell{numpy ? Kind::NpFloat : Kind::Float, number};
      };
      limits.high = rounded(1.0 + margin);
      limits.low = rounded(1.0 - margin);
    } catch (Drop&) {
      limits.dropped = true;
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;
      limits.dropped = true;
    }
    limits_by_ticker.emplace_back(key, limits);
    return limits_by_ticker.back().second;
  };

  // float(stored is_paused), made once: an error drops the rows that need it.
  bool paused_fails = is_paused.kind == Kind::None || is_paused.kind == Kind::Absent;
  Cell paused_value = paused_fails ? Cell{} : float_cell(as_double(is_paused));

  const std::size_t rows = answer.rows;
  std::vector<std::vector<Cell>> members(kMemberCount, std::vector<Cell>(rows));
  enum { HighLimit, LowLimit, Factor, PrevClose, IsPaused, IsSt, AvgPrice, QuoteRate, TurnoverRate, AmpRate };
  long long preceding = -1;
  const bool completed = each_row(rows, kept, [&](std::size_t r) {
    const long long day_minute = bar_minute(live(s_time, r));
    char hhmm[5] = {char('0' + day_minute / 600), char('0' + day_minute / 60 % 10), char('0' + day_minute % 60 / 10),
                    char('0' + day_minute % 10), 0};
    for (const std::string& text : rejected)
      if (text == hhmm) throw Drop{};  // "useless value."
    const Limits& limits = limits_of(live(s_ticker, r));
    if (limits.dropped) throw Drop{};
    const long long p = preceding;
    auto before = [&](int slot) { return p < 0 ? Cell{} : live(slot, static_cast<std::size_t>(p)); };
    Cell prev_close = or_else(before(s_close), or_else(close, none));
    Cell live_volume = or_else(live(s_volume, r), none);
    Cell paused;
    if (truthy(live_volume) || truthy(or_else(before(s_volume), none))) {
      paused = float_cell(0.0);
    } else {
      if (paused_fails) throw Drop{};
      paused = paused_value;
    }
    Cell volume_or_one = or_else(live(s_volume, r), one);
    Cell average = truthy(volume_or_one)
                       ? arith('/', or_else(live(s_turnover, r), zero), volume_or_one)
                       : (p >= 0 ? members[AvgPrice][p] : or_else(avg_price, one));
    Cell quote = arith('*', arith('-', ratio(or_else(live(s_close, r), zero), or_else(close, one)), one), hundred);
    Cell previous_volume = or_else(before(s_volume), or_else(volume, one));
    Cell turnover;
    if (truthy(volume_or_one) && truthy(previous_volume)) {
      Cell rate = p >= 0 ? members[TurnoverRate][p] : or_else(turnover_rate, zero);
      turnover = arith('/', arith('*', or_else(live(s_volume, r), zero), rate), previous_volume);
    } else {
      turnover = p >= 0 ? members[TurnoverRate][p] : or_else(turnover_rate, one);
    }
    Cell spread = arith('-', or_else(live(s_high, r), zero), or_else(live(s_low, r), zero));
    Cell amp = arith('*', ratio(spread, or_else(before(s_close), or_else(close, one))), hundred);

    members[HighLimit][r] = limits.high;
    members[LowLimit][r] = limits.low;
    members[Factor][r] = or_else(factor, none);
    members[PrevClose][r] = prev_close;
    members[IsPaused][r] = paused;
    members[IsSt][r] = or_else(is_st, none);
    members[AvgPrice][r] = average;
    members[QuoteRate][r] = quote;
    members[TurnoverRate][r] = turnover;
    members[AmpRate][r] = amp;
    preceding = static_cast<long long>(r);
  });
  if (!completed) return false;
  put_members(answer, kMembers, members, kept);
  return true;
}

const char* const kCarried[] = {"buy_margin",     "sell_margin",    "flat_fee",       "float_fee",
                                "float_today",    "d1_buy_margin",  "d1_sell_margin", "d2_buy_margin",
                                "d2_sell_margin", "d3_buy_margin",  "d3_sell_margin"};
const char* const kFuturesMembers[] = {"change", "change1", "amp_rate", "high_limit", "low_limit", "settle",
                                       "prev_close", "prev_settle", "buy_margin", "sell_margin", "flat_fee",
                                       "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin",
                                       "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin",
                                       "quote_rate", "main_contract", "pos_change"};
constexpr int kFuturesMemberCount = 22;
static_assert(std::size(kFuturesMembers) == kFuturesMemberCount);

// `_data_future_fix` over the rows: computed first without touching anything,
// then, when every row was computed here, the first opening-time bar's mark
// is written into the stored row as the host would have written it.
bool complete_futures(Answer& answer, PyObject* keywords, std::vector<char>& kept) {
  PyObject* stored = item(keywords, "last_data");
  if (PyDict_GET_SIZE(keywords) != 1 || !stored || !PyDict_CheckExact(stored)) return false;
  Cell close, settle, open_interest, main_contract, carried[11];
  if (!classify(item(stored, "close"), close) || !classify(item(stored, "settle"), settle) ||
      !classify(item(stored, "open_interest"), open_interest) ||
      !classify(item(stored, "main_contract"), main_contract))
    return false;
  for (int c = 0; c < 11; ++c)
    if (!classify(item(stored, kCarried[c]), carried[c])) return false;
  bool marked = item(stored, "rm_before_dt") != nullptr;
  const Cell none = Cell::none(), zero = int_cell(0), one = int_cell(1), hundred = int_cell(100);

  auto slot_of = [&](const char* name) -> int {
    for (std::size_t s = 0; s < answer.names.size(); ++s)
      if (PyUnicode_CompareWithASCIIString(answer.names[s].ptr(), name) == 0) return static_cast<int>(s);
    return -1;
  };
  const int s_time = slot_of("trade_date"), s_close = slot_of("close"), s_settle = slot_of("settle"),
            s_high = slot_of("high"), s_low = slot_of("low"), s_interest = slot_of("open_interest");
  auto live = [&](int slot, std::size_t row) { return slot < 0 ? Cell{} : answer.columns[slot][row]; };

  const std::size_t rows = answer.rows;
  std::vector<std::vector<Cell>> members(kFuturesMemberCount, std::vector<Cell>(rows));
  bool mark = false;
  const bool completed = each_row(rows, kept, [&](std::size_t r) {
    const long long day_minute = bar_minute(live(s_time, r));
    if ((day_minute == 9 * 60 || day_minute == 9 * 60 + 30 || day_minute == 21 * 60) && !marked) {
      marked = mark = true;  // the stored row is marked and this bar is "useless"
      throw Drop{};
    }
    Cell live_close = or_else(live(s_close, r), zero), stored_settle = or_else(settle, zero);
    const Cell settlement = row_settlement(or_else(live(s_settle, r), none), live(s_close, r));
    Cell values[kFuturesMemberCount];
    values[0] = arith('-', live_close, stored_settle);
    values[1] = arith('-', settlement, stored_settle);
    values[2] = arith('*',
                      ratio(arith('-', or_else(live(s_high, r), zero), or_else(live(s_low, r), zero)),
                            or_else(settle, one)),
                      hundred);
    values[3] = values[4] = float_cell(std::nan(""));
    values[5] = settlement;
    values[6] = or_else(close, zero);
    values[7] = stored_settle;
    for (int c = 0; c < 11; ++c) values[8 + c] = or_else(carried[c], zero);
    values[19] = arith('*', arith('-', ratio(live_close, or_else(settle, one)), one), hundred);
    values[20] = or_else(main_contract, zero);
    values[21] = arith('-', or_else(live(s_interest, r), zero), or_else(open_interest, zero));
    for (int m = 0; m < kFuturesMemberCount; ++m) members[m][r] = values[m];
  });
  if (!completed) return false;
  if (mark) qv::checked_status(PyDict_SetItem(stored, qv::interned("rm_before_dt").ptr(), Py_True));
  put_members(answer, kFuturesMembers, members, kept);
  return true;
}

const char* const kOptionMembers[] = {"change", "change1", "prev_close", "prev_settle", "quote", "quote_rate",
                                      "settle", "avg_price", "date", "delta", "implied_volatility",
                                      "exercise_amount", "volume_num"};
constexpr int kOptionMemberCount = 13;
static_assert(std::size(kOptionMembers) == kOptionMemberCount);

// `_data_option_fix` over the rows (it changes nothing but the live rows).
bool complete_option(Answer& answer, PyObject* keywords, std::vector<char>& kept) {
  PyObject* stored = item(keywords, "last_data");
  if (PyDict_GET_SIZE(keywords) != 1 || !stored || !PyDict_CheckExact(stored)) return false;
  Cell close, settle, avg_price;
  if (!classify(item(stored, "close"), close) || !classify(item(stored, "settle"), settle) ||
      !classify(item(stored, "avg_price"), avg_price))
    return false;
  const Cell none = Cell::none(), zero = int_cell(0), one = int_cell(1), hundred = int_cell(100),
             ten_thousand = int_cell(10000);

  auto slot_of = [&](const char* name) -> int {
    for (std::size_t s = 0; s < answer.names.size(); ++s)
      if (PyUnicode_CompareWithASCIIString(answer.names[s].ptr(), name) == 0) return static_cast<int>(s);
    return -1;
  };
  const int s_time = slot_of("trade_date"), s_close = slot_of("close"), s_settle = slot_of("settle"),
            s_volume = slot_of("volume"), s_turnover = slot_of("turnover"), s_delta = slot_of("delta"),
            s_volatility = slot_of("implied_volatility"), s_exercise = slot_of("exercise_amount"),
            s_volume_num = slot_of("volume_num");
  auto live = [&](int slot, std::size_t row) { return slot < 0 ? Cell{} : answer.columns[slot][row]; };

  const std::size_t rows = answer.rows;
  std::vector<std::vector<Cell>> members(kOptionMemberCount, std::vector<Cell>(rows));
  long long preceding = -1;
  const bool completed = each_row(rows, kept, [&](std::size_t r) {
    const Cell time = live(s_time, r);
    const long long day_minute = bar_minute(time);
    if (day_minute == 9 * 60 + 30) throw Drop{};  // "useless value."
    Cell live_close = or_else(live(s_close, r), zero), stored_settle = or_else(settle, zero);
    const Cell settlement = row_settlement(or_else(live(s_settle, r), none), live(s_close, r));
    Cell values[kOptionMemberCount];
    values[0] = arith('-', live_close, stored_settle);
    values[1] = arith('-', settlement, stored_settle);
    values[2] = or_else(close, zero);
    values[3] = stored_settle;
    values[4] = arith('-', live_close, or_else(settle, or_else(close, zero)));
    values[5] = arith('*', arith('-', ratio(live_close, or_else(settle, or_else(close, one))), one), hundred);
    values[6] = settlement;
    Cell volume_or_one = or_else(live(s_volume, r), one);
    values[7] = truthy(volume_or_one)
                    ? arith('/', arith('/', or_else(live(s_turnover, r), zero), volume_or_one), ten_thousand)
                    : (preceding >= 0 ? members[7][preceding] : or_else(avg_price, one));
    values[8] = or_else(time, zero);
    values[9] = or_else(live(s_delta, r), zero);
    values[10] = or_else(live(s_volatility, r), zero);
    values[11] = or_else(live(s_exercise, r), zero);
    values[12] = or_else(live(s_volume_num, r), zero);
    for (int m = 0; m < kOptionMemberCount; ++m) members[m][r] = values[m];
    preceding = static_cast<long long>(r);
  });
  if (!completed) return false;
  put_members(answer, kOptionMembers, members, kept);
  return true;
}

}  // namespace

void share_row_completions(py::module_& m) {
  static live_quote_rows::Completions completions{
      live_quote_rows::kVersion, {py::object(m.attr("_data_fix")).release().ptr(), &complete_stock},
      {py::object(m.attr("_data_future_fix")).release().ptr(), &complete_futures},
      {py::object(m.attr("_data_option_fix")).release().ptr(), &complete_option}};
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  // by hand: a borrowed dictionary; null sets no error (the host drops its MemoryError), so it is raised here
  if (!shared) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  py::object capsule = qv::checked(PyCapsule_New(&completions, live_quote_rows::kCapsuleKey, nullptr));
  qv::checked_status(PyDict_SetItemString(shared, live_quote_rows::kCapsuleKey, capsule.ptr()));
}

}  // namespace live_quote_proxy
