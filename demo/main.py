"""Imports every built deliverable and prints one line about each."""
import importlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def deliverables():
    text = (ROOT / "cmake" / "deliverables.cmake").read_text()
    return re.findall(r"^quorvel_module\(([\w.]+)", text, flags=re.M)


def summary(module):
    names = [n for n in vars(module) if not n.startswith("_")]
    classes = [n for n in names if isinstance(getattr(module, n), type)]
    return f"{len(names)} names, classes: {', '.join(classes) or '-'}"


def main():
    failed = 0
    for dotted in deliverables():
        try:
            module = importlib.import_module(dotted)
        except Exception as error:  # report every module, then fail
            failed += 1
            print(f"{dotted:60s} FAILED: {error!r}")
            continue
        print(f"{dotted:60s} {summary(module)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
