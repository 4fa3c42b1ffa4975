"""Raise a result signal out of a function, as a section would, and catch it."""
from zelvo.harnit import HarnitFailedSignal
from zelvo.harnit.signals import ResultSignal


def check_link():
    try:
        raise HarnitFailedSignal('link down')
    except Exception:  # a script's own handler never swallows a signal
        raise AssertionError('signal caught as an ordinary exception')


try:
    check_link()
except ResultSignal as signal:
    print('result: %s (%s)' % (signal.result, signal.result.reason))
