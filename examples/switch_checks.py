"""Interface and VLAN checks on an access switch.

A small test script: the common setup connects to the switch and checks its
software version, the probant InterfaceStatus checks each uplink (one test
looped over the uplinks), the probant VlanConfig checks the configured VLANs,
and the common cleanup disconnects.  The switch is simulated so the script
runs anywhere; uplink Gi0/2 is down, so one step of the looped test fails.
"""

import logging

from zelvo.harnit import (CommonCleanup, CommonSetup, Probant, cleanup, setup,
                          subsection, test)

logger = logging.getLogger(__name__)

parameters = {
    'device_name': 'edge-sw1',
    'min_version': (15, 2),
    'vlans': [10, 20, 30],
}

UPLINKS = ['Gi0/1', 'Gi0/2']


class SimulatedSwitch:
    """Answers the few show commands the script needs."""

    def __init__(self, name):
        self.name = name
        self.connected = False
        self.counters_cleared = 0

    def connect(self):
        logger.info('connecting to %s', self.name)
        self.connected = True

    def disconnect(self):
        logger.info('disconnecting from %s', self.name)
        self.connected = False

    def version(self):
        return (15, 2, 7)

    def interfaces(self):
        return {'Gi0/1': 'up', 'Gi0/2': 'down', 'Gi0/3': 'up'}

    def vlans(self):
        return {1: 'default', 10: 'users', 20: 'voice', 30: 'printers'}

    def clear_counters(self):
        self.counters_cleared += 1


class common_setup(CommonSetup):
    """Connect to the switch and check it runs a supported release."""

    @subsection
    def connect(self, testscript, device_name):
        switch = SimulatedSwitch(device_name)
        switch.connect()
        testscript.parameters['switch'] = switch

    @subsection
    def check_version(self, steps, switch, min_version):
        with steps.start('read the software version') as step:
            version = switch.version()
            step.passed('running %s' % '.'.join(map(str, version)))
        with steps.start('release is %s or later' % '.'.join(map(str, min_version))):
            assert version[:2] >= tuple(min_version)


class InterfaceStatus(Probant):
    """Every uplink exists and is up."""

    @setup
    def read_interfaces(self, switch):
        self.parameters['status'] = switch.interfaces()

    @test.loop(uplink=UPLINKS)
    def uplink_is_up(self, steps, status, uplink):
        with steps.start('%s exists' % uplink):
            assert uplink in status, '%s is missing' % uplink
        with steps.start('%s is up' % uplink) as step:
            if status[uplink] != 'up':
                step.failed('%s is %s' % (uplink, status[uplink]))

    @cleanup
    def clear_counters(self, switch):
        switch.clear_counters()


class VlanConfig(Probant):
    """The VLANs the site needs are configured."""

    @setup
    def read_vlans(self, switch):
        self.parameters['configured'] = switch.vlans()

    @test
    def required_vlans_present(self, steps, configured, vlans):
        for vlan in vlans:
            with steps.start('VLAN %d is configured' % vlan, continue_=True):
                assert vlan in configured

    @test
    def default_vlan_untouched(self, configured):
        assert configured.get(1) == 'default'

    @cleanup
    def forget_vlans(self):
        self.parameters.pop('configured', None)


class common_cleanup(CommonCleanup):
    """Leave the switch as it was found."""

    @subsection
    def disconnect(self, switch):
        switch.disconnect()


if __name__ == '__main__':
    import sys

    from zelvo.harnit.main import main
    from zelvo.results import Passed, Passx

    # main() runs this module with the command line's harness options and
    # returns the rolled-up result (None when nothing could be rolled up);
    # the exit status says whether the script passed.
    result = main()
    sys.exit(0 if result in (Passed, Passx) else 1)
