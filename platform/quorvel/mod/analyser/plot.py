"""Stand-in for the analyser's plot writer: a back-test result drawn with matplotlib."""

import os
import sys

__all__ = ["plot_result"]

# The summary's twelve measures, in the order they are listed on the figure.
MEASURES = ("alpha", "beta", "sharpe", "information_ratio", "downside_risk", "tracking_error", "sortino",
            "volatility", "max_drawdown", "annualized_returns", "benchmark_total_returns",
            "benchmark_annualized_returns")


def _has_display():
    return sys.platform.startswith("win") or sys.platform == "darwin" or bool(os.environ.get("DISPLAY"))


def _pyplot():
    import matplotlib
    if not _has_display():
        matplotlib.use("Agg")  # draws into files only; nothing tries to open a window
    import matplotlib.pyplot as plt
    return plt


def plot_result(result, plot, plot_save_file):
    """Draw the portfolio's unit net value against the benchmark's, the drawdown below and the twelve measures.

    Saves a PNG to ``plot_save_file`` when given (its missing folders made); shows the figure when ``plot`` is
    true and a display exists. Returns the figure."""
    plt = _pyplot()
    portfolio = result["portfolio"]
    benchmark = result["benchmark_portfolio"]
    figure = plt.figure(figsize=(12, 8))
    grid = figure.add_gridspec(3, 4)
    values = figure.add_subplot(grid[0:2, 0:3])
    drawdowns = figure.add_subplot(grid[2, 0:3], sharex=values)
    listing = figure.add_subplot(grid[:, 3])

    unit = portfolio["unit_net_value"]
    values.plot(unit.index, unit.values, label="strategy", color="#c0392b")
    if len(benchmark):
        values.plot(benchmark.index, benchmark["unit_net_value"].values, label="benchmark", color="#2c3e50")
    values.set_title(str(result["summary"].get("strategy_name", "")))
    values.set_ylabel("unit net value")
    values.legend(loc="upper left")
    values.grid(True, alpha=0.3)

    drawdown = unit / unit.cummax() - 1.0
    drawdowns.fill_between(drawdown.index, drawdown.values, 0.0, color="#c0392b", alpha=0.4)
    drawdowns.set_ylabel("drawdown")
    drawdowns.grid(True, alpha=0.3)

    listing.axis("off")
    summary = result["summary"]
    lines = ["{:<30}{:>10}".format(name, _text(summary.get(name))) for name in MEASURES]
    listing.text(0.0, 1.0, "\n".join(lines), va="top", family="monospace", fontsize=8)
    figure.autofmt_xdate()
    figure.tight_layout()

    if plot_save_file:
        plot_save_file = os.fsdecode(plot_save_file)  # bytes name the file they spell, as for open()
        folder = os.path.dirname(plot_save_file)
        if folder:
            os.makedirs(folder, exist_ok=True)
        figure.savefig(plot_save_file, format="png")
    if plot and _has_display():
        plt.show()
    plt.close(figure)
    return figure


def _text(value):
    try:
        return "{:.4f}".format(value)
    except (TypeError, ValueError):
        return str(value)
