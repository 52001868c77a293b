"""quorvel.mod.tradeapi.sdk.futures_gw_client: broker list, site lists, the broker match and the machine
description, against the published lists served on loopback."""
import base64
import json
import random

import pytest
import requests

import quorvel
from doubles.futures_gateway import INFO_PATH, SITE_PATH, SilentServer, broker_xml, site_reply

A = {"qsname": "宏远期货", "qsid": "1030", "wtid": "71"}
B = {"qsname": "北辰期货", "qsid": "2044", "wtid": "9"}


@pytest.fixture
def cls(lists, futures_module):
    return futures_module.GatewayClient


# ---- the broker list ---------------------------------------------------------------------------------

def test_the_broker_list_maps_names_to_every_attribute_and_is_fetched_once(cls, lists):
    lists.answer_brokers(broker_xml(dict(A, extra="x"), B))
    first = cls.get_qs_info()
    assert first == {"宏远期货": dict(A, extra="x"), "北辰期货": B}
    assert list(first) == ["宏远期货", "北辰期货"]
    assert cls.get_qs_info() is first
    assert len(lists.requests_to(INFO_PATH)) == 1


def test_children_of_any_tag_count_and_a_later_name_replaces_an_earlier_one(cls, lists):
    body = ('<list><a qsname="X" qsid="1" wtid="1"/><b qsname="Y" qsid="2" wtid="2"/>'
            '<c qsname="X" qsid="3" wtid="3"><inner qsname="Z"/></c></list>').encode("utf-8")
    lists.answer_brokers(body)
    assert cls.get_qs_info() == {"X": {"qsname": "X", "qsid": "3", "wtid": "3"}, "Y": {"qsname": "Y", "qsid": "2",
                                                                                      "wtid": "2"}}


def test_an_empty_list_is_kept_but_fetched_again_next_time(cls, lists):
    lists.answer_brokers(broker_xml())
    assert cls.get_qs_info() == {}
    lists.answer_brokers(broker_xml(A))
    assert cls.get_qs_info() == {"宏远期货": A}
    assert len(lists.requests_to(INFO_PATH)) == 2


def test_a_list_that_is_not_xml_fails_with_the_parser_error_and_caches_nothing(cls, lists):
    lists.answer_brokers(b"<brokers><broker qsname='x'>")
    with pytest.raises(Exception) as error:
        cls.get_qs_info()
    assert type(error.value).__name__ == "ParseError"
    assert cls._qs_info == {}


def test_an_error_status_fails_and_caches_nothing_even_with_a_list_in_the_body(cls, lists):
    lists.answer_brokers(broker_xml(A), status=503)
    with pytest.raises(requests.HTTPError):
        cls.get_qs_info()
    assert cls._qs_info == {}
    lists.answer_brokers(broker_xml(B))
    assert cls.get_qs_info() == {"北辰期货": B}


def test_elements_without_a_name_are_left_out(cls, lists):
    lists.answer_brokers(broker_xml({"qsid": "5", "wtid": "5"}, A))
    assert cls.get_qs_info() == {"宏远期货": A}
    lists.answer_sites("1030", site_reply([{"ip": "10.0.0.1", "port": 1}]))
    assert cls.select_site_auto("宏远期货")[0] == A


# ---- the site list -----------------------------------------------------------------------------------

def test_sites_are_gathered_from_every_array_in_order_and_never_cached(cls, lists):
    s1, s2, s3 = ({"ip": "10.0.0.%d" % i, "port": 4000 + i, "name": "n%d" % i} for i in (1, 2, 3))
    lists.answer_sites("1030", site_reply([s1, s2], "not a list", [s3], {"ip": "ignored"}))
    assert cls.get_qs_site("1030") == [s1, s2, s3]
    assert cls.get_qs_site("1030") == [s1, s2, s3]
    assert [r.query for r in lists.requests_to(SITE_PATH)] == [[("qsidList", "1030")]] * 2


@pytest.mark.parametrize("body", [
    {"code": 0, "data": []},
    {"code": 1, "data": [{"g": [{"ip": "h", "port": 1}]}]},
    {"code": "0", "data": [{"g": [{"ip": "h", "port": 1}]}]},
    {"code": 7},
], ids=["empty-data", "code-1", "code-text-0", "code-without-data"])
def test_a_reply_that_is_not_a_success_has_no_site(cls, lists, body):
    lists.answer_sites("1030", json.dumps(body).encode())
    with pytest.raises(ValueError, match="^该券商无可用站点!$"):
        cls.get_qs_site("1030")


