"""The pytest fixture of emulated links (linkem.py): a test imports `make_link` into its module."""
import pytest

import linkem


@pytest.fixture
def make_link():
    """Makes emulated links (skipping the test where none can be made); they end with the test,
    after the fixtures that depend on this one (which end what they started on them)."""
    made = []

    def make(*steps):
        try:
            link = linkem.EmulatedLink(*steps)
        except linkem.Unavailable as e:
            pytest.skip(str(e))
        made.append(link)
        return link

    yield make
    for link in made:
        link.close()
