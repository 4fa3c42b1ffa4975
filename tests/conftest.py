import logging

import pytest
import scripts


@pytest.fixture
def configuration():
    """The shared configuration mapping, restored after the test."""
    from zelvo.configuration import configuration as cfg
    saved = dict(cfg)
    yield cfg
    cfg.clear()
    cfg.update(saved)


@pytest.fixture
def harnit_logs(caplog):
    caplog.set_level(logging.DEBUG, logger='zelvo')
    return caplog


@pytest.fixture
def forget_loaded_scripts():
    """Scripts loaded from files by the test do not outlive it (a folder
    whose every test loads scripts makes this autouse in its conftest)."""
    with scripts.forgetting():
        yield
