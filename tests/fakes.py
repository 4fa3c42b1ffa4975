"""Fakes shared by every test folder: a recording reporter and a testbed.

``import fakes`` works from any test (the tests folder is on the path).

``RecordingReporter`` is one node reporter of the run: ``child(item)`` and
``processor(item)`` make the reporter of a child node, ``start()`` and
``stop(exc_type, exc_value, traceback)`` frame the node; every call is
appended to one journal shared by the whole tree, as tuples
``(call, label, ...)`` where ``label`` is the node's uid text (``'root'``
for the root; an item without a uid yet, such as a script whose reporter is
taken before its uid is set, is ``None`` in the journal of that call and
labels its node by its uid once it has one): ``('child', parent, uid)``, ``('processor', parent, uid)``,
``('start', label, *args)`` and ``('stop', label, exc_type name or None)``.
A node made by ``processor`` is a processor reporter: it takes
``start(num, processor_type=None)`` and ``stop()`` only, and refuses other
arguments with TypeError.  ``child`` gives None (the item is not reported)
for an item whose uid text is in ``refuse`` (passed on to the children).
An attribute missing on a node reporter resolves on its parents up to the
root, as the run's reporters do.  ``log_summary()`` on the
root journals ``('log_summary', label)``.  A reporter made with
``client=`` (a ``RecordingClient``) carries the job runner's reporting
client as ``client``.

``RecordingClient`` stands for the job runner's reporting client: every
call is appended to ``calls`` as ``(name, kwargs)``; ``start_section``
opens a section on a stack (its record holds ``id`` and ``idlist``, the
open ids from the outermost), ``get_section()`` gives the innermost open
record (``{}`` when none is open), and a ``stop_section`` whose ``id`` is
not the innermost open one is kept in ``faults``.

``FakeTestbed``/``FakeDevice``/``FakeConnection`` stand for the device
library's objects: a testbed with ``name``, ``devices`` (name to device,
in order) and ``raw_config``; a device with ``name``, ``alias`` (its name
unless given), ``os``, ``type``, ``connections`` (name to connection
settings), ``is_connected()``, ``execute(cmd)`` (recorded in
``device.executed`` and, as ``('execute', name, cmd)``, in the ``journal``
list it may share with other devices; commands in ``fail_on`` raise) and
``connectionmgr.connections`` (alias to connection object, given as
``active``).  Iterating a testbed yields its devices in order; a
connection object may carry a ``spawn`` whose ``spawn_command`` started it
(``spawn_command=None``: no ``spawn`` attribute at all).
"""

import types


class RecordingReporter:
    """A node reporter that journals every protocol call."""

    processor_node = False  # made by processor(): start(num, type), stop()

    def __init__(self, journal=None, label='root', parent=None, item=None, refuse=(),
                 client=None):
        self.journal = journal if journal is not None else []
        self._label = label
        self.parent = parent
        self.item = item
        self.refuse = refuse
        self.children = []
        if client is not None:
            self.client = client

    def __getattr__(self, name):
        # Attributes missing on a node resolve on its parents.
        parent = self.__dict__.get('parent')
        if parent is None or name.startswith('__'):
            raise AttributeError(name)
        return getattr(parent, name)

    @staticmethod
    def _uid(item):
        uid = getattr(item, 'uid', None)
        return None if uid is None else str(uid)

    @property
    def label(self):
        return self._label if self._label is not None else self._uid(self.item)

    @label.setter
    def label(self, value):
        self._label = value

    def _make(self, item):
        node = type(self)(self.journal, self._uid(item), parent=self, item=item, refuse=self.refuse)
        self.children.append(node)
        return node

    def child(self, item):
        self.journal.append(('child', self.label, self._uid(item)))
        if self._uid(item) in self.refuse:
            return None
        return self._make(item)

    def processor(self, item):
        self.journal.append(('processor', self.label, self._uid(item)))
        node = self._make(item)
        node.processor_node = True
        return node

    def start(self, *args):
        if self.processor_node and not 1 <= len(args) <= 2:
            raise TypeError('a processor reporter starts with (num, processor_type=None)')
        self.journal.append(('start', self.label) + args)

    def stop(self, *args, **kwargs):
        # stop(exc_type=None, exc_value=None, traceback=None); stop() on a
        # processor reporter
        if self.processor_node and (args or kwargs):
            raise TypeError('a processor reporter stops without arguments')
        if len(args) > 3:
            raise TypeError('stop() takes at most 3 arguments')
        exc = dict(zip(('exc_type', 'exc_value', 'traceback'), args), **kwargs)
        exc_type = exc.get('exc_type')
        self.journal.append(('stop', self.label,
                             None if exc_type is None else exc_type.__name__))

    def log_summary(self):
        self.journal.append(('log_summary', self.label))

    def calls(self, *kinds):
        """The journal entries whose call is one of ``kinds`` (all by default)."""
        return [e for e in self.journal if not kinds or e[0] in kinds]


