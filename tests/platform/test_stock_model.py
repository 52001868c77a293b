import copy
import datetime
import pickle

import pytest

from quorvel.mod.stock.model import (
    INST_TYPE_IN_EQUITY_ACCOUNT, INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT,
    INSTRUMENT_TYPE, Instrument, PerShare, PerTrade,
)


class TestInstrument:
    def test_dictionary_fields_become_attributes(self):
        record = {"order_book_id": "IF2401", "symbol": "沪深300指数2401", "type": "futures",
                  "underlying_symbol": "IF", "contract_multiplier": 300, "futures_variety_code": "IF",
                  "open_position_fee": "0.000023"}
        instrument = Instrument(record)
        for key, value in record.items():
            assert getattr(instrument, key) == value
        assert instrument.__dict__ == record

    def test_fields_the_dictionary_lacks_read_as_defaults(self):
        instrument = Instrument({"order_book_id": "000001.XSHE", "type": "stock"})
        assert instrument.contract_multiplier == 1
        assert (instrument.symbol, instrument.underlying_symbol, instrument.expiry_date,
                instrument.strike_price, instrument.option_type) == (None, None, None, None, None)
        with pytest.raises(AttributeError):
            instrument.futures_variety_code

    @pytest.mark.parametrize("kind, member", [
        ("stock", INSTRUMENT_TYPE.STOCK), ("futures", INSTRUMENT_TYPE.FUTURES),
        ("bond_futures", INSTRUMENT_TYPE.BOND_FUTURES), ("cbond", INSTRUMENT_TYPE.CBOND),
        ("repo", INSTRUMENT_TYPE.REPO), ("PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND),
        ("option", INSTRUMENT_TYPE.OPTION), ("warrant", None), (None, None),
    ])
    def test_enum_type_is_the_member_valued_by_the_type_text(self, kind, member):
        assert Instrument({"order_book_id": "X", "type": kind}).enum_type is member

    @pytest.mark.parametrize("field", ["listed_date", "de_listed_date", "expiry_date"])
    def test_date_texts_become_date_times(self, field):
        instrument = Instrument({"order_book_id": "X", field: "2024-03-15"})
        assert getattr(instrument, field) == datetime.datetime(2024, 3, 15)
        assert getattr(instrument, field).date() == datetime.date(2024, 3, 15)

    def test_never_date_is_the_latest_date_time(self):
        assert Instrument({"order_book_id": "X", "de_listed_date": "0000-00-00"}).de_listed_date == datetime.datetime.max

    def test_date_times_are_kept(self):
        when = datetime.datetime(2024, 3, 15, 15, 0)
        assert Instrument({"order_book_id": "X", "expiry_date": when}).expiry_date is when

    def test_records_deep_copy_and_pickle_with_their_fields(self):
        instrument = Instrument({"order_book_id": "RB2405", "type": "com_futures", "open_position_fee": 3})
        duplicate = copy.deepcopy(instrument)
        duplicate.open_position_fee = 5
        assert instrument.open_position_fee == 3
        again = pickle.loads(pickle.dumps(instrument))
        assert again.__dict__ == instrument.__dict__ and again.enum_type is INSTRUMENT_TYPE.COM_FUTURES


class TestInstrumentKinds:
    @pytest.mark.parametrize("member, value", [
        (INSTRUMENT_TYPE.FUTURES, "futures"), (INSTRUMENT_TYPE.STOCK, "stock"),
        (INSTRUMENT_TYPE.PUBLIC_FUND, "PublicFund"),
    ])
    def test_values_match_the_type_texts_other_modules_compare_with(self, member, value):
        assert member.value == value

    def test_each_kind_belongs_to_exactly_one_account_kind_set(self):
        sets = [INST_TYPE_IN_EQUITY_ACCOUNT, INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT]
        for member in INSTRUMENT_TYPE:
            assert sum(member in s for s in sets) == 1, member

    @pytest.mark.parametrize("member, kind_set", [
        (INSTRUMENT_TYPE.FUTURES, INST_TYPE_IN_FUTURE_ACCOUNT),
        (INSTRUMENT_TYPE.COM_FUTURES, INST_TYPE_IN_FUTURE_ACCOUNT),
        (INSTRUMENT_TYPE.BOND_FUTURES, INST_TYPE_IN_FUTURE_ACCOUNT),
        (INSTRUMENT_TYPE.OPTION, INST_TYPE_IN_OPTION_ACCOUNT),
        (INSTRUMENT_TYPE.CBOND, INST_TYPE_IN_EQUITY_ACCOUNT),
        (INSTRUMENT_TYPE.REPO, INST_TYPE_IN_EQUITY_ACCOUNT),
        (INSTRUMENT_TYPE.STOCK, INST_TYPE_IN_EQUITY_ACCOUNT),
    ])
    def test_account_kind_of_instrument_kinds(self, member, kind_set):
        assert member in kind_set

    def test_an_unknown_kind_is_in_no_set(self):
        enum_type = Instrument({"order_book_id": "X", "type": "warrant"}).enum_type
        assert not any(enum_type in s for s in
                       (INST_TYPE_IN_EQUITY_ACCOUNT, INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT))


class TestCommissionStyles:
    def test_default_style_has_empty_values(self):
        style = PerShare()
        assert (style.symbol, style.type, style.values) == ("default", "stock", {})

    @pytest.mark.parametrize("cls, values", [
        (PerShare, {"cost": 0.0003, "min_trade_cost": 10}),
        (PerTrade, {"cost": 8}),
    ])
    def test_indexing_reads_values_and_values_are_mutable(self, cls, values):
        style = cls(values=values)
        for key, value in values.items():
            assert style[key] == value
        style.values.update({"close_cost": 1.5})
        assert style["close_cost"] == 1.5
        with pytest.raises(KeyError):
            style["absent"]

    def test_values_are_a_copy_of_the_mapping_given(self):
        given = {"cost": 1}
        style = PerShare(values=given)
        style.values["cost"] = 2
        assert given == {"cost": 1}

    def test_futures_style_keeps_symbol_type_and_a_symbol_setting(self):
        style = PerShare("RB", "future", {"symbol": "RB", "open_cost": 0.0001})
        assert (style.symbol, style.type.upper(), style["symbol"]) == ("RB", "FUTURE", "RB")

    def test_styles_are_told_apart_by_class(self):
        assert not isinstance(PerTrade(), PerShare) and not isinstance(PerShare(), PerTrade)
