"""Steps of a section: the ``steps`` container, the step context and step
debugging."""

from .implementation import (  # noqa: F401
    CFG_STEPS_CONTINUE,
    DEFAULT_STEPS_CONTINUE,
    Step,
    StepDetail,
    StepSource,
    Steps,
)

__all__ = ['Steps', 'Step', 'StepDetail', 'StepSource', 'CFG_STEPS_CONTINUE',
           'DEFAULT_STEPS_CONTINUE']
