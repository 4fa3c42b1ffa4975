"""The example script runs through its main block as a user runs it."""

import pathlib

EXAMPLE = pathlib.Path(__file__).parents[2] / 'examples' / 'switch_checks.py'


def test_example_fails_on_the_down_uplink(python):
    proc = python(EXAMPLE)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    out = proc.stdout
    assert 'The result of STEP 2: Gi0/2 is up is => FAILED' in out
    assert 'Traceback' not in out + proc.stderr


def test_example_with_a_filter_passes(python):
    proc = python(EXAMPLE, '-uids', "Or('common_.*', 'VlanConfig')")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'The result of STEP 1: VLAN 10 is configured is => PASSED' in proc.stdout
    assert 'Gi0/2' not in proc.stdout
