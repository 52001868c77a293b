// quorvel.mod.stock.position_model.futures_holding: FuturesHolding, the
// position model of futures accounts.
#include "futures_holding_members.hpp"

#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

// Set once when the module loads; kept for the life of the process, since the
// interpreter may be finalising when static destructors run.
Imports* loaded = nullptr;

}  // namespace

// Valid only once set_imports has run; the module body calls it before any member is added, so
// every member's use of imports() finds the names bound.
const Imports& imports() { return *loaded; }

void set_imports(Imports names) {
  // The Imports object is allocated on the first call and never freed; a later call overwrites its
  // contents in place, so a reference already returned by imports() stays valid.
  if (loaded == nullptr) loaded = new Imports();
  *loaded = std::move(names);
}

py::object instrument(py::handle self) {
  py::object env = qv::environment();
  return qv::call_method<"get_instrument">(env, qv::get<"_order_book_id">(self));
}

// The left operand goes into a local first because C++ leaves the order of evaluating the two
// operands of `+` unspecified; this fixes the left attribute read before the right one.
Number sum_of(py::handle self, const char* first, const char* second) {
  const Number left = number(self, first);
  return left + number(self, second);
}

Number difference_of(py::handle self, const char* first, const char* second) {
  const Number left = number(self, first);
  return left - number(self, second);
}

}  // namespace futures_holding

namespace py = pybind11;

// The imports, then the members taken from them, are gathered before the class is built, because
// building it needs them.
QV_MODULE(futures_holding, m) {
  namespace fh = futures_holding;
  // Imported in this order, each bound in the module as an import binds it.
  fh::Imports names;
  names.base_position = qv::import_from(m, "tvquant.model.base_position", "BasePosition");
  // Bound in the module only; nothing here keeps the value.
  qv::import_from(m, "tvquant.environment", "Environment");
  names.side = qv::import_from(m, "tvquant.const", "SIDE");
  names.default_account_type = qv::import_from(m, "tvquant.const", "DEFAULT_ACCOUNT_TYPE");
  names.position_effect = qv::import_from(m, "quorvel.mod.stock.utils.const", "POSITION_EFFECT");
  names.instrument_type = qv::import_from(m, "quorvel.mod.stock.model", "INSTRUMENT_TYPE");
  names.update_invalid_nan = qv::import_from(m, "quorvel.mod.stock.utils", "update_invalid_nan");
  names.buy = qv::get<"BUY">(names.side);
  names.sell = qv::get<"SELL">(names.side);
  names.open = qv::get<"OPEN">(names.position_effect);
  names.close = qv::get<"CLOSE">(names.position_effect);
  names.close_today = qv::get<"CLOSE_TODAY">(names.position_effect);
  names.close_only_today = qv::get<"CLOSE_ONLY_TODAY">(names.position_effect);
  names.futures_type = qv::get<"value">(qv::get<"FUTURES">(names.instrument_type));
  names.bond_futures_type = qv::get<"value">(qv::get<"BOND_FUTURES">(names.instrument_type));
  // Must come before the add_ calls: def_guarded_property reads imports().update_invalid_nan while
  // it defines each guarded property.
  fh::set_imports(names);

  qv::ClassBuilder cls(m, "FuturesHolding", names.base_position);
  cls.attr("__abandon_properties__", py::list());
  // Each area adds its members in turn; finish() is called only after all seven.
  fh::add_state(cls);
  fh::add_quantities(cls);
  fh::add_profit(cls);
  fh::add_margins(cls);
  fh::add_trades(cls);
  fh::add_phases(cls);
  fh::add_output(cls);
  fh::adopt_class(cls.finish());
}
