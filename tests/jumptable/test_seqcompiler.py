"""SeqCompiler: the straight-line jump-table builder over an SRAM image."""
import types

import pytest

import src.jumptable
from src.jumptable import common, seqcompiler
from src.jumptable.jumptable import Jumptable
from src.jumptable.seqcompiler import SeqCompiler
from src.sram import Sram


class Wave:
    """Test-local waveform: a name and n zero samples per period."""

    def __init__(self, name, samples):
        self.name = name
        self.samples = samples

    def getContent(self, cycle=1):
        return bytes(2 * int(self.samples * cycle))


class Image:
    """Any object with getSramAddressList() and BaseAddress serves as the image."""
    BaseAddress = 0x40

    def getSramAddressList(self):
        return {"A": (0x40, 0x42, 20), "W": (0x43, 0x44, 16)}


def real_image():
    sram = Sram()  # 8 samples a word: A takes words 0..2, W words 3..4
    sram.addWave(Wave("A", 20), 1)
    sram.addWave(Wave("W", 16), 1)
    return sram


@pytest.fixture(params=["Sram", "image"])
def image(request):
    return real_image() if request.param == "Sram" else Image()


@pytest.fixture
def sc(image):
    return SeqCompiler(image)


def base(sc):
    return sc._sram.BaseAddress


T = Jumptable()  # only its factories are used, to spell the entries expected


def test_worked_example(sc):
    B, S = base(sc), sc._sram.getSramAddressList()["W"][1]
    sc.addWave("W")
    assert sc._optAddress == S
    for op in [(common.OP_TRIG,), (common.OP_IDLE, 4), (common.OP_NOP,), (common.OP_JUMP, B), (common.OP_END,)]:
        assert sc.addOpt(*op) is None
    assert list(sc.compile()) == [T.trig(S, S), T.idle(4, S + 1, S + 1), T.nop(S + 1, S + 1), T.jump(3, S + 2, B),
                                  T.end(S + 3, S + 3)]
    assert sc._optAddress == S + 3


def test_new_builder_holds_an_empty_table_at_the_base_address(sc):
    assert sc.compile().length() == 0
    assert sc._optAddress == base(sc)
    assert sc._sramAddressList == sc._sram.getSramAddressList()


@pytest.mark.parametrize("ops, expected, moved", [
    ([(common.OP_NOP,)], lambda B: [T.nop(B - 1, B - 1)], 0),
    ([(common.OP_NOP,), (common.OP_NOP,)], lambda B: [T.nop(B - 1, B - 1)] * 2, 0),
    ([(common.OP_END,), (common.OP_END,)], lambda B: [T.end(B, B)] * 2, 0),
    ([(common.OP_END, 1, 2)], lambda B: [T.end(B, B)], 0),
    ([(common.OP_IDLE,)], lambda B: [T.idle(0, B, B)], 1),
    ([(common.OP_FIBER, 3)], lambda B: [T.fiber(3, 0, B, B)], 1),
    ([(common.OP_FIBER, 3, 7)], lambda B: [T.fiber(3, 7, B, B)], 1),
    ([(common.OP_TRIG,), (common.OP_TRIG,), (common.OP_JUMP, 5)],
     lambda B: [T.trig(B, B), T.trig(B + 1, B + 1), T.jump(2, B + 2, 5)], 3),
], ids=["nop", "two-nops", "two-ends", "end-ignores-args", "idle-default", "fiber-default-value", "fiber",
        "jump-entry-number"])
def test_operations(sc, ops, expected, moved):
    B = base(sc)
    for op in ops:
        sc.addOpt(*op)
    assert list(sc.compile()) == expected(B)
    assert sc._optAddress == B + moved


@pytest.mark.parametrize("op", [
    (common.OP_IDLE, True), (common.OP_IDLE, 2.0), (common.OP_IDLE, 1, 2), (common.OP_NOP, 1), (common.OP_TRIG, 1),
    (common.OP_JUMP,), (common.OP_FIBER, 1, 2, 3), (common.OP_FIBER, None), (common.OP_FIBER, 1, False),
])
def test_arguments_that_do_not_fit_raise_and_change_nothing(sc, op):
    with pytest.raises(TypeError):
        sc.addOpt(*op)
    assert sc.compile().length() == 0
    assert sc._optAddress == base(sc)


def test_type_errors_name_the_argument(sc):
    with pytest.raises(TypeError, match=r"Argument 'n' has incorrect type \(expected int, got bool\)"):
        sc.addOpt(common.OP_IDLE, True)
    with pytest.raises(TypeError, match=r"__idle\(\) takes from 1 to 2 positional arguments but 3 were given"):
        sc.addOpt(common.OP_IDLE, 1, 2)
    with pytest.raises(TypeError, match=r"__jump\(\) missing 1 required positional argument: 'to_address'"):
        sc.addOpt(common.OP_JUMP)


def test_opcode_by_keyword_only_without_arguments(sc):
    sc.addOpt(opCode=common.OP_TRIG)
    assert sc.compile().length() == 1
    with pytest.raises(TypeError):
        sc.addOpt(4, opCode=common.OP_IDLE)


@pytest.mark.parametrize("name, error", [(None, TypeError), (type("Name", (str,), {})("W"), TypeError),
                                         (b"W", TypeError), ("missing", KeyError)])
