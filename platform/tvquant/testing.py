"""Stand-in test doubles for the engine's services: data proxy, broker, price board, and a run environment builder."""


import pandas as pd

from tvquant.const import RUN_TYPE
from tvquant.environment import Environment, make_config

__all__ = ["FakeDataProxy", "FakeDataSource", "FakeBroker", "FakePriceBoard", "install_environment"]

NaN = float("nan")


def _ts(value):
    return None if value is None else pd.Timestamp(value)


def _by_day(table, order_book_id, date):
    day = pd.Timestamp(date).normalize()
    for (code, key_day), value in table.items():
        if code == order_book_id and pd.Timestamp(key_day).normalize() == day:
            return value
    return None


class FakeDataProxy(object):
    """A data proxy whose answers a test sets up. Every call is appended to ``calls`` as (name, args).

    - instruments: records with ``order_book_id`` (and optionally ``symbol``), found by either.
    - bars: ``set_bar(order_book_id, bar, dt=None, frequency="1d")``; a bar set without a time
      answers every time of that frequency.
    - trading dates: an ascending list of days.
    - previous close, previous settlement and settlement: mappings from code to price (NaN when missing).
    - history: ``set_history(order_book_id, frame, frequency="1d")`` with a frame indexed by time.
    - dividends and splits by day: ``dividends[(order_book_id, day)]`` is the dividend record (with
      ``amount``) booked on that day, ``splits[(order_book_id, day)]`` the ratio of the split whose
      ex-date it is; a day is anything ``pd.Timestamp`` reads. None when nothing is set.
    - public fund commission rates: ``public_fund_rates`` maps a code to (buy rate, sell rate).
    """

    def __init__(self, instruments=(), trading_dates=(), prev_close=None, prev_settlement=None,
                 data_source=None, public_fund_rates=None, settlement=None):
        self._instruments = {}
        for instrument in instruments:
            self.add_instrument(instrument)
        self.trading_dates = pd.DatetimeIndex([pd.Timestamp(d) for d in trading_dates])
        self.prev_close = dict(prev_close or {})
        self.prev_settlement = dict(prev_settlement or {})
        self.settlement = dict(settlement or {})
        self._bars = {}
        self._history = {}
        self.dividends = {}
        self.splits = {}
        self._is_invalid_date = False
        self._data_source = data_source
        self.public_fund_rates = dict(public_fund_rates or {})
        self.calls = []

    def add_instrument(self, instrument):
        self._instruments[instrument.order_book_id] = instrument

    def instruments(self, code):
        self.calls.append(("instruments", (code,)))
        if isinstance(code, (list, tuple)):
            return [self._find_instrument(c) for c in code]
        return self._find_instrument(code)

    def _find_instrument(self, code):
        if code in self._instruments:
            return self._instruments[code]
        for instrument in self._instruments.values():
            if getattr(instrument, "symbol", None) == code:
                return instrument
        return None

    def set_bar(self, order_book_id, bar, dt=None, frequency="1d"):
        self._bars[(order_book_id, frequency, _ts(dt))] = bar

    def get_bar(self, order_book_id, dt, frequency="1d"):
        self.calls.append(("get_bar", (order_book_id, dt, frequency)))
        key_dt = _ts(dt)
        if (order_book_id, frequency, key_dt) in self._bars:
            return self._bars[(order_book_id, frequency, key_dt)]
        return self._bars.get((order_book_id, frequency, None))

    def get_trading_dates(self, start_date, end_date):
        self.calls.append(("get_trading_dates", (start_date, end_date)))
        start, end = pd.Timestamp(start_date).normalize(), pd.Timestamp(end_date).normalize()
        return self.trading_dates[(self.trading_dates >= start) & (self.trading_dates <= end)]

    def get_previous_trading_date(self, date):
        """The last trading date before ``date``'s day, as a time stamp (a date-time with ``to_pydatetime()``)."""
        self.calls.append(("get_previous_trading_date", (date,)))
        earlier = self.trading_dates[self.trading_dates < pd.Timestamp(date).normalize()]
        if len(earlier) == 0:
            raise LookupError("no trading date before {}".format(date))
        return earlier[-1]

    def get_prev_close(self, order_book_id, dt, frequency="1d"):
        self.calls.append(("get_prev_close", (order_book_id, dt, frequency)))
        return self.prev_close.get(order_book_id, NaN)

    def get_prev_settlement(self, order_book_id, dt):
        self.calls.append(("get_prev_settlement", (order_book_id, dt)))
        return self.prev_settlement.get(order_book_id, NaN)

    def get_dividend_by_book_date(self, order_book_id, date):
        self.calls.append(("get_dividend_by_book_date", (order_book_id, date)))
        return _by_day(self.dividends, order_book_id, date)

    def get_split_by_ex_date(self, order_book_id, date):
        self.calls.append(("get_split_by_ex_date", (order_book_id, date)))
        return _by_day(self.splits, order_book_id, date)

    def get_settle_price(self, order_book_id, dt):
        self.calls.append(("get_settle_price", (order_book_id, dt)))
        return self.settlement.get(order_book_id, NaN)

    def public_fund_commission(self, order_book_id, is_buy):
        """The fund's commission rate for a buy (``is_buy`` true) or a sale; a KeyError for an unknown fund."""
        self.calls.append(("public_fund_commission", (order_book_id, is_buy)))
        buy_rate, sell_rate = self.public_fund_rates[order_book_id]
        return buy_rate if is_buy else sell_rate

    def set_history(self, order_book_id, frame, frequency="1d"):
        self._history[(order_book_id, frequency)] = frame

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        """The last ``bar_count`` rows up to ``dt``: an array for one field, a record array for a list."""
        self.calls.append(("fast_history", (order_book_id, bar_count, frequency, fields, dt)))
        frame = self._history[(order_book_id, frequency)]
        if dt is not None:
            frame = frame[frame.index <= pd.Timestamp(dt)]
        frame = frame.tail(bar_count)
        if isinstance(fields, str):
            return frame[fields].to_numpy()
        return frame[list(fields)].to_records(index=False)


