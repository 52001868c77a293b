"""One sorted mapping over the positions of every account, always read from the accounts."""
import pytest


@pytest.fixture
def view(book_env):
    from quorvel.mod.stock.portfolio import MixedPositions
    return lambda accounts: MixedPositions(accounts)


def test_a_view_without_accounts(view):
    empty = view({})
    assert len(empty) == 0 and empty.keys() == [] and list(empty) == [] and list(empty.items()) == []
    assert repr(empty) == "[]"
    assert empty["000001.XSHE"] is None and empty["IF2401"] is None
    assert "000001.XSHE" not in empty


def test_construction_by_keyword_keeps_the_dictionary(view, book_env):
    from quorvel.mod.stock.portfolio import MixedPositions
    accounts = {}
    made = MixedPositions(accounts=accounts)
    assert made._accounts is accounts and isinstance(made, dict)


def test_codes_of_all_accounts_in_one_ascending_order(view, stock_account, future_account):
    stock = stock_account(0, {"600519.XSHG": (1, 1.0), "000001.XSHE": (2, 1.0)})
    future = future_account(0, ["IF2401", "IC2401"])
    mixed = view({"FUTURE": future, "STOCK": stock})
    codes = ["000001.XSHE", "600519.XSHG", "IC2401", "IF2401"]
    assert mixed.keys() == codes and type(mixed.keys()) is list
    assert list(mixed) == codes and len(mixed) == 4
    assert [code for code, _ in mixed.items()] == codes
    assert dict(mixed.items())["000001.XSHE"] is stock.positions["000001.XSHE"]
    assert dict(mixed.items())["IC2401"] is future.positions["IC2401"]
    assert repr(mixed) == "['000001.XSHE', '600519.XSHG', 'IC2401', 'IF2401']"
    assert all(code in mixed for code in codes) and "600000.XSHG" not in mixed


def test_lookup_goes_to_the_account_of_the_codes_type(view, stock_account, future_account):
    stock = stock_account(0, {"000001.XSHE": (2, 1.0)})
    mixed = view({"STOCK": stock})
    assert mixed["000001.XSHE"] is stock.positions["000001.XSHE"]
    assert mixed["IF2401"] is None and "IF2401" not in mixed, "no futures account: no entry, no error"

    not_held = mixed["600000.XSHG"]
    assert not_held.order_book_id == "600000.XSHG" and not_held.quantity == 0
    assert "600000.XSHG" not in stock.positions and "600000.XSHG" not in mixed
    assert dict.__len__(mixed) == 0, "nothing is ever stored in the view itself"


def test_lookup_asks_the_account_type_afresh(view, stock_account, future_account, book_env):
    mixed = view({"STOCK": stock_account(0, {"000001.XSHE": (2, 1.0)}), "FUTURE": future_account(0, ["IF2401"])})
    assert mixed["IF2401"].order_book_id == "IF2401"
    book_env.get_account_type = lambda code: "STOCK"
    assert mixed["IF2401"].quantity == 0, "now answered by the stock account's container"


def test_a_code_held_in_two_accounts(view, stock_account, future_account):
    stock = stock_account(0, {"IF2401": (1, 1.0)})
    future = future_account(0, ["IF2401"])
    mixed = view({"STOCK": stock, "FUTURE": future})
    assert mixed.keys() == ["IF2401", "IF2401"] and list(mixed) == ["IF2401", "IF2401"] and len(mixed) == 2
    assert repr(mixed) == "['IF2401', 'IF2401']"
    pairs = list(mixed.items())
    assert len(pairs) == 1 and pairs[0][1] is future.positions["IF2401"], "merge_dicts lets the later account win"


def test_accounts_added_later_are_seen(view, stock_account, future_account):
    accounts = {"STOCK": stock_account(0, {"000001.XSHE": (2, 1.0)})}
    mixed = view(accounts)
    accounts["FUTURE"] = future_account(0, ["IF2401"])
    assert mixed.keys() == ["000001.XSHE", "IF2401"] and len(mixed) == 2
    assert mixed["IF2401"] is accounts["FUTURE"].positions["IF2401"]


def test_iteration_takes_its_codes_on_the_first_step(view, stock_account):
    stock = stock_account(0, {"600000.XSHG": (1, 1.0)})
    mixed = view({"STOCK": stock})
    pending = iter(mixed)
    stock.positions.get_or_create("000001.XSHE")
    running = iter(mixed)
    assert next(running) == "000001.XSHE"
    stock.positions.get_or_create("600519.XSHG")
    assert list(running) == ["600000.XSHG"], "opened during the iteration: not seen"
    assert list(pending) == ["000001.XSHE", "600000.XSHG", "600519.XSHG"]
    assert iter(pending) is pending and list(pending) == []
    assert list(mixed) == ["000001.XSHE", "600000.XSHG", "600519.XSHG"]


def test_items_take_their_pairs_on_the_first_step(view, stock_account):
    stock = stock_account(0, {"600000.XSHG": (1, 1.0)})
    mixed = view({"STOCK": stock})
    pairs = mixed.items()
    stock.positions.get_or_create("000001.XSHE")
    first = next(pairs)
    assert first == ("000001.XSHE", stock.positions["000001.XSHE"]) and type(first) is tuple
    stock.positions.get_or_create("000002.XSHE")
    assert [code for code, _ in pairs] == ["600000.XSHG"]


def test_items_are_merged_by_the_modules_merge_dicts(view, stock_account, future_account, monkeypatch):
    from quorvel.mod.stock import portfolio
    stock = stock_account(0, {"000001.XSHE": (2, 1.0)})
    future = future_account(0, ["IF2401"])
    seen = []

    def merge(*mappings):
        seen.append([dict(mapping) for mapping in mappings])
        return {"X": "merged"}

    monkeypatch.setattr(portfolio, "merge_dicts", merge)
    assert list(view({"STOCK": stock, "FUTURE": future}).items()) == [("X", "merged")]
    assert seen == [[dict(stock.positions.items()), dict(future.positions.items())]]


def test_errors_of_the_accounts_reach_the_caller(view):
    class Broken(object):
        @property
        def positions(self):
            raise RuntimeError("no positions")
    mixed = view({"STOCK": Broken()})
    for read in (len, list, repr, lambda m: m.keys(), lambda m: list(m.items()), lambda m: m["000001.XSHE"]):
        with pytest.raises(RuntimeError):
            read(mixed)
