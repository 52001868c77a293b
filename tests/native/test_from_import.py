"""The shared from-import helper finds a name as the host's `from package import name` does.

Each case lays out a small package tree, then runs the host's own from-import and the helper in two fresh
interpreters (the import state of one must not help the other) and compares what each one found or raised."""
import json
import textwrap

import pytest

# Prints what a from-import gave: the module's name for a module, the repr otherwise; for an error its type,
# text and the ImportError's `name` and `path`.
REPORT = textwrap.dedent("""
    import json, sys, types
    sys.path.insert(0, {root!r})
    def report(get):
        try:
            value = get()
        except Exception as error:
            print(json.dumps(["error", type(error).__name__, str(error),
                              getattr(error, "name", None), getattr(error, "path", None)]))
        else:
            shown = value.__name__ if isinstance(value, types.ModuleType) else repr(value)
            print(json.dumps(["value", shown, sorted(m for m in sys.modules if m.startswith("pkg"))]))
""")

HOST = "def get():\n    from {module} import {name}\n    return {name}\nreport(get)\n"
HELPER = "import _qv_probe\nreport(lambda: _qv_probe.from_import({module!r}, {name!r}))\n"

CASES = {
    # name: (files of the tree, module, name)
    "attribute of the package": ({"pkg/__init__.py": "answer = 42\n"}, "pkg", "answer"),
    "attribute wins over a submodule of that name": (
        {"pkg/__init__.py": "sub = 'bound'\n", "pkg/sub.py": ""}, "pkg", "sub"),
    "submodule not yet imported": ({"pkg/__init__.py": "", "pkg/sub.py": "x = 1\n"}, "pkg", "sub"),
    "submodule of a nested package": (
        {"pkg/__init__.py": "", "pkg/inner/__init__.py": "", "pkg/inner/leaf.py": ""}, "pkg.inner", "leaf"),
    "submodule of a namespace package": ({"pkg/sub.py": ""}, "pkg", "sub"),
    "missing from a package": ({"pkg/__init__.py": ""}, "pkg", "missing"),
    "missing from a plain module": ({"pkg/__init__.py": "", "pkg/plain.py": "x = 1\n"}, "pkg.plain", "missing"),
    "missing from a namespace package": ({"pkg/other.py": ""}, "pkg", "missing"),
    "missing package": ({}, "pkg", "anything"),
    "submodule whose body fails": ({"pkg/__init__.py": "", "pkg/sub.py": "raise ValueError('body failed')\n"},
                                   "pkg", "sub"),
    "submodule importing a missing module": (
        {"pkg/__init__.py": "", "pkg/sub.py": "import pkg_nowhere\n"}, "pkg", "sub"),
    "failing attribute of the package": (
        {"pkg/__init__.py": "def __getattr__(name):\n    raise KeyError(name)\n"}, "pkg", "anything"),
    "submodule imported but not yet bound (circular import)": (
        {"pkg/__init__.py": "from pkg import sub\n",
         "pkg/sub.py": "import sys\nsys.modules['pkg.early'] = sys.modules[__name__]\n"},
        "pkg", "early"),
}


def lay_out(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def outcome(run_python, root, body):
    result = run_python(REPORT.format(root=str(root)) + body)
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("files, module, name", list(CASES.values()), ids=list(CASES))
def test_helper_finds_what_the_hosts_from_import_finds(run_python, tmp_path, files, module, name):
    lay_out(tmp_path, files)
    host = outcome(run_python, tmp_path, HOST.format(module=module, name=name))
    helper = outcome(run_python, tmp_path, HELPER.format(module=module, name=name))
    assert helper == host


def test_the_error_names_the_package_and_its_file(run_python, tmp_path):
    lay_out(tmp_path, {"pkg/__init__.py": ""})
    kind, text, error_name, path = outcome(run_python, tmp_path, HELPER.format(module="pkg", name="missing"))[1:]
    init = str(tmp_path / "pkg" / "__init__.py")
    assert (kind, text, error_name, path) == (
        "ImportError", f"cannot import name 'missing' from 'pkg' ({init})", "pkg", init)


def test_a_package_still_running_its_body_is_named_partially_initialized(run_python, tmp_path):
    # The package's own body asks for a name it has not bound yet, through the helper and through the host.
    body = ("import _qv_probe\n"
            "try:\n    {ask}\nexcept ImportError as error:\n    print('seen:', error)\n")
    lay_out(tmp_path, {"pkg/__init__.py": body.format(ask="_qv_probe.from_import('pkg', 'later')"),
                       "host/__init__.py": body.format(ask="from host import later")})
    code = f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\nimport pkg, host\n"
    helper_line, host_line = run_python(code).stdout.strip().splitlines()
    assert helper_line == host_line.replace("'host'", "'pkg'").replace(
        str(tmp_path / "host"), str(tmp_path / "pkg"))
    assert "partially initialized module 'pkg'" in helper_line
