# The helpers of the folder above importable by their file names, and the shared helper-test
# fixtures (tests/support/helper_fixtures.py).
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(HERE, "..", "..", "..", "tests", "support")]
from helper_fixtures import *  # noqa: E402,F401,F403
