"""Retrying: RetryLooper, the retry decision and the retry decorator."""
import importlib
import logging
import re

import pytest

from zelvo.results import Failed, Passed, TestableId
from zelvo.harnit.loop import DefaultLooper, Iteration
from zelvo.harnit.retry import (RETRY_PATTERN, RETRY_SUFFIX, RetryDecorator, RetryLooper,
                                get_retry_iterations, retry, retryable, should_retry)

# the package re-exports the decorator under the module's own name
retry_module = importlib.import_module('zelvo.harnit.retry')


class Section:
    """A section or container object as discovery hands it out: a uid (an
    id object whose text is the plain uid), a result, a kind, and room for
    the retry marker and retry bookkeeping."""

    __context_type__ = 'TestSection'

    def __init__(self, uid='tc', result=None, **attributes):
        self.uid = TestableId(uid)
        if result is not None:
            self.result = result
        for name, value in attributes.items():
            setattr(self, name, value)

    def __str__(self):
        return 'section %s' % self.uid


class Probant(Section):
    __context_type__ = 'Probant'


class Bare:
    """An object with none of the attributes the decision reads."""


def looper(retries):
    return RetryLooper(['x'], retries=retries)


# -------------------------------------------------------------- RetryLooper
def test_looper_settings_and_fallbacks():
    made = RetryLooper(['a [Retry 1]'], retries=2, retry_wait=5)
    assert (made.retries, made.retry_wait) == (2, 5)
    assert made.sections == ['probant'] and made.section_results == ['failed'] and made.probants == {}
    other = RetryLooper(['b'], sections=[], section_results=(), probants={})
    assert other.sections == ['probant'] and other.sections is not made.sections
    other.sections.append('x')
    assert made.sections == ['probant']
    assert RetryLooper(['c']).retries is None and isinstance(made, DefaultLooper)


def test_looper_iterates_like_its_base():
    made = RetryLooper(['t [Retry 1]', 't [Retry 2]'], args=('a',), argvs=[(1,)], vlan=[5])
    assert list(made) == [Iteration('t [Retry 1]', {'a': 1, 'vlan': 5}),
                          Iteration('t [Retry 2]', {'a': None, 'vlan': None})]


def test_looper_base_errors_propagate():
    with pytest.raises(TypeError, match='Must provide an argument to loop on.'):
        RetryLooper(retries=2)


@pytest.mark.parametrize('probants, keys', [
    (None, ['retries', 'retry_wait', 'sections', 'section_results']),
    ({'tc': {'retries': 1}}, ['retries', 'retry_wait', 'sections', 'section_results', 'probants']),
])
def test_get_retry_data(probants, keys):
    sections, results = ['TestSection'], ['failed', 'errored']
    made = RetryLooper(['x'], retries=1, retry_wait=0, sections=sections, section_results=results,
                       probants=probants)
    data = made.get_retry_data()
    assert list(data) == keys
    assert data['sections'] is sections and data['section_results'] is results
    assert data is not made.get_retry_data()


def test_retryable_and_iterations():
    marked = Section(__retry__=RetryLooper(['s [Retry 1]']))
    assert retryable(marked) and list(get_retry_iterations(marked)) == [Iteration('s [Retry 1]', {})]
    for obj in (Section(), Section(__retry__=5), 5):
        assert retryable(obj) is False
    with pytest.raises(TypeError) as info:
        get_retry_iterations(Section(__retry__=5))
    assert str(info.value) == "object 'section tc' is not retryable"
    with pytest.raises(TypeError) as info:
        get_retry_iterations(('a', 'b'))
    assert str(info.value) == "object '('a', 'b')' is not retryable"


def test_get_retry_iterations_asks_retryable_by_name(monkeypatch):
    monkeypatch.setattr(retry_module, 'retryable', lambda obj: True)
    assert list(get_retry_iterations(Section(__retry__=[1]))) == [1]


# ------------------------------------------------------------ should_retry
CLI = dict(skip_results=True, retry_cli=True)


