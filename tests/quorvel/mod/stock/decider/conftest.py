import pytest

from tvquant.const import POSITION_EFFECT, SIDE


@pytest.fixture
def make_fill():
    """Factory of trades as the engine's matcher makes them (engine enumerations, no charges)."""
    from quorvel.mod.stock.trade import Trade

    def make(code, quantity, price, side=SIDE.BUY, position_effect=POSITION_EFFECT.OPEN, close_today_amount=0):
        return Trade.__from_create__(1, price, quantity, side, position_effect, code,
                                     close_today_amount=close_today_amount)

    return make
