from support.futures_broker import (  # noqa: F401  (fixtures)
    broker, futures_module, gateway, lists, lists_server, make_client)
