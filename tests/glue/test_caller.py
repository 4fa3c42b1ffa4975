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


def test_class_defined_in_a_file_whose_path_is_no_valid_text():
    source = ("from zelvo.harnit import Probant, test\n"
              "class Case(Probant):\n"
              "    @test\n"
              "    def check(self):\n"
              "        pass\n")
    filename = '/tmp/caf\udce9/case_script.py'
    namespace = {'__name__': 'undecodable_case_script'}
    exec(compile(source, filename, 'exec'), namespace)
    case = namespace['Case']
    assert (case.source.name, case.source.location) == (filename, 2)
    assert (case.check.source.name, case.check.source.location) == (filename, 3)
