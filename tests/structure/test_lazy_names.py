"""Names the package and the runner import on first use: a fresh import
leaves their modules unloaded, and each name, once read, is the very object
of the module that defines it (read directly, through `from ... import`,
or patched by a test)."""

import json
import subprocess
import sys

import pytest

# (module, name, defining module, its attribute)
LAZY = [
    ('zelvo.harnit', 'StandaloneReporter', 'zelvo.harnit.reporter.default', 'StandaloneReporter'),
    ('zelvo.harnit.processors', 'ProbantProcessor', 'zelvo.harnit.processors.filters', 'ProbantProcessor'),
    ('zelvo.harnit.processors', 'MajorSectionsProcessor', 'zelvo.harnit.processors.filters',
     'MajorSectionsProcessor'),
    ('zelvo.harnit.main', 'argparse', 'argparse', None),
    ('zelvo.harnit.main', 'logic_str', 'zelvo.datastructures.logic', 'logic_str'),
    ('zelvo.harnit.main', 'PauseOnPhrase', 'zelvo.harnit.utils.pause', 'PauseOnPhrase'),
    ('zelvo.harnit.main', 'StandaloneReporter', 'zelvo.harnit.reporter.default', 'StandaloneReporter'),
    ('zelvo.harnit.main', 'Zelvo_HelpFormatter', 'zelvo.utils.parser', 'Zelvo_HelpFormatter'),
    ('zelvo.harnit.script', 'DatafileLoader', 'zelvo.harnit.datafile', 'DatafileLoader'),
    ('zelvo.harnit.steps.implementation', 'StepsDebugLoader', 'zelvo.harnit.steps.loader', 'StepsDebugLoader'),
    ('zelvo.harnit.steps.implementation', 'SchemaUnsupportedKeyError', 'zelvo.utils.exceptions',
     'SchemaUnsupportedKeyError'),
]

# Modules a plain import of the package and the runner leaves unloaded.
NOT_LOADED = sorted({source for _, _, source, _ in LAZY} | {'gettext', 'yaml'})

PROBE = r'''
import importlib, json, sys
import zelvo.harnit, zelvo.harnit.main
unloaded = sorted(name for name in json.loads(sys.argv[1]) if name not in sys.modules)
same = []
for module, name, source, attr in json.loads(sys.argv[2]):
    value = getattr(importlib.import_module(module), name)
    target = importlib.import_module(source)
    same.append(value is (target if attr is None else getattr(target, attr)))
parser = zelvo.harnit.main.HarnitArgumentParser
same.append(parser is zelvo.harnit.main.HarnitArgumentParser
            and issubclass(parser, zelvo.harnit.main.argparse.ArgumentParser)
            and parser.__module__ == 'zelvo.harnit.main')
json.dump({'unloaded': unloaded, 'same': same}, sys.stdout)
'''


def test_import_leaves_them_unloaded_and_reading_gives_the_defining_object():
    done = subprocess.run([sys.executable, '-c', PROBE, json.dumps(NOT_LOADED), json.dumps(LAZY)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen == {'unloaded': NOT_LOADED, 'same': [True] * (len(LAZY) + 1)}


@pytest.mark.parametrize('module, name, source, attr', LAZY)
def test_from_import_gives_the_defining_object(module, name, source, attr):
    namespace = {}
    exec('from %s import %s as value' % (module, name), namespace)
    target = __import__(source, fromlist=['_'])
    assert namespace['value'] is (target if attr is None else getattr(target, attr))


@pytest.mark.parametrize('module', sorted({module for module, _, _, _ in LAZY}))
def test_other_names_still_raise_attribute_error(module):
    target = __import__(module, fromlist=['_'])
    with pytest.raises(AttributeError, match="has no attribute 'no_such_name'"):
        getattr(target, 'no_such_name')



def test_star_import_gives_what_a_script_writes_with():
    names = {}
    exec('from zelvo.harnit import *', names)
    assert {'skip', 'skipIf', 'skipUnless', 'CommonSetup', 'Probant', 'CommonCleanup', 'subsection', 'setup',
            'test', 'cleanup', 'loop', 'retry', 'parametrize', 'processors', 'Steps'} <= set(names)
