"""Speed of the stock account side, per operation, as a back-test drives it.

One stock account buys each of HOLDINGS instruments on the first day; then, on each of DAYS trading days, every
price moves and FILLS fills of a fixed random plan arrive (buys of 100 to 1,000 shares, sales of shares that may be
sold), then the BAR price refresh, the daily settlement and the valuation reads. Times per operation:
  fill cycle     order created, cash frozen as it becomes pending, activated, trade created, commission and tax
                 decided, order filled, trade applied to holding and cash
  freeze         an order's cash (a buy) or units (a sale) frozen as it becomes pending (orders made beforehand)
  apply          a trade applied to holding and cash (trades made beforehand)
  freeze+cancel  an order on a held instrument frozen, cancelled and released (orders made beforehand)
  price refresh  the last prices of every holding refreshed on a bar
  settlement     the day's settlement of every holding (with the portfolio's total value)
  market value   the account's market value over every holding
  total value    the portfolio's total value
The fill cycle is timed in one run of the plan, the other three fill operations in another.

The driver takes the class set it drives (`run(classes, plan, ...)`): the project's (`project_classes()`) or the
plain-Python model's (`stock_account_model.CLASSES`). `perf_compare.py` runs both on the same plan and compares
their end states (`end_state`); the goal is every operation faster than the model's.

Run after `make build`:
    PYTHONPATH=build/stage .venv/bin/python bench/bench_account.py [--holdings 1000] [--fills 200] [--days 10] [--reps 5]
prints the project's time per operation (the best of the reps).
"""
import argparse
import collections
import datetime
import random
import time

from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.environment import Environment
from tvquant.events import EVENT, Event
from tvquant.model.positions import Positions
from tvquant.testing import install_environment
from quorvel.mod.stock.model import Instrument

PHASES = ("fill cycle", "freeze", "apply", "freeze+cancel", "price refresh", "settlement", "market value",
          "total value")
FIRST_DAY = datetime.datetime(2024, 1, 2, 15, 0)
CASH = 10 ** 9
NAN = float("nan")
# What every holding is compared by.
HOLDING_FIELDS = ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost", "_last_price",
                  "_max_profit_rate", "_position_days")

# The instrument records and, per day, the prices by code and the fills (code, is a buy, quantity).
Plan = collections.namedtuple("Plan", "instruments days")


def project_classes():
    """The project's classes, by the roles the driver gives them."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.decider.commission import StockCommission
    from quorvel.mod.stock.decider.tax import StockTax
    from quorvel.mod.stock.order import Order
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from quorvel.mod.stock.trade import Trade
    return {"order": Order, "trade": Trade, "commission": StockCommission, "tax": StockTax, "holding": EquityHolding,
            "account": EquityAccount, "portfolio": Portfolio}


def make_plan(holdings, days, fills, delisted=0, seed=11):
    """Day 0 buys every instrument once; each later day moves every price by up to 3 % and makes `fills` fills:
    half of the time a sale of shares bought before that day, else a buy. The last `delisted` instruments leave the
    market one a day from day 1 and are not traded from their last day on."""
    rng = random.Random(seed)
    codes = ["%06d.XSHG" % (600000 + i) for i in range(holdings)]
    last_day = {code: 1 + i for i, code in enumerate(codes[holdings - delisted:])}
    instruments = [Instrument({
        "order_book_id": code, "symbol": code, "type": "stock", "listed_date": "2000-01-04",
        "de_listed_date": (FIRST_DAY + datetime.timedelta(days=last_day[code])).strftime("%Y-%m-%d")
        if code in last_day else "0000-00-00"}) for code in codes]
    prices = {code: round(rng.uniform(4.0, 120.0), 2) for code in codes}
    held = {code: 100 * rng.randint(1, 20) for code in codes}
    plan_days = [(dict(prices), [(code, True, held[code]) for code in codes])]
    for day in range(1, days + 1):
        for code in codes:
            prices[code] = max(0.01, round(prices[code] * (1.0 + rng.uniform(-0.03, 0.03)), 2))
        traded = [code for code in codes if last_day.get(code, days + 1) > day]
        bought_today = collections.Counter()
        day_fills = []
        for _ in range(fills):
            code = rng.choice(traded)
            sellable = held[code] - bought_today[code]
            if sellable >= 100 and rng.random() < 0.5:
                day_fills.append((code, False, 100 * rng.randint(1, sellable // 100)))
                held[code] -= day_fills[-1][2]
            else:
                day_fills.append((code, True, 100 * rng.randint(1, 10)))
                held[code] += day_fills[-1][2]
                bought_today[code] += day_fills[-1][2]
        plan_days.append((dict(prices), day_fills))
    return Plan(instruments, plan_days)


class Instruments(object):
    """Instrument records by code, nothing recorded."""

    def __init__(self, instruments):
        self._by_code = {instrument.order_book_id: instrument for instrument in instruments}

    def instruments(self, code):
        return self._by_code.get(code)


class Board(object):
    """The day's prices by code, as last and as close price."""

    def __init__(self):
        self.prices = {}

    def get_last_price(self, code):
        return self.prices.get(code, NAN)

    get_close_price = get_last_price


