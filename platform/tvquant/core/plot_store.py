"""Stand-in for the engine's plot store: the series a strategy plots, one value per series and day."""

__all__ = ["PlotStore"]


class PlotStore(object):
    """Series by name, each a mapping from date to value, in the order they were first plotted."""

    def __init__(self):
        self._plots = {}

    def add_plot(self, date, series_name, value):
        """Set ``series_name``'s value on ``date`` (a later value of the same day wins)."""
        self._plots.setdefault(series_name, {})[date] = value

    def get_plots(self):
        return self._plots
