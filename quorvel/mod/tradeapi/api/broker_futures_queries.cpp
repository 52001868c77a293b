// BrokerFutures queries: funds, positions folded per contract, trades, orders
// and bank transfers, each one gateway call under the call convention.
//
// Positions: the average entry price of each side is the average of the rows'
// `average_position_cost` weighted by their `position` (0 while the side holds
// nothing), not their sum; a `posi_direction` of 2 or "2" is long.
#include <pybind11/pybind11.h>

#include <array>
#include <unordered_map>

#include "broker_futures.hpp"
#include "qv/class_builder.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker_futures {
namespace {

using broker::Convert;
using broker::Entry;
using broker::Read;

constexpr GatewayCall kAsset{"query_asset", false, broker::kPortfolioTexts};
constexpr GatewayCall kPositions{"query_position", true, broker::kPositionsTexts};
constexpr GatewayCall kTrades{"query_trade", true, broker::kTradesTexts};
constexpr GatewayCall kOrders{"query_order", true, broker::kOrdersTexts};
// The gateway's rejections are told by their `msg` alone: no prefix before a reply id.
constexpr GatewayCall kTransfers{"query_transfer_serial", true,
                                 {"transfers_success", "transfers_fail", nullptr, "银证转账查询失败: %s"}};

// Keys are set in table order. `symbol` is the uppercased `instrument_id`, the same form
// PositionFold uses as its key; `amount` must not be below 0, while `trade_price` and `commission`
// may have any sign.
constexpr std::array<Entry, 8> kTradeRecord{{
    {"symbol", "instrument_id", Read::key, Convert::upper},
    {"secondary_order_id", "order_no"},
    {"amount", "volume", Read::key, Convert::quantity},
    {"offset_flag", "offset_flag"},
    {"side", "direction", Read::key, Convert::side},
    {"trade_price", "price", Read::key, Convert::number},
    {"datetime", "trade_date", Read::key, Convert::time, "trade_time"},
    {"commission", "commission", Read::key, Convert::number},
}};

// `price_type` and `message` become None when the reply lacks them, and `amount` and
// `trade_amount` must both be numbers not below 0.
constexpr std::array<Entry, 10> kOrderRecord{{
    {"symbol", "instrument_id", Read::key, Convert::upper},
    {"secondary_order_id", "order_no"},
    {"amount", "volume_total_original", Read::key, Convert::quantity},
    {"side", "direction", Read::key, Convert::side},
    {"price", "limit_price", Read::key, Convert::number},
    {"price_type", "order_price_type", Read::or_none},
    {"datetime", "insert_date", Read::key, Convert::time, "insert_time"},
    {"status", "order_status"},
    {"trade_amount", "volume_traded", Read::key, Convert::quantity},
    {"message", "message", Read::or_none},
}};

// Both `cash` and `total_cash` take the number in `trade_amount`, so each record carries it twice;
// `datetime` joins `trade_date` with `trade_time`.
constexpr std::array<Entry, 8> kTransferRecord{{
    {"transfer_id", "future_serial"},
    {"transfer_type", "trade_direction"},
    {"transfer_status", "results"},
    {"cash", "trade_amount", Read::key, Convert::number},
    {"bank_name", "bank_name"},
    {"currency", "currency_id"},
    {"total_cash", "trade_amount", Read::key, Convert::number},
    {"datetime", "trade_date", Read::key, Convert::time, "trade_time"},
}};

// These apply host `+` and `*` to Python objects, so ints stay exact and an int mixed with a float
// follows the host's rules.
py::object plus(py::handle a, py::handle b) { return qv::checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object times(py::handle a, py::handle b) { return qv::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

// `record[key] = record.get(key, 0) + value`, the key an interned name.
void add_to(const broker::RecordType& type, py::handle record, py::handle key, py::handle value, py::handle zero) {
  // Reads the key's current value, or `zero` when it is absent, so a record's first row starts the
  // sum: amounts 10 then 5 leave 15.
  py::object total = plus(type.get(record, key, zero), value);
  type.set(record, key, total);
}

// An exact int is read in C++, and only the value 2 is long; an int too large for a C long sets
// `overflow` and counts as short. Any other object is long when it equals the int 2 or is text
// equal to "2"; every other value selects the short side.
bool is_long(py::handle direction) {
  if (PyLong_CheckExact(direction.ptr())) {
    int overflow = 0;
    return PyLong_AsLongAndOverflow(direction.ptr(), &overflow) == 2 && overflow == 0;
  }
  return qv::equals(direction, py::int_(2)) || (PyUnicode_Check(direction.ptr()) && qv::equals(direction, py::str("2")));
}

// The entry names of one side, in the order a record gets them.
struct SideNames {
  py::handle amount, today_amount, margin, frozen_margin, avg_price, pnl;
};

// Built on the first call and kept for the process; index 0 holds the `short_` names and index 1
// the `long_` ones, the same indexing `costs_` uses.
const SideNames& side_names(bool long_side) {
  static const SideNames names[2] = {
      {qv::interned("short_amount"), qv::interned("short_today_amount"), qv::interned("short_margin"),
       qv::interned("short_frozen_margin"), qv::interned("short_avg_price"), qv::interned("short_pnl")},
      {qv::interned("long_amount"), qv::interned("long_today_amount"), qv::interned("long_margin"),
       qv::interned("long_frozen_margin"), qv::interned("long_avg_price"), qv::interned("long_pnl")}};
  return names[long_side ? 1 : 0];
}

// `row[field]`, a number (see broker::checked_number).
py::object number(py::handle row, const char* field, bool non_negative = false) {
  return broker::checked_number(broker::item(row, field), field, non_negative);
}

// One reply row under `result` becomes one record. `total_value` is not read but summed from
// available funds and margin, e.g. available -50 and margin 300 give 250.
py::object portfolio(py::object self) {
  return run_query(self, kAsset, py::dict(), [](py::handle reply) -> py::object {
    py::object row = broker::item(reply, "result");
    // Each a number. Margin and frozen cash are never below 0; the available
    // funds of an account short of margin are, so they keep their sign.
    py::object available = number(row, "available");
    py::object margin = number(row, "curr_margin", true);
    broker::Record record(globals.get<"NameDict">());
    record.set("available_cash", available).set("margin", margin).set("market_value", number(row, "market_value"));
    record.set("total_value", plus(available, margin))
        .set("transaction_cost", number(row, "commission"))
        .set("frozen_cash", number(row, "frozen_cash", true))
        .set("pnl", number(row, "position_profit"));
    // `close_profit` is optional: when it is absent or None, `realized_pnl` stays None, and any
    // other value must pass the number check.
    py::object realized = broker::item_or(row, "close_profit", py::none());
    record.set("realized_pnl", realized.is_none() ? realized : broker::checked_number(realized, "close_profit"));
    return record.done();
  });
}

// One side of one contract: the weights of its average entry price.
struct SideCost {
  py::object weighted = py::int_(0);  // sum of position x average_position_cost
  py::object volume = py::int_(0);    // sum of position
};

// Folds position rows into one record per contract.
class PositionFold {
 public:
  explicit PositionFold(py::handle name_dict) : type_(name_dict) {}

  void add(py::handle row) {
    // Contracts are keyed by the uppercased `instrument_id`, so codes that differ only in case, as
    // well as a contract's long and short rows, fold into one record.
    py::object code = qv::call_method<"upper">(broker::item(row, names_.instrument_id));
    PyObject* found = PyDict_GetItemWithError(positions_.ptr(), code.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    // A missing key or a stored None starts a fresh record; otherwise the stored record is updated
    // in place.
    py::object record = found != nullptr && found != Py_None ? py::reinterpret_borrow<py::object>(found) : type_.make();
    type_.set(record, qv::name<"symbol">(), code);
    // Volumes and margins are never below 0; the cost and the profit may be.
    py::object position = amount(row, names_.position);
    // `amount` sums both sides, while each side entry sums only its own: a long row of 3 and a
    // short row of 2 give 5, 3 and 2.
    add_to(type_, record, qv::name<"amount">(), position, zero_);
    add_to(type_, record, qv::name<"open_amount">(), amount(row, names_.open_volume), zero_);
    add_to(type_, record, qv::name<"close_amount">(), amount(row, names_.close_volume), zero_);
    const bool long_side = is_long(broker::item(row, names_.posi_direction));
    const SideNames& names = side_names(long_side);
    add_to(type_, record, names.amount, position, zero_);
    add_to(type_, record, names.today_amount, amount(row, names_.today_position), zero_);
    add_to(type_, record, names.margin, amount(row, names_.use_margin), zero_);
    add_to(type_, record, names.frozen_margin, amount(row, names_.frozen_margin), zero_);
    py::object cost = broker::checked_number(broker::item(row, names_.average_position_cost), names_.average_position_cost);
    // The weights live beside the record, per record object and side, because the record shows
    // only the average; `operator[]` creates zero weights at a record's first row.
    SideCost& weights = costs_[record.ptr()][long_side ? 1 : 0];
    // Rows of 10 at cost 5 and 30 at cost 7 give weighted 50 + 210 = 260 and volume 40, so the
    // average below is 6.5.
    weights.weighted = plus(weights.weighted, times(position, cost));
    weights.volume = plus(weights.volume, position);
    // Set at each row, so the entry keeps its place among the record's keys.
    type_.set(record, names.avg_price, average(weights));
    add_to(type_, record, names.pnl,
           broker::checked_number(broker::item(row, names_.position_profit), names_.position_profit), zero_);
    qv::checked_status(PyDict_SetItem(positions_.ptr(), code.ptr(), record.ptr()));
  }

  py::dict result() const { return positions_; }

 private:
  // Every volume and margin read through here must be a number not below 0, and the error names
  // the row field.
  static py::object amount(py::handle row, py::handle name) {
    return broker::checked_number(broker::item(row, name), name, true);
  }

  static py::object average(const SideCost& weights) {
    // A side with no volume, such as one whose rows all hold 0, reports 0 instead of dividing.
    // Otherwise this is true division, so int weights still give a float such as 6.5.
    if (!qv::is_true(weights.volume)) return py::int_(0);
    return qv::checked(PyNumber_TrueDivide(weights.weighted.ptr(), weights.volume.ptr()));
  }

  // The row fields read, resolved once per query.
  struct RowNames {
    py::handle instrument_id = qv::interned("instrument_id"), position = qv::interned("position"),
               open_volume = qv::interned("open_volume"), close_volume = qv::interned("close_volume"),
               posi_direction = qv::interned("posi_direction"),
               today_position = qv::interned("today_position"), use_margin = qv::interned("use_margin"),
               frozen_margin = qv::interned("frozen_margin"),
               average_position_cost = qv::interned("average_position_cost"),
               position_profit = qv::interned("position_profit");
  };

  broker::RecordType type_;
  RowNames names_;
  py::object zero_ = py::int_(0);
  py::dict positions_;  // holds every record, so the keys of `costs_` stay valid
  std::unordered_map<PyObject*, std::array<SideCost, 2>> costs_;
};

py::object positions(py::object self) {
  // Both callbacks capture `fold` by reference: the row callback folds each row, and the final
  // callback returns the dict keyed by contract.
  PositionFold fold(globals.get<"NameDict">());
  return run_query(
      self, kPositions, py::dict(),
      [&](py::handle row) -> py::object {
        fold.add(row);
        return py::none();
      },
      [&]() -> py::object { return fold.result(); });
}

// A RowContext is resolved from `self` once per query, and each kept row becomes a record in a
// list, in row order.
template <size_t N>
py::object record_query(py::handle self, const GatewayCall& call, py::dict params, const std::array<Entry, N>& entries,
                        py::handle order_id = py::handle()) {
  broker::RowContext context = broker::row_context(self, globals);
  py::list records;
  // A missing or falsy order id, such as None, "" or 0, keeps every row; otherwise only rows whose
  // `order_no` equals it are kept.
  const bool filtered = order_id && qv::is_true(order_id);
  return run_query(
      self, call, params,
      [&](py::handle row) -> py::object {
        if (filtered && !qv::equals(broker::item(row, "order_no"), order_id)) return py::none();
        records.append(broker::build_record(context, row, entries));
        return py::none();
      },
      [&]() -> py::object { return records; });
}

py::object get_tradelogs(py::object self) { return record_query(self, kTrades, py::dict(), kTradeRecord); }

py::object get_orders(py::object self, py::object order_id) {
  return record_query(self, kOrders, py::dict(), kOrderRecord, order_id);
}

// `get_orders` is looked up as an attribute of `self`, so any override of it is what runs, with
// `order_id` left at its default.
py::object secondary_orders(py::object self) { return qv::call_method<"get_orders">(self); }

// Computes `pd.Timestamp(value).strftime("%Y%m%d")`, so any value pandas accepts as a timestamp
// becomes an eight-digit year-month-day text.
py::object day_text(py::handle value) {
  return qv::call_method<"strftime">(qv::call(qv::get<"Timestamp">(globals.get<"pd">()), value), "%Y%m%d");
}

py::object get_transfers(py::object self, py::object start_date, py::object end_date) {
  py::dict params;
  // Both bounds must be truthy; with only one given, neither is sent and the query has no date
  // range.
  if (qv::is_true(start_date) && qv::is_true(end_date)) {
    params["start_date"] = day_text(start_date);
    params["end_date"] = day_text(end_date);
  }
  return record_query(self, kTransfers, params, kTransferRecord);
}

}  // namespace

// `portfolio` and `positions` become properties; the other four are methods whose optional
// arguments default to None.
void define_queries(qv::ClassBuilder& futures) {
  futures.def_property("portfolio", &portfolio)
      .def_property("positions", &positions)
      .def("get_tradelogs", &get_tradelogs, py::arg("self"))
      .def("secondary_orders", &secondary_orders, py::arg("self"))
      .def("get_transfers", &get_transfers, py::arg("self"), py::arg("start_date") = py::none(),
           py::arg("end_date") = py::none())
      .def("get_orders", &get_orders, py::arg("self"), py::arg("order_id") = py::none());
}

}  // namespace broker_futures
