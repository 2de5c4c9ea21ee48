// src.infrastructure.task: hands captured frames to the requesters waiting
// for them, by source MAC and type/length field. process() runs once per
// captured frame on the capture thread: one key, one dict lookup and one
// payload copy per frame.
#include "interned.hpp"
#include "parked.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::infra::checked;

namespace {

using tesk::infra::Name;
using tesk::infra::get;
using tesk::infra::set;

const Name kKey("key"), kCnt("_cnt"), kCache("_cache"), kRecvCnt("_recv_cnt"), kCtlQ("_ctl_q"),
    kTerminated("_terminated"), kTaskDict("_task_dict"), kPut("put"), kBlock("block"), kCacheMethod("cache"),
    kIsTerminated("is_terminated"), kGet("get");

// This module's own CaptureTask.cache and .is_terminated, held for the life of
// the process: a task whose method is still one of them runs its body here
// directly instead of through a Python call.
PyObject* g_cache = nullptr;
PyObject* g_is_terminated = nullptr;

// Whether task.<name> is the method `original`, found as Python finds it.
bool runs_here(py::handle task, const Name& name, PyObject* original) {
    PyObject* meth = nullptr;
    int unbound = _PyObject_GetMethod(task.ptr(), name.ptr(), &meth);
    if (!meth) throw py::error_already_set();
    Py_DECREF(meth);
    return unbound && meth == original;
}

// task.<name>(arg), through the method protocol
py::object call_method(py::handle task, const Name& name, py::handle arg = py::handle()) {
    PyObject* args[] = {task.ptr(), arg.ptr()};
    return checked(tesk::infra::or_park([&] { return PyObject_VectorcallMethod(name.ptr(), args, arg ? 2 : 1, nullptr); }));
}

// frame[lo:hi], without a slice object for the usual bytes frame.
py::object slice_of(py::handle frame, Py_ssize_t lo, Py_ssize_t hi) {
    if (tesk::is_exact_bytes(frame)) {
        Py_ssize_t n = PyBytes_GET_SIZE(frame.ptr());
        Py_ssize_t a = std::min(lo, n), b = std::max(a, std::min(hi, n));
        return checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(frame.ptr()) + a, b - a));
    }
    py::object bounds = hi == PY_SSIZE_T_MAX ? py::slice(py::int_(lo), py::none(), py::none())
                                             : py::slice(py::int_(lo), py::int_(hi), py::none());
    return checked(PyObject_GetItem(frame.ptr(), bounds.ptr()));
}

// table.get(key)
py::object slot_of(py::handle table, py::handle key) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }
    PyObject* args[] = {table.ptr(), key.ptr()};
    return checked(PyObject_VectorcallMethod(kGet.ptr(), args, 2, nullptr));
}