@pytest.mark.parametrize("body, error", [
    (b"not json", ValueError),
    (json.dumps({"data": []}).encode(), KeyError),
    (json.dumps({"code": 0, "data": {"a": 1}}).encode(), KeyError),
    (json.dumps({"code": 0, "data": [[1, 2]]}).encode(), AttributeError),
], ids=["not-json", "no-code", "data-object", "first-not-object"])
def test_malformed_site_replies_fail_with_the_lookup_error(cls, lists, body, error):
    lists.answer_sites("1030", body)
    with pytest.raises(error):
        cls.get_qs_site("1030")


# ---- the choice --------------------------------------------------------------------------------------

BROKERS = [
    {"qsname": "宏远期货", "qsid": "1", "wtid": "1"},
    {"qsname": "宏源期货", "qsid": "2", "wtid": "2"},
    {"qsname": "北辰期货", "qsid": "3", "wtid": "3"},
    {"qsname": "ABCD", "qsid": "4", "wtid": "4"},
    {"qsname": "ABCE", "qsid": "5", "wtid": "5"},
]


@pytest.fixture
def many(cls, lists):
    lists.answer_brokers(broker_xml(*BROKERS))
    for record in BROKERS:
        lists.answer_sites(record["qsid"], site_reply([{"ip": "10.1.0.%s" % record["qsid"], "port": 5000}]))
    return cls


@pytest.mark.parametrize("name, qsid", [
    ("宏远期货", "1"),      # exact name
    ("宏源期货", "2"),      # exact name beside a near twin
    ("北辰期货公司", "3"),  # 8/10 = 0.8
    ("宏远", "1"),          # 4/6 ≈ 0.67 against 宏远期货, 2/6 against 宏源期货
    ("ABC", "5"),           # tie at 6/7 between ABCD and ABCE: the name sorting last wins
    ("ABCF", "5"),          # tie at 6/8 likewise
])
def test_the_most_similar_name_at_or_above_the_bound_is_chosen(many, name, qsid):
    record, site = many.select_site_auto(name)
    assert record["qsid"] == qsid
    assert site == {"ip": "10.1.0." + qsid, "port": 5000}


@pytest.mark.parametrize("name", ["宏", "期", "A", "辰X", "abcd", "完全不同的名字"])
def test_a_name_sharing_too_little_with_every_broker_matches_none(many, lists, name):
    with pytest.raises(ValueError) as error:
        many.select_site_auto(name)
    assert str(error.value) == "未匹配到支持的券商: " + name
    assert lists.requests_to(SITE_PATH) == []


def test_one_shared_character_is_not_enough_to_get_the_credentials(many, lists):
    # "宏X" shares one character with "宏远期货": ratio 2/6, far above a bound of 0.1, yet it names no broker.
    with pytest.raises(ValueError, match="^未匹配到支持的券商: 宏X$"):
        many.select_site_auto("宏X")


def test_the_site_is_drawn_with_the_shared_random_generator(cls, lists):
    lists.answer_brokers(broker_xml(A))
    sites = [{"ip": "10.2.0.%d" % i, "port": 6000 + i} for i in range(6)]
    lists.answer_sites("1030", site_reply(sites[:3], sites[3:]))
    random.seed(11)
    drawn = [cls.select_site_auto("宏远期货")[1] for _ in range(12)]
    random.seed(11)
    expected = [random.choice(sites) for _ in range(12)]
    assert drawn == [{"ip": s["ip"], "port": s["port"]} for s in expected]
    assert len({d["ip"] for d in drawn}) > 1


@pytest.mark.parametrize("port, expected", [(7001, 7001), ("7002", 7002), (" 7003 ", 7003), (7004.9, 7004)])
def test_the_port_becomes_an_integer(cls, lists, port, expected):
    lists.answer_brokers(broker_xml(A))
    lists.answer_sites("1030", site_reply([{"ip": "h", "port": port}]))
    assert cls.select_site_auto("宏远期货")[1] == {"ip": "h", "port": expected}


@pytest.mark.parametrize("site, error", [({"ip": "h"}, KeyError), ({"port": 1}, KeyError),
                                         ({"ip": "h", "port": "80a"}, ValueError)])
