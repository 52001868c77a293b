"""Stand-in for the stock mod's model: instrument records, instrument kinds and commission styles."""

import datetime
import enum

from tvquant.model.instrument import Instrument as _EngineInstrument

__all__ = [
    "INSTRUMENT_TYPE", "INST_TYPE_IN_EQUITY_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT",
    "INST_TYPE_IN_OPTION_ACCOUNT", "Instrument", "CommissionStyle", "PerShare", "PerTrade",
]


class INSTRUMENT_TYPE(enum.Enum):
    """Instrument kinds; a member's value is the ``type`` text of that kind's records."""

    STOCK = "stock"
    INDEX = "index"
    FUND = "fund"
    PUBLIC_FUND = "PublicFund"
    CBOND = "cbond"
    REPO = "repo"
    FUTURES = "futures"
    COM_FUTURES = "com_futures"
    BOND_FUTURES = "bond_futures"
    OPTION = "option"


INST_TYPE_IN_EQUITY_ACCOUNT = frozenset([
    INSTRUMENT_TYPE.STOCK, INSTRUMENT_TYPE.INDEX, INSTRUMENT_TYPE.FUND,
    INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.CBOND, INSTRUMENT_TYPE.REPO,
])
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset([
    INSTRUMENT_TYPE.FUTURES, INSTRUMENT_TYPE.COM_FUTURES, INSTRUMENT_TYPE.BOND_FUTURES,
])
INST_TYPE_IN_OPTION_ACCOUNT = frozenset([INSTRUMENT_TYPE.OPTION])

# "0000-00-00" in a date field means the date never comes (never delisted, never expires).
_NEVER = "0000-00-00"
_DATE_FIELDS = ("listed_date", "de_listed_date", "expiry_date")


def _parse_date(value):
    if not isinstance(value, str):
        return value
    if value == _NEVER:
        return datetime.datetime.max
    import pandas as pd
    return pd.Timestamp(value).to_pydatetime()


class Instrument(_EngineInstrument):
    """One instrument record built from one instrument dictionary.

    Date fields given as texts become date-times. ``enum_type`` is the
    ``INSTRUMENT_TYPE`` member whose value is the record's ``type`` (None for an
    unknown kind). Fields the dictionary lacks read as the class defaults.
    """

    symbol = None
    type = None
    underlying_symbol = None
    contract_multiplier = 1
    listed_date = None
    de_listed_date = None
    expiry_date = None
    strike_price = None
    option_type = None

    def __init__(self, record):
        record = dict(record)
        for field in _DATE_FIELDS:
            if field in record:
                record[field] = _parse_date(record[field])
        super(Instrument, self).__init__(record)

    @property
    def enum_type(self):
        try:
            return INSTRUMENT_TYPE(self.type)
        except ValueError:
            return None

    def show_valid_fields(self):
        """The record's fields by name, with the first and last listed days also as "start_date" and
        "end_date"."""
        fields = {name: value for name, value in vars(self).items() if not name.startswith("_")}
        fields["start_date"] = self.listed_date
        fields["end_date"] = self.de_listed_date
        return fields


class CommissionStyle(object):
    """A commission style: the key it is registered under, the account kind it is for, and its settings."""

    def __init__(self, symbol="default", type="stock", values=None):
        self.symbol = symbol
        self.type = type
        self.values = dict(values or {})

    def __getitem__(self, key):
        return self.values[key]

    def __repr__(self):
        return "{}(symbol={!r}, type={!r}, values={!r})".format(
            type(self).__name__, self.symbol, self.type, self.values)


class PerShare(CommissionStyle):
    """Commission by traded value, e.g. settings "cost" (the rate) and "min_trade_cost"."""


class PerTrade(CommissionStyle):
    """A fixed commission per fill, setting "cost"."""
