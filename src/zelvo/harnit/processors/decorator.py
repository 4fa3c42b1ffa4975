"""Global processors (placeholder until the processor machinery lands).

``discover_global_processors(module)`` merges the script module's
``global_processors`` dictionary, when it has one, into the one
process-wide store of global processors (its ``update``) and returns that
store, the same object on every call.
"""

from .store import ProcessorStore

__harnit_infra__ = True

_global_processors = ProcessorStore()


def discover_global_processors(module):
    """The process-wide store, with the module's ``global_processors`` merged in."""
    data = getattr(module, 'global_processors', None)
    if isinstance(data, dict):
        _global_processors.update(data)
    return _global_processors
