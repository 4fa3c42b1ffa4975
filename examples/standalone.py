"""Run the example test script standalone and print its results.

Does what the harness's runner does with a script: resets the executer and
gives it the run options, loads the script into a TestScript, applies the
(absent) datafile and the random order option, copies the filters into the
script and calls it inside its report context.  A small reporter records
every node it is asked to report, so the results tree can be printed after
the run.
"""

import logging
import pathlib
import sys

from zelvo.harnit import executer
from zelvo.harnit.script import TestScript

SCRIPT = pathlib.Path(__file__).with_name('switch_checks.py')


class TreeReporter:
    """Records the run's nodes in the order they start, with their depth."""

    def __init__(self, section=None, parent=None):
        self.section = section
        self.parent = parent
        self.depth = parent.depth + 1 if parent is not None else -1
        self.nodes = parent.nodes if parent is not None else []

    def child(self, section):
        return TreeReporter(section, parent=self)

    def start(self):
        self.nodes.append(self)

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        pass

    def print_tree(self, out=sys.stdout):
        for node in self.nodes:
            section = node.section
            label = str(section.uid)
            name = getattr(section, 'name', None)
            if isinstance(name, str) and name not in label:
                label = '%s: %s' % (label, name)  # steps: "STEP 1: <name>"
            out.write('%s%-*s %s\n' % ('  ' * node.depth, 56 - 2 * node.depth, label,
                                       str(getattr(section, 'result', None)).upper()))


def run(script_path=SCRIPT, datafile=None):
    executer.reset()
    executer.uids = None
    executer.groups = None
    executer.exclude_uids = None
    executer.pdb = False
    executer.max_failures = None
    root = TreeReporter()
    script = TestScript.from_source(str(script_path), reporter=root)
    script.load_datafile(datafile)
    script.randomize(False)
    script.uids = executer.uids
    script.groups = executer.groups
    with script:
        result = script()
        root.print_tree()
    return result


def main():
    logging.basicConfig(level=logging.INFO, format='%(levelname)-7s %(name)s: %(message)s')
    result = run()
    print('Result of %s: %s' % (SCRIPT.name, str(result).upper()))


if __name__ == '__main__':
    main()