void set_slot(py::handle table, py::handle key, py::handle value) {
    if (PyObject_SetItem(table.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// length.to_bytes(2, "big"), with its OverflowError texts.
py::bytes length_field(py::handle length) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || (overflow == 0 && v > 0xFFFF)) tesk::raise(PyExc_OverflowError, "int too big to convert");
    if (overflow < 0 || v < 0) tesk::raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    const char field[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    return py::bytes(field, 2);
}

py::object task_init(Call& c) {
    py::object self = c.self(), src_mac = c[1], length = c[2], cnt = c[3];
    tesk::require_exact(src_mac, &PyBytes_Type, "src_mac");
    tesk::require_exact(length, &PyLong_Type, "length");
    tesk::require_exact(cnt, &PyLong_Type, "cnt");
    py::bytes field = length_field(length);
    set(self, kKey, checked(PyNumber_Add(src_mac.ptr(), field.ptr())));
    set(self, kCnt, cnt);
    py::list one;
    one.append(py::none());
    set(self, kCache, checked(PyNumber_Multiply(one.ptr(), cnt.ptr())));
    set(self, kRecvCnt, py::int_(0));
    set(self, kCtlQ, c[4]);
    set(self, kTerminated, py::bool_(false));
    return py::none();
}

// The payload is counted before its item goes on the queue, so a requester
// woken by the item always finds it; when the put fails, the count goes back.
bool cache_payload(py::handle self, py::handle payload) {
    static PyObject* const kwnames = PyTuple_Pack(1, kBlock.ptr());
    if (!kwnames) throw py::error_already_set();
    tesk::require_exact(payload, &PyBytes_Type, "payload");
    py::object index = get(self, kRecvCnt);
    if (PyObject_SetItem(get(self, kCache).ptr(), index.ptr(), payload.ptr()) < 0) throw py::error_already_set();
    py::object count = checked(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
    set(self, kRecvCnt, count);
    int complete = PyObject_RichCompareBool(count.ptr(), get(self, kCnt).ptr(), Py_GE);
    if (complete < 0) throw py::error_already_set();
    py::object queue = get(self, kCtlQ);
    py::int_ zero(0);
    PyObject* args[] = {queue.ptr(), zero.ptr(), Py_True};  // put(0, block=True)
    PyObject* r = tesk::infra::or_park([&] { return PyObject_VectorcallMethod(kPut.ptr(), args, 2, kwnames); });
    if (!r) {
        py::error_already_set failed;
        set(self, kRecvCnt, index);
        throw failed;
    }
    Py_DECREF(r);
    return complete != 0;
}

bool terminated(py::handle task) {
    if (runs_here(task, kIsTerminated, g_is_terminated)) return tesk::truthy(get(task, kTerminated));
    return tesk::truthy(call_method(task, kIsTerminated));
}

py::object get_cache(Call& c) {
    py::object self = c.self();
    set(self, kTerminated, py::bool_(true));
    py::slice upto(py::none(), get(self, kRecvCnt), py::none());
    return checked(PyObject_GetItem(get(self, kCache).ptr(), upto.ptr()));
}

py::object registry(Call& c) {
    py::object self = c.self(), task = c[1];
    py::object key = get(task, kKey);
    py::object table = get(self, kTaskDict);
    py::object slot = slot_of(table, key);
    if (!slot.is_none() && !terminated(slot)) return py::bool_(false);
    set_slot(table, key, task);
    return py::bool_(true);
}

py::object process(Call& c) {
    py::object self = c.self(), frame = c[1];
    py::object key = slice_of(frame, 6, 14);
    py::object table = get(self, kTaskDict);
    py::object task = slot_of(table, key);
    if (task.is_none()) return py::none();
    if (terminated(task)) {
        set_slot(table, key, py::none());
        return py::none();
    }
    py::object payload = slice_of(frame, 14, PY_SSIZE_T_MAX);
    bool complete = runs_here(task, kCacheMethod, g_cache) ? cache_payload(task, payload)
                                                          : tesk::truthy(call_method(task, kCacheMethod, payload));
    // The requester may have collected this task and registered a new one
    // during the put: only this task's own slot is freed.
    if (complete && slot_of(table, key).is(task)) set_slot(table, key, py::none());
    return py::none();
}

// The annotations as text, as `from __future__ import annotations` keeps them.
void annotate(py::handle cls, const char* method, std::vector<std::pair<const char*, const char*>> notes) {
    py::dict d;
    for (const auto& n : notes) d[n.first] = n.second;
    py::object fn = cls.attr("__dict__")[method];
    fn.attr("__annotations__") = d;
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
             [](Call& c) { return get(c.self(), kTerminated); });
    task.def(Sig("get_size", {"self"}), tesk::method_doc({"获取收包数量"}),
             [](Call& c) { return get(c.self(), kRecvCnt); });
    py::object task_cls = task.create();
    g_cache = py::object(task_cls.attr("__dict__")["cache"]).release().ptr();
    g_is_terminated = py::object(task_cls.attr("__dict__")["is_terminated"]).release().ptr();
    annotate(task_cls, "__init__", {{"src_mac", "bytes"}, {"length", "int"}, {"cnt", "int"}, {"ctl_q", "Queue"}});
    annotate(task_cls, "cache", {{"payload", "bytes"}, {"return", "bool"}});
    annotate(task_cls, "get_cache", {{"return", "list"}});
    annotate(task_cls, "is_terminated", {{"return", "bool"}});
    annotate(task_cls, "get_size", {{"return", "int"}});

    tesk::Class sched("TaskScheduler", py::tuple(), tesk::class_doc({"捕获任务调度器"}));
    sched.def(Sig("__init__", {"self"}), tesk::method_doc({"初始化任务调度器"}), [](Call& c) {
        set(c.self(), kTaskDict, py::dict());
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
