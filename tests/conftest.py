import logging

import pytest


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
