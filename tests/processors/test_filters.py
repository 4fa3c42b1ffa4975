"""ProbantProcessor and MajorSectionsProcessor limit a context processor to
the sections they serve; the handler leaves them out everywhere else."""
import pathlib

import pytest

import fakes
import scripts
from zelvo import results
from zelvo.harnit import CommonSetup, Probant, subsection
from zelvo.harnit import test as marked_test
from zelvo.harnit.processors import MajorSectionsProcessor, ProbantProcessor
from zelvo.harnit.processors.exceptions import InapplicableSection
from zelvo.harnit.processors.handler import ProcessorHandler

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


@pytest.fixture(autouse=True)
def globals_kept():
    with fakes.kept_global_processors() as store:
        yield store


def test_global_filters_serve_only_their_sections():
    script = scripts.run_script(FIXTURES / 'p2_filters.py')
    assert script.result == results.Passed
    assert script.module.RUNS == [
        ('Major', 'common_setup', 'PreContextProcessor-1'),
        ('everywhere', 'common_setup', 'PreContextProcessor-2'),
        # a subsection: both filters decline it, so the ordinary one is the first
        ('everywhere', 'connect', 'PreContextProcessor-1'),
        ('Major exit', 'common_setup', 'PostContextProcessor-1'),
        ('Major', 'Case', 'PreContextProcessor-1'),
        ('CaseOnly', 'Case', 'PreContextProcessor-2'),
        ('everywhere', 'Case', 'PreContextProcessor-3'),
        ('everywhere', 'prepare', 'PreContextProcessor-1'),
        ('everywhere', 'check', 'PreContextProcessor-1'),
        ('Major exit', 'Case', 'PostContextProcessor-1'),
        ('CaseOnly exit', 'Case', 'PostContextProcessor-2'),
        ('Major', 'common_cleanup', 'PreContextProcessor-1'),
        ('everywhere', 'common_cleanup', 'PreContextProcessor-2'),
        ('everywhere', 'disconnect', 'PreContextProcessor-1'),
        ('Major exit', 'common_cleanup', 'PostContextProcessor-1'),
    ]


class Case(Probant):
    @marked_test
    def check(self):
        pass


class Setup(CommonSetup):
    @subsection
    def connect(self):
        pass


@pytest.mark.parametrize('cls, section, serves', [
    (ProbantProcessor, Case, True),
    (MajorSectionsProcessor, Case, True),
    (ProbantProcessor, Setup, False),
    (MajorSectionsProcessor, Setup, True),
])
def test_filters_decide_by_the_kind_of_section(cls, section, serves):
    item = section()
    if serves:
        processor = cls(1, item, report=False)
        assert str(processor.uid) == 'PreContextProcessor-1' and processor.section is item
    else:
        with pytest.raises(InapplicableSection) as caught:
            cls(index=1, section=item)
        assert caught.value.args == ()


def test_a_declined_section_gets_no_processor_and_no_index(globals_kept):
    class Major(MajorSectionsProcessor):
        pass

    class Plain(MajorSectionsProcessor.__mro__[1]):
        pass

    globals_kept.update({'context': [Major, Plain]})
    section = next(iter(Case()))
    handler = ProcessorHandler(section)
    assert [type(p).__name__ for p in handler.ctx_processors] == ['Plain']
    assert str(handler.ctx_processors[0].uid) == 'PreContextProcessor-1'
