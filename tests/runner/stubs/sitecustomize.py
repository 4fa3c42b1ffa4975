"""Stands in for the standalone reporter while it is not installed.

Only when ``zelvo.harnit.reporter`` cannot be found otherwise: a root
reporter that logs each reported node with its result and "No Results To
Show" when nothing was reported.
"""

import importlib.abc
import importlib.machinery
import importlib.util
import logging
import sys

NAME = 'zelvo.harnit.reporter'


class StandaloneReporter(object):
    def __init__(self, item=None, parent=None):
        self.item = item
        self.parent = parent
        self.children = []

    def child(self, item):
        node = StandaloneReporter(item, self)
        self.children.append(node)
        return node

    processor = child

    def start(self, *args):
        pass

    def stop(self, *args):
        pass

    def log_summary(self):
        log = logging.getLogger(NAME)

        def walk(node, depth):
            for child in node.children:
                log.info('%s%s %s', '  ' * depth, child.item.uid,
                         str(getattr(child.item, 'result', '')).upper())
                walk(child, depth + 1)
        if not self.children:
            log.info('No Results To Show')
        walk(self, 0)


class _Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        if name != NAME:
            return None
        if importlib.machinery.PathFinder.find_spec(name, path) is not None:
            return None
        return importlib.util.spec_from_loader(name, self, is_package=True)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.StandaloneReporter = StandaloneReporter


def install():
    if not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())


install()
