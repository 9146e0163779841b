import pytest

from quillvane import Quillvane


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
