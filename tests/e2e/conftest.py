import os
import time

import pytest

from harness.quillvane import Quillvane

# Local-time fields (log dates, time rules) are checked in a zone that is not
# UTC, the same whether ctest or a person runs pytest.
os.environ["TZ"] = "America/New_York"
time.tzset()


@pytest.fixture
def proxy_factory(tmp_path):
    """Makes quillvane instances in the test's directory; stops them after."""
    made = []

    def make(name="proxy", **kwargs):
        instance = Quillvane(tmp_path / name, **kwargs)
        made.append(instance)
        return instance

    yield make
    for instance in made:
        instance.stop()
