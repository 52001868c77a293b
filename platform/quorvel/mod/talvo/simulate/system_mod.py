"""Stand-in for the engine's system mod of live and paper runs: data, models, price board, broker and portfolio.

Started first by every run that `SimulateService.gen_mod_config` configures: the data proxy over the process's
data source, the account and position models of the stock and futures accounts, the bar map and price board,
the paper broker, the front-end price check and a fresh portfolio of the configured accounts. Later mods (the
live mod) may replace the broker."""

import pandas as pd

from tvquant.const import DEFAULT_ACCOUNT_TYPE
from tvquant.interface import AbstractMod
from tvquant.model.positions import Positions

__all__ = ["SystemMod", "load_mod"]


def _classes():
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding
    from tvquant.model.derivative_account import FutureAccount
    return {"STOCK": (EquityAccount, EquityHolding), "FUTURE": (FutureAccount, FuturesHolding)}


class SystemMod(AbstractMod):
    def start_up(self, env, mod_config):
        from quorvel.mod.stock.bar import BarMap
        from quorvel.mod.stock.data.data_proxy import DataProxy
        from quorvel.mod.stock.data.equity_price_board import EquityPriceBoard
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        from quorvel.mod.stock.decider.commission import StockCommission
        from quorvel.mod.stock.decider.tax import StockTax
        from quorvel.mod.stock.frontend_validator.price_checker import PriceChecker
        from quorvel.mod.stock.portfolio import Portfolio
        from quorvel.mod.talvo.simulate.paper_broker import PaperBroker

        feed = QuickFeed()
        env.data_source = feed
        env.data_proxy = DataProxy(feed)
        models = _classes()
        for name, (account_cls, position_cls) in models.items():
            env.set_account_model(getattr(DEFAULT_ACCOUNT_TYPE, name), account_cls)
            env.set_position_model(getattr(DEFAULT_ACCOUNT_TYPE, name), position_cls)
        base = env.config.base
        env.set_bar_dict(BarMap(env.data_proxy, base.frequency))
        env.price_board = EquityPriceBoard()
        env.calendar_dt = env.trading_dt = base.current_dt
        env.broker = PaperBroker(env, StockCommission(1), StockTax())
        env.add_frontend_validator(PriceChecker(env))

        accounts = {}
        for name, cash in base.accounts.items():
            account_cls, position_cls = models[name]
            accounts[name] = account_cls(cash, Positions(position_cls))
        units = sum(base.accounts.values())
        env.portfolio = Portfolio(pd.Timestamp(base.start_date).date(), 1.0, units, accounts)

    def tear_down(self, code, exception=None):
        return None


def load_mod():
    return SystemMod()
