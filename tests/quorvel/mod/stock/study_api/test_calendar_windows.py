"""Week, month and year windows leading up to a date: oldest first, the last the current period."""
import pytest


def span(window):
    """A window as (first day, last day, whole days), dates as YYYY-MM-DD."""
    start, end, days = window
    assert start.endswith(" 00:00:00") and end.endswith(" 23:59:59")
    return start[:10], end[:10], days


def spans(windows):
    return [span(window) for window in windows]


WORKED_EXAMPLE = [
    ("get_wek_interval", [("2018-01-01", "2018-01-07", 6), ("2018-01-08", "2018-01-14", 6),
                          ("2018-01-15", "2018-01-17", 2)]),
    ("get_mon_interval", [("2017-11-01", "2017-11-30", 29), ("2017-12-01", "2017-12-31", 30),
                          ("2018-01-01", "2018-01-17", 16)]),
    ("get_yea_interval", [("2016-01-01", "2016-12-31", 365), ("2017-01-01", "2017-12-31", 364),
                          ("2018-01-01", "2018-01-17", 16)]),
]


@pytest.mark.parametrize("function, expected", WORKED_EXAMPLE)
def test_three_windows_up_to_a_wednesday(study_api, function, expected):
    windows = getattr(study_api, function)("20180117", 3)
    assert isinstance(windows, list) and all(isinstance(window, tuple) for window in windows)
    assert spans(windows) == expected


@pytest.mark.parametrize("function", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
@pytest.mark.parametrize("n", [0, 1, -1, -20])
def test_a_count_below_two_gives_the_current_window_alone(study_api, function, n):
    assert getattr(study_api, function)("20180117", n) == getattr(study_api, function)("20180117", 3)[-1:]


@pytest.mark.parametrize("function", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
def test_two_give_the_previous_full_period_and_the_current_one(study_api, function):
    assert getattr(study_api, function)("20180117", 2) == getattr(study_api, function)("20180117", 3)[1:]


@pytest.mark.parametrize("function, day, expected", [
    ("get_wek_interval", "20180115", ("2018-01-15", "2018-01-15", 0)),   # a Monday
    ("get_mon_interval", "20180201", ("2018-02-01", "2018-02-01", 0)),   # the first of a month
    ("get_yea_interval", "20180101", ("2018-01-01", "2018-01-01", 0)),   # 1 January
    ("get_wek_interval", "20180121", ("2018-01-15", "2018-01-21", 6)),   # a Sunday: a whole week
    ("get_yea_interval", "20161231", ("2016-01-01", "2016-12-31", 365)),  # the last day of a leap year
])
def test_the_current_window(study_api, function, day, expected):
    assert span(getattr(study_api, function)(day, 1)[-1]) == expected


def test_on_a_sunday_the_full_week_before_ends_a_week_earlier(study_api):
    assert spans(study_api.get_wek_interval("20180121", 2)) == [
        ("2018-01-08", "2018-01-14", 6), ("2018-01-15", "2018-01-21", 6)]


def test_weeks_across_a_year_boundary_are_whole_weeks(study_api):
    assert spans(study_api.get_wek_interval("20180103", 3)) == [
        ("2017-12-18", "2017-12-24", 6), ("2017-12-25", "2017-12-31", 6), ("2018-01-01", "2018-01-03", 2)]


def test_months_across_a_year_boundary(study_api):
    windows = spans(study_api.get_mon_interval("20180117", 14))
    assert len(windows) == 14
    assert windows[:2] == [("2016-12-01", "2016-12-31", 30), ("2017-01-01", "2017-01-31", 30)]
    # each window starts the day after the one before ends
    import datetime
    for before, after in zip(windows, windows[1:]):
        assert (datetime.date.fromisoformat(after[0]) - datetime.date.fromisoformat(before[1])).days == 1


def test_months_reach_back_over_several_years(study_api):
    windows = spans(study_api.get_mon_interval("20180317", 40))
    assert windows[0] == ("2014-12-01", "2014-12-31", 30)   # 39 months before March 2018
    assert windows[-2] == ("2018-02-01", "2018-02-28", 27)


@pytest.mark.parametrize("day, february", [
    ("20160315", ("2016-02-01", "2016-02-29", 28)),
    ("20170315", ("2017-02-01", "2017-02-28", 27)),
    ("20000315", ("2000-02-01", "2000-02-29", 28)),
    # century years that are not leap years end February on the 28th
    ("19000315", ("1900-02-01", "1900-02-28", 27)),
    ("21000315", ("2100-02-01", "2100-02-28", 27)),
])
def test_february_ends_by_the_calendar_leap_rule(study_api, day, february):
    assert span(study_api.get_mon_interval(day, 2)[0]) == february


def test_month_windows_before_a_march_date(study_api):
    assert spans(study_api.get_mon_interval("20160315", 3)) == [
        ("2016-01-01", "2016-01-31", 30), ("2016-02-01", "2016-02-29", 28), ("2016-03-01", "2016-03-15", 14)]


def test_years_before_the_first_of_january(study_api):
    assert spans(study_api.get_yea_interval("20160101", 2)) == [
        ("2015-01-01", "2015-12-31", 364), ("2016-01-01", "2016-01-01", 0)]


@pytest.mark.parametrize("function", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
def test_a_time_after_the_date_is_ignored(study_api, function):
    assert getattr(study_api, function)("20180117 10:35", 4) == getattr(study_api, function)("20180117", 4)


@pytest.mark.parametrize("function", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
@pytest.mark.parametrize("dtstr, n, error", [
    (20180117, 3, TypeError),        # no length
    ("2018-01-17", 3, ValueError),   # cut to "2018-01-" which is no date
    ("20181317", 3, ValueError),     # no 13th month
    ("20180117", 2.0, TypeError),    # the count must be an integer
])
def test_bad_arguments_raise_the_host_errors(study_api, function, dtstr, n, error):
    with pytest.raises(error):
        getattr(study_api, function)(dtstr, n)


@pytest.mark.parametrize("function", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
def test_windows_before_year_one_fail_as_the_date_type_fails(study_api, function):
    with pytest.raises((ValueError, OverflowError)):
        getattr(study_api, function)("00020301", 200)


def test_the_arguments_bind_as_a_python_signature(study_api):
    assert study_api.get_mon_interval(n=2, dtstr="20180117") == study_api.get_mon_interval("20180117", 2)
    with pytest.raises(TypeError, match=r"get_wek_interval\(\) missing 1 required positional argument: 'n'"):
        study_api.get_wek_interval("20180117")
