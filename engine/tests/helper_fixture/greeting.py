"""A module the fixture helper imports, as real helpers import their shared ladder — its text holds
UTF-8 beyond ASCII, which the embedded program must carry unchanged."""
import sys


def greet(args):
    return "hello " + "|".join(args) + " from " + __name__ + " in " + str(sys.modules[__name__].__file__)
