"""The deliverables, read from the build's list of them, and those whose import brings up the data layer.

The study interface builds its data source when it loads, and with no saved login the data service's client
refuses with its own message; the modules that import it (the measure factory, the analyser) meet the same
refusal in a fresh interpreter, and are imported and walked where a data source is installed instead."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]

DELIVERABLES = re.findall(r"^\s*quorvel_module\(\s*([\w.]+)", (ROOT / "cmake" / "deliverables.cmake").read_text(),
                          re.MULTILINE)

NEED_THE_DATA_SOURCE = ("quorvel.mod.stock.study_api",
                        "quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV",
                        "quorvel.mod.talvo.modules.zqcelery_utils.portfolio_helpers",
                        "quorvel.mod.analyser.mod")

# What importing one of them alone, signed out, raises: module, class and text of the error.
SIGNED_OUT_REFUSAL = ["quorvel.utils.exception", "APIException", "账号未登录, 请先登录!"]
