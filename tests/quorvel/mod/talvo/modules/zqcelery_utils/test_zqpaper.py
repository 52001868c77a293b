"""ZqPaper: a run's portfolio rebuilt from its persisted state in an engine environment of its own, which it
drops only while that environment is still the current one."""
import gc
import json

import pytest

from tvquant.environment import Environment


@pytest.fixture
def zqpaper(session_feed):
    from quorvel.mod.talvo.modules.zqcelery_utils import zqpaper as module
    yield module
    Environment.del_instance()


def saved_portfolio(cash, holdings):
    """Portfolio state bytes of one stock account holding `holdings` (code: (quantity, avg, last))."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from tvquant.model.positions import Positions
    from tvquant.testing import install_environment
    install_environment()
    try:
        account = EquityAccount(cash, Positions(EquityHolding), register_event=False)
        for code, (quantity, avg, last) in holdings.items():
            holding = account._positions.get_or_create(code)
            holding._quantity, holding._avg_price, holding._last_price = quantity, avg, last
        account._total_cash = cash
        return Portfolio(__import__("datetime").date(2024, 6, 3), 1.0, 100000, {"STOCK": account},
                         register_event=False).get_state()
    finally:
        Environment.del_instance()


class TestRebuild:
    def test_nothing_is_built_until_a_property_is_read(self, zqpaper, tmp_path):
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        assert Environment.get_instance() is None
        assert "portfolio" not in vars(paper)
        assert (paper.stock_market, paper.frequency, paper.paper_id, paper.capital_base) == \
            ("STOCK", "DAILY", "run1", 100000)

    def test_a_fresh_run_has_the_configured_capital(self, zqpaper, tmp_path):
        paper = zqpaper.ZqPaper("STOCK", "MINUTE", "run1", 100000, str(tmp_path))
        assert (paper.total_asset_value, paper.ending_cash, paper.market_value, paper.positions) == \
            (100000, 100000, 0, [])
        env = Environment.get_instance()
        assert env.portfolio is paper.portfolio and env.config.base.frequency == "1m"

    def test_the_environment_is_built_once(self, zqpaper, tmp_path, monkeypatch):
        built = []
        real = zqpaper.Environment
        monkeypatch.setattr(zqpaper, "Environment", type("Counting", (real,), {
            "__init__": lambda self, config: (built.append(1), real.__init__(self, config))[1]}))
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        paper.total_asset_value, paper.ending_cash, paper.profit_and_loss
        assert len(built) == 1

    def test_the_persisted_portfolio_and_broker_state_are_restored(self, zqpaper, tmp_path):
        (tmp_path / "portfolio").write_bytes(saved_portfolio(
            50000, {"600000.SH": (1000, 9.5, 10.0), "000001.SZ": (0, 0, 12.0)}))
        (tmp_path / "broker").write_bytes(json.dumps({"is_running_before": True}).encode())
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        assert (paper.total_asset_value, paper.ending_cash, paper.market_value) == (60000.0, 50000, 10000.0)
        assert Environment.get_instance().broker.is_running_before is True
        rows = paper.positions
        assert [row["asset_code"] for row in rows] == ["600000.SH"]  # no row for a holding without quantity
        assert rows[0]["pos_amount"] == 1000 and rows[0]["pos_type"] == "STOCK"
        assert list(rows[0])[-1] == "position_date" and len(rows[0]["position_date"]) == 19

    def test_rows_of_one_call_share_their_date(self, zqpaper, tmp_path):
        (tmp_path / "portfolio").write_bytes(saved_portfolio(
            50000, {"600000.SH": (100, 9.5, 10.0), "000001.SZ": (200, 11.0, 12.0)}))
        rows = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path)).positions
        assert len(rows) == 2 and rows[0]["position_date"] == rows[1]["position_date"]

    def test_a_pickled_broker_state_is_refused(self, zqpaper, tmp_path):
        import pickle
        (tmp_path / "broker").write_bytes(pickle.dumps({"is_running_before": True}))
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        with pytest.raises(ValueError):
            paper.portfolio
        assert Environment.get_instance() is None  # the failed rebuild dropped its own environment

    def test_an_unknown_frequency_fails_before_any_environment(self, zqpaper, tmp_path, env):
        paper = zqpaper.ZqPaper("STOCK", "WEEKLY", "run1", 100000, str(tmp_path))
        with pytest.raises(KeyError):
            paper.total_asset_value
        assert Environment.get_instance() is env


class TestDestruction:
    def test_a_snapshot_never_built_leaves_the_current_environment(self, zqpaper, tmp_path, env):
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        del paper
        gc.collect()
        assert Environment.get_instance() is env

    def test_its_own_environment_is_dropped_while_current(self, zqpaper, tmp_path):
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        paper.total_asset_value
        assert Environment.get_instance() is not None
        del paper
        gc.collect()
        assert Environment.get_instance() is None

    def test_a_later_environment_is_not_dropped(self, zqpaper, tmp_path, make_env):
        paper = zqpaper.ZqPaper("STOCK", "DAILY", "run1", 100000, str(tmp_path))
        paper.total_asset_value
        running = make_env()
        del paper
        gc.collect()
        assert Environment.get_instance() is running