def test_add_wave_errors_leave_the_cursor(sc, name, error):
    with pytest.raises(error):
        sc.addWave(name)
    assert sc._optAddress == base(sc)


def test_add_wave_moves_the_cursor_back(sc):
    sc.addWave("W")
    sc.addOpt(common.OP_TRIG)
    sc.addWave("A")
    assert sc._optAddress == sc._sramAddressList["A"][1]
    sc.addOpt(common.OP_TRIG)
    assert [e.from_address for e in sc.compile()] == [sc._sramAddressList["W"][1], sc._sramAddressList["A"][1]]


def test_add_wave_entry_without_stop_address(image):
    image.getSramAddressList = lambda: {"short": (7,)}
    sc = SeqCompiler(image)
    with pytest.raises(IndexError):
        sc.addWave("short")
    assert sc._optAddress == image.BaseAddress


def test_unknown_opcode_prints_the_logger_and_warns(sc, capsys, logs):
    sc.addOpt(99, 1, 2)
    assert capsys.readouterr().out == str(sc.logger) + "\n"
    assert [(r.name, r.levelname, r.getMessage()) for r in logs.records] == [
        ("SeqCompiler", "WARNING", "Unknown optcode: 99")]
    assert sc.compile().length() == 0
    assert sc._optAddress == base(sc)


def test_compile_hands_out_the_live_table_and_init_starts_over(sc):
    table = sc.compile()
    assert sc.compile() is table
    sc.addOpt(common.OP_TRIG)
    assert table.length() == 1
    sc.init()
    assert sc.compile() is not table and sc.compile().length() == 0
    assert table.length() == 1
    assert sc._optAddress == base(sc)


def test_opcodes_are_read_from_common_at_each_call(sc, monkeypatch):
    monkeypatch.setattr(common, "OP_TRIG", 42)
    sc.addOpt(42)
    assert list(sc.compile()) == [T.trig(base(sc), base(sc))]
    monkeypatch.delattr(common, "OP_FIBER")
    with pytest.raises(AttributeError, match="OP_FIBER"):
        sc.addOpt(common.OP_NOP)  # the tests run in order IDLE, END, FIBER, ...
    sc.addOpt(common.OP_END)  # matched before the missing constant is reached
    assert sc.compile().length() == 2


def test_opcode_matches_by_equality(sc):
    class Op:
        def __eq__(self, other):
            return other == common.OP_FIBER

    sc.addOpt(Op(), 2, 9)
    assert list(sc.compile()) == [T.fiber(2, 9, base(sc), base(sc))]


def test_cursor_moves_only_after_a_successful_append(sc, monkeypatch):
    class Refusing(Jumptable):
        def append(self, entry):
            raise RuntimeError("full")

    monkeypatch.setattr(seqcompiler, "Jumptable", Refusing)
    sc.init()
    for op in [(common.OP_TRIG,), (common.OP_IDLE, 1), (common.OP_JUMP, 0)]:
        with pytest.raises(RuntimeError, match="full"):
            sc.addOpt(*op)
    assert sc._optAddress == base(sc)


def test_factory_errors_propagate(sc):
    with pytest.raises(ValueError):
        sc.addOpt(common.OP_IDLE, -1)  # this table refuses a negative idle
    with pytest.raises(TypeError):
        sc.addOpt(common.OP_JUMP, "far")
    assert sc.compile().length() == 0 and sc._optAddress == base(sc)


class TestLogger:
    def test_given_logger_is_used_without_get_logger(self, image, monkeypatch):
        monkeypatch.setattr(seqcompiler, "getLogger", lambda **kw: pytest.fail("getLogger called"))
        mine = object()
        assert SeqCompiler(image, logger=mine, other=1).logger is mine

    @pytest.mark.parametrize("kwargs, level", [({}, "INFO"), ({"log_level": "DEBUG"}, "DEBUG"),
                                               ({"logger": None, "log_level": 10}, 10)])
    def test_get_logger_is_looked_up_at_call_time(self, image, monkeypatch, kwargs, level):
        calls, mine = [], object()

        def fake(**kw):
            calls.append(kw)
            return False, mine  # not created: no warning, no error

        monkeypatch.setattr(seqcompiler, "getLogger", fake)
        assert SeqCompiler(image, **kwargs).logger is mine
        assert calls == [{"name": "SeqCompiler", "log_level": level}]

    @pytest.mark.parametrize("answer, error, text", [
        ((1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)"),
        ((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ])
    def test_answer_must_unpack_into_two(self, image, monkeypatch, answer, error, text):
        monkeypatch.setattr(seqcompiler, "getLogger", lambda **kw: answer)
        with pytest.raises(error, match=text):
            SeqCompiler(image)


def test_class_and_module_surface():
    assert src.jumptable.SeqCompiler is SeqCompiler
    assert seqcompiler.Jumptable is Jumptable and seqcompiler.common is common and seqcompiler.Sram is Sram
    for name in ["idle", "end", "fiber", "nop", "trig", "jump"]:
        f = getattr(SeqCompiler, "_SeqCompiler__" + name)
        assert (f.__name__, f.__qualname__) == ("__" + name, "SeqCompiler.__" + name)
        assert not hasattr(SeqCompiler, "__" + name)
    assert "unsafe" in SeqCompiler._SeqCompiler__jump.__doc__
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'sram'"):
        SeqCompiler()