@pytest.mark.parametrize('obj, retry_data, kwargs, expected', [
    # nothing known: the result text is empty, not a failure
    (Bare(), None, {}, False),
    (Section(result=Failed), None, {}, False),
    (Section(result=Failed, __retry__=looper(3)), None, {}, True),
    (Section(result=Passed, __retry__=looper(3)), None, {}, False),
    # the bookkeeping discovery writes on retry objects
    (Section(result=Failed, __retry_data__={'iteration': 2, 'retries': 3}), None, {}, True),
    (Section(result=Failed, __retry_data__={'iteration': 3, 'retries': 3}), None, {}, False),
    (Section(result=Passed, __retry_data__={'iteration': 2, 'retries': 3}), None, {}, False),
    # a first-run object: iteration 0, the count from its own looper
    (Section(result=Failed, __retry__=looper(2), __retry_data__={'retry_cli_data': {}}), None, {}, True),
    (Section(result=Failed, __retry_data__={'retry_cli_data': {}}), None, {}, False),
    # results compare exactly, kinds in lower case
    (Section(result=Failed, __retry__=looper(3)), {'section_results': ['Failed']}, {}, False),
    (Probant(result=Passed), {'sections': ['PROBANT']}, CLI, True),
    (Section(result=Failed, __retry__=looper(3)), {'section_results': []}, {}, False),
    (Section(result=Failed, __retry__=looper(3)), {}, {}, True),
    # eligibility before a run, with data from the item's own looper
    (Section(result=Passed), {'retries': 1}, dict(skip_results=True), True),
    (Bare(), {'retries': 1}, dict(skip_results=True, retry_cli=None), True),
    # ... with the job runner's data: probants first, by uid or by name
    (Section('tc1', result=Passed), {'probants': {'tc1': {}}}, CLI, True),
    (Section('x', result=Passed, __name__='tc1'), {'probants': {'tc1': {}}}, CLI, True),
    (Section('tc2', result=Failed), {'probants': {'tc1': {}}, 'sections': ['testsection']}, CLI, False),
    # ... then the kinds
    (Section(result=Passed), {'sections': ['TestSection']}, CLI, True),
    (Probant(result=Failed), {'sections': ['TestSection']}, CLI, False),
    # ... then the result or a test case, else the counts decide
    (Probant(result=Passed), {'retries': 2}, CLI, True),
    (Section(result=Failed), {'retries': 2}, CLI, True),
    (Section(result=Passed, __retry__=looper(2)), {'retries': 2}, CLI, False),
    # skip_results with no retry data: only the counts
    (Section(result=Passed, __retry__=looper(2)), None, dict(skip_results=True), False),
    (Section(result=Failed, __retry__=looper(2)), {}, dict(skip_results=True), True),
    # a looper made without a count counts as no retries
    (Section(result=Failed, __retry__=looper(None)), None, {}, False),
    (Section(result=Failed, __retry_data__={'iteration': 0, 'retries': None}), None, {}, False),
    # other keywords are accepted and ignored
    (Section(result=Failed, __retry__=looper(1)), None, dict(job='x'), True),
])
def test_should_retry(obj, retry_data, kwargs, expected):
    before = dict(vars(obj))
    assert should_retry(obj, retry_data, **kwargs) is expected
    assert vars(obj) == before


def test_should_retry_takes_three_positional_arguments():
    assert should_retry(Probant(result=Passed), {'retries': 1}, True) is True
    with pytest.raises(TypeError):
        should_retry(Probant(), {}, True, True)


class Exploding(Section):
    @property
    def result(self):
        raise KeyError('result')


@pytest.mark.parametrize('obj, retry_data, error', [
    (Exploding(), None, KeyError),
    (Section(result=Failed), {'sections': [1]}, AttributeError),
    (Section(result=Failed), ['not', 'a', 'mapping'], AttributeError),
    (Section(result=Failed, __retry__=looper('3')), None, TypeError),
])
def test_should_retry_lets_errors_pass(obj, retry_data, error):
    with pytest.raises(error):
        should_retry(obj, retry_data)


# --------------------------------------------------------------- decorator
def section_vlan(self):
    pass


def application(decorator, target):
    assert decorator(target) is target
    return target.__retry__


