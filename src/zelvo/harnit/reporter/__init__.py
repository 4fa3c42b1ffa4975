"""Reporters of a run: the standalone reporter and the job runner's."""

__harnit_infra__ = True


def __getattr__(name):
    # importing the standalone reporter loads the containers: done on first use
    if name == 'StandaloneReporter':
        from .default import StandaloneReporter
        globals()[name] = StandaloneReporter
        return StandaloneReporter
    raise AttributeError('module %r has no attribute %r' % (__name__, name))
