"""Stand-in for the package's simulate service: the configuration helpers of live and paper runs.

`SimulateService` keeps a run's market, frequency and day times, steps a minute at a time, answers trading days
from the data source's calendar and completes a run's engine configuration (`gen_mod_config`). `main.run` (the
module `main` beside it) is the run launcher: one engine run for one time."""

import pandas as pd

from quorvel.mod.talvo.simulate import main  # noqa: F401  (the launcher, reached as `simulate.main`)

__all__ = ["SimulateService", "main", "MARKET_ACCOUNTS"]

# The engine account types a market's runs hold, each started with the run's capital.
MARKET_ACCOUNTS = {
    "stock": ("STOCK",),
    "fund": ("STOCK",),
    "futures": ("FUTURE",),
    "stkfus": ("STOCK", "FUTURE"),
}

# The engine mod every run starts with: data, models, broker and portfolio.
SYSTEM_MOD = {"enabled": True, "priority": 100, "lib": "quorvel.mod.talvo.simulate.system_mod"}
# Where the live mod comes from when a configuration enables it without naming its module.
LIVE_MOD_LIB = "quorvel.mod.liveflow.live_mod"


def _data_source():
    from quorvel.mod.stock.data.quick_feed import QuickFeed
    return QuickFeed()


class SimulateService(object):
    """A run's market word, frequency word and the day's start and end times, kept as given."""

    time_delta = pd.Timedelta(minutes=1)
    map_frequncy = {"DAILY": "1d", "MINUTE": "1m"}

    def __init__(self, stock_market, frequency, start_time, end_time):
        self.stock_market = stock_market
        self.frequency = frequency
        self.start_time = start_time
        self.end_time = end_time

    def _is_trading_day(self, ts):
        """Whether ``ts``'s date is a trading day of the data source's calendar."""
        day = pd.Timestamp(ts).normalize()
        calendar = pd.DatetimeIndex(_data_source().get_trading_calendar())
        return bool(calendar.isin([day]).any())

    def gen_mod_config(self, cfg, market, capital, source_code=None):
        """The complete engine configuration of a run: ``cfg``'s sections over the defaults.

        ``market`` is the lower-case market word, which decides the accounts (each starting with ``capital``);
        the run's dates default to the current minute. The system mod is always enabled; a ``liveflow`` mod
        entry gets the live mod's module. ``source_code`` is the launcher's, not the configuration's.
        """
        from tvquant.const import RUN_TYPE
        from tvquant.environment import make_config
        if market not in MARKET_ACCOUNTS:
            raise ValueError("unknown market {!r}".format(market))
        base = dict(cfg.get("base") or {})
        now = pd.Timestamp.now().floor("min")
        frequency = base.pop("frequency", None) or "1d"
        start_date = base.pop("start_date", None) or now
        end_date = base.pop("end_date", None) or start_date
        current_dt = base.pop("current_dt", None) or end_date
        benchmark = base.pop("benchmark", None)
        accounts = {name: capital for name in MARKET_ACCOUNTS[market]}
        mod = {"system": dict(SYSTEM_MOD)}
        for name, entry in (cfg.get("mod") or {}).items():
            entry = dict(entry)
            if name == "liveflow":
                entry.setdefault("lib", LIVE_MOD_LIB)
            mod[name] = entry
        return make_config(frequency=frequency, run_type=RUN_TYPE.PAPER_TRADING, start_date=start_date,
                           end_date=end_date, current_dt=current_dt, accounts=accounts, benchmark=benchmark,
                           extra=cfg.get("extra"), mod=mod, market=market, **base)
