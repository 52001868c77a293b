"""Helpers of the performance-measure tests: a calendar of consecutive weekdays, a recording logger, a price
function serving closes from frames, value curves over the calendar."""
import pandas as pd

# Weekdays from 2024-01-02: every day counts as a trading day here.
DAYS = [day.strftime("%Y%m%d") for day in pd.bdate_range("2024-01-02", periods=400)]


class RecordingLog(object):
    def __init__(self):
        self.warnings, self.infos = [], []

    def warn(self, text):
        self.warnings.append(text)

    def info(self, text):
        self.infos.append(text)


class Prices(object):
    """A price function over {code: [(YYYYMMDD, close), ...]}; records every call's code and keywords."""

    def __init__(self, closes):
        self.closes, self.calls = closes, []

    def __call__(self, code, **keywords):
        self.calls.append((code, keywords))
        rows = self.closes.get(code, [])
        index = pd.DatetimeIndex([pd.Timestamp(day) for day, _ in rows])
        return pd.DataFrame({"close": [close for _, close in rows]}, index=index)


def curve_of(values, start=0, days=DAYS):
    """A value curve over consecutive calendar days, from `days[start]`."""
    return [(days[start + i], value) for i, value in enumerate(values)]
