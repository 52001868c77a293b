// quorvel.mod.stock.trade: the record of one fill.
//
// The engine's matcher creates every trade with `Trade.__from_create__`; after
// that the record is only read (orders, deciders, holdings, accounts, the
// analyser) or rebuilt from its state dictionary. Fields live in the instance
// `__dict__` and hold exactly the objects given: nothing is converted, so the
// readers see the number types the matcher passed.
#include <pybind11/pybind11.h>
#include <vector>
#include <array>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/record_ids.hpp"
#include "qv/records.hpp"
#include "qv/names.hpp"
#include "qv/state_checks.hpp"

namespace py = pybind11;

namespace {

// The Trade class as made here, for creations that may skip the host's paths.
qv::OwnClass own_trade;

// The fields, in the order the constructor sets them to None. They live in
// the trade itself (slots): every reader of a fill reads them.
using TradeFields = qv::Fields<"_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
                               "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
                               "_frozen_price">;

// Properties that read one field, in class order (transaction_cost sits
// between tax and side, see below).
struct FieldProperty {
  const char* name;
  const char* field;
};
constexpr std::array<FieldProperty, 8> kLeadingProperties = {{{"order_book_id", "_order_book_id"},
                                                              {"trading_datetime", "_trading_dt"},
                                                              {"datetime", "_calendar_dt"},
                                                              {"order_id", "_order_id"},
                                                              {"last_price", "_price"},
                                                              {"last_quantity", "_amount"},
                                                              {"commission", "_commission"},
                                                              {"tax", "_tax"}}};
constexpr std::array<FieldProperty, 5> kTrailingProperties = {{{"side", "_side"},
                                                               {"position_effect", "_position_effect"},
                                                               {"exec_id", "_trade_id"},
                                                               {"frozen_price", "_frozen_price"},
                                                               {"close_today_amount", "_close_today_amount"}}};

// State keys and the plain fields behind them; "side" and "position_effect"
// are saved by member name.
struct StateEntry {
  const char* key;
  const char* field;
  bool member;
  qv::Kind kind;  // what the saved value must be
};
constexpr std::array<StateEntry, 13> kState = {{{"order_id", "_order_id", false, qv::Kind::Id},
                                                {"calendar_dt", "_calendar_dt", false, qv::Kind::Time},
                                                {"trading_dt", "_trading_dt", false, qv::Kind::Time},
                                                {"order_book_id", "_order_book_id", false, qv::Kind::Text},
                                                {"price", "_price", false, qv::Kind::Number},
                                                {"amount", "_amount", false, qv::Kind::Number},
                                                {"side", "_side", true, qv::Kind::Text},
                                                {"position_effect", "_position_effect", true, qv::Kind::OptionalText},
                                                {"frozen_price", "_frozen_price", false, qv::Kind::Number},
                                                {"commission", "_commission", false, qv::Kind::Number},
                                                {"tax", "_tax", false, qv::Kind::Number},
                                                {"trade_id", "_trade_id", false, qv::Kind::Id},
                                                {"close_today_amount", "_close_today_amount", false, qv::Kind::Number}}};

py::object field(py::handle self, const char* name) { return self.attr(qv::interned(name)); }

bool is_position_effect(const StateEntry& entry) { return std::string_view(entry.key) == "position_effect"; }

py::dict get_state(py::handle self) {
  py::dict state;
  for (const auto& entry : kState) {
    py::object value = field(self, entry.field);
    // The side is always a member (None has no name: the host's AttributeError);
    // a missing position effect is saved as None.
    if (entry.member && !(value.is_none() && is_position_effect(entry))) value = qv::enum_name(value);
    state[entry.key] = value;
  }
  return state;
}

void set_state(py::handle self, py::handle d, py::handle side_enum, py::handle position_effect_enum) {
  // Every value is decoded and checked for its kind before any is assigned: a
  // state that fails leaves the trade as it was.
  std::vector<py::object> decoded;
  decoded.reserve(kState.size());
  for (const auto& entry : kState) {
    py::object value = qv::read_checked(d, entry.key, entry.kind);
    if (entry.member && !is_position_effect(entry)) value = qv::enum_member(side_enum, value);
    if (entry.member && is_position_effect(entry) && !value.is_none())
      value = qv::enum_member(position_effect_enum, value);
    decoded.push_back(std::move(value));
  }
  for (size_t i = 0; i < kState.size(); ++i) self.attr(qv::interned(kState[i].field)) = std::move(decoded[i]);
  // New trades and orders of this process never take an id restored here.
  qv::note_restored_id(qv::get<"_order_id">(self));
  qv::note_restored_id(qv::get<"_trade_id">(self));
}

// The row the web display shows for a trade. Quantities and values are signed
// by the side; futures add the margin the trade takes, options value the trade
// with the contract multiplier.
py::dict output_json(py::handle self, py::handle side_enum) {
  py::object future_kinds = qv::lookup("quorvel.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
  py::object option_kinds = qv::lookup("quorvel.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");
  py::object env = qv::environment();

  const bool is_buy = qv::same_member(qv::get<"side">(self), qv::get<"BUY">(side_enum));
  py::object quantity = qv::get<"last_quantity">(self);
  py::object price = qv::get<"last_price">(self);
  py::object sign = py::int_(is_buy ? 1 : -1);
  py::object signed_quantity = is_buy ? quantity : quantity * py::int_(-1);
  if (PyFloat_Check(signed_quantity.ptr()))
    signed_quantity = qv::lookup("builtins", "round")(signed_quantity, 2);

  py::dict row;
  row["symbol_ty"] = py::str("CUSTOM");
  row["dt"] = qv::get<"trading_datetime">(self);
  row["order_id"] = qv::get<"exec_id">(self);
  row["asset_code"] = qv::get<"order_book_id">(self);
  row["trade_price"] = price;
  row["commissions"] = qv::get<"commission">(self);
  row["trade_amount"] = signed_quantity;
  row["trade_value"] = quantity * price * sign;
  row["operation_type"] = py::str(is_buy ? "BUY" : "SALE");
  row["cost"] = is_buy ? py::object(py::none()) : qv::lookup("builtins", "abs")(qv::get<"tax">(self));

  py::object order_book_id = qv::get<"order_book_id">(self);
  py::object instrument = qv::get<"data_proxy">(env).attr(qv::name<"instruments">())(order_book_id);
  py::object kind = qv::get<"enum_type">(instrument);
  if (future_kinds.contains(kind)) {
    // The margin is taken on the frozen price, without contract multiplier.
    py::object rate = qv::get<"broker">(env).attr(qv::name<"get_margin_rate">())(order_book_id, is_buy ? "long" : "short");
    row["margin"] = quantity * qv::get<"frozen_price">(self) * rate;
  } else if (option_kinds.contains(kind)) {
    row["trade_value"] = quantity * price * qv::get<"contract_multiplier">(instrument) * sign;
  }
  return row;
}

}  // namespace

QV_MODULE(trade, m) {
  py::object side_enum = qv::lookup("tvquant.const", "SIDE");
  py::object position_effect_enum = qv::lookup("tvquant.const", "POSITION_EFFECT");
  m.attr(qv::name<"SIDE">()) = side_enum;
  m.attr(qv::name<"POSITION_EFFECT">()) = position_effect_enum;
  m.attr(qv::name<"id_gen">()) = qv::lookup("tvquant.utils", "id_gen");
  m.attr(qv::name<"property_repr">()) = qv::lookup("tvquant.utils.repr", "property_repr");
  py::object properties = qv::lookup("tvquant.utils.repr", "properties");
  m.attr(qv::name<"properties">()) = properties;
  m.attr(qv::name<"Environment">()) = qv::lookup("tvquant.environment", "Environment");

  qv::ClassBuilder trade(m, "Trade", qv::lookup("builtins", "object"));
  trade.attr("__repr__", m.attr(qv::name<"property_repr">()));
  trade.slots(TradeFields::names());
  trade.def("__init__", [](py::handle self) { TradeFields::set_all(self, py::none()); }, py::arg("self"));

  trade.def_classmethod(
      "__from_create__",
      [](py::object cls, py::object order_id, py::object price, py::object amount, py::object side,
         py::object position_effect, py::object order_book_id, py::object commission, py::object tax,
         py::object trade_id, py::object close_today_amount, py::object frozen_price) {
        py::object env = qv::environment();
        // Every field is set below: the own class's `__init__` need not run first.
        py::object self = qv::new_record(cls, own_trade, [](py::handle) {});
        qv::set<"_calendar_dt">(self, qv::get<"calendar_dt">(env));
        qv::set<"_trading_dt">(self, qv::get<"trading_dt">(env));
        qv::set<"_price">(self, price);
        qv::set<"_amount">(self, amount);
        qv::set<"_order_id">(self, order_id);
        qv::set<"_commission">(self, commission);
        qv::set<"_tax">(self, tax);
        qv::set<"_trade_id">(self, !trade_id.is_none()       ? trade_id
                                   : own_trade.is(cls) ? qv::next_own_record_id(cls, own_trade, "_trade_id_gen")
                                                       : qv::call_method<"trade_id_gen">(self));
        qv::set<"_close_today_amount">(self, close_today_amount);
        qv::set<"_side">(self, side);
        qv::set<"_position_effect">(self, position_effect);
        qv::set<"_order_book_id">(self, order_book_id);
        qv::set<"_frozen_price">(self, frozen_price);
        return self;
      },
      py::arg("cls"), py::arg("order_id"), py::arg("price"), py::arg("amount"), py::arg("side"),
      py::arg("position_effect"), py::arg("order_book_id"), py::arg("commission") = 0.0, py::arg("tax") = 0.0,
      py::arg("trade_id") = py::none(), py::arg("close_today_amount") = 0, py::arg("frozen_price") = 0);

  trade.def_classmethod("trade_id_gen", [](py::object cls) { return qv::next_record_id(cls, "_trade_id_gen"); },
                        py::arg("cls"));
  qv::def_enum_state_methods(trade);
  trade.def("get_state", [](py::object self) { return get_state(self); }, py::arg("self"));
  trade.def("set_state",
            [side_enum, position_effect_enum](py::object self, py::object d) {
              set_state(self, d, side_enum, position_effect_enum);
            },
            py::arg("self"), py::arg("d"));

  for (const auto& property : kLeadingProperties) trade.def_field_property(property.name, property.field);
  trade.def_property("transaction_cost",
                     [](py::object self) { return qv::get<"_tax">(self) + qv::get<"_commission">(self); });
  for (const auto& property : kTrailingProperties) trade.def_field_property(property.name, property.field);

  trade.def("__simple_object__", [properties](py::object self) { return properties(self); }, py::arg("self"));
  trade.def("output_json", [side_enum](py::object self) { return output_json(self, side_enum); }, py::arg("self"),
            py::doc(qv::framed_doc("输出到web展示的字段\n"
                                   "        symbol_ty: 'CUSTOM'代表定制直接字段展示\n"
                                   "        dt: 必须字段为datetime")
                        .c_str()));
  own_trade.adopt(trade.finish());
}
