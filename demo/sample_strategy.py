"""The demo's strategy: every twenty trading days, hold the four stocks with the best twenty-day
momentum, in equal parts of the portfolio, in whole lots of 100 shares."""

LOOKBACK = 20
HOLD = 4
LOT = 100


class MomentumStrategy(object):
    def __init__(self, universe):
        self.universe = list(universe)

    def init(self, context):
        context.closes = {code: [] for code in self.universe}
        context.days = 0

    def handle_bar(self, context, bar_dict):
        for code in self.universe:
            context.closes[code].append(bar_dict[code].close)
        context.days += 1
        if context.days < LOOKBACK or context.days % LOOKBACK:
            return
        momentum = {code: closes[-1] / closes[-LOOKBACK] - 1.0 for code, closes in context.closes.items()}
        chosen = sorted(self.universe, key=momentum.get, reverse=True)[:HOLD]
        portfolio = context.portfolio
        budget = portfolio.total_value * 0.98 / HOLD
        # Sales first, so their cash pays for the purchases at the same close.
        targets = {code: (int(budget / bar_dict[code].close) // LOT * LOT if code in chosen else 0)
                   for code in self.universe}
        held = portfolio.accounts["STOCK"].positions
        for code in sorted(self.universe, key=lambda c: targets[c] - held[c].quantity):
            if targets[code] != held[code].quantity:
                portfolio.order(code, targets[code], None, True)