class FakeDataSource(object):
    """A back-test data source whose settle prices and ST flags a test sets up; every call is appended to ``calls``.

    - ``set_settle(order_book_id, date, price)``: the day bar's settle price (NaN for a day without one);
    - ``set_prev_settle(order_book_id, date, price)``: the day bar's previous settle; a day without one
      answers the settle price of the trading date before it;
    - ``set_close(order_book_id, date, price)``: the day bar's close, for the previous close;
    - ``set_offset_bar(order_book_id, index_dt, frequency, offset, record)``: the record that
      ``get_offset_bars`` answers for exactly those arguments (an empty record otherwise);
    - ``st_flags``: maps (code, day as YYYYMMDD integer) to the stored ST flag that ``is_st`` answers; a day
      without one answers None, as a daily bar without the field does;
    - trading dates: an ascending list of days, for the trading date before a given one.
    """

    def __init__(self, trading_dates=(), st_flags=None):
        self.trading_dates = pd.DatetimeIndex([pd.Timestamp(d) for d in trading_dates])
        self._settle = {}
        self._prev_settle = {}
        self._close = {}
        self._offset_bars = {}
        self.st_flags = dict(st_flags or {})
        self.calls = []

    @staticmethod
    def _key(order_book_id, date):
        return order_book_id, pd.Timestamp(date).normalize()

    def set_settle(self, order_book_id, date, price):
        self._settle[self._key(order_book_id, date)] = price

    def set_prev_settle(self, order_book_id, date, price):
        self._prev_settle[self._key(order_book_id, date)] = price

    def set_close(self, order_book_id, date, price):
        self._close[self._key(order_book_id, date)] = price

    def set_offset_bar(self, order_book_id, index_dt, frequency, offset, record):
        """The record ``get_offset_bars`` answers for these arguments (``index_dt`` in nanoseconds)."""
        self._offset_bars[(order_book_id, index_dt, frequency, offset)] = record

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        """The record set for exactly these arguments, else an empty record (no bar there)."""
        self.calls.append(("get_offset_bars", (order_book_id, index_dt, frequency, offset)))
        return self._offset_bars.get((order_book_id, index_dt, frequency, offset), {})

    def get_pre_close_price(self, instrument, trade_date):
        """The close of the trading date before ``trade_date``: NaN without an earlier trading date or when that
        day has no bar; a close that is not a number is taken one trading date further back."""
        self.calls.append(("get_pre_close_price", (instrument, trade_date)))
        previous = self.get_pre_trade_date(trade_date)
        while previous is not None:
            key = self._key(instrument.order_book_id, previous)
            if key not in self._close:
                return NaN
            close = self._close[key]
            if close == close:
                return close
            previous = self.get_pre_trade_date(previous)
        return NaN

    def get_settle_price(self, instrument, date):
        self.calls.append(("get_settle_price", (instrument, date)))
        return self._settle.get(self._key(instrument.order_book_id, date), NaN)

    def get_pre_trade_date(self, trading_dt):
        """The last trading date before ``trading_dt``'s day, as a time stamp; None when there is none."""
        self.calls.append(("get_pre_trade_date", (trading_dt,)))
        earlier = self.trading_dates[self.trading_dates < pd.Timestamp(trading_dt).normalize()]
        return earlier[-1] if len(earlier) else None

    def get_pre_settle_price(self, instrument, trade_date):
        self.calls.append(("get_pre_settle_price", (instrument, trade_date)))
        key = self._key(instrument.order_book_id, trade_date)
        if key in self._prev_settle:
            return self._prev_settle[key]
        previous = self.get_pre_trade_date(trade_date)
        return NaN if previous is None else self.get_settle_price(instrument, previous)

    def is_st(self, order_book_id, trading_dates):
        self.calls.append(("is_st", (order_book_id, trading_dates)))
        return self.st_flags.get((order_book_id, trading_dates))


