import math

import pytest

# ---- futures holding fixtures: begin ----------------------------------------------------------
# futures_env -> Environment   a run with three futures kinds (multiplier 10, margin rates 0.1),
#                              a settlement data source and a price board
# settlement_source            the run's data source: settlement prices a test sets by code
# fill(side, effect, price, quantity, transaction_cost=0.0) -> FillDouble   a fill record
# futures_holding(code="IF2401", **lots) -> FuturesHolding   a holding with the given lot lists

INDEX_FUTURES = "IF2401"      # today's lots close first
BOND_FUTURES = "T2403"        # today's lots close first
COMMODITY_FUTURES = "RB2405"  # the old lot closes first


class FillDouble(object):
    """A fill with the members the holdings read."""

    def __init__(self, side, position_effect, last_price, last_quantity, transaction_cost=0.0,
                 order_book_id=INDEX_FUTURES, exec_id=1):
        self.exec_id = exec_id
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = position_effect
        self.last_price = last_price
        self.last_quantity = last_quantity
        self.commission = transaction_cost
        self.transaction_cost = transaction_cost
        self.frozen_price = last_price


class SettlementSource(object):
    """The run's data source as the holdings use it: settlement prices by code (NaN when unset)."""

    def __init__(self):
        self.settle = {}
        self.pre_settle = {}
        self.calls = []

    def get_settle_price(self, instrument, date):
        self.calls.append(("get_settle_price", instrument.order_book_id, date))
        return self.settle.get(instrument.order_book_id, math.nan)

    def get_pre_settle_price(self, instrument, trade_date):
        self.calls.append(("get_pre_settle_price", instrument.order_book_id, trade_date))
        return self.pre_settle.get(instrument.order_book_id, math.nan)


@pytest.fixture
def futures_env(make_env, make_instrument):
    instruments = [
        make_instrument(INDEX_FUTURES, type="futures", contract_multiplier=10, underlying_symbol="IF"),
        make_instrument(BOND_FUTURES, type="bond_futures", contract_multiplier=10, underlying_symbol="T"),
        make_instrument(COMMODITY_FUTURES, type="com_futures", contract_multiplier=10, underlying_symbol="RB"),
    ]
    env = make_env(instruments=instruments, current_dt="2024-01-02 10:00")
    env.broker.margin_rates.update({code.order_book_id: 0.1 for code in instruments})
    env.data_source = SettlementSource()
    return env


@pytest.fixture
def settlement_source(futures_env):
    return futures_env.data_source


@pytest.fixture
def fill():
    return FillDouble


@pytest.fixture
def futures_holding(futures_env):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    def make(code=INDEX_FUTURES, buy_old=None, buy_today=None, sell_old=None, sell_today=None):
        holding = FuturesHolding(code)
        for field, lots in (("_buy_old_holding_list", buy_old), ("_buy_today_holding_list", buy_today),
                            ("_sell_old_holding_list", sell_old), ("_sell_today_holding_list", sell_today)):
            if lots is not None:
                setattr(holding, field, list(lots))
        return holding

    return make

# ---- futures holding fixtures: end ------------------------------------------------------------
