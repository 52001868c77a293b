"""A data-service reply of zeros read by a client in a fresh interpreter, and how far the process's peak resident
memory rose while it was read: what a refusal of a reply over the client's `max_reply_size` costs.

`script(inflated_mib, limit)` is the program; it prints what the read gave (the refusal's text, or "read") and then
the MiB the peak (VmHWM, this process's own, unlike ru_maxrss, which starts from the parent's) rose above what the
process held just before the read. The reply's compressed stream is made a MiB at a time, so nothing before the
read raises the peak."""

URL = "http://127.0.0.1:9/sdk/api/sdk_big"

SCRIPT = """
import pickle, zlib
from quorvel.mod.talvo.utils.tvrpc import APIClient
from quorvel.utils.exception import APIException

class Response:
    status_code = 200
    url = {url!r}

packer, zeros = zlib.compressobj(), bytes(1 << 20)
Response.content = pickle.dumps(b"".join(packer.compress(zeros) for _ in range({inflated_mib})) + packer.flush())
del zeros
client = APIClient(base_url="http://127.0.0.1:9/sdk/")
client.max_reply_size = {limit}

def kib(field):
    return int(next(line for line in open("/proc/self/status") if line.startswith(field + ":")).split()[1])

held = kib("VmRSS")
try:
    client._handle_response(Response())
    print("read")
except APIException as error:
    print(error.error)
print((kib("VmHWM") - held) / 1024)
"""


def script(inflated_mib, limit):
    return SCRIPT.format(url=URL, inflated_mib=inflated_mib, limit=limit)


def outcome(stdout):
    """(what the read gave, MiB the peak rose) from the script's output."""
    gave, grown = stdout.splitlines()[-2:]
    return gave, float(grown)