class FakeBroker(object):
    """A broker whose open orders and margin rates a test sets up; submitted orders go to ``submitted``.

    ``margin_rates`` maps a code to one rate for both sides or to {"long": rate, "short": rate}.
    """

    def __init__(self, open_orders=(), margin_rates=None, is_running_before=True):
        self.open_orders = list(open_orders)
        self.margin_rates = dict(margin_rates or {})
        self.is_running_before = is_running_before
        self.all_assers = []
        self.submitted = []

    def get_open_orders(self, order_book_id=None):
        if order_book_id is None:
            return list(self.open_orders)
        return [o for o in self.open_orders if o.order_book_id == order_book_id]

    def get_margin_rate(self, order_book_id, side):
        rate = self.margin_rates[order_book_id]
        return rate[side] if isinstance(rate, dict) else rate

    def submit_order(self, order):
        self.submitted.append(order)


class FakePriceBoard(object):
    """A price board answering from mappings of code to price; NaN for a code it does not know."""

    def __init__(self, last=None, close=None, limit_up=None, limit_down=None, open=None):
        self.last = dict(last or {})
        self.open = dict(open or {})
        self.close = dict(close or {})
        self.limit_up = dict(limit_up or {})
        self.limit_down = dict(limit_down or {})

    def get_last_price(self, order_book_id):
        return self.last.get(order_book_id, NaN)

    def get_open_price(self, order_book_id):
        return self.open.get(order_book_id, NaN)

    def get_close_price(self, order_book_id):
        return self.close.get(order_book_id, NaN)

    def get_limit_up(self, order_book_id):
        return self.limit_up.get(order_book_id, NaN)

    def get_limit_down(self, order_book_id):
        return self.limit_down.get(order_book_id, NaN)


def install_environment(frequency="1d", run_type=RUN_TYPE.BACKTEST, start_date="2024-01-02",
                        end_date="2024-01-05", accounts=None, current_dt=None, trading_dates=None,
                        instruments=(), **config):
    """Build and install a run environment with fake services.

    The data proxy holds ``instruments`` and ``trading_dates`` (the weekdays from
    start to end by default); the data source, which is also the data proxy's
    ``_data_source``, the same trading dates, no settle prices and no ST flags;
    the broker and price board are empty fakes; the
    calendar and trading times are ``current_dt``, or the start date. Further
    keywords go to ``make_config``. Remove it with ``Environment.del_instance()``.
    """
    env = Environment(make_config(frequency=frequency, run_type=run_type, start_date=start_date,
                                  end_date=end_date, accounts=accounts, current_dt=current_dt, **config))
    base = env.config.base
    if trading_dates is None:
        trading_dates = pd.bdate_range(base.start_date, base.end_date)
    env.data_source = FakeDataSource(trading_dates=trading_dates)
    env.data_proxy = FakeDataProxy(instruments=instruments, trading_dates=trading_dates,
                                   data_source=env.data_source)
    env.broker = FakeBroker()
    env.price_board = FakePriceBoard()
    env.calendar_dt = env.trading_dt = base.current_dt or base.start_date
    return env
