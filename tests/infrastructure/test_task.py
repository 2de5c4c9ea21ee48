"""Capture tasks: frames routed by source MAC and type/length field to the
requester that registered for them."""
import inspect
import queue

import pytest

from src.infrastructure import task as task_module
from src.infrastructure.task import CaptureTask, TaskScheduler

MAC, OTHER = bytes.fromhex("02000000 0b01"), bytes.fromhex("02000000 0b02")
DST = bytes.fromhex("02000000 0a01")


def frame(payload, src=MAC, length=70):
    return DST + src + length.to_bytes(2, "big") + payload


class Requester:
    """A control queue that can act as the requester would while the capture
    thread is inside put(): `during_put(n)` runs on the n-th item."""

    def __init__(self, during_put=None, fails=False):
        self.items, self.during_put, self.fails = [], during_put, fails

    def put(self, item, block=True):
        if self.fails:
            raise RuntimeError("queue closed")
        self.items.append((item, block))
        if self.during_put:
            self.during_put(len(self.items))


@pytest.fixture
def sched():
    return TaskScheduler()


class TestInterface:
    def test_module_and_docstrings(self):
        assert task_module.__doc__ == "\n捕获任务及任务调度器对象封装\n" and task_module.Queue is queue.Queue
        assert CaptureTask.__doc__ == "\n    捕获数据包任务对象\n    " and TaskScheduler.__doc__ == "\n    捕获任务调度器\n    "
        assert CaptureTask.__init__.__doc__ == (
            "\n        初始化一个捕获任务\n\n        :param src_mac: bytes, 待接收数据包的源mac地址\n"
            "        :param length: int, 待收数据包的长度字段值\n        :param cnt: int, 待收数据包数量\n"
            "        :param ctl_q: Queue, 控制通信队列\n        ")
        assert TaskScheduler.registry.__doc__ == (
            "\n        注册捕获任务\n\n        :param task: CaptureTask, 待注册的捕获任务\n"
            "        :return flag: bool, 注册是否成功, 如果有冲突将导致注册失败\n        ")
        assert CaptureTask.get_cache.__doc__ == "\n        获取缓存数据, 任务发起方调用, 读回当前cache并设置任务状态为终止\n        "
        assert TaskScheduler.process.__doc__ == "\n        处理数据包\n\n        :param pkt_data: bytes, 数据包内容\n        "

    @pytest.mark.parametrize("method, lines", [
        (CaptureTask.cache, ["缓存数据帧", "", ":param payload: bytes, 数据包中的数据字段",
                             ":return flag: bool, 表示该捕获任务是否可以结束"]),
        (CaptureTask.is_terminated, ["检查任务是否被终止"]),
        (CaptureTask.get_size, ["获取收包数量"]),
        (TaskScheduler.__init__, ["初始化任务调度器"]),
    ])
    def test_method_docstrings(self, method, lines):
        assert method.__doc__ == "\n" + "".join(("        " + line if line else "") + "\n" for line in lines) + " " * 8

    def test_annotations_as_text(self):
        assert CaptureTask.__init__.__annotations__ == {"src_mac": "bytes", "length": "int", "cnt": "int",
                                                        "ctl_q": "Queue"}
        assert [CaptureTask.cache.__annotations__, CaptureTask.get_cache.__annotations__,
                CaptureTask.is_terminated.__annotations__, CaptureTask.get_size.__annotations__] == [
            {"payload": "bytes", "return": "bool"}, {"return": "list"}, {"return": "bool"}, {"return": "int"}]
        assert TaskScheduler.registry.__annotations__ == {"task": "CaptureTask", "return": "bool"}
        assert TaskScheduler.process.__annotations__ == {"return": "None"}
        # and inspect sees them, as it would on the def
        assert str(inspect.signature(CaptureTask.__init__)) == (
            "(self, src_mac: 'bytes', length: 'int', cnt: 'int', ctl_q: 'Queue')")
        assert str(inspect.signature(TaskScheduler().registry)) == "(task: 'CaptureTask') -> 'bool'"

    def test_new_task(self):
        q = queue.Queue()
        t = CaptureTask(src_mac=MAC, length=1282, cnt=3, ctl_q=q)
        assert vars(t) == {"key": MAC + b"\x05\x02", "_cnt": 3, "_cache": [None] * 3, "_recv_cnt": 0, "_ctl_q": q,
                           "_terminated": False}
        assert (t.get_size(), t.is_terminated(), vars(TaskScheduler())) == (0, False, {"_task_dict": {}})
        assert CaptureTask(b"", 65535, -2, q).key == b"\xff\xff" and CaptureTask(b"", 0, -2, q)._cache == []

    @pytest.mark.parametrize("args, error, text", [
        ((bytearray(MAC), 70, 1), TypeError, "Argument 'src_mac' has incorrect type (expected bytes, got bytearray)"),
        ((MAC, True, 1), TypeError, "Argument 'length' has incorrect type (expected int, got bool)"),
        ((MAC, 70.0, 1), TypeError, "Argument 'length' has incorrect type (expected int, got float)"),
        ((MAC, 70, True), TypeError, "Argument 'cnt' has incorrect type (expected int, got bool)"),
        ((MAC, 70, None), TypeError, "Argument 'cnt' has incorrect type (expected int, got NoneType)"),
        ((MAC, 65536, 1), OverflowError, "int too big to convert"),
        ((MAC, 2 ** 70, 1), OverflowError, "int too big to convert"),
        ((MAC, -1, 1), OverflowError, "can't convert negative int to unsigned"),
        ((MAC, -2 ** 70, 1), OverflowError, "can't convert negative int to unsigned"),
        ((MAC, 70), TypeError, "__init__() missing 2 required positional arguments: 'cnt' and 'ctl_q'"),
    ])
    def test_refused_arguments(self, args, error, text):
        with pytest.raises(error) as e:
            CaptureTask(*args, *([queue.Queue()] if len(args) == 3 else []))
        assert str(e.value) == text


