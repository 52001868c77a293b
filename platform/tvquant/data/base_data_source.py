"""Stand-in for the engine's data source base: the instrument catalogue of a data source."""

__all__ = ["BaseDataSource"]


class BaseDataSource(object):
    """Base of data sources.

    A data source keeps its instrument catalogue in ``_instruments``, an object
    whose ``get_all_instruments()`` lists the instruments.
    """

    def get_all_instruments(self):
        """Every instrument of the data source, in the catalogue's order."""
        return self._instruments.get_all_instruments()