@pytest.mark.parametrize('settings, target_uid, count, uids', [
    (dict(), None, 3, ['T [Retry 1]', 'T [Retry 2]', 'T [Retry 3]']),
    (dict(retries=2, retry_wait=0), None, 2, ['T [Retry 1]', 'T [Retry 2]']),
    (dict(retries=0), None, 0, []),
    (dict(retries=-1), None, -1, []),
    # a target's own count, looked up by its uid text
    (dict(retries=2, probants={'tc1': {'retries': 4}}), 'tc1', 4, ['T [Retry %d]' % n for n in range(1, 5)]),
    # a count of 0 switches retries off
    (dict(retries=2, probants={'tc1': {'retries': 0}}), 'tc1', 0, []),
    # no entry, or an entry without a count: the decorator's count
    (dict(retries=1, probants={'tc1': {'retry_wait': 3}}), 'tc1', 1, ['T [Retry 1]']),
    (dict(retries=1, probants={'other': {'retries': 5}}), 'tc1', 1, ['T [Retry 1]']),
    # by name when the uid is no text
    (dict(retries=1, probants={'T': {'retries': 2}}), None, 2, ['T [Retry 1]', 'T [Retry 2]']),
])
def test_decorator_marks_with_a_count_and_uids(settings, target_uid, count, uids):
    target = type('T', (), {})
    if target_uid:
        target.uid = TestableId(target_uid)
    made = application(retry(**settings), target)
    assert type(made) is RetryLooper
    assert made.retries == count and [it.uid for it in made] == uids
    assert made.retry_wait == settings.get('retry_wait', 10)


def test_decorator_defaults_reach_the_looper():
    decorator = retry()
    assert (decorator.retries, decorator.retry_wait, decorator.sections, decorator.section_results,
            decorator.kwargs, decorator.generator) == (3, 10, None, None, {}, RetryLooper)
    made = application(decorator, section_vlan)
    assert made.sections == ['probant'] and made.section_results == ['failed']
    assert made.prefix == 'section_vlan' and decorator.prefix == 'section_vlan'
    assert [it.uid for it in made][0] == 'section_vlan [Retry 1]'


@pytest.mark.parametrize('attributes, prefix, first_uid', [
    (dict(uid=TestableId('common_setup')), 'common_setup', 'common_setup [Retry 1]'),
    (dict(uid=TestableId('tc'), __name__=''), 'tc', 'tc [Retry 1]'),
    (dict(uid=7), 7, '7 [Retry 1]'),
    ({}, '', ' [Retry 1]'),
])
def test_prefix_of_objects_without_a_name(attributes, prefix, first_uid):
    target = Bare()
    vars(target).update(attributes)
    decorator = retry(retries=1)
    made = application(decorator, target)
    assert decorator.prefix == prefix and [it.uid for it in made] == [first_uid]


@pytest.mark.parametrize('attributes, key', [
    (dict(uid=TestableId('tc1'), __name__='named'), 'tc1'),
    (dict(uid=5, __name__='named'), 'named'),
    (dict(uid=5), None),
])
def test_probants_key(attributes, key):
    target = Bare()
    vars(target).update(attributes)
    made = application(retry(retries=1, probants={key: {'retries': 2}}), target)
    assert made.retries == 2


def test_probants_table_is_shared_or_fresh():
    table = {'tc': {'retries': 1}}
    decorator = retry(probants=table)
    assert application(decorator, Section()).probants is table
    for empty in ({}, None):
        given = retry(probants=empty)
        made = application(given, Section())
        assert made.probants == {} and made.probants is not empty
        assert application(given, Section()).probants is not made.probants


@pytest.mark.parametrize('settings, iterations, sources', [
    # names the looper does not declare become its keyword sources
    (dict(retries=2, a=[1, 2]), [('tc [Retry 1]', {'a': 1}), ('tc [Retry 2]', {'a': 2})], {'a': [1, 2]}),
    (dict(retries=2, args=('a',), argvs=[(1,), (2,)], filler=0, vlan=[10, 20]),
     [('tc [Retry 1]', {'a': 1, 'vlan': 10}), ('tc [Retry 2]', {'a': 2, 'vlan': 20})], {'vlan': [10, 20]}),
    # `generator` is no setting of the decorator: it is passed on like any other
    (dict(retries=1, generator=['g']), [('tc [Retry 1]', {'generator': 'g'})], {'generator': ['g']}),
    # a shorter source is filled up as in any loop
    (dict(retries=2, port=['p1']), [('tc [Retry 1]', {'port': 'p1'}), ('tc [Retry 2]', {'port': None})],
     {'port': ['p1']}),
])
def test_extra_keywords_reach_the_looper_in_their_order(settings, iterations, sources):
    made = application(retry(**settings), Section())
    assert list(made) == [Iteration(uid, parameters) for uid, parameters in iterations]
    assert made.kwargs == sources and list(made.kwargs) == list(sources)


def test_retry_data_round_trip():
    data = RetryLooper(['x'], retries=2, retry_wait=1, probants={'tc': {'retries': 1}}).get_retry_data()
    made = application(retry(**data), Section())
    assert (made.retries, made.retry_wait, [it.uid for it in made]) == (1, 1, ['tc [Retry 1]'])