class TestRouting:
    def test_a_task_of_three_frames(self, sched):
        q = queue.Queue()
        t = CaptureTask(MAC, 70, 3, q)
        assert sched.registry(t) is True
        results = []
        for i in range(4):
            assert sched.process(frame(bytes([i]) * 70)) is None
            results.append(sched._task_dict[MAC + b"\x00\x46"] is t)
        assert results == [True, True, False, False]  # freed when complete; the fourth frame is ignored
        assert (t.get_size(), t.get_cache()) == (3, [bytes([i]) * 70 for i in range(3)])
        assert [q.get_nowait() for _ in range(q.qsize())] == [0, 0, 0]

    def test_cache_reports_completion(self):
        q = Requester()
        t = CaptureTask(MAC, 70, 2, q)
        assert [t.cache(b"a"), t.cache(b"b")] == [False, True] and q.items == [(0, True)] * 2

    def test_only_the_key_matches(self, sched):
        t = CaptureTask(MAC, 70, 5, Requester())
        sched.registry(t)
        for f in [frame(b"x" * 70, src=OTHER), frame(b"x" * 70, length=71), frame(b"")[:13], b""]:
            sched.process(f)
        assert t.get_size() == 0
        sched.process(frame(b""))  # exactly the 14-byte header: an empty payload
        assert t.get_cache() == [b""]

    def test_registration_conflicts(self, sched):
        first, second = CaptureTask(MAC, 70, 2, Requester()), CaptureTask(MAC, 70, 2, Requester())
        assert sched.registry(first) is True and sched.registry(second) is False
        assert sched._task_dict[first.key] is first
        first.get_cache()
        assert sched.registry(second) is True and sched._task_dict[first.key] is second

    def test_collected_before_any_frame(self, sched):
        q = Requester()
        t = CaptureTask(MAC, 70, 2, q)
        sched.registry(t)
        assert t.get_cache() == [] and t.is_terminated()
        sched.process(frame(b"late"))
        assert sched._task_dict == {t.key: None} and t.get_size() == 0 and q.items == []

    def test_get_cache_twice(self, sched):
        t = CaptureTask(MAC, 70, 3, Requester())
        sched.registry(t)
        sched.process(frame(b"one"))
        a = t.get_cache()
        sched.process(frame(b"two"))  # terminated: the slot is freed, nothing stored
        b = t.get_cache()
        assert a == b == [b"one"] and a is not b


