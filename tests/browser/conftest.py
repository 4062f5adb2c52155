"""The black-box fixtures (the proxy factory and the fake upstreams), for the browser test."""
import importlib.util
import sys
from pathlib import Path

BLACKBOX = Path(__file__).resolve().parents[1] / "blackbox"
sys.path.insert(0, str(BLACKBOX))

_spec = importlib.util.spec_from_file_location("blackbox_conftest", BLACKBOX / "conftest.py")
_blackbox = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_blackbox)
proxy = _blackbox.proxy
upstreams = _blackbox.upstreams
