import sys
from pathlib import Path

# The black-box harness (the binary, the fake upstream) serves these tests too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
