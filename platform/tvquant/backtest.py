"""Stand-in for the engine's back-test runner: a daily run of a strategy over the bars it is given."""

import datetime
import types

import pandas as pd

from tvquant.const import DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, EXIT_CODE
from tvquant.core.bar_dict_price_board import BarDictPriceBoard
from tvquant.core.plot_store import PlotStore
from tvquant.environment import Environment
from tvquant.events import EVENT, Event
from tvquant.execution_context import ExecutionContext
from tvquant.mod import ModHandler
from tvquant.model.bar import BarMap
from tvquant.model.positions import Positions
from tvquant.simulation_broker import SimulationBroker

__all__ = ["run", "run_backtest", "BacktestResult", "StrategyContext"]

# Times of day of a daily run: the day opens before the market, its one bar is the close.
BEFORE_TRADING_TIME = datetime.time(9, 0)
BAR_TIME = datetime.time(15, 0)


class StrategyContext(object):
    """What a strategy sees: the portfolio, the current time, and any attribute it sets itself."""

    def __init__(self, env):
        self._env = env

    @property
    def portfolio(self):
        return self._env.portfolio

    @property
    def now(self):
        return self._env.calendar_dt

    def plot(self, series_name, value):
        """Plot ``value`` in the series ``series_name`` for the current day."""
        self._env.plot_store.add_plot(self._env.calendar_dt.date(), series_name, value)


class BacktestResult(object):
    """A finished run: ``daily`` (one row per trading day), the trades, final cash and positions, and
    ``mod_result``, what the run's mods returned at tear-down (None without mods)."""

    def __init__(self, daily, trades, cash, positions, total_value, mod_result=None):
        self.daily = daily
        self.trades = trades
        self.cash = cash
        self.positions = positions
        self.total_value = total_value
        self.mod_result = mod_result


