import pytest

from zelvo.harnit import commons, probant, runtime

CommonSetup, CommonCleanup = commons.CommonSetup, commons.CommonCleanup
Probant = probant.Probant


@pytest.mark.parametrize('base, uid, text, kind', [
    (CommonSetup, 'common_setup', 'common setup', 'CommonSetup'),
    (CommonCleanup, 'common_cleanup', 'common cleanup', 'CommonCleanup')])
def test_common_identity(base, uid, text, kind):
    class Mine(base):
        """Doc of mine."""
    obj = Mine(parent=None)
    assert (obj.uid, str(obj), obj.__context_type__) == (uid, text, kind)
    assert Mine.__uid__ == obj.uid == base.__uid__
    assert obj.description == 'Doc of mine.'
    obj.uid = 'other'
    assert obj.uid == uid
    assert Mine() == Mine() and hash(Mine()) == hash(Mine())
    with pytest.raises(TypeError, match='uid'):
        Mine(uid='x')
    with pytest.raises(TypeError, match='uid'):
        Mine('x')


def test_setup_and_cleanup_never_equal():
    assert CommonSetup() != CommonCleanup()


def test_common_iteration_uses_common_registry(monkeypatch):
    monkeypatch.setattr(runtime.discoverer, 'common', lambda t: ['sub'],
                        raising=False)
    monkeypatch.setattr(runtime.discoverer, 'probant', lambda t: ['wrong'],
                        raising=False)
    assert list(CommonSetup()) == ['sub']

    class Own(CommonSetup):
        discoverer = staticmethod(lambda t: ['own'])
    assert list(Own()) == ['own']
    monkeypatch.delattr(runtime.discoverer, 'common')
    with pytest.raises(AttributeError):
        iter(Own())


def test_direct_common_subclass_gets_container_fallback():
    class Shared(commons.Common):
        pass
    assert Shared().uid == 'Shared'


class TestProbant:
    def test_identity(self):
        class Tc(Probant):
            pass
        tc = Tc('tc_login')
        assert str(tc) == 'probant tc_login'
        assert tc.__context_type__ == 'Probant'
        assert tc.probant_type == 'harnit'

    def test_groups(self):
        class Bare(Probant):
            pass

        class Grouped(Probant):
            groups = ['a', 'b']

        class Text(Probant):
            groups = 'sanity'
        one, two = Bare(), Bare()
        assert one.groups == [] and one.groups is not two.groups
        g1, g2 = Grouped(), Grouped()
        assert g1.groups is Grouped.groups
        g1.groups.append('c')
        assert g2.groups == ['a', 'b', 'c']
        assert Text().groups == ['sanity']

    def test_probant_type_always_harnit(self):
        class Tc(Probant):
            probant_type = 'trigger'
        assert Tc().probant_type == 'harnit'


@pytest.mark.parametrize('kind', ['probant', 'common setup', 'common cleanup'])
def test_an_init_between_the_item_classes_is_called_with_the_arguments(kind):
    # A class of the user's placed between the harness's own classes in the
    # resolution order receives the initialiser's arguments on its way up.
    from zelvo.harnit.container import TestContainer
    from zelvo.harnit.base import TestItem
    seen = []

    class Between(TestContainer if kind == 'probant' else TestItem):
        def __init__(self, *args, **kwargs):
            seen.append((args, sorted(kwargs)))
            super().__init__(*args, **kwargs)

    base = {'probant': Probant, 'common setup': CommonSetup, 'common cleanup': CommonCleanup}[kind]

    class Mine(base, Between):
        pass

    if kind == 'probant':  # between Probant and TestContainer
        obj = Mine(None, parent=None)
        assert seen == [((None,), ['parent'])]
    else:  # between TestContainer and TestItem
        obj = Mine(parent=None)
        assert seen == [((), ['description', 'parent', 'uid'])]
    assert obj.parent is None and obj.uid == (
        'Mine' if kind == 'probant' else kind.replace(' ', '_'))
