"""Helpers of the trading interface tests: the account the terminal double lists, scripted terminal replies, and
what the double and the broker-side logs recorded."""
from doubles.terminal import Reply, result

ACCOUNT = "310001"
TOKEN = "tok-310001-stock"
MARGIN_TOKEN = "tok-310001-credit"
ONLINE_ACCOUNTS_REQ = 594177


def accounts_reply(*entries):
    """The terminal's online accounts: entries of (AccountID, TradeType, fund_token)."""
    return result({"Accounts": [{"AccountID": a, "TradeType": t, "fund_token": f} for a, t, f in entries]})


def rows_reply(rows, key="Array"):
    return result({key: list(rows)})


def error_reply(message=None, **entries):
    error = {} if message is None else {"message": message}
    return [Reply(dict({"error": error}, **entries))]


def logged(log):
    """The calls of `log` other than the transport's debug lines, in order."""
    return [r for r in log.records if r.level != "DEBUG"]


def events(log, level=None):
    """(event, extra) of each call of `log` (of one level; debug lines left out), in order."""
    return [(r.message, r.kwargs.get("extra")) for r in logged(log) if level is None or r.level == level]


def requests_of(terminal, req_type):
    """What the double received of one request type, without the ids the client added."""
    return [{k: v for k, v in r.items() if k != "id"} for r in terminal.requests
            if isinstance(r, dict) and r.get("ReqType") == req_type]
