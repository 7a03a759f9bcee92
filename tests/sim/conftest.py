# The simulated platform's suite: dt-sim (the dt_sim fixture of tests/conftest.py) on the
# golden cases, and the parsers of the fixture and case formats next to this file.
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
