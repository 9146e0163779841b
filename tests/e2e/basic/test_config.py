"""Loading the schema and the configuration file at start."""
from harness.quillvane import Quillvane


def run_to_end(proxy):
    """Starts a proxy that is expected to stop during start-up; returns its status."""
    proxy.start(wait=False)
    return proxy.proc.wait(timeout=60)


def test_configuration_file_is_loaded_at_start(proxy_factory):
    proxy = proxy_factory(config="<quillvane>\n  <unclaimed><x>1</x></unclaimed>\n</quillvane>\n")
    proxy.start()
    assert "config_load" not in proxy.log_text()
    assert proxy.stop() is not None


def test_unreadable_configuration_stops_start_up(proxy_factory):
    proxy = proxy_factory(config="<quillvane><general>\n")
    status = run_to_end(proxy)
    assert status != 0
    log = proxy.log_text()
    assert "config_load: cannot load " + str(proxy.config) in log
    assert "System Unstable: Please Restart" in log
    assert "ASSERTION: src/main/startup:" in log


def test_configuration_without_its_root_stops_start_up(proxy_factory):
    proxy = proxy_factory(config="<other/>\n")
    assert run_to_end(proxy) != 0
    assert "has no quillvane root element" in proxy.log_text()


def test_schema_that_is_not_xml_exits_1(proxy_factory):
    proxy = proxy_factory(schema="<section><unclosed></section>\n")
    assert run_to_end(proxy) == 1
    log = proxy.log_text()
    assert "Error when parsing section.xml: " in log
    assert "Please correct errors in section.xml: " in log