def _system_classes():
    """The trading layer's classes the run is made of, imported when a run starts."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.account_model.index_account import IndexAccount
    from quorvel.mod.stock.decider.commission import StockCommission
    from quorvel.mod.stock.decider.tax import StockTax
    from quorvel.mod.stock.frontend_validator.price_checker import PriceChecker
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    return types.SimpleNamespace(EquityAccount=EquityAccount, IndexAccount=IndexAccount,
                                 StockCommission=StockCommission, StockTax=StockTax, PriceChecker=PriceChecker,
                                 Portfolio=Portfolio, EquityHolding=EquityHolding)


def _fill_base(config, data_proxy):
    """The run facts the mods read: the strategy's file, the market, the run's trading days."""
    base = config.base
    base.setdefault("strategy_file", "strategy.py")
    base.setdefault("stock_market", "STOCK")
    base["trading_calendar"] = list(data_proxy.get_trading_dates(base.start_date, base.end_date))


def _set_up(config, data_proxy):
    system = _system_classes()
    env = Environment(config)
    config = env.config
    _fill_base(config, data_proxy)
    env.data_proxy = data_proxy
    env.plot_store = PlotStore()
    env.set_position_model(DEFAULT_ACCOUNT_TYPE.STOCK, system.EquityHolding)
    env.set_account_model(DEFAULT_ACCOUNT_TYPE.STOCK, system.EquityAccount)
    data_source = getattr(data_proxy, "_data_source", None)
    if data_source is not None:
        # A proxy over a data source: the package's bar map and price board, which read the source.
        from quorvel.mod.stock.bar import BarMap as PackageBarMap
        from quorvel.mod.stock.data.equity_price_board import EquityPriceBoard
        env.data_source = data_source
        env.set_bar_dict(PackageBarMap(data_proxy, config.base.frequency))
        env.price_board = EquityPriceBoard()
    else:
        env.set_bar_dict(BarMap(data_proxy, config.base.frequency))
        env.price_board = BarDictPriceBoard()
    env.broker = SimulationBroker(env, system.StockCommission(1), system.StockTax())
    env.add_frontend_validator(system.PriceChecker(env))

    cash = config.base.accounts["STOCK"]
    account = system.EquityAccount(cash, Positions(system.EquityHolding))
    start = pd.Timestamp(config.base.start_date).date()
    env.portfolio = system.Portfolio(start, 1.0, cash, {"STOCK": account})
    benchmark = None
    if config.base.benchmark:
        benchmark = system.IndexAccount(cash, Positions(system.EquityHolding))
    return env, account, benchmark


def _subscribe_strategy(env, strategy, context):
    handle_bar = getattr(strategy, "handle_bar", None)
    before_trading = getattr(strategy, "before_trading", None)

    def on_bar(event):
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            handle_bar(context, event.bar_dict)

    def on_before_trading(event):
        with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):
            before_trading(context)

    if before_trading is not None:
        env.event_bus.add_listener(EVENT.BEFORE_TRADING, on_before_trading)
    if handle_bar is not None:
        env.event_bus.add_listener(EVENT.BAR, on_bar)


def _run_day(env, day, previous_day):
    publish = env.event_bus.publish_event
    bar_map = env.bar_dict
    # Before the market opens the board shows the previous day's bars.
    env.calendar_dt = env.trading_dt = datetime.datetime.combine(day, BEFORE_TRADING_TIME)
    bar_map.update_dt(previous_day)
    publish(Event(EVENT.PRE_BEFORE_TRADING))
    publish(Event(EVENT.SPLIT_AND_DIVIDEND))
    publish(Event(EVENT.BEFORE_TRADING))
    publish(Event(EVENT.POST_BEFORE_TRADING))

    env.calendar_dt = env.trading_dt = datetime.datetime.combine(day, BAR_TIME)
    bar_map.update_dt(env.calendar_dt)
    publish(Event(EVENT.PRE_BAR, bar_dict=bar_map))
    publish(Event(EVENT.BAR, bar_dict=bar_map))
    publish(Event(EVENT.AFTER_TRADING))
    publish(Event(EVENT.SETTLEMENT))
    publish(Event(EVENT.POST_SETTLEMENT))


def run_backtest(config, strategy, data_proxy):
    """Run ``strategy`` day by day over the data proxy's trading dates within the configured range.

    ``data_proxy`` is a ``FrameDataProxy``, or the package's ``DataProxy`` over a data source: the source is
    then installed as the environment's ``data_source``, with the package's ``BarMap`` and ``EquityPriceBoard``.

    ``strategy`` has ``init(context)`` and ``handle_bar(context, bar_dict)`` (and may have
    ``before_trading(context)``); it places orders with the package's order functions. The
    environment is installed for the run and removed at its end.
    """
    mods = ModHandler()
    started = False
    try:
        env, account, benchmark = _set_up(config, data_proxy)
        mods.set_env(env)
        mods.start_up()
        started = True
        context = StrategyContext(env)
        env.event_bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))
        with ExecutionContext(EXECUTION_PHASE.ON_INIT):
            strategy.init(context)
        env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
        _subscribe_strategy(env, strategy, context)
        env.broker.register_event()

        rows = []
        previous_day = None
        for day in data_proxy.get_trading_dates(config.base.start_date, config.base.end_date):
            _run_day(env, day.date(), previous_day)
            previous_day = env.calendar_dt
            portfolio = env.portfolio
            rows.append({"date": day, "total_value": portfolio.total_value, "cash": account._total_cash,
                         "market_value": account.market_value, "unit_net_value": portfolio.unit_net_value,
                         "benchmark_value": benchmark.total_value if benchmark is not None else float("nan")})
        if env.config.extra.get("enable_profiler") and env.profile_deco is not None:
            env.event_bus.publish_event(Event(EVENT.ON_LINE_PROFILER_RESULT))
        daily = pd.DataFrame(rows).set_index("date") if rows else pd.DataFrame()
        positions = {code: holding.quantity for code, holding in account.positions.items()}
        mod_result = mods.tear_down(EXIT_CODE.EXIT_SUCCESS)
        started = False
        return BacktestResult(daily, list(env.broker.trades), account._total_cash, positions,
                              env.portfolio.total_value, mod_result)
    except BaseException as error:
        if started:
            mods.tear_down(EXIT_CODE.EXIT_USER_ERROR, error)
        raise
    finally:
        Environment.del_instance()


def run(config, strategy, data_proxy):
    """Run a back-test as ``run_backtest`` does and return what the run's mods returned at tear-down
    (the analyser's result when it is enabled)."""
    return run_backtest(config, strategy, data_proxy).mod_result
