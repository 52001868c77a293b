"""Stand-in for the analyser's report writer: the summary and every table of a back-test result as CSV files."""

import os

import pandas as pd

__all__ = ["generate_report"]


def generate_report(result, report_save_path):
    """Write ``summary.csv`` (one row per summary entry) and ``<key>.csv`` for each table of ``result`` into the
    folder ``report_save_path`` (made when missing; text, bytes or a path object, read as the host reads a path).
    Returns the paths written, in the result's order."""
    report_save_path = os.fsdecode(report_save_path)
    os.makedirs(report_save_path, exist_ok=True)
    written = []
    summary = pd.Series(result["summary"], dtype=object).rename_axis("name").rename("value")
    path = os.path.join(report_save_path, "summary.csv")
    summary.to_csv(path)
    written.append(path)
    for key, table in result.items():
        if isinstance(table, pd.DataFrame):
            path = os.path.join(report_save_path, "{}.csv".format(key))
            table.to_csv(path)
            written.append(path)
    return written
