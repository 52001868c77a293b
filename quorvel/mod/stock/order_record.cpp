// Order: the record of one order in a run and its life cycle.
//
// The engine creates orders with `Order.__from_create__`, moves them through
// their statuses, hands each fill over as a trade and saves them as state
// dictionaries. Every field lives in the instance `__dict__` under a name with
// one underscore, because accounts, holdings and the price check read the
// order's properties and the engine rebuilds orders with `Order()` followed by
// `set_state`. Arithmetic on quantities and prices stays on Python numbers: the
// average price is a true division (int operands give a float) and the costs
// keep whatever number type the trades carry.
#include <pybind11/pybind11.h>

#include <array>
#include <utility>
#include <vector>

#include "order_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/python.hpp"
#include "qv/record_ids.hpp"
#include "qv/records.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"
#include "qv/state_checks.hpp"

namespace quorvel_order {
namespace {

// The Order class as made here, for creations that may skip the host's paths.
qv::OwnClass own_order;

// The fields, in the order the constructor sets them to None. They live in
// the order itself (slots), read and written on every order and fill.
using OrderFields = qv::Fields<"_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity",
                               "_order_book_id", "_side", "_position_effect", "_message", "_filled_quantity",
                               "_status", "_frozen_price", "_type", "_avg_price", "_transaction_cost">;

// The engine's enumerations, taken once when the module loads, with the
// members every order passes through.
struct Enums {
  py::object side;
  py::object position_effect;
  py::object status;
  py::object type;
  py::object pending_new = qv::get<"PENDING_NEW">(status);
  py::object active = qv::get<"ACTIVE">(status);
  py::object filled = qv::get<"FILLED">(status);
  py::object market = qv::get<"MARKET">(type);
  py::object limit = qv::get<"LIMIT">(type);
  // The statuses of an order still live, as `status in (...)` tests them.
  py::tuple live = py::make_tuple(pending_new, active, qv::get<"PENDING_CANCEL">(status));
};

// One user-visible warning, through the engine's logger as it is installed now.
void warn_user(py::handle reason) { qv::lookup("tvquant.utils.logger", "user_system_log").attr(qv::name<"warn">())(reason); }

bool is_final(py::handle self, const Enums& enums) {
  py::object status = qv::get<"_status">(self);
  for (py::handle member : enums.live)
    if (qv::same_member(status, member)) return false;
  return true;
}

// Applies one fill. The over-fill check is made whatever the interpreter's
// assertion setting: an over-filled order would free more cash and units than
// it ever reserved. A fill of quantity 0 changes no average price (there is no
// quantity to weigh it by) and is otherwise applied like any fill.
void fill(py::handle self, py::handle trade, const Enums& enums) {
  // A negative fill would hand back quantity never filled (and the cash and
  // units reserved for it); it is refused before anything changes.
  const py::object fill_quantity = qv::get<"last_quantity">(trade);
  if (fill_quantity < py::int_(0))
    qv::raise(PyExc_ValueError,
              "a fill of a negative quantity (" + py::repr(fill_quantity).cast<std::string>() + ") is refused");
  qv::set<"_trading_dt">(self, qv::get<"trading_datetime">(trade));
  py::object quantity = qv::get<"last_quantity">(trade);
  if (!(qv::get<"filled_quantity">(self) + quantity <= qv::get<"quantity">(self))) qv::raise(PyExc_AssertionError);

  using qv::Number;
  const Number filled = Number::from(qv::get<"_filled_quantity">(self));
  const Number filling = Number::from(quantity);
  const Number total = filled + filling;
  if (!quantity.equal(py::int_(0))) {
    const Number average = Number::from(qv::get<"_avg_price">(self));
    const Number price = Number::from(qv::get<"last_price">(trade));
    qv::set<"_avg_price">(self, ((average * filled + price * filling) / total).to_python());
  }
  const Number cost = Number::from(qv::get<"_transaction_cost">(self));
  const Number commission = Number::from(qv::get<"commission">(trade));
  qv::set<"_transaction_cost">(self, (cost + (commission + Number::from(qv::get<"tax">(trade)))).to_python());
  qv::set<"_filled_quantity">(self, total.to_python());
  if (qv::get<"unfilled_quantity">(self).equal(py::int_(0))) qv::set<"_status">(self, enums.filled);
}

py::dict get_state(py::handle self) {
  py::dict state;
  state["order_id"] = qv::get<"_order_id">(self);
  state["secondary_order_id"] = qv::get<"_secondary_order_id">(self);
  state["calendar_dt"] = qv::get<"_calendar_dt">(self);
  state["trading_dt"] = qv::get<"_trading_dt">(self);
  state["order_book_id"] = qv::get<"_order_book_id">(self);
  state["quantity"] = qv::get<"_quantity">(self);
  state["side"] = qv::enum_name(qv::get<"_side">(self));
  py::object position_effect = qv::get<"_position_effect">(self);
  state["position_effect"] = position_effect.is_none() ? py::object(py::none()) : qv::enum_name(position_effect);
  state["message"] = qv::get<"_message">(self);
  state["filled_quantity"] = qv::get<"_filled_quantity">(self);
  state["status"] = qv::enum_name(qv::get<"_status">(self));
  state["frozen_price"] = qv::get<"_frozen_price">(self);
  state["type"] = qv::enum_name(qv::get<"_type">(self));
  state["transaction_cost"] = qv::get<"_transaction_cost">(self);
  state["avg_price"] = qv::get<"_avg_price">(self);
  return state;
}

// Decodes the whole state first (a missing key raises KeyError, a value of
// another kind than get_state writes TypeError naming the key, an unknown
// member name the enumeration's error), then assigns: a state that fails
// leaves the order as it was.
void set_state(py::handle self, py::handle d, const Enums& enums) {
  using qv::Kind;
  using qv::read_checked;
  const auto state = py::reinterpret_borrow<py::object>(d);
  std::vector<std::pair<const char*, py::object>> decoded;
  decoded.emplace_back("_order_id", read_checked(state, "order_id", Kind::Id));
  if (auto secondary = qv::read_checked_if_present(state, "secondary_order_id", Kind::OptionalText))
    decoded.emplace_back("_secondary_order_id", *secondary);
  decoded.emplace_back("_calendar_dt", read_checked(state, "calendar_dt", Kind::Time));
  decoded.emplace_back("_trading_dt", read_checked(state, "trading_dt", Kind::Time));
  decoded.emplace_back("_order_book_id", read_checked(state, "order_book_id", Kind::Text));
  decoded.emplace_back("_quantity", read_checked(state, "quantity", Kind::Number));
  decoded.emplace_back("_side", qv::enum_member(enums.side, read_checked(state, "side", Kind::Text)));
  py::object position_effect = read_checked(state, "position_effect", Kind::OptionalText);
  decoded.emplace_back("_position_effect", position_effect.is_none()
                                               ? py::object(py::none())
                                               : qv::enum_member(enums.position_effect, position_effect));
  decoded.emplace_back("_message", read_checked(state, "message", Kind::OptionalText));
  decoded.emplace_back("_filled_quantity", read_checked(state, "filled_quantity", Kind::Number));
  decoded.emplace_back("_status", qv::enum_member(enums.status, read_checked(state, "status", Kind::Text)));
  decoded.emplace_back("_frozen_price", read_checked(state, "frozen_price", Kind::Number));
  decoded.emplace_back("_type", qv::enum_member(enums.type, read_checked(state, "type", Kind::Text)));
  decoded.emplace_back("_transaction_cost", read_checked(state, "transaction_cost", Kind::Number));
  decoded.emplace_back("_avg_price", read_checked(state, "avg_price", Kind::Number));
  for (auto& [name, value] : decoded) self.attr(qv::interned(name)) = std::move(value);
  // New orders of this process never take the id of one restored.
  qv::note_restored_id(qv::get<"_order_id">(self));
}

py::str text_form(py::handle self, const Enums& enums) {
  py::dict shown;
  shown["order_id"] = qv::get<"_order_id">(self);
  shown["symbol"] = qv::get<"symbol">(self);
  shown["created"] = qv::get<"created">(self);
  shown["order_type"] = py::str(qv::same_member(qv::get<"_side">(self), enums.side.attr(qv::name<"SELL">())) ? "SHORT" : "LONG");
  shown["limit_price"] = qv::get<"limit_price">(self);
  shown["amount"] = qv::get<"amount">(self);
  shown["filled_amount"] = qv::get<"filled_amount">(self);
  shown["type"] = qv::get<"type">(self);
  shown["transaction_cost"] = qv::get<"_transaction_cost">(self);
  shown["avg_price"] = qv::get<"avg_price">(self);
  shown["status"] = qv::get<"status">(self);
  shown["datetime"] = qv::get<"datetime">(self);
  py::object position_effect = qv::get<"_position_effect">(self);
  shown["offset_flag"] = position_effect.is_none() ? py::object(py::none()) : qv::enum_name(position_effect);
  return py::str("Order({})").format(py::repr(shown));
}

// A read-only property returning one field.

void field_property(qv::ClassBuilder& builder, const char* name, const char* field_name, const char* doc = nullptr) {
  std::string framed = doc ? qv::framed_doc(doc) : std::string();
  builder.def_field_property(name, field_name, doc ? framed.c_str() : nullptr);
}

}  // namespace

void define_order(py::module_ m, py::object limit_order) {
  const Enums enums{qv::lookup("tvquant.const", "SIDE"), qv::lookup("tvquant.const", "POSITION_EFFECT"),
                    qv::lookup("tvquant.const", "ORDER_STATUS"), qv::lookup("tvquant.const", "ORDER_TYPE")};
  py::object properties = qv::lookup("tvquant.utils.repr", "properties");

  qv::ClassBuilder order(m, "Order", qv::lookup("builtins", "object"));
  order.slots(OrderFields::names());
  order.def("__init__", [](py::handle self) { OrderFields::set_all(self, py::none()); }, py::arg("self"));

  order.def_classmethod("order_id_gen", [](py::object cls) { return qv::next_record_id(cls, "_order_id_gen"); },
                        py::arg("cls"));

  order.def_classmethod(
      "__from_create__",
      [enums, limit_order](py::object cls, py::object order_book_id, py::object quantity, py::object side,
                           py::object style, py::object position_effect) {
        py::object env = qv::environment();
        // Every field is set below: the own class's `__init__` need not run first.
        py::object self = qv::new_record(cls, own_order, [](py::handle made) {
          qv::set<"_secondary_order_id">(made, py::none());
        });
        qv::set<"_order_id">(self, own_order.is(cls) ? qv::next_own_record_id(cls, own_order, "_order_id_gen")
                                                     : qv::call_method<"order_id_gen">(self));
        qv::set<"_calendar_dt">(self, qv::get<"calendar_dt">(env));
        qv::set<"_trading_dt">(self, qv::get<"trading_dt">(env));
        qv::set<"_quantity">(self, quantity);
        qv::set<"_order_book_id">(self, order_book_id);
        qv::set<"_side">(self, side);
        qv::set<"_position_effect">(self, position_effect);
        qv::set<"_message">(self, py::str(""));
        qv::set<"_filled_quantity">(self, py::int_(0));
        qv::set<"_status">(self, enums.pending_new);
        // No style (a market order) is the common case: no instance check for it.
        if (!style.is_none() && py::isinstance(style, limit_order)) {
          qv::set<"_frozen_price">(self, qv::call_method<"get_limit_price">(style));
          qv::set<"_type">(self, enums.limit);
        } else {
          qv::set<"_frozen_price">(self, py::float_(0.0));
          qv::set<"_type">(self, enums.market);
        }
        qv::set<"_avg_price">(self, py::int_(0));
        qv::set<"_transaction_cost">(self, py::int_(0));
        return self;
      },
      py::arg("cls"), py::arg("order_book_id"), py::arg("quantity"), py::arg("side"), py::arg("style"),
      py::arg("position_effect"));

  qv::def_enum_state_methods(order);
  order.def("get_state", [](py::object self) { return get_state(self); }, py::arg("self"));
  order.def("set_state", [enums](py::object self, py::object d) { set_state(self, d, enums); }, py::arg("self"),
            py::arg("d"));

  field_property(order, "order_id", "_order_id", "[int] 唯一标识订单的id");
  field_property(order, "secondary_order_id", "_secondary_order_id", "[str] 实盘交易中交易所产生的订单ID");
  field_property(order, "datetime", "_trading_dt", "[datetime.datetime] 订单的交易日期（对应期货夜盘）");
  field_property(order, "created", "_calendar_dt", "[datetime.datetime] 订单创建时间");
  field_property(order, "amount", "_quantity", "[int] 订单数量");
  field_property(order, "quantity", "_quantity");
  order.def_property(
      "unfilled_quantity",
      [](py::object self) { return qv::get<"_quantity">(self) - qv::get<"_filled_quantity">(self); },
      qv::framed_doc("[int] 订单未成交数量").c_str());
  field_property(order, "symbol", "_order_book_id", "[str] 合约代码");
  field_property(order, "order_book_id", "_order_book_id");
  field_property(order, "order_type", "_side", "[SIDE] 订单方向");
  field_property(order, "side", "_side");
  field_property(order, "offset_flag", "_position_effect", "[POSITION_EFFECT] 订单开平（期货专用）");
  field_property(order, "message", "_message", "[str] 信息。比如拒单时候此处会提示拒单原因");
  field_property(order, "filled_amount", "_filled_quantity", "[int] 订单已成交数量");
  field_property(order, "filled_quantity", "_filled_quantity", "[int] 订单已成交数量");
  field_property(order, "status", "_status", "[ORDER_STATUS] 订单状态");
  order.def_property(
      "limit_price",
      [enums](py::object self) -> py::object {
        // A market order has no limit, whatever price it freezes cash at.
        if (qv::get<"type">(self).equal(enums.market)) return py::int_(0);
        return qv::get<"_frozen_price">(self);
      },
      qv::framed_doc("[float] 订单价格，只有在订单类型为'限价单'的时候才有意义").c_str());
  field_property(order, "type", "_type", "[ORDER_TYPE] 订单类型");
  field_property(order, "avg_price", "_avg_price", "[float] 成交均价");
  field_property(order, "transaction_cost", "_transaction_cost", "[float] 费用");
  field_property(order, "frozen_price", "_frozen_price", "[float] 冻结价格");

  order.def("is_final", [enums](py::object self) { return is_final(self, enums); }, py::arg("self"));
  order.def("is_active", [enums](py::object self) { return qv::get<"status">(self).equal(enums.active); },
            py::arg("self"));
  order.def("active", [enums](py::object self) { qv::set<"_status">(self, enums.active); },
            py::arg("self"));
  order.def("set_pending_cancel",
            [enums](py::object self) {
              if (!is_final(self, enums)) qv::set<"_status">(self, enums.status.attr(qv::name<"PENDING_CANCEL">()));
            },
            py::arg("self"));
  order.def("fill", [enums](py::object self, py::object trade) { fill(self, trade, enums); }, py::arg("self"),
            py::arg("trade"));
  order.def("mark_rejected",
            [enums](py::object self, py::object reject_reason) {
              if (is_final(self, enums)) return;
              qv::set<"_message">(self, reject_reason);
              qv::set<"_status">(self, enums.status.attr(qv::name<"REJECTED">()));
              warn_user(reject_reason);
            },
            py::arg("self"), py::arg("reject_reason"));
  order.def("mark_cancelled",
            [enums](py::object self, py::object cancelled_reason, py::object user_warn) {
              if (is_final(self, enums)) return;
              qv::set<"_message">(self, cancelled_reason);
              qv::set<"_status">(self, enums.status.attr(qv::name<"CANCELLED">()));
              if (py::bool_(user_warn)) warn_user(cancelled_reason);
            },
            py::arg("self"), py::arg("cancelled_reason"), py::arg("user_warn") = true);
  order.def("set_frozen_price", [](py::object self, py::object value) { qv::set<"_frozen_price">(self, value); },
            py::arg("self"), py::arg("value"));
  order.def("set_secondary_order_id",
            [](py::object self, py::object secondary_order_id) {
              qv::set<"_secondary_order_id">(self, py::str(secondary_order_id));
            },
            py::arg("self"), py::arg("secondary_order_id"));
  order.def("__repr__", [enums](py::object self) { return text_form(self, enums); }, py::arg("self"));
  order.def("__simple_object__", [properties](py::object self) { return properties(self); }, py::arg("self"));
  own_order.adopt(order.finish());
}

}  // namespace quorvel_order
