"""The waveform base: an abstract class that scripts subclass, and the lookup
of a waveform class by a fragment of its name through the subclass tree."""
import abc

import pytest

from src.wave.samplewaver import SampleWaver
from src.wave.waver import Waver


def complete(name, base):
    """A subclass implementing the three abstract operations."""
    return type(name, (base,), {
        "getContent": lambda self, cycle=1: b"",
        "getArray": lambda self, cycle=1: [],
        "getTicks": lambda self, cycle: 0,
    })


class TestAbstractBase:
    def test_waver_cannot_be_instantiated(self):
        assert type(Waver) is abc.ABCMeta
        assert Waver.__abstractmethods__ == {"getContent", "getArray", "getTicks"}
        with pytest.raises(TypeError, match="abstract"):
            Waver("x")

    @pytest.mark.parametrize("missing", ["getContent", "getArray", "getTicks"])
    def test_a_subclass_missing_one_operation_cannot_be_instantiated(self, missing):
        ops = {"getContent": lambda self, cycle=1: b"", "getArray": lambda self, cycle=1: [],
               "getTicks": lambda self, cycle: 0}
        del ops[missing]
        partial = type("Partial", (Waver,), ops)
        with pytest.raises(TypeError, match=missing):
            partial("x")

    def test_a_complete_subclass_reports_its_own_class_and_keeps_the_name(self):
        cls = complete("Sine", Waver)
        w = cls("s1")
        assert list(w.__dict__.items()) == [("cls", "Sine"), ("name", "s1")]
        assert cls(5).name == 5  # stored unchanged, unchecked
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
            cls()

    def test_base_operations_return_none_with_their_signatures(self):
        class Through(Waver):
            def getContent(self, cycle=1):
                return super().getContent(cycle=cycle)

            def getArray(self, cycle=1):
                return super().getArray(cycle)

            def getTicks(self, cycle):
                return super().getTicks(cycle)

        t = Through("t")
        assert t.getContent() is None and t.getArray(2.5) is None and t.getTicks(cycle=3) is None
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'cycle'"):
            Waver.getTicks(t)
        assert Waver.getTicks.__annotations__ == {"return": int}
        assert Waver.getContent.__isabstractmethod__ and Waver.__module__ == "src.wave.waver"


@pytest.fixture
def tree():
    """Root
         Bravo
           DeltaMatch
             EchoMatch
         CharlieMatch
         Foxtrot (its own lookup overridden)
    """
    root = complete("Root", Waver)
    bravo = complete("Bravo", root)
    delta = complete("DeltaMatch", bravo)
    echo = complete("EchoMatch", delta)
    charlie = complete("CharlieMatch", root)

    class Foxtrot(root):
        @classmethod
        def getWaverClassbyName(cls, name):
            if name == "boom":
                raise KeyError(name)
            return "from Foxtrot" if name == "ask Foxtrot" else None

    return {c.__name__: c for c in (root, bravo, delta, echo, charlie, Foxtrot)}


class TestLookupByName:
    @pytest.mark.parametrize("start, name, found", [
        ("Root", "Match", "DeltaMatch"),        # depth-first: before the later sibling that matches too
        ("Root", "Charlie", "CharlieMatch"),
        ("Root", "Echo", "EchoMatch"),
        ("Root", "", "Bravo"),                  # the empty text is in every name: first direct subclass
        ("Root", "Root", None),                 # the searched class itself is never a candidate
        ("Root", "match", None),                # case-sensitive
        ("Bravo", "Match", "DeltaMatch"),
        ("DeltaMatch", "Match", "EchoMatch"),
        ("EchoMatch", "", None),                # no subclasses
        ("CharlieMatch", "Delta", None),        # searches only below the class it is called on
    ])
    def test_depth_first_pre_order_containment(self, tree, start, name, found):
        result = tree[start].getWaverClassbyName(name)
        assert result is (tree[found] if found else None)

    def test_an_override_below_takes_part(self, tree):
        assert tree["Root"].getWaverClassbyName("ask Foxtrot") == "from Foxtrot"
        with pytest.raises(KeyError):
            tree["Root"].getWaverClassbyName("boom")

    def test_classes_made_later_are_found(self, tree):
        assert tree["Root"].getWaverClassbyName("Golf") is None
        golf = complete("Golf", tree["CharlieMatch"])
        assert tree["Root"].getWaverClassbyName("Golf") is golf

    def test_a_name_that_is_not_text_fails_on_the_first_test(self, tree):
        with pytest.raises(TypeError, match="requires string as left operand"):
            tree["Root"].getWaverClassbyName(5)
        assert tree["EchoMatch"].getWaverClassbyName(5) is None

    @pytest.mark.parametrize("name", ["SampleWaver", "Sample", "Waver", "leWa", ""])
    def test_sample_waver_is_found_from_the_base(self, name):
        assert Waver.getWaverClassbyName(name) is SampleWaver

    def test_lookup_on_sample_waver_searches_its_subclasses(self):
        assert SampleWaver.getWaverClassbyName("Zulu") is None
        zulu = type("ZuluSampleWaver", (SampleWaver,), {})
        assert SampleWaver.getWaverClassbyName("Zulu") is zulu
