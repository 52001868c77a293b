// Construction, the side field names, the module's globals and the contract's
// identity read from its instrument record.
#include "holding.hpp"
#include "qv/module_globals.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace options_holding {
namespace {

// Field names of the long side, returned by fields(Side::Long); every member of SideFields names
// one instance attribute, and set_both and the money values read them through these member
// pointers.
const SideFields kLong{"_buy_old_holding_list",
                       "_buy_today_holding_list",
                       "_buy_avg_open_price",
                       "_buy_transaction_cost",
                       "_history_buy_holding_list",
                       "_buy_realized_pnl_before_settle",
                       "_buy_realized_pnl",
                       "_buy_avg_holding_price_before_settle",
                       "_old_buy_pnl"};
// The short side's names, member for member in the same order as kLong, so one member pointer
// reaches the matching field of either side.
const SideFields kShort{"_sell_old_holding_list",
                        "_sell_today_holding_list",
                        "_sell_avg_open_price",
                        "_sell_transaction_cost",
                        "_history_sell_holding_list",
                        "_sell_realized_pnl_before_settle",
                        "_sell_realized_pnl",
                        "_sell_avg_holding_price_before_settle",
                        "_old_sell_pnl"};

// The module's globals: the classes and functions of the module read them
// when they run.
qv::ModuleGlobals module_globals;

// Sets one field of each side, long first, each to a new value.
template <typename Make>
void set_both(py::handle self, const char* SideFields::*field, Make make) {
  // make is called once per side, so each side gets its own new object; the two sides never share
  // one list.
  for (Side side : {Side::Long, Side::Short}) self.attr(fields(side).*field) = make();
}

// Returns a new empty list on every call, which set_both relies on to keep each side's lists
// apart.
py::object new_list() { return py::list(); }
// The money fields start as the float 0.0, not the integer 0.
py::object zero() { return py::float_(0.0); }

void init(py::object self, py::object order_book_id) {
  // The base class is initialised first, with the same order_book_id, before any of this class's
  // fields are set.
  global("BasePosition").attr(qv::name<"__init__">())(self, order_book_id);
  set_both(self, &SideFields::old_list, new_list);
  set_both(self, &SideFields::today_list, new_list);
  set_both(self, &SideFields::avg_open_price, zero);
  set_both(self, &SideFields::transaction_cost, zero);
  set_both(self, &SideFields::history, new_list);
  qv::set<"_is_settled">(self, py::bool_(false));
  qv::set<"_is_pre_before_trading">(self, py::bool_(false));
  qv::set<"_is_before_trading">(self, py::bool_(false));
  // The settle price starts as the NaN read through self; NaN never equals itself, so under
  // is_present's rule it counts as absent.
  qv::set<"_settle_price">(self, qv::get<"NaN">(self));
  set_both(self, &SideFields::realized_pnl_before_settle, zero);
  set_both(self, &SideFields::realized_pnl, zero);
  set_both(self, &SideFields::avg_holding_price_before_settle, zero);
  set_both(self, &SideFields::old_pnl, zero);
}

}  // namespace

// Any side other than Long gets the short names.
const SideFields& fields(Side side) { return side == Side::Long ? kLong : kShort; }

// Must run before any call to global(); the module's init function calls it first, before the
// class is built.
void remember_module(py::module_ module) { module_globals.bind(module); }

// Looked up on every call rather than held, so a replaced module global takes effect at its next
// use.
py::object global(const char* name) { return module_globals(name); }

// Fetches the engine instance afresh on each call through the module's Environment global.
py::object environment() { return global("Environment").attr(qv::name<"get_instance">())(); }

// The name is interned before the attribute lookup on SIDE; the result is plain equality with that
// member.
bool is_side(py::handle value, const char* name) { return qv::equals(value, global("SIDE").attr(qv::interned(name))); }

// Each call asks the environment again for the record of this holding's _order_book_id; nothing is
// kept between reads.
py::object instrument(py::handle self) { return environment().attr(qv::name<"get_instrument">())(qv::get<"_order_book_id">(self)); }

Number contract_multiplier(py::handle self) { return Number::from(instrument(self).attr(qv::name<"contract_multiplier">())); }

void add_identity(qv::ClassBuilder& cls) {
  cls.def("__init__", &init, py::arg("self"), py::arg("order_book_id"))
      // Each getter returns an object, not pybind11's attribute accessor: the
      // accessor would read its field after the instrument record it came from
      // (which the engine may build per lookup) was released.
      .def_property("symbol", [](py::object self) -> py::object { return qv::get<"_order_book_id">(self); })
      .def_property("type",
                    [](py::object) -> py::object {
                      // Ignores the instance: every holding reports the name of
                      // DEFAULT_ACCOUNT_TYPE.OPTION.
                      return global("DEFAULT_ACCOUNT_TYPE").attr(qv::name<"OPTION">()).attr(qv::name<"name">());
                    })
      .def_property("option_type", [](py::object self) -> py::object { return instrument(self).attr(qv::name<"option_type">()); })
      .def_property("datetime", [](py::object) -> py::object { return environment().attr(qv::name<"calendar_dt">()); })
      .def_property("contract_multiplier",
                    [](py::object self) -> py::object { return instrument(self).attr(qv::name<"contract_multiplier">()); })
      .def_property("strike_price",
                    [](py::object self) -> py::object { return instrument(self).attr(qv::name<"strike_price">()); });
}

}  // namespace options_holding
