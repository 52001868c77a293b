"""quorvel.mod.stock.utils.querra: the stock-screen client against the loopback double's GET route."""
import datetime
import time

import pytest
import requests

from quorvel.mod.stock.utils import querra
from quorvel.mod.stock.utils.querra import Querra
from quorvel.mod.talvo import setting
from support.data_service import Reply

FAILED = "初始化querra股票池失败."
RETRY = "Retrying in 1 seconds..."
START, END = datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 5, 14, 30)


def refused(message):
    return "初始化querra股票池失败: %s." % message


def params(version=""):
    return [("query", "市盈率小于10"), ("startDate", "20240102"), ("endDate", "20240105"), ("parserVersion", version)]


@pytest.fixture
def screen(data_service, monkeypatch):
    """The double as the stock-screen service at QUERRA_URL."""
    monkeypatch.setattr(setting, "QUERRA_URL", data_service.screen_url)
    return data_service


@pytest.fixture
def sleeps(monkeypatch):
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits


@pytest.fixture
def warnings(recorded_logs):
    return lambda: recorded_logs.user_normal_log.messages("warn")


def ok(result=..., status_code=0):
    answer = {"status_code": status_code, "status_msg": "ok"}
    if result is not ...:
        answer["result"] = result
    return Reply.json(answer)


FAILURE_LOG = [FAILED, RETRY, FAILED]


@pytest.mark.parametrize("replies, pools, logged", [
    ([ok({"low_pe": "000001.SZ,600000.SH"})], {"low_pe": ["000001.SZ", "600000.SH"]}, []),
    ([ok({"a": "x"}, status_code=0.0)], {"a": ["x"]}, []),
    ([Reply.json({"status_code": "0", "status_msg": "bad", "result": {"a": "x"}})], {},
     [refused("bad"), RETRY, refused("bad")]),
    ([Reply.json({"status_code": 1})], {}, [refused("None"), RETRY, refused("None")]),
    ([Reply.json({"result": {"a": "x"}})], {}, [refused("None"), RETRY, refused("None")]),
    ([ok({"lead": ",x,y,", "gap": "x,,y", "blank": " x", "empty": "", "null": None, "zero": 0})],
     {"lead": ["x", "y"], "gap": ["x", "", "y"], "blank": [" x"], "empty": [], "null": [], "zero": []}, []),
    ([ok()], {}, []),
    ([Reply(200, b'  \n{"status_code": 0, "result": {"b": "y,z"}}\n ')], {"b": ["y", "z"]}, []),
    ([Reply.error(500, "oops")], {}, FAILURE_LOG),
    ([Reply(200, b"<html>busy</html>")], {}, FAILURE_LOG),
    ([Reply(200, b'[{"status_code": 0}]')], {}, FAILURE_LOG),
    ([Reply(200, '{"status_code": 0}'.encode("utf-16"))], {}, FAILURE_LOG),
    ([ok(["x"])], {}, FAILURE_LOG),
    ([ok({"a": 5})], {}, FAILURE_LOG),
    ([Reply.error(500), ok({"a": "x"})], {"a": ["x"]}, [FAILED, RETRY]),
    ([Reply.json({"status_code": 3, "status_msg": "busy"}), ok({"a": "x"})], {"a": ["x"]}, [refused("busy"), RETRY]),
], ids=["codes", "float-zero", "text-zero", "refused-no-msg", "no-status", "values", "no-result", "stripped",
        "http-500", "not-json", "not-object", "not-utf8", "result-list", "value-not-text", "second-try",
        "refused-then-ok"])
def test_answers_map_to_pools_or_to_the_failure(screen, sleeps, warnings, replies, pools, logged):
    screen.answer_screen(*replies)
    answer = Querra().question("市盈率小于10", START, END)
    assert answer == pools and type(answer) is dict
    assert list(answer) == list(pools)
    assert warnings() == logged
    tries = 1 + logged.count(RETRY)
    assert sleeps == [1] * (tries - 1)
    assert [r.body for r in screen.screen_requests()] == [params()] * tries


@pytest.mark.parametrize("version, sent", [(None, ""), (0, ""), ("", ""), ("v2", "v2")])
def test_the_parser_version_is_sent_empty_unless_given(screen, sleeps, version, sent):
    screen.answer_screen(ok({"a": "x"}))
    client = Querra(version) if version is not None else Querra()
    assert client.version == sent
    assert client.question(question_str="市盈率小于10", start_dt=START, end_dt=END) == {"a": ["x"]}
    assert [r.body for r in screen.screen_requests()] == [params(sent)]


def test_each_request_waits_eight_seconds_at_most(screen, sleeps, monkeypatch):
    seen = []
    real_get = requests.get

    def spying_get(url, **kwargs):
        seen.append((url, kwargs["timeout"]))
        return real_get(url, **kwargs)

    monkeypatch.setattr(requests, "get", spying_get)
    screen.answer_screen(ok({"a": "x"}))
    Querra().question("q", START, END)
    assert seen == [(screen.screen_url, 8)]


def test_the_address_is_read_at_every_attempt(screen, warnings, monkeypatch):
    monkeypatch.setattr(setting, "QUERRA_URL", screen.screen_url + "-moved")
    # The pause between the attempts puts the service's address in place.
    monkeypatch.setattr(time, "sleep", lambda seconds: setattr(setting, "QUERRA_URL", screen.screen_url))
    screen.answer_screen(ok({"a": "x"}))
    assert Querra().question("q", START, END) == {"a": ["x"]}
    assert warnings() == [FAILED, RETRY] and len(screen.screen_requests()) == 1


@pytest.mark.parametrize("url", ["", "http://127.0.0.1:1/querra", "not a url"])
def test_an_unreachable_service_gives_the_failure(monkeypatch, sleeps, warnings, url):
    monkeypatch.setattr(setting, "QUERRA_URL", url)
    assert Querra().question("q", START, END) == {}
    assert warnings() == FAILURE_LOG and sleeps == [1]


def test_dates_that_cannot_be_formatted_fail_without_a_request(screen, sleeps, warnings):
    screen.answer_screen(ok({"a": "x"}))
    assert Querra().question("q", "2024-01-02", END) == {}
    assert warnings() == FAILURE_LOG and screen.screen_requests() == []


def test_every_failed_question_gets_a_dictionary_of_its_own(screen, sleeps):
    screen.answer_screen(Reply.error(500))
    first = Querra().question("q", START, END)
    first["filled"] = ["000001.SZ"]
    second = Querra().question("q", START, END)
    assert second == {} and second is not first


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError()], ids=repr)
def test_an_interruption_leaves_at_once(screen, sleeps, warnings, monkeypatch, error):
    def interrupted(url, **kwargs):
        raise error

    monkeypatch.setattr(requests, "get", interrupted)
    with pytest.raises(BaseException) as raised:
        Querra().question("q", START, END)
    assert raised.value is error and warnings() == [] and sleeps == []


def test_question_reads_as_a_method(screen, sleeps):
    assert Querra.question.__name__ == "question" and querra.Querra.__module__ == querra.__name__
    with pytest.raises(TypeError):
        Querra().question("q", START)
    assert screen.screen_requests() == []


def test_the_module_binds_what_it_uses():
    from quorvel.mod.talvo.errors import ContactServerError
    from quorvel.mod.talvo.utils.deco_utils import retry_on_result
    from quorvel.mod.talvo.utils.recorder import log
    assert querra.ContactServerError is ContactServerError and querra.retry_on_result is retry_on_result
    assert querra.log is log and querra.setting is setting and querra.requests is requests
    error = ContactServerError(code=500)
    assert error.code == 500 and isinstance(error, Exception)
