// Live quote rows held as columns of plain values, shared by the quote
// requests (which parse answers into them and make the frame) and the live
// quote proxy (whose own row completions fill their members over them).
//
// A row completion of the proxy, bound by the proxy's getters, is recognised
// by the requests through a capsule the proxy leaves in the interpreter's
// private dictionary: the function object itself (compared by identity with
// what the binding holds) and the C++ body that completes the rows.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace live_quote_rows {
namespace py = pybind11;

// What a row holds under one key. `Absent`: the row has no such key. `Text`
// and the other object kinds keep a borrowed object, owned by the answer.
enum class Kind : std::uint8_t { Absent, None, Float, NpFloat, Int, Time, Object };

struct Cell {
  Kind kind = Kind::Absent;
  double number = 0.0;   // Float, NpFloat
  long long whole = 0;   // Int; Time: nanoseconds since the epoch
  PyObject* object = nullptr;  // Object

  static Cell none() { return {Kind::None}; }
  static Cell of_float(double d) { return {Kind::Float, d}; }
  static Cell time(long long ns) { return {Kind::Time, 0.0, ns}; }
};

// One answer: the keys (slot 0 is "ticker"), each row's keys in the order the
// row dictionary would hold them, and the values by slot and row.
struct Answer {
  std::vector<py::object> names;            // key objects by slot
  std::vector<std::vector<Cell>> columns;   // columns[slot][row]
  std::vector<std::vector<int>> order;      // order[row]: slots in key order
  std::vector<py::object> owned;            // keeps the objects the cells borrow
  std::size_t rows = 0;

  // The slot of a key (an exact text; equal texts are one key, as in a dictionary).
  // `hint`: the slot the key most likely has (rows mostly repeat one order).
  int slot(py::handle name, std::size_t hint = 0) {
    if (hint < names.size() && names[hint].ptr() == name.ptr()) return static_cast<int>(hint);
    for (std::size_t s = 0; s < names.size(); ++s)
      if (names[s].ptr() == name.ptr()) return static_cast<int>(s);
    for (std::size_t s = 0; s < names.size(); ++s)
      if (PyUnicode_Compare(names[s].ptr(), name.ptr()) == 0) return static_cast<int>(s);
    names.push_back(py::reinterpret_borrow<py::object>(name));
    columns.emplace_back(rows);
    return static_cast<int>(names.size() - 1);
  }
  std::size_t add_row() {
    for (auto& column : columns) column.emplace_back();
    order.emplace_back();
    return rows++;
  }
  // row[name] = value: a new key goes last, an existing key keeps its place.
  void put(std::size_t row, int slot, Cell value) {
    if (columns[slot][row].kind == Kind::Absent) order[row].push_back(slot);
    columns[slot][row] = value;
  }
};

// The completion of one kind: `complete` reads the binding's keywords and,
// when every value it would read is of a kind it computes exactly as the
// host does, completes the rows (members added, rejected rows marked in
// `kept`) and answers true; otherwise it changes nothing and answers false.
using CompleteRows = bool (*)(Answer& answer, PyObject* keywords, std::vector<char>& kept);

struct Completion {
  PyObject* function;  // the module's own completion function
  CompleteRows complete;
};

inline constexpr std::uint32_t kVersion = 2;
inline const char* const kCapsuleKey = "quorvel.mod.stock.data.live_quote_proxy:row_completions";

struct Completions {
  std::uint32_t version;
  Completion stock, futures, option;
};

}  // namespace live_quote_rows
