"""Fixtures over the loopback data service (`support.data_service`): one service per test session, reset per
test, and the data-service client pointed at it with its files in temporary folders."""
import collections
import os

import pytest

from support.data_service import DataService

# ---- fixtures -----------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def data_service_session():
    service = DataService()
    service.start()
    yield service
    service.stop()


@pytest.fixture
def data_service(data_service_session):
    """The session's double, with no scripts and no recorded requests."""
    data_service_session.reset()
    yield data_service_session
    data_service_session.reset()


@pytest.fixture
def client_folders(tmp_path, monkeypatch):
    """ROOT_PATH and INFO_PATH of the settings moved to (missing) temporary folders."""
    from quorvel.mod.talvo import setting
    root = tmp_path / "root" / ".tvquant"
    info = tmp_path / "data" / "tvquant"
    monkeypatch.setattr(setting, "ROOT_PATH", str(root))
    monkeypatch.setattr(setting, "INFO_PATH", str(info))
    return collections.namedtuple("Folders", "root info")(root, info)


def _clear_token_cache():
    from quorvel.mod.talvo.utils.tvrpc import APIClient
    APIClient._get_token.cache_clear()


@pytest.fixture
def tv_api(data_service, client_folders, monkeypatch):
    """The module's `tv_api`, signed out, talking to the double and keeping its files in ROOT_PATH."""
    from quorvel.mod.talvo.utils import tvrpc
    api = tvrpc.tv_api
    monkeypatch.setattr(api, "base_url", data_service.base_url)
    monkeypatch.setattr(api, "_token_file", os.path.join(str(client_folders.root), "auth"))
    monkeypatch.setattr(api, "_notice_file", os.path.join(str(client_folders.root), "notice"))
    monkeypatch.setattr(api, "_refresh_token", None)
    _clear_token_cache()
    yield api
    _clear_token_cache()


@pytest.fixture
def signed_in_tv_api(tv_api, data_service):
    """`tv_api` after a login through the double; the requests of the login are forgotten."""
    tv_api.login("user", "secret")
    data_service.requests.clear()
    return tv_api


@pytest.fixture
def make_client(data_service, client_folders):
    """Factory of fresh clients at the double (under the temporary ROOT_PATH); the token cache is emptied."""
    from quorvel.mod.talvo.utils.tvrpc import APIClient
    _clear_token_cache()

    def make(**kwargs):
        kwargs.setdefault("base_url", data_service.base_url)
        return APIClient(**kwargs)

    yield make
    _clear_token_cache()
