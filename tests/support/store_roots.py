"""The process-wide roots the data layer reads (the settings' paths, the per-kind table managers, the one
QuickFeed), as a set of attribute values a test installs around itself and puts back after it, and the demo's
sample store behind a QuickFeed of its own."""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT / "demo") not in sys.path:
    sys.path.append(str(ROOT / "demo"))


class StoreRoots:
    """The process-wide roots the data layer reads, as a set of attribute values that can be installed."""

    def __init__(self, data_path, info_path, root_path):
        from quorvel.mod.talvo import setting
        from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        self.targets = [(setting, "DATA_PATH", data_path), (setting, "INFO_PATH", info_path),
                        (setting, "ROOT_PATH", root_path), (TvBcolz, "CACHE_PATH", data_path),
                        (TvBcolz, "_instance", {}), (QuickFeed, "_instance", None)]

    def install(self, monkeypatch):
        for owner, name, value in self.targets:
            if value is None:
                # Set first, so that undoing puts back whatever was there, an absent attribute included (a
                # QuickFeed built while the roots are installed must not outlive them).
                monkeypatch.setattr(owner, name, None, raising=False)
                monkeypatch.delattr(owner, name)
            else:
                monkeypatch.setattr(owner, name, value, raising=False)

    def keep(self, owner, name, value):
        """From now on install `value` as `owner.name` (the state built under these roots)."""
        self.targets = [(o, n, v) for o, n, v in self.targets if not (o is owner and n == name)]
        self.targets.append((owner, name, value))


def build_feed(folder, service, store_module, monkeypatch):
    """A QuickFeed over `store_module`'s tables written under `folder`, its calendar and instrument records
    fetched once from the loopback data `service`. Returns (roots, feed, tables); the roots stay installed on
    `monkeypatch` until it is undone."""
    from support.data_service import Reply
    from quorvel.mod.talvo.utils import tvrpc
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    from quorvel.mod.stock.data.quick_feed import QuickFeed

    roots = StoreRoots(str(folder / "tvdata"), str(folder / "tvquant"), str(folder / "root" / ".tvquant"))
    roots.install(monkeypatch)
    api = tvrpc.tv_api
    monkeypatch.setattr(api, "base_url", service.base_url)
    monkeypatch.setattr(api, "_token_file", str(folder / "auth"))
    monkeypatch.setattr(api, "_notice_file", str(folder / "notice"))
    monkeypatch.setattr(api, "_refresh_token", None)
    tvrpc.APIClient._get_token.cache_clear()
    service.reset()
    service.answer("trading_dates", Reply.msgpack(store_module.calendar()))
    service.answer("instruments", Reply.msgpack(store_module.instrument_records()))
    try:
        api.login("tests", "secret")
        tables = store_module.write_store()
        feed = QuickFeed()
        feed.instrument_dict, feed.get_trading_calendar()  # fetched now, kept on disk and in the feed
    finally:
        service.reset()
        tvrpc.APIClient._get_token.cache_clear()
    roots.keep(TvBcolz, "_instance", dict(TvBcolz._instance))
    roots.keep(QuickFeed, "_instance", feed)
    return roots, feed, tables


@pytest.fixture(scope="session")
def sample_feed(tmp_path_factory, data_service_session):
    """(roots, feed): the demo's sample store on disk and a QuickFeed over it, built once per session."""
    import sample_store

    folder = tmp_path_factory.mktemp("sample")
    with pytest.MonkeyPatch.context() as monkeypatch:
        roots, feed, tables = build_feed(folder, data_service_session, sample_store, monkeypatch)
    return roots, feed


@pytest.fixture
def sample_data(sample_feed, monkeypatch):
    """The sample store installed for one test: QuickFeed() is its feed, and the study interface and the stock
    calendar read it. Returns the feed."""
    roots, feed = sample_feed
    roots.install(monkeypatch)
    # Imported once the roots are in: the study interface builds its data source (QuickFeed()) when it loads.
    from quorvel.mod.stock import study_api
    from quorvel.mod.stock.data.data_proxy import DataProxy
    from quorvel.mod.talvo.modules.zqcelery_utils import cal_helpers
    monkeypatch.setattr(study_api, "data_proxy", DataProxy(feed))
    cal_helpers.getAllTradeDays.cache_clear()
    yield feed
    cal_helpers.getAllTradeDays.cache_clear()
