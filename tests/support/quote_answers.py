"""Canned answers of the live quote services, as the loopback double sends them through `vaultra_request`."""
import json


def xml_answer(groups, data_result=True):
    """gb2312 XML bytes: `groups` is a list of (code, records), each record a list of (id, value) pairs;
    a value None leaves the Value element out, "" gives an empty Value."""
    parts = []
    for code, records in groups:
        attr = "" if code is None else ' Code="%s"' % code
        body = "".join(
            "<Record>%s</Record>" % "".join(
                '<Item Id="%s"/>' % i if v is None else '<Item Id="%s"><Value>%s</Value></Item>' % (i, v)
                for i, v in record)
            for record in records)
        parts.append("<CodeIndex%s>%s</CodeIndex>" % (attr, body))
    inner = "<DataResult>%s</DataResult>" % "".join(parts) if data_result else "<Other/>"
    return ('<?xml version="1.0" encoding="gb2312"?><Root>%s</Root>' % inner).encode("gb2312")


def futures_answer(records, ticker="rb2001", error=None):
    return json.dumps({"error": error, "result": {"data": [{"4": ticker, "table": records}]}})
