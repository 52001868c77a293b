"""Stand-in for the engine's constants: the enumeration base and the enumerations the trading layer uses."""

import enum

__all__ = [
    "CustomEnum", "SIDE", "DEFAULT_ACCOUNT_TYPE", "ORDER_STATUS", "ORDER_TYPE",
    "POSITION_EFFECT", "RUN_TYPE", "EXECUTION_PHASE", "BAR_STATUS", "EXIT_CODE",
    "HEDGE_TYPE", "COMMISSION_TYPE", "DAYS_CNT",
]


class CustomEnum(enum.Enum):
    """Enumeration base whose members compare and hash by member name.

    Two members of different ``CustomEnum`` subclasses with the same name are
    equal and hash alike, so a member of the package's own position-effect
    enumeration equals the engine's member of the same name. Members never equal
    plain values such as texts.
    """

    def __eq__(self, other):
        if isinstance(other, CustomEnum):
            return self._name_ == other._name_
        return NotImplemented

    def __hash__(self):
        return hash(self._name_)


class SIDE(CustomEnum):
    BUY = "BUY"
    SELL = "SELL"


class DEFAULT_ACCOUNT_TYPE(CustomEnum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"
    OPTION = "OPTION"


class ORDER_STATUS(CustomEnum):
    PENDING_NEW = "PENDING_NEW"
    ACTIVE = "ACTIVE"
    FILLED = "FILLED"
    REJECTED = "REJECTED"
    PENDING_CANCEL = "PENDING_CANCEL"
    CANCELLED = "CANCELLED"


class ORDER_TYPE(CustomEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"


class POSITION_EFFECT(CustomEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"
    CLOSE_ONLY_TODAY = "CLOSE_ONLY_TODAY"


class RUN_TYPE(CustomEnum):
    BACKTEST = "BACKTEST"
    PAPER_TRADING = "PAPER_TRADING"
    LIVE_TRADING = "LIVE_TRADING"


class EXECUTION_PHASE(CustomEnum):
    GLOBAL = "GLOBAL"
    ON_INIT = "ON_INIT"
    BEFORE_TRADING = "BEFORE_TRADING"
    OPEN_AUCTION = "OPEN_AUCTION"
    ON_BAR = "ON_BAR"
    ON_TICK = "ON_TICK"
    AFTER_TRADING = "AFTER_TRADING"
    FINALIZED = "FINALIZED"


class BAR_STATUS(CustomEnum):
    LIMIT_UP = "LIMIT_UP"
    LIMIT_DOWN = "LIMIT_DOWN"
    NORMAL = "NORMAL"
    ERROR = "ERROR"


class EXIT_CODE(CustomEnum):
    EXIT_SUCCESS = "EXIT_SUCCESS"
    EXIT_USER_ERROR = "EXIT_USER_ERROR"
    EXIT_INTERNAL_ERROR = "EXIT_INTERNAL_ERROR"


class HEDGE_TYPE(CustomEnum):
    SPECULATION = "SPECULATION"
    HEDGE = "HEDGE"
    ARBITRAGE = "ARBITRAGE"


class COMMISSION_TYPE(CustomEnum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class DAYS_CNT(object):
    """Day counts used in annualisation; plain numbers, not enumeration members."""

    DAYS_A_YEAR = 365