@pytest.mark.parametrize('settings, error', [
    (dict(uids=['u']), TypeError),
    (dict(loopee=1), TypeError),
    (dict(retries='3'), TypeError),
    (dict(retries=2.5), TypeError),
    (dict(retries=1, probants={'tc': {'retries': 'two'}}), TypeError),
    (dict(probants=[('tc', 1)]), AttributeError),
])
def test_decorator_failures_leave_the_target_unmarked(settings, error):
    target = Section()
    with pytest.raises(error):
        retry(**settings)(target)
    assert not hasattr(target, '__retry__')


def test_decorator_on_an_object_without_attributes():
    with pytest.raises(AttributeError):
        retry()(None)


def test_bare_use_is_refused():
    with pytest.raises(TypeError, match=r"retry used bare on '.*Case': call it, @retry\(\)"):
        @retry
        class Case:
            pass

    with pytest.raises(TypeError, match=r"retry used bare on '.*test_one'"):
        @retry
        def test_one(self):
            pass


def test_debug_lines(harnit_logs):
    decorator = retry(2, 5, ['TestSection'], None, probants={'tc': {}})
    decorator(func=Section())
    lines = [r.getMessage() for r in harnit_logs.records if r.name == 'zelvo.harnit.retry']
    assert all(r.levelno == logging.DEBUG for r in harnit_logs.records)
    assert lines == [
        "RETRY: RetryDecorator initialized with retries=2, retry_wait=5, sections=['TestSection'], "
        "section_results=None, kwargs={'probants': {'tc': {}}}",
        'RETRY: section tc will be retried 2 times with wait time of 5 seconds',
    ]


def test_uid_suffix_and_override(monkeypatch):
    assert RETRY_SUFFIX == '[Retry {}]'
    assert RetryDecorator.retry_uids('p', 2) == ['p [Retry 1]', 'p [Retry 2]']
    assert retry().retry_uids(TestableId('q'), 1) == ['q [Retry 1]']
    assert all(re.search(RETRY_PATTERN + '$', uid) for uid in RetryDecorator.retry_uids('p', 12))
    monkeypatch.setattr(retry_module, 'RETRY_SUFFIX', '(again {})')
    assert RetryDecorator.retry_uids('p', 1) == ['p (again 1)']

    class Custom(RetryDecorator):
        @staticmethod
        def retry_uids(prefix, retries):
            return ['%s#%d' % (prefix, n) for n in range(retries)]

    assert [it.uid for it in application(Custom(retries=2), Section())] == ['tc#0', 'tc#1']


def test_fields_are_read_at_each_application(monkeypatch):
    decorator = retry(retries=1)
    first = application(decorator, Section('a'))
    decorator.retries, decorator.retry_wait = 2, 0
    second = application(decorator, Section('b'))
    assert (first.retries, first.retry_wait, second.retries, second.retry_wait) == (1, 10, 2, 0)
    assert decorator.prefix == 'b'
    target = Section('c')
    application(retry(), target)
    replaced = application(retry(retries=1), target)
    assert target.__retry__ is replaced

    class Recording(RetryLooper):
        pass

    monkeypatch.setattr(retry_module, 'RetryLooper', Recording)
    assert type(application(retry(), Section())) is Recording
    assert type(application(decorator, Section())) is RetryLooper


def test_module_shape():
    assert retry is RetryDecorator and retry_module.__harnit_infra__ is True
    assert retry_module.logger.name == 'zelvo.harnit.retry'
    assert RETRY_PATTERN == r'\s*\[Retry \d+\]'
    names = [n for n in vars(retry_module) if n in (
        'logging', 'Iterable', 'DefaultLooper', 'logger', 'RETRY_SUFFIX', 'RETRY_PATTERN',
        'RetryLooper', 'RetryDecorator', 'retryable', 'get_retry_iterations', 'should_retry', 'retry')]
    assert names == ['logging', 'Iterable', 'DefaultLooper', 'logger', 'RETRY_SUFFIX', 'RETRY_PATTERN',
                     'RetryLooper', 'RetryDecorator', 'retryable', 'get_retry_iterations',
                     'should_retry', 'retry']
    assert RetryLooper.__bases__ == (DefaultLooper,)


def test_package_reexports():
    import zelvo.harnit as harnit
    assert harnit.loop is importlib.import_module('zelvo.harnit.loop').loop
    assert harnit.retry is RetryDecorator
