# The shared helper-test fixtures (tests/support/helper_fixtures.py), for the tests of the
# support code itself.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from helper_fixtures import *  # noqa: E402,F401,F403
