"""Every node the reporters see has an id object: the common containers and
the trigger test case a retry reuses, too."""
import types

import pytest

from zelvo import results
from zelvo.harnit import base
from zelvo.harnit.commons import CommonSetup, CommonCleanup
from zelvo.results import TestableId


@pytest.mark.parametrize('cls, text', [(CommonSetup, 'common_setup'),
                                       (CommonCleanup, 'common_cleanup')])
def test_common_containers_have_an_id_path(cls, text):
    script = base.TestItem(uid='bgp_check', parameters={})
    common = cls(parent=script)
    uid = common.uid
    assert isinstance(uid, TestableId) and uid == text and str(common) == text.replace('_', ' ')
    assert uid.full == 'bgp_check/' + text and uid.list == ['bgp_check', text]
    uid.list = ['T7', text]
    assert common.uid.full == 'T7/' + text  # the same object stays
    common.uid = 'elsewhere'
    assert common.uid == text


def test_retried_trigger_gets_an_id_object(monkeypatch):
    import time
    from zelvo.harnit import discovery
    from zelvo.harnit.retry import retry

    monkeypatch.setattr(time, 'sleep', lambda seconds: None)
    item = retry(retries=1, retry_wait=0)(types.SimpleNamespace(
        uid='trig', result=results.Failed, parameters={}, probant_type='trigger', parent=None))
    target = types.SimpleNamespace(uid=TestableId('bgp_check'))
    again = next(discovery.retry_generator(section=item, target=target, last_run_yielded=item,
                                           retry_data={'retries': 1}))
    assert again is item and isinstance(item.uid, TestableId)
    assert item.uid.full == 'bgp_check/trig [Retry 1]'