class RecordingClient:
    """The job runner's reporting client, recording every call in order."""

    def __init__(self):
        self.calls = []
        self.stack = []
        self.faults = []
        self.details = []

    def start_task(self, **kwargs):
        self.calls.append(('start_task', kwargs))

    def stop_task(self, **kwargs):
        self.calls.append(('stop_task', kwargs))

    def get_section(self):
        self.calls.append(('get_section', {}))
        return dict(self.stack[-1]) if self.stack else {}

    def start_section(self, **kwargs):
        self.calls.append(('start_section', kwargs))
        above = self.stack[-1]['idlist'] if self.stack else []
        self.stack.append({'id': kwargs.get('id'), 'idlist': above + [kwargs.get('id')]})

    def stop_section(self, **kwargs):
        self.calls.append(('stop_section', kwargs))
        top = self.stack.pop() if self.stack else None
        if top is None or top['id'] != kwargs.get('id'):
            self.faults.append(('stop_section', kwargs.get('id'), top and top['id']))

    def add_detail(self, detail):
        self.calls.append(('add_detail', {'detail': detail}))
        self.details.append(detail)

    def named(self, *names):
        """The recorded calls whose name is one of ``names``."""
        return [(n, kw) for n, kw in self.calls if n in names]


class FakeConnection:
    """A connection object of a device's connection manager."""

    def __init__(self, alias='cli', connected=True, via='a', ip='127.0.0.1', port=23,
                 protocol='telnet', spawn_command=None):
        self.alias = alias
        if spawn_command is not None:
            self.spawn = types.SimpleNamespace(spawn_command=spawn_command)
        self.via = via
        self.ip = ip
        self.port = port
        self.protocol = protocol
        self.connected = connected


class FakeDevice:
    """A device of the testbed."""

    def __init__(self, name, os='ios', type='router', connections=None, fail_on=(),
                 connected=True, alias=None, journal=None, active=None):
        self.name = name
        self.alias = alias if alias is not None else name
        self.journal = journal if journal is not None else []
        self.os = os
        self.type = type
        self.connections = connections if connections is not None else {
            'a': {'protocol': 'telnet', 'ip': '127.0.0.1', 'port': 23}}
        self.fail_on = set(fail_on)
        self.executed = []
        self.connected = connected
        self.connectionmgr = types.SimpleNamespace(connections=dict(active or {}))

    def is_connected(self, *args, **kwargs):
        return self.connected

    def execute(self, cmd, *args, **kwargs):
        self.executed.append(cmd)
        self.journal.append(('execute', self.name, cmd))
        if cmd in self.fail_on:
            raise RuntimeError('device %s refused %s' % (self.name, cmd))
        return 'output of %s' % cmd


class FakeTestbed:
    """A testbed: ``devices`` maps device names to devices, in order."""

    def __init__(self, *devices, name='testbed', raw_config=None):
        self.name = name
        self.devices = {device.name: device for device in devices}
        self.raw_config = raw_config if raw_config is not None else {
            'testbed': {'name': name},
            'devices': {d.name: {'os': d.os, 'type': d.type} for d in devices}}

    def __iter__(self):
        return iter(self.devices.values())


class ResultReporter(RecordingReporter):
    """A RecordingReporter that also keeps every node it served.

    ``nodes`` (on the root) maps each node's path (the labels from the root
    down, joined by "/", e.g. ``Tc/check/PreProcessor-1``) to its item, and
    ``seen`` maps the path to the item's result at the moment the node
    stopped (a processor's enter and exit parts are two nodes).
    """

    def _root(self):
        node = self
        while node.parent is not None:
            node = node.parent
        return node

    def path(self):
        labels = []
        node = self
        while node.parent is not None:
            labels.append(node.label)
            node = node.parent
        return '/'.join(reversed(labels))

    def stop(self, *args, **kwargs):
        super().stop(*args, **kwargs)  # as called: a processor node takes none
        root = self._root()
        root.__dict__.setdefault('nodes', {})[self.path()] = self.item
        root.__dict__.setdefault('seen', {})[self.path()] = getattr(self.item, 'result', None)


def kept_global_processors():
    """A context manager that puts the process-wide processor store's four
    lists back as they were (scripts merge their ``global_processors`` into
    it and nothing else ever clears it), and forgets the script modules
    loaded meanwhile."""
    import contextlib

    import scripts

    @contextlib.contextmanager
    def kept():
        from zelvo.harnit.processors.decorator import discover_global_processors
        store = discover_global_processors(None)
        saved = {kind: list(value) for kind, value in store.items()}
        try:
            with scripts.forgetting():
                yield store
        finally:
            store.update(saved)
    return kept()


def seen_result(reporter, tail):
    """The result a ResultReporter saw for the one node whose path ends with
    ``tail`` (e.g. ``'Tc/check'``)."""
    found = [path for path in reporter.seen if path == tail or path.endswith('/' + tail)]
    assert len(found) == 1, (tail, sorted(reporter.seen))
    return reporter.seen[found[0]]
