// quorvel.mod.talvo.utils.data_scrub: factor tables cleaned by a chain of
// named steps ("median_extremum-standardize"): three ways of clipping extreme
// values, three rescalings and a percentile score.
//
// Every statistic is taken per column over the cells that are present, so one
// factor's scale or one missing cell never changes another factor's bounds.
// Clipped cells are replaced by position, so a frame indexed by codes or dates
// is cleaned exactly as one indexed 0 to n-1. Nothing here modifies the
// caller's frame.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "quorvel.mod.talvo.utils.data_scrub";

// One bound per column, in column order.
struct Bounds {
  std::vector<double> lower, upper;
};

std::vector<double> per_column(py::handle statistic) {
  return qv::attr(statistic, "to_numpy")(py::arg("dtype") = "float64").cast<std::vector<double>>();
}

py::object median(py::handle df) { return qv::call_method<"median">(df); }

// The frame with every cell at or beyond a bound set to that bound. Both tests
// read the input cell; a missing cell or a missing bound fails them, so it
// stays as it was. The cells are walked by position, whatever the row labels.
py::object clip_to(py::handle df, const Bounds& bounds) {
  py::array_t<double, py::array::c_style | py::array::forcecast> input(
      qv::attr(df, "to_numpy")(py::arg("dtype") = "float64"));
  const auto cells = input.unchecked<2>();
  py::array_t<double> clipped({cells.shape(0), cells.shape(1)});
  auto out = clipped.mutable_unchecked<2>();
  for (py::ssize_t row = 0; row < cells.shape(0); ++row) {
    for (py::ssize_t col = 0; col < cells.shape(1); ++col) {
      const double cell = cells(row, col);
      const double low = bounds.lower[col], high = bounds.upper[col];
      double value = cell;
      if (cell <= low) value = low;
      if (cell >= high) value = high;
      out(row, col) = value;
    }
  }
  return qv::lookup("pandas", "DataFrame")(clipped, py::arg("index") = qv::get<"index">(df),
                                           py::arg("columns") = qv::get<"columns">(df));
}

bool has_no_rows(py::handle df) { return py::len(qv::get<"index">(df)) == 0; }

// A frame with no rows has nothing to clip; it comes back as a copy.
template <typename MakeBounds>
py::object clip(py::object df, MakeBounds make_bounds) {
  if (has_no_rows(df)) return qv::call_method<"copy">(df);
  return clip_to(df, make_bounds(df));
}

// Bounds `times` widths either side of each column's centre.
Bounds around(const std::vector<double>& centre, double times, const std::vector<double>& width) {
  Bounds bounds;
  for (size_t col = 0; col < centre.size(); ++col) {
    bounds.lower.push_back(centre[col] - times * width[col]);
    bounds.upper.push_back(centre[col] + times * width[col]);
  }
  return bounds;
}

// Median ± 5.2 × the median absolute deviation from it.
py::object median_extremum(py::object df) {
  return clip(df, [](py::handle frame) {
    py::object middle = median(frame);
    py::object deviation = median(qv::call_method<"abs">(qv::call_method<"sub">(frame, middle)));
    return around(per_column(middle), 5.2, per_column(deviation));
  });
}

// Mean ± 3 × the sample standard deviation, both of the column itself.
py::object triple_deviation(py::object df) {
  return clip(df, [](py::handle frame) {
    return around(per_column(qv::call_method<"mean">(frame)), 3, per_column(qv::call_method<"std">(frame)));
  });
}

// Fences 1.5 × the distance from the median to the column's own quartile
// beyond that quartile; the quartiles skip missing cells.
py::object four_point(py::object df) {
  return clip(df, [](py::handle frame) {
    const std::vector<double> m = per_column(median(frame));
    const std::vector<double> q1 = per_column(qv::call_method<"quantile">(frame, 0.25));
    const std::vector<double> q3 = per_column(qv::call_method<"quantile">(frame, 0.75));
    Bounds bounds;
    for (size_t col = 0; col < m.size(); ++col) {
      bounds.lower.push_back(q1[col] - 1.5 * (m[col] - q1[col]));
      bounds.upper.push_back(q3[col] + 1.5 * (q3[col] - m[col]));
    }
    return bounds;
  });
}

// The rescalings are column-wise frame arithmetic: missing cells stay
// missing and a constant column divides zero by zero.
py::object spread(py::handle df) {
  py::object highest = qv::call_method<"max">(df);
  return highest - qv::call_method<"min">(df);
}

py::object standardize(py::object df) {
  py::object centred = df - qv::call_method<"mean">(df);
  return centred / qv::call_method<"std">(df);
}

py::object range_standardize(py::object df) {
  py::object centred = df - qv::call_method<"mean">(df);
  return centred / spread(df);
}

py::object range_normalization(py::object df) {
  py::object shifted = df - qv::call_method<"min">(df);
  return shifted / spread(df);
}

// Average rank over the cells present, tied cells sharing it.
py::object percentage_score(py::object df) { return qv::attr(df, "rank")(py::arg("pct") = true); }

py::object factor_clean(py::object df, py::object clean_ty) {
  if (!qv::is_true(clean_ty)) return df;
  py::list steps = qv::call_method<"split">(clean_ty, "-");
  py::object float_type = qv::lookup("builtins", "float");
  py::object set_aside = qv::attr(df, "select_dtypes")(py::arg("exclude") = float_type);
  py::object factors = qv::attr(df, "select_dtypes")(py::arg("include") = float_type);
  // Looked up step by step in the module as it is now: the steps before an
  // unknown name have run when it fails.
  py::object module = qv::lookup("sys", "modules")[kModule];
  for (py::handle step : steps) factors = py::getattr(module, py::str("_") + py::str(step))(factors);
  return qv::call_method<"join">(set_aside, factors);
}

}  // namespace

QV_MODULE(data_scrub, m) {
  m.attr("sys") = py::module_::import("sys");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");

  qv::def_function(m, "factor_clean", &factor_clean, {{"df"}, {"clean_ty"}});
  qv::def_function(m, "_median_extremum", &median_extremum, {{"df"}});
  qv::def_function(m, "_triple_deviation", &triple_deviation, {{"df"}});
  qv::def_function(m, "_four_point", &four_point, {{"df"}});
  qv::def_function(m, "_standardize", &standardize, {{"df"}});
  qv::def_function(m, "_range_standardize", &range_standardize, {{"df"}});
  qv::def_function(m, "_range_normalization", &range_normalization, {{"df"}});
  qv::def_function(m, "_percentage_score", &percentage_score, {{"df"}});
}
