"""The log lines of reported processors, the banner switch and suppress_logs."""
import logging
import pathlib

import pytest

import fakes
import scripts
from zelvo.log.utils import banner

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
HANDLER = 'zelvo.harnit.processors.handler'


@pytest.fixture(autouse=True)
def globals_kept():
    with fakes.kept_global_processors() as store:
        yield store


def handler_lines(logs):
    return [(r.levelno, r.getMessage()) for r in logs.records if r.name == HANDLER]


ANNOUNCE = [
    (logging.INFO, "Starting PreProcessor-1 'announce'"),
    (logging.INFO, "PreProcessor-1 'announce' returned 5"),
    (logging.INFO, "The result of PreProcessor-1 'announce' is => PASSED"),
]
SILENT = [
    (logging.INFO, "Starting PostProcessor-1 'silent'"),
    (logging.INFO, "The result of PostProcessor-1 'silent' is => PASSED"),
]


def quieter(lines):
    # suppress_logs lowers the starting and result lines; the returned line stays
    return [(logging.DEBUG if 'returned' not in text else level, text) for level, text in lines]


@pytest.mark.parametrize('parameters, expected', [
    ({}, ANNOUNCE + SILENT),
    ({'suppress_logs': True}, quieter(ANNOUNCE + SILENT)),
    ({'suppress_logs': 0}, ANNOUNCE + SILENT),
])
def test_reported_processors_log_their_lines(harnit_logs, parameters, expected):
    scripts.run_script(FIXTURES / 'p2_logs.py', **parameters)
    assert handler_lines(harnit_logs) == expected


def test_the_banner_switch_frames_the_starting_line(harnit_logs, configuration):
    from zelvo.harnit import CFG_LOG_BANNERS
    configuration[CFG_LOG_BANNERS] = True
    scripts.run_script(FIXTURES / 'p2_logs.py')
    lines = handler_lines(harnit_logs)
    assert lines[0] == (logging.INFO, banner("Starting PreProcessor-1 'announce'"))
    assert lines[1:3] == ANNOUNCE[1:]
    assert lines[3] == (logging.INFO, banner("Starting PostProcessor-1 'silent'"))


def test_the_configuration_reports_every_processor(harnit_logs, configuration):
    configuration['harnit.processors.report'] = True
    scripts.run_script(FIXTURES / 'p2_logs.py')
    texts = [text for _, text in handler_lines(harnit_logs)]
    assert "PreProcessor-2 'unreported' returned not logged" in texts
