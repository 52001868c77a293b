"""Stock account: cash frozen and released by orders, fills applied once, replay and loaded holdings."""

import pytest

from tvquant.events import EVENT


@pytest.fixture
def account(make_account):
    return make_account(100000)


def cash(account):
    return account._total_cash, account._frozen_cash, account._transaction_cost


class TestFills:
    def test_buy_fill(self, account, kit):
        kit.publish(EVENT.TRADE, account=account,
                    trade=kit.trade(side="BUY", quantity=100, price=10.0, cost=5, frozen_price=10.5))
        assert cash(account) == (100000 - 1005.0, -1050.0, 5)
        holding = account._positions.get("600000.SH")
        assert holding.quantity == 100 and holding._non_closable == 100

    def test_sell_fill(self, account, kit):
        kit.hold(account, "600000.SH", 300)
        kit.publish(EVENT.TRADE, account=account, trade=kit.trade(side="SELL", quantity=100, price=12.0, cost=8))
        assert cash(account) == (100000 + 1192.0, 0, 8)
        assert account._positions.get("600000.SH").quantity == 200

    def test_a_fill_is_applied_once(self, account, kit):
        trade = kit.trade(quantity=100, price=10.0, cost=5)
        kit.publish(EVENT.TRADE, account=account, trade=trade)
        kit.publish(EVENT.TRADE, account=account, trade=trade)
        account.fast_forward([], [trade])
        assert account._total_cash == 100000 - 1005.0
        assert account._positions.get("600000.SH").quantity == 100
        assert trade.exec_id in account._backward_trade_set

    def test_another_accounts_fill_is_ignored(self, account, make_account, kit):
        other = make_account(5)
        kit.publish(EVENT.TRADE, account=other, trade=kit.trade(quantity=100, price=10.0, cost=5))
        assert cash(account) == (100000, 0, 0) and len(account._positions) == 0
        assert other._total_cash == 5 - 1005.0

    def test_selling_everything_removes_the_holding(self, account, kit):
        kit.hold(account, "600000.SH", 100)
        kit.publish(EVENT.TRADE, account=account, trade=kit.trade(side="SELL", quantity=100, price=11.0))
        assert "600000.SH" not in account._positions
        assert account._total_cash == 100000 + 1100.0


class TestOrderLifeCycle:
    def test_freeze_fill_cancel_leaves_frozen_cash_where_it_was(self, account, kit):
        order = kit.order(side="BUY", quantity=200, frozen_price=10)
        kit.publish(EVENT.ORDER_PENDING_NEW, account=account, order=order)
        assert account._frozen_cash == 2000
        kit.publish(EVENT.TRADE, account=account, trade=kit.trade(quantity=120, price=10.0, frozen_price=10))
        assert account._frozen_cash == 800
        order.unfilled_quantity = 80
        kit.publish(EVENT.ORDER_CANCELLATION_PASS, account=account, order=order)
        assert account._frozen_cash == 0

    @pytest.mark.parametrize("event_type", [EVENT.ORDER_CREATION_REJECT, EVENT.ORDER_UNSOLICITED_UPDATE,
                                            EVENT.ORDER_CANCELLATION_PASS])
    def test_release_events_release_buy_cash_and_call_the_holding(self, account, kit, event_type):
        holding = kit.hold(account, "600000.SH", 500)
        order = kit.order(side="BUY", quantity=100, frozen_price=9.0, filled=40)
        account._frozen_cash = 540.0
        kit.publish(event_type, account=account, order=order)
        assert account._frozen_cash == 0.0
        assert ("on_order_cancel_", order) in holding.calls

    def test_sell_order_freezes_the_holdings_quantity_not_cash(self, account, kit):
        holding = kit.hold(account, "600000.SH", 500)
        order = kit.order(side="SELL", quantity=300)
        kit.publish(EVENT.ORDER_PENDING_NEW, account=account, order=order)
        assert account._frozen_cash == 0 and holding._frozen == 300
        kit.publish(EVENT.ORDER_CANCELLATION_PASS, account=account, order=order)
        assert holding._frozen == 0

    def test_order_events_for_instruments_not_held(self, account, kit):
        kit.publish(EVENT.ORDER_PENDING_NEW, account=account, order=kit.order(side="BUY", quantity=10))
        assert account._frozen_cash == 100.0 and len(account._positions) == 0
        kit.publish(EVENT.ORDER_CREATION_REJECT, account=account, order=kit.order(side="SELL", quantity=10))
        assert account._frozen_cash == 100.0 and len(account._positions) == 0

    def test_other_accounts_orders_are_ignored(self, account, make_account, kit):
        kit.publish(EVENT.ORDER_PENDING_NEW, account=make_account(), order=kit.order(side="BUY"))
        assert account._frozen_cash == 0


class TestPlacingOrders:
    @pytest.mark.parametrize("quantity, target, held, passed", [
        (500, True, 300, 200), (0, True, 300, -300), (500, False, 300, 500), (100, True, 0, 100)])
    def test_target_orders_the_difference(self, account, kit, monkeypatch, quantity, target, held, passed):
        from quorvel.mod.stock.account_model import equity_account
        calls = []
        monkeypatch.setattr(equity_account, "order_shares",
                            lambda *args, **kwargs: calls.append((args, kwargs)) or "placed")
        if held:
            kit.hold(account, "600000.SH", held)
        style = object()
        assert account.order("600000.SH", quantity, style, target) == "placed"
        assert calls == [(("600000.SH", passed), {"style": style})]


class TestReplay:
    def test_fast_forward_rebuilds_frozen_amounts(self, account, kit):
        held = kit.hold(account, "600000.SH", 1000)
        idle = kit.hold(account, "000001.SZ", 100)
        idle._frozen = 40
        account._frozen_cash = 12345
        orders = [kit.order("600000.SH", side="SELL", quantity=300, filled=100),
                  kit.order("600000.SH", side="SELL", quantity=50),
                  kit.order("600000.SH", side="SELL", quantity=70, final=True),
                  kit.order("000002.SZ", side="SELL", quantity=10),
                  kit.order("600000.SH", side="BUY", quantity=100, frozen_price=10.0, filled=20),
                  kit.order("600000.SH", side="BUY", quantity=100, frozen_price=11.0, final=True)]
        account.fast_forward(orders)
        assert account._frozen_cash == 800.0
        assert held._frozen == 250 and idle._frozen == 0
        assert "000002.SZ" not in account._positions

    def test_fast_forward_applies_new_trades_then_discards_their_frozen_changes(self, account, kit):
        applied = kit.trade(quantity=10, price=10.0)
        kit.publish(EVENT.TRADE, account=account, trade=applied)
        account.fast_forward([], [applied, kit.trade(quantity=20, price=10.0, frozen_price=11.0)])
        assert account._total_cash == 100000 - 300.0
        assert account._frozen_cash == 0


class TestLoadingHoldings:
    def test_set_holding_stocks(self, account, recorded_logs):
        account.set_holding_stocks("600000.SH", 100.7, 9.5, 10.0)
        holding = account._positions.get("600000.SH")
        assert holding.calls == [("set_equity_holding", {
            "order_book_id": "600000.SH", "quantity": 100.7, "avg_price": 9.5, "non_closable": 0, "frozen": 0,
            "transaction_cost": 0, "last_price": 10.0})]
        assert holding._frozen == 0
        assert recorded_logs.user_system_log.messages("info") == ["初始化600000.SH持仓100股"]
