// src.infrastructure.task: hands captured frames to the requesters waiting
// for them, by source MAC and type/length field. process() runs once per
// captured frame on the capture thread: one key, one dict lookup and one
// payload copy per frame.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::steal;

namespace {

// This module's own CaptureTask, held for the life of the process: a task
// whose cache or is_terminated is still this class's own runs its body here
// directly instead of through a Python call.
PyObject* g_task_class = nullptr;

// When this is false the task's class overrides the method, so terminated() and process() go
// through a Python call and the subclass's version takes effect.
bool own(py::handle task, tesk::Name method) { return !tesk::overridden(task, method, g_task_class); }

// frame[lo:hi], without a slice object for the usual bytes frame.
py::object slice_of(py::handle frame, Py_ssize_t lo, Py_ssize_t hi) {
    if (tesk::is_exact_bytes(frame)) {
        Py_ssize_t n = PyBytes_GET_SIZE(frame.ptr());
        // Both bounds are clamped to the frame as a Python slice would do, so a short frame gives
        // a short result instead of a read past its end. For frame[6:14], a 10-byte frame gives a
        // = 6, b = 10 and four bytes; a 5-byte frame gives a = b = 5 and an empty result. Negative
        // bounds are not handled: callers pass offsets from the start.
        Py_ssize_t a = std::min(lo, n), b = std::max(a, std::min(hi, n));
        return steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(frame.ptr()) + a, b - a));
    }
    // PY_SSIZE_T_MAX stands for an open end and becomes None, so a frame of another type sees the
    // same slice as for frame[lo:].
    py::object bounds = hi == PY_SSIZE_T_MAX ? py::slice(py::int_(lo), py::none(), py::none())
                                             : py::slice(py::int_(lo), py::int_(hi), py::none());
    return steal(PyObject_GetItem(frame.ptr(), bounds.ptr()));
}

// table.get(key)
py::object slot_of(py::handle table, py::handle key) {
    // A dict subclass may define its own get, so the direct lookup is kept to exact dicts.
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        // A null result means either a missing key or a failed hash or comparison, and only the
        // pending exception tells them apart. The missing key becomes None, the same answer as for
        // a slot that has been freed.
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }
    return tesk::call_method(table, "get"_n, key);
}