class CountingTask(CaptureTask):
    calls = 0

    def cache(self, payload):
        CountingTask.calls += 1
        return super().cache(payload)


def replaced_on_instance(q):
    t = CaptureTask(MAC, 70, 2, q)
    real = t.cache
    t.cache = lambda payload: (setattr(CountingTask, "calls", CountingTask.calls + 1), real(payload))[1]
    return t


@pytest.mark.parametrize("make", [lambda q: CountingTask(MAC, 70, 2, q), replaced_on_instance])
def test_a_replaced_cache_is_the_one_called(sched, make):
    CountingTask.calls = 0
    t = make(Requester())
    sched.registry(t)
    for p in (b"a", b"b", b"c"):
        sched.process(frame(p))
    assert CountingTask.calls == 2 and t.get_cache() == [b"a", b"b"] and sched._task_dict[t.key] is None


class TestFailures:
    def test_bad_payloads(self):
        t = CaptureTask(MAC, 70, 2, Requester())
        with pytest.raises(TypeError, match="Argument 'payload' has incorrect type"):
            t.cache(bytearray(b"x"))
        assert t.get_size() == 0

    @pytest.mark.parametrize("cnt", [0, -1])
    def test_a_full_task_refuses_more(self, sched, cnt):
        q = Requester()
        t = CaptureTask(MAC, 70, cnt, q)
        sched.registry(t)
        for _ in range(2):
            with pytest.raises(IndexError, match="list assignment index out of range"):
                sched.process(frame(b"x"))
        assert (t.get_size(), q.items, sched._task_dict[t.key]) == (0, [], t)

    def test_frames_that_are_not_bytes(self, sched):
        t = CaptureTask(MAC, 70, 2, Requester())
        sched.registry(t)
        with pytest.raises(TypeError, match="unhashable type: 'bytearray'"):
            sched.process(bytearray(frame(b"x")))
        with pytest.raises(TypeError, match="Argument 'payload' has incorrect type"):
            sched.process(memoryview(frame(b"x")))
        with pytest.raises(TypeError):
            sched.process()
        assert t.get_size() == 0


class TestRequesterDuringPut:
    """The requester runs while the capture thread waits in put()."""

    def test_a_woken_requester_finds_the_payload(self, sched):
        seen = []
        t = CaptureTask(MAC, 70, 3, Requester(lambda n: seen.append((t.get_size(), list(t._cache[:t.get_size()])))))
        sched.registry(t)
        for p in (b"a", b"b"):
            sched.process(frame(p))
        assert seen == [(1, [b"a"]), (2, [b"a", b"b"])]

    def test_collecting_early_gets_every_announced_payload(self, sched):
        collected = []
        t = CaptureTask(MAC, 70, 3, Requester(lambda n: collected.append(t.get_cache()) if n == 2 else None))
        sched.registry(t)
        for p in (b"a", b"b", b"c"):
            sched.process(frame(p))
        assert collected == [[b"a", b"b"]] and sched._task_dict[t.key] is None

    def test_a_new_registration_survives_the_completing_frame(self, sched):
        follow = CaptureTask(MAC, 70, 1, Requester())
        outcome = []

        def requester(n):
            if n == 2:  # the completing frame's item: collect, and ask for the next frame at once
                t.get_cache()
                outcome.append(sched.registry(follow))
        t = CaptureTask(MAC, 70, 2, Requester(requester))
        sched.registry(t)
        sched.process(frame(b"a"))
        sched.process(frame(b"b"))
        assert outcome == [True] and sched._task_dict[MAC + b"\x00\x46"] is follow
        sched.process(frame(b"c"))
        assert follow.get_cache() == [b"c"]

    def test_a_failed_put_counts_nothing(self, sched):
        q = Requester(fails=True)
        t = CaptureTask(MAC, 70, 2, q)
        sched.registry(t)
        with pytest.raises(RuntimeError, match="queue closed"):
            sched.process(frame(b"a"))
        assert t.get_size() == 0 and sched._task_dict[t.key] is t
        q.fails = False
        sched.process(frame(b"b"))
        assert t.get_cache() == [b"b"]