def test_a_site_missing_its_address_fails(cls, lists, site, error):
    lists.answer_brokers(broker_xml(A))
    lists.answer_sites("1030", site_reply([site]))
    with pytest.raises(error):
        cls.select_site_auto("宏远期货")


def test_a_broker_without_sites_is_refused_by_name_not_by_an_index_error(cls, lists):
    lists.answer_brokers(broker_xml(A))
    lists.answer_sites("1030", site_reply([], []))
    with pytest.raises(ValueError, match="^该券商无可用站点!$"):
        cls.select_site_auto("宏远期货")


def test_a_record_without_qsid_fails_with_a_key_error(cls, lists):
    lists.answer_brokers(broker_xml({"qsname": "宏远期货", "wtid": "1"}))
    with pytest.raises(KeyError):
        cls.select_site_auto("宏远期货")


def test_an_empty_broker_list_matches_no_name(cls, lists):
    lists.answer_brokers(broker_xml())
    with pytest.raises(ValueError, match="^未匹配到支持的券商: 宏远期货$"):
        cls.select_site_auto("宏远期货")


# ---- time-outs -----------------------------------------------------------------------------------------

@pytest.fixture
def silent():
    server = SilentServer()
    yield server
    server.stop()


@pytest.fixture
def quick_timeouts(monkeypatch):
    """Records the time-out of every GET and shortens it, so a silent server is given up on quickly."""
    seen = []
    real_get = requests.get

    def get(url, **kwargs):
        seen.append(kwargs.get("timeout"))
        kwargs["timeout"] = min(kwargs["timeout"], 0.3) if kwargs.get("timeout") else kwargs.get("timeout")
        return real_get(url, **kwargs)

    monkeypatch.setattr(requests, "get", get)
    return seen


@pytest.mark.parametrize("which", ["brokers", "sites"])
def test_a_silent_list_server_is_given_up_on(cls, lists, silent, quick_timeouts, monkeypatch, which):
    if which == "brokers":
        monkeypatch.setattr(cls, "qs_info_url", silent.url + INFO_PATH)
        call = cls.get_qs_info
    else:
        monkeypatch.setattr(cls, "qs_site_url", silent.url + SITE_PATH + "?qsidList={}")
        call = lambda: cls.get_qs_site("1030")  # noqa: E731
    with pytest.raises(requests.Timeout):
        call()
    assert len(quick_timeouts) == 1 and 0 < quick_timeouts[0] <= 30


def test_a_refused_connection_propagates_the_http_client_error(cls, monkeypatch):
    monkeypatch.setattr(cls, "qs_info_url", "http://127.0.0.1:9/x.xml")
    with pytest.raises(requests.ConnectionError):
        cls.get_qs_info()


# ---- the machine description ---------------------------------------------------------------------------

def test_system_info_is_the_collected_bytes_in_base64_and_the_client_text(futures_module, monkeypatch):
    collected = bytes(range(7)) + "机器".encode("utf-8")
    monkeypatch.setattr(futures_module.datacollect, "get_system_info", lambda: collected)
    monkeypatch.setattr(futures_module.uuid, "getnode", lambda: 0x001A2B3C4D5E)
    monkeypatch.setattr(futures_module.platform, "platform", lambda: "Linux-6.1-x86_64-with-glibc2.36")
    info = futures_module.GatewayClient.get_system_info()
    assert list(info) == ["collect_info", "client_info"]
    assert info["collect_info"] == base64.b64encode(collected).decode("ascii")
    assert len(info["collect_info"]) % 4 == 0 and info["collect_info"].endswith("=")
    assert info["client_info"] == ("mac=00:1a:2b:3c:4d:5e|osv=Linux-6.1-x86_64-with-glibc2.36|clientver="
                                   + quorvel.__version__)


@pytest.mark.parametrize("node, text", [(0, "00:00:00:00:00:00"), (0xFFFFFFFFFFFF, "ff:ff:ff:ff:ff:ff"),
                                        (0x0102030A0B0C, "01:02:03:0a:0b:0c")])
def test_the_node_address_is_six_lower_case_bytes_most_significant_first(futures_module, monkeypatch, node, text):
    monkeypatch.setattr(futures_module.uuid, "getnode", lambda: node)
    assert futures_module.GatewayClient.get_system_info()["client_info"].startswith("mac=%s|osv=" % text)