// Slots are freed by storing None, not by deleting the key, so the table keeps an entry for each
// key once registered and slot_of reads a freed slot like an absent one.
void set_slot(py::handle table, py::handle key, py::handle value) {
    if (PyObject_SetItem(table.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// length.to_bytes(2, "big"), with its OverflowError texts.
py::bytes length_field(py::handle length) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
    // -1 is also what an overflowing conversion returns, but with no exception pending, so such a
    // value passes this line and is sorted out by the sign of overflow below.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || (overflow == 0 && v > 0xFFFF)) tesk::raise(PyExc_OverflowError, "int too big to convert");
    if (overflow < 0 || v < 0) tesk::raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    // High byte first, the order the field has in the frame: 1500 is 0x05DC and gives the bytes 05
    // DC. The range checks above guarantee that two bytes hold the value.
    const char field[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    return py::bytes(field, 2);
}

py::object task_init(Call& c) {
    py::object self = c.self(), src_mac = c[1], length = c[2], cnt = c[3];
    tesk::require_exact(src_mac, &PyBytes_Type, "src_mac");
    tesk::require_exact(length, &PyLong_Type, "length");
    tesk::require_exact(cnt, &PyLong_Type, "cnt");
    py::bytes field = length_field(length);
    // The key must equal what process() cuts from a frame as frame[6:14], so a six-byte src_mac
    // followed by the two-byte field gives the eight bytes that can match.
    self.attr("key"_n) = steal(PyNumber_Add(src_mac.ptr(), field.ptr()));
    self.attr("_cnt"_n) = cnt;
    py::list one;
    one.append(py::none());
    // All cells exist from the start because cache_payload stores by index and does not append. A
    // cnt of zero or less gives an empty list, and the first payload then raises IndexError.
    self.attr("_cache"_n) = steal(PyNumber_Multiply(one.ptr(), cnt.ptr()));
    self.attr("_recv_cnt"_n) = py::int_(0);
    self.attr("_ctl_q"_n) = c[4];
    self.attr("_terminated"_n) = py::bool_(false);
    return py::none();
}

// The payload is counted before its item goes on the queue, so a requester
// woken by the item always finds it; when the put fails, the count goes back.
bool cache_payload(py::handle self, py::handle payload) {
    static PyObject* const kwnames = PyTuple_Pack(1, "block"_n.ptr());
    if (!kwnames) throw py::error_already_set();
    tesk::require_exact(payload, &PyBytes_Type, "payload");
    // The count doubles as the index of the next free cell. An index past the end of the cache
    // raises at the store below, before the count has changed.
    py::object index = py::getattr(self, "_recv_cnt"_n);
    if (PyObject_SetItem(py::getattr(self, "_cache"_n).ptr(), index.ptr(), payload.ptr()) < 0) throw py::error_already_set();
    py::object count = steal(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
    py::setattr(self, "_recv_cnt"_n, count);
    // The comparison comes before the put, so what a woken requester does cannot alter the answer.
    // With cnt 3, the third payload goes in at index 2, the count becomes 3 and the task is
    // complete.
    int complete = PyObject_RichCompareBool(count.ptr(), py::getattr(self, "_cnt"_n).ptr(), Py_GE);
    if (complete < 0) throw py::error_already_set();
    py::object queue = py::getattr(self, "_ctl_q"_n);
    py::int_ zero(0);
    PyObject* args[] = {queue.ptr(), zero.ptr(), Py_True};  // put(0, block=True)
    // The 2 counts the positional arguments including the queue itself; Py_True lies after them
    // and is matched to "block" through kwnames.
    PyObject* r = tesk::or_park([&] { return PyObject_VectorcallMethod("put"_n.ptr(), args, 2, kwnames); });
    if (!r) {
        // The pending exception is taken into an object first, because setting an attribute must
        // not run with an error pending. The payload stays in its cell, but with the old index
        // restored the next one overwrites it.
        py::error_already_set failed;
        py::setattr(self, "_recv_cnt"_n, index);
        throw failed;
    }
    Py_DECREF(r);
    return complete != 0;
}

bool terminated(py::handle task) {
    if (own(task, "is_terminated"_n)) return tesk::truthy(py::getattr(task, "_terminated"_n));
    return tesk::truthy(tesk::call_method(task, "is_terminated"_n));
}

py::object get_cache(Call& c) {
    py::object self = c.self();
    // Setting the flag first makes process() drop further frames for this task and lets registry()
    // give its key to a new one.
    py::setattr(self, "_terminated"_n, py::bool_(true));
    // Cells that were not filled still hold None and are cut off: with cnt 5 and two payloads
    // received the result is cache[:2], a new list apart from the task's own.
    py::slice upto(py::none(), py::getattr(self, "_recv_cnt"_n), py::none());
    return steal(PyObject_GetItem(py::getattr(self, "_cache"_n).ptr(), upto.ptr()));
}

py::object registry(Call& c) {
    py::object self = c.self(), task = c[1];
    py::object key = py::getattr(task, "key"_n);
    py::object table = py::getattr(self, "_task_dict"_n);
    py::object slot = slot_of(table, key);
    // A slot held by a live task refuses the newcomer, even when it is the same task registered
    // twice. A terminated task still in its slot is simply replaced.
    if (!slot.is_none() && !terminated(slot)) return py::bool_(false);
    set_slot(table, key, task);
    return py::bool_(true);
}

py::object process(Call& c) {
    py::object self = c.self(), frame = c[1];
    // Bytes 6 to 11 of an Ethernet frame are the source MAC and bytes 12 and 13 the type/length
    // field, together the key built in task_init.
    py::object key = slice_of(frame, 6, 14);
    py::object table = py::getattr(self, "_task_dict"_n);
    py::object task = slot_of(table, key);
    // Frames nobody waits for leave here, before their payload is copied.
    if (task.is_none()) return py::none();
    // get_cache does not touch the table, so a task that was collected early keeps its slot until
    // the next frame with its key arrives here. That frame is dropped.
    if (terminated(task)) {
        set_slot(table, key, py::none());
        return py::none();
    }
    py::object payload = slice_of(frame, 14, PY_SSIZE_T_MAX);
    bool complete = own(task, "cache"_n) ? cache_payload(task, payload)
                                         : tesk::truthy(tesk::call_method(task, "cache"_n, payload));
    // The requester may have collected this task and registered a new one
    // during the put: only this task's own slot is freed.
    if (complete && slot_of(table, key).is(task)) set_slot(table, key, py::none());
    return py::none();
}

// The annotations as text, as `from __future__ import annotations` keeps them.
void annotate(py::handle cls, const char* method, std::vector<std::pair<const char*, const char*>> notes) {
    py::dict d;
    for (const auto& n : notes) d[n.first] = n.second;
    // Reading the class's own __dict__ finds just the methods defined on this class; a name that
    // is not there raises KeyError while the module loads.
    py::object fn = cls.attr("__dict__"_n)[method];
    fn.attr("__annotations__"_n) = d;
}

}  // namespace

TESK_MODULE(task, m) {
    tesk::Module mod(m, tesk::module_doc({"捕获任务及任务调度器对象封装"}));
    mod.from_import("queue", {"Queue"});

    tesk::Class task("CaptureTask", py::tuple(), tesk::class_doc({"捕获数据包任务对象"}));
    task.def(Sig("__init__", {"self", "src_mac", "length", "cnt", "ctl_q"}),
             tesk::method_doc({"初始化一个捕获任务", "", ":param src_mac: bytes, 待接收数据包的源mac地址",
                               ":param length: int, 待收数据包的长度字段值", ":param cnt: int, 待收数据包数量",
                               ":param ctl_q: Queue, 控制通信队列"}),
             task_init);
    task.def(Sig("cache", {"self", "payload"}),
             tesk::method_doc({"缓存数据帧", "", ":param payload: bytes, 数据包中的数据字段",
                               ":return flag: bool, 表示该捕获任务是否可以结束"}),
             [](Call& c) { return py::bool_(cache_payload(c.self(), c[1])); });
    task.def(Sig("get_cache", {"self"}),
             tesk::method_doc({"获取缓存数据, 任务发起方调用, 读回当前cache并设置任务状态为终止"}), get_cache);
    task.def(Sig("is_terminated", {"self"}), tesk::method_doc({"检查任务是否被终止"}),
             [](Call& c) { return c.self().attr("_terminated"_n); });
    // During a put the number already includes the payload being announced, and it goes back by
    // one if the put raises.
    task.def(Sig("get_size", {"self"}), tesk::method_doc({"获取收包数量"}),
             [](Call& c) { return c.self().attr("_recv_cnt"_n); });
    py::object task_cls = task.create();
    // The copy takes a reference of its own and release() gives up the duty to drop it, so the
    // pointer stays valid after task_cls goes out of scope.
    g_task_class = py::object(task_cls).release().ptr();
    annotate(task_cls, "__init__", {{"src_mac", "bytes"}, {"length", "int"}, {"cnt", "int"}, {"ctl_q", "Queue"}});
    annotate(task_cls, "cache", {{"payload", "bytes"}, {"return", "bool"}});
    annotate(task_cls, "get_cache", {{"return", "list"}});
    annotate(task_cls, "is_terminated", {{"return", "bool"}});
    annotate(task_cls, "get_size", {{"return", "int"}});

    tesk::Class sched("TaskScheduler", py::tuple(), tesk::class_doc({"捕获任务调度器"}));
    sched.def(Sig("__init__", {"self"}), tesk::method_doc({"初始化任务调度器"}), [](Call& c) {
        // Maps each key to the task waiting on it, or to None once the slot has been freed.
        c.self().attr("_task_dict"_n) = py::dict();
        return py::none();
    });
    sched.def(Sig("registry", {"self", "task"}),
              tesk::method_doc({"注册捕获任务", "", ":param task: CaptureTask, 待注册的捕获任务",
                                ":return flag: bool, 注册是否成功, 如果有冲突将导致注册失败"}),
              registry);
    sched.def(Sig("process", {"self", "pkt_data"}),
              tesk::method_doc({"处理数据包", "", ":param pkt_data: bytes, 数据包内容"}), process);
    py::object sched_cls = sched.create();
    annotate(sched_cls, "registry", {{"task", "CaptureTask"}, {"return", "bool"}});
    annotate(sched_cls, "process", {{"return", "None"}});
}
