"""The study interface over a real QuickFeed on the research sample store, written once per session into a
temporary folder.

The data layer's roots (the settings' paths, the per-kind table managers, the one QuickFeed) are process-wide, and
other tests of the session use them too, so the store's are installed around each test of this folder and the
previous ones put back after it. The trading calendar and the instrument records come from the loopback data
service, once, as the data layer fetches them."""
import pathlib
import sys

import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[5]
if str(ROOT / "demo") not in sys.path:
    sys.path.append(str(ROOT / "demo"))


@pytest.fixture(scope="session")
def research_store(tmp_path_factory, data_service_session):
    """(roots, feed, proxy, tables): the research store on disk and the QuickFeed and data proxy over it."""
    import study_store
    from support.store_roots import build_feed
    from quorvel.mod.stock.data.data_proxy import DataProxy

    folder = tmp_path_factory.mktemp("research")
    with pytest.MonkeyPatch.context() as monkeypatch:
        roots, feed, tables = build_feed(folder, data_service_session, study_store, monkeypatch)
    return roots, feed, DataProxy(feed), tables


@pytest.fixture
def store(research_store, monkeypatch):
    """The research store installed for one test: QuickFeed() is its feed."""
    roots, feed, proxy, tables = research_store
    roots.install(monkeypatch)
    return research_store


@pytest.fixture
def study_api(store, monkeypatch):
    """The study module reading the research store through a data proxy over its feed, the clock frozen at
    2020-01-20 10:00 and no run active."""
    from quorvel.mod.stock import study_api
    from tvquant.environment import Environment
    roots, feed, proxy, tables = store
    if study_api.data_proxy._data_source is not feed:
        monkeypatch.setattr(study_api, "data_proxy", proxy)
    Environment.del_instance()
    freeze(monkeypatch, study_api, "2020-01-20 10:00")
    yield study_api
    Environment.del_instance()


def freeze(monkeypatch, study_api, moment):
    """The module's clock answers `moment`."""
    monkeypatch.setattr(study_api, "_now", lambda: pd.Timestamp(moment))


@pytest.fixture
def frozen(monkeypatch):
    """Factory: ``frozen(study_api, moment)`` sets the module's clock."""
    return lambda module, moment: freeze(monkeypatch, module, moment)


@pytest.fixture
def tables(store):
    """The research store's tables by (kind, code), as frames indexed by time with the kind's field names."""
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    out = {}
    for table in store[3]:
        fields = list(TvBcolz(table.kind).fields)
        frame = pd.DataFrame(table.rows[:, 1:], columns=fields[1:])
        frame.index = pd.to_datetime(table.rows[:, 0].astype("int64"))
        out[table.kind, table.code] = frame
    return out


@pytest.fixture
def record_calls(monkeypatch):
    """Factory: ``record_calls(module, name)`` wraps the module's function `name` so its calls are recorded as
    (args, kwargs) in the returned list, and still run."""
    def wrap(module, name):
        calls = []
        real = getattr(module, name)

        def recorded(*args, **kwargs):
            calls.append((args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(module, name, recorded)
        return calls
    return wrap