class Broker(object):
    def __init__(self):
        self.all_assers = []


def holdings_of(account):
    """Every holding's fields, by code."""
    return {code: tuple(getattr(holding, field) for field in HOLDING_FIELDS)
            for code, holding in account.positions.items()}


def end_state(account, portfolio, broker, orders, before_settlement):
    """What a run ends with: cash, frozen cash, the day's tallies, values, the settlement rows, every holding's
    fields and, for `orders`, each one's status, filled quantity, average price, costs and message; with the
    holdings as each day left them before its settlement (which clears the shares locked for the day)."""
    return {
        "cash": account._total_cash, "frozen cash": account._frozen_cash,
        "transaction cost": account._transaction_cost, "max profit rate": account._max_profit_rate,
        "market value": account.market_value, "total value": portfolio.total_value,
        "settlement rows": list(broker.all_assers),
        "holdings": holdings_of(account), "holdings before settlement": before_settlement,
        "orders": [(order.status, order.filled_quantity, order.avg_price, order.transaction_cost, order.message)
                   for order in orders],
    }


def run(classes, plan, cycle):
    """One run of `plan` with the class set `classes`, in a new run environment. With `cycle` each fill's whole
    cycle is timed, otherwise the freeze, the apply and a freeze+cancel apart. Returns the time taken per phase,
    {phase: (seconds, operations)}, and the end state."""
    env = install_environment(instruments=plan.instruments, start_date="2024-01-02", end_date="2024-12-31")
    env.data_proxy = Instruments(plan.instruments)
    env.price_board = board = Board()
    env.broker = Broker()
    try:
        account = classes["account"](CASH, Positions(classes["holding"]), register_event=False)
        env.portfolio = portfolio = classes["portfolio"](FIRST_DAY.date(), 1.0, CASH, {"STOCK": account},
                                                         register_event=False)
        commission, tax = classes["commission"](1), classes["tax"]()
        Order, Trade = classes["order"], classes["trade"]
        pending = Event(EVENT.ORDER_PENDING_NEW, account=account, order=None)
        cancelled = Event(EVENT.ORDER_CANCELLATION_PASS, account=account, order=None)
        filled = Event(EVENT.TRADE, account=account, trade=None, order=None)
        bar, settlement = Event(EVENT.BAR), Event(EVENT.SETTLEMENT)
        timing = {phase: [0.0, 0] for phase in PHASES}
        compared_orders, before_settlement = [], []
        clock = time.perf_counter

        def timed(phase, started, operations):
            timing[phase][0] += clock() - started
            timing[phase][1] += operations

        for day, (prices, fills) in enumerate(plan.days):
            env.calendar_dt = env.trading_dt = FIRST_DAY + datetime.timedelta(days=day)
            board.prices = prices
            fills = [(code, SIDE.BUY if buy else SIDE.SELL, POSITION_EFFECT.OPEN if buy else POSITION_EFFECT.CLOSE,
                      quantity, prices[code]) for code, buy, quantity in fills]
            if cycle or day == 0:
                started = clock()
                for code, side, effect, quantity, price in fills:
                    order = Order.__from_create__(code, quantity, side, None, effect)
                    order.set_frozen_price(price)
                    pending.order = order
                    account._on_order_pending_new(pending)
                    order.active()
                    trade = Trade.__from_create__(order.order_id, price, quantity, side, effect, code,
                                                  frozen_price=order.frozen_price)
                    trade._commission = commission.get_commission(trade)
                    trade._tax = tax.get_tax(trade)
                    order.fill(trade)
                    filled.trade, filled.order = trade, order
                    account._on_trade(filled)
                if day:
                    timed("fill cycle", started, len(fills))
            else:
                orders, trades = [], []
                for code, side, effect, quantity, price in fills:
                    orders.append(Order.__from_create__(code, quantity, side, None, effect))
                    orders[-1].set_frozen_price(price)
                    trades.append(Trade.__from_create__(orders[-1].order_id, price, quantity, side, effect, code,
                                                        frozen_price=price))
                    trades[-1]._commission = commission.get_commission(trades[-1])
                    trades[-1]._tax = tax.get_tax(trades[-1])
                started = clock()
                for order in orders:
                    pending.order = order
                    account._on_order_pending_new(pending)
                timed("freeze", started, len(orders))
                for order, trade in zip(orders, trades):
                    order.fill(trade)
                started = clock()
                for trade in trades:
                    filled.trade = trade
                    account._on_trade(filled)
                timed("apply", started, len(trades))
                # As many orders of 100 shares on held instruments, buys and sales in turn.
                extra = []
                for i, code in enumerate(list(account.positions.keys())[:len(fills)]):
                    buy = i % 2 == 1
                    extra.append(Order.__from_create__(code, 100, SIDE.BUY if buy else SIDE.SELL, None,
                                                       POSITION_EFFECT.OPEN if buy else POSITION_EFFECT.CLOSE))
                    extra[-1].set_frozen_price(prices[code])
                started = clock()
                for order in extra:
                    pending.order = cancelled.order = order
                    account._on_order_pending_new(pending)
                    order.mark_cancelled("cancelled by the bench", user_warn=False)
                    account._on_order_unsolicited_update(cancelled)
                timed("freeze+cancel", started, len(extra))
                compared_orders += orders + extra
            before_settlement.append(holdings_of(account))
            if day == 0:
                account._on_settlement(settlement)
                continue
            started = clock()
            account._update_last_price(bar)
            timed("price refresh", started, 1)
            started = clock()
            account._on_settlement(settlement)
            timed("settlement", started, 1)
            started = clock()
            account.market_value
            timed("market value", started, 1)
            started = clock()
            portfolio.total_value
            timed("total value", started, 1)
        return ({phase: tuple(spent) for phase, spent in timing.items() if spent[1]},
                end_state(account, portfolio, env.broker, compared_orders, before_settlement))
    finally:
        Environment.del_instance()


def per_operation(timings):
    """Seconds per operation of each phase timed."""
    return {phase: seconds / operations for phase, (seconds, operations) in timings.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--holdings", type=int, default=1000)
    parser.add_argument("--fills", type=int, default=200, help="fills a day")
    parser.add_argument("--days", type=int, default=10)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    plan = make_plan(args.holdings, args.days, args.fills)
    classes = project_classes()
    best = {}
    for _ in range(args.reps):
        for cycle in (True, False):
            for phase, seconds in per_operation(run(classes, plan, cycle)[0]).items():
                best[phase] = min(best.get(phase, seconds), seconds)
    print("stock account side: {} holdings, {} fills a day, {} days, best of {} reps".format(
        args.holdings, args.fills, args.days, args.reps))
    for phase in PHASES:
        print("{:15s} {:10.2f} us".format(phase, best[phase] * 1e6))


if __name__ == "__main__":
    main()
