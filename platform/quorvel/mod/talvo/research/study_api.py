"""Stand-in for the package's research API module: only `get_all_trade_days`, served from the data layer's
trading-dates cache under INFO_PATH/stock (fetched from the data service when missing)."""
import os

from quorvel.mod.talvo import setting

__all__ = ["get_all_trade_days"]


def get_all_trade_days():
    """Every trading day at midnight, ascending, as a date-time index."""
    from quorvel.mod.talvo.data.open_days_store import OpenDaysStore

    folder = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(folder, exist_ok=True)
    return OpenDaysStore(os.path.join(folder, "trading_dates.bcolz"), "stock").get_trading_calendar()
