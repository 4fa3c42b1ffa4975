"""Reading the calling frame from C++ holds on to nothing, even when the
frame's file name is no valid text."""
import sys

from zelvo.harnit.steps import Steps


def test_caller_with_undecodable_file_name_leaks_no_frame():
    source = "def run(steps):\n    with steps.start('a'):\n        pass\n"
    namespace = {}
    exec(compile(source, '/tmp/caf\udce9/script.py', 'exec'), namespace)
    code = namespace['run'].__code__
    namespace['run'](Steps())
    before = sys.getrefcount(code)
    for _ in range(5):
        namespace['run'](Steps())
    assert sys.getrefcount(code) == before
