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
#include "qv/state_checks.hpp"

namespace quorvel_order {
namespace {

// The fields, in the order the constructor sets them to None.
constexpr std::array<const char*, 15> kFields = {
    "_order_id",       "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity",
    "_order_book_id",  "_side",               "_position_effect", "_message", "_filled_quantity",
    "_status",         "_frozen_price",       "_type",        "_avg_price",  "_transaction_cost"};

// The engine's enumerations, taken once when the module loads.
struct Enums {
  py::object side;
  py::object position_effect;
  py::object status;
  py::object type;
};

// An attribute as a plain object (accessors have no arithmetic).
py::object field(py::handle self, const char* name) { return self.attr(name); }

// One user-visible warning, through the engine's logger as it is installed now.
void warn_user(py::handle reason) { qv::lookup("tvquant.utils.logger", "user_system_log").attr("warn")(reason); }

bool is_final(py::handle self, const Enums& enums) {
  py::object status = field(self, "_status");
  return status.not_equal(enums.status.attr("PENDING_NEW")) && status.not_equal(enums.status.attr("ACTIVE")) &&
         status.not_equal(enums.status.attr("PENDING_CANCEL"));
}

// Applies one fill. The over-fill check is made whatever the interpreter's
// assertion setting: an over-filled order would free more cash and units than
// it ever reserved. A fill of quantity 0 changes no average price (there is no
// quantity to weigh it by) and is otherwise applied like any fill.
void fill(py::handle self, py::handle trade, const Enums& enums) {
  // A negative fill would hand back quantity never filled (and the cash and
  // units reserved for it); it is refused before anything changes.
  const py::object fill_quantity = trade.attr("last_quantity");
  if (fill_quantity < py::int_(0))
    qv::raise(PyExc_ValueError,
              "a fill of a negative quantity (" + py::repr(fill_quantity).cast<std::string>() + ") is refused");
  self.attr("_trading_dt") = trade.attr("trading_datetime");
  py::object quantity = trade.attr("last_quantity");
  if (!(field(self, "filled_quantity") + quantity <= field(self, "quantity"))) qv::raise(PyExc_AssertionError);

  py::object filled = field(self, "_filled_quantity");
  py::object total = filled + quantity;
  if (!quantity.equal(py::int_(0)))
    self.attr("_avg_price") = (field(self, "_avg_price") * filled + field(trade, "last_price") * quantity) / total;
  self.attr("_transaction_cost") =
      field(self, "_transaction_cost") + (field(trade, "commission") + field(trade, "tax"));
  self.attr("_filled_quantity") = total;
  if (field(self, "unfilled_quantity").equal(py::int_(0))) self.attr("_status") = enums.status.attr("FILLED");
}

py::dict get_state(py::handle self) {
  py::dict state;
  state["order_id"] = field(self, "_order_id");
  state["secondary_order_id"] = field(self, "_secondary_order_id");
  state["calendar_dt"] = field(self, "_calendar_dt");
  state["trading_dt"] = field(self, "_trading_dt");
  state["order_book_id"] = field(self, "_order_book_id");
  state["quantity"] = field(self, "_quantity");
  state["side"] = qv::enum_name(field(self, "_side"));
  py::object position_effect = field(self, "_position_effect");
  state["position_effect"] = position_effect.is_none() ? py::object(py::none()) : qv::enum_name(position_effect);
  state["message"] = field(self, "_message");
  state["filled_quantity"] = field(self, "_filled_quantity");
  state["status"] = qv::enum_name(field(self, "_status"));
  state["frozen_price"] = field(self, "_frozen_price");
  state["type"] = qv::enum_name(field(self, "_type"));
  state["transaction_cost"] = field(self, "_transaction_cost");
  state["avg_price"] = field(self, "_avg_price");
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
  for (auto& [name, value] : decoded) self.attr(name) = std::move(value);
  // New orders of this process never take the id of one restored.
  qv::note_restored_id(self.attr("_order_id"));
}

py::str text_form(py::handle self, const Enums& enums) {
  py::dict shown;
  shown["order_id"] = field(self, "_order_id");
  shown["symbol"] = self.attr("symbol");
  shown["created"] = self.attr("created");
  shown["order_type"] = py::str(field(self, "_side").equal(enums.side.attr("SELL")) ? "SHORT" : "LONG");
  shown["limit_price"] = self.attr("limit_price");
  shown["amount"] = self.attr("amount");
  shown["filled_amount"] = self.attr("filled_amount");
  shown["type"] = self.attr("type");
  shown["transaction_cost"] = field(self, "_transaction_cost");
  shown["avg_price"] = self.attr("avg_price");
  shown["status"] = self.attr("status");
  shown["datetime"] = self.attr("datetime");
  py::object position_effect = field(self, "_position_effect");
  shown["offset_flag"] = position_effect.is_none() ? py::object(py::none()) : qv::enum_name(position_effect);
  return py::str("Order({})").format(py::repr(shown));
}

// A read-only property returning one field.

void field_property(qv::ClassBuilder& builder, const char* name, const char* field_name, const char* doc = nullptr) {
  std::string framed = doc ? qv::framed_doc(doc) : std::string();
  builder.def_property(name, [field_name](py::object self) { return self.attr(field_name); },
                       doc ? framed.c_str() : nullptr);
}

}  // namespace

void define_order(py::module_ m, py::object limit_order) {
  const Enums enums{qv::lookup("tvquant.const", "SIDE"), qv::lookup("tvquant.const", "POSITION_EFFECT"),
                    qv::lookup("tvquant.const", "ORDER_STATUS"), qv::lookup("tvquant.const", "ORDER_TYPE")};
  py::object properties = qv::lookup("tvquant.utils.repr", "properties");

  qv::ClassBuilder order(m, "Order", qv::lookup("builtins", "object"));
  order.def("__init__",
            [](py::object self) {
              for (const char* name : kFields) self.attr(name) = py::none();
            },
            py::arg("self"));

  order.def_classmethod("order_id_gen", [](py::object cls) { return qv::next_record_id(cls, "_order_id_gen"); },
                        py::arg("cls"));

  order.def_classmethod(
      "__from_create__",
      [enums, limit_order](py::object cls, py::object order_book_id, py::object quantity, py::object side,
                           py::object style, py::object position_effect) {
        py::object env = qv::environment();
        py::object self = cls();
        self.attr("_order_id") = self.attr("order_id_gen")();
        self.attr("_calendar_dt") = env.attr("calendar_dt");
        self.attr("_trading_dt") = env.attr("trading_dt");
        self.attr("_quantity") = quantity;
        self.attr("_order_book_id") = order_book_id;
        self.attr("_side") = side;
        self.attr("_position_effect") = position_effect;
        self.attr("_message") = py::str("");
        self.attr("_filled_quantity") = py::int_(0);
        self.attr("_status") = enums.status.attr("PENDING_NEW");
        if (py::isinstance(style, limit_order)) {
          self.attr("_frozen_price") = style.attr("get_limit_price")();
          self.attr("_type") = enums.type.attr("LIMIT");
        } else {
          self.attr("_frozen_price") = py::float_(0.0);
          self.attr("_type") = enums.type.attr("MARKET");
        }
        self.attr("_avg_price") = py::int_(0);
        self.attr("_transaction_cost") = py::int_(0);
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
      [](py::object self) { return field(self, "_quantity") - field(self, "_filled_quantity"); },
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
        if (self.attr("type").equal(enums.type.attr("MARKET"))) return py::int_(0);
        return field(self, "_frozen_price");
      },
      qv::framed_doc("[float] 订单价格，只有在订单类型为'限价单'的时候才有意义").c_str());
  field_property(order, "type", "_type", "[ORDER_TYPE] 订单类型");
  field_property(order, "avg_price", "_avg_price", "[float] 成交均价");
  field_property(order, "transaction_cost", "_transaction_cost", "[float] 费用");
  field_property(order, "frozen_price", "_frozen_price", "[float] 冻结价格");

  order.def("is_final", [enums](py::object self) { return is_final(self, enums); }, py::arg("self"));
  order.def("is_active", [enums](py::object self) { return self.attr("status").equal(enums.status.attr("ACTIVE")); },
            py::arg("self"));
  order.def("active", [enums](py::object self) { self.attr("_status") = enums.status.attr("ACTIVE"); },
            py::arg("self"));
  order.def("set_pending_cancel",
            [enums](py::object self) {
              if (!is_final(self, enums)) self.attr("_status") = enums.status.attr("PENDING_CANCEL");
            },
            py::arg("self"));
  order.def("fill", [enums](py::object self, py::object trade) { fill(self, trade, enums); }, py::arg("self"),
            py::arg("trade"));
  order.def("mark_rejected",
            [enums](py::object self, py::object reject_reason) {
              if (is_final(self, enums)) return;
              self.attr("_message") = reject_reason;
              self.attr("_status") = enums.status.attr("REJECTED");
              warn_user(reject_reason);
            },
            py::arg("self"), py::arg("reject_reason"));
  order.def("mark_cancelled",
            [enums](py::object self, py::object cancelled_reason, py::object user_warn) {
              if (is_final(self, enums)) return;
              self.attr("_message") = cancelled_reason;
              self.attr("_status") = enums.status.attr("CANCELLED");
              if (py::bool_(user_warn)) warn_user(cancelled_reason);
            },
            py::arg("self"), py::arg("cancelled_reason"), py::arg("user_warn") = true);
  order.def("set_frozen_price", [](py::object self, py::object value) { self.attr("_frozen_price") = value; },
            py::arg("self"), py::arg("value"));
  order.def("set_secondary_order_id",
            [](py::object self, py::object secondary_order_id) {
              self.attr("_secondary_order_id") = py::str(secondary_order_id);
            },
            py::arg("self"), py::arg("secondary_order_id"));
  order.def("__repr__", [enums](py::object self) { return text_form(self, enums); }, py::arg("self"));
  order.def("__simple_object__", [properties](py::object self) { return properties(self); }, py::arg("self"));
  order.finish();
}

}  // namespace quorvel_order
