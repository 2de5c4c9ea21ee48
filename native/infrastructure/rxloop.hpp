// The two typed receive loops, shared by the UDP and the raw-frame transport.
// A transport supplies a Source that judges each packet; the loops wait with
// the GIL released, read only as many packets as they still need, and make
// one bytes object per accepted packet.
#pragma once

#include "tesk/pyclass.hpp"
#include "wire.hpp"

#include <cstddef>

namespace tesk::rx {

struct Verdict {
    enum Kind { Match, WrongKind, Dropped } kind;
    wire::View payload;           // Match: what the caller receives
    const char* debug = nullptr;  // Dropped: the debug line it costs, if any
};

// A transport's rule for its packets. judge() runs with the GIL held.
class Source {
  public:
    virtual ~Source() = default;
    virtual Verdict judge(const wire::Reader& r, std::size_t i) = 0;
};

// recv_by_type: the payload of the first matching packet, or None after the
// time-out warning. `self` is the transport (its `logger` is read per line),
// `sock` the Python socket object read from.
py::object recv_one(py::handle self, py::handle sock, py::object timeout, Source& src);

// recv_batch_by_type: (list of payloads, count). `want` is what batch_count()
// made of `batch_size`, which the short-batch warning shows as given.
py::object recv_batch(py::handle self, py::handle sock, std::size_t want, py::object batch_size, py::object timeout,
                      Source& src);

// The checks a batch makes before it waits: `type_len` must be a
// non-negative integer and `batch_size` an integer of at least 1.
std::size_t batch_count(py::handle type_len, py::handle batch_size);

// The expected kind of a datagram: its length as an integer, or -1 when the
// value can never equal a length (a fraction, a text, ...).
long long expected_length(py::handle type_len);

// The methods recv_by_type(<kind>, timeout=None) and
// recv_batch_by_type(type_len, batch_size, timeout=None) of a transport whose
// Rule(self, expected kind) judges its packets, read from `sock`. A timeout
// of None stands for the transport's own `timeout`.
inline py::object timeout_of(const Call& c) {
    py::object t = c["timeout"];
    return t.is_none() ? py::getattr(c.self(), "timeout"_n) : t;
}

template <typename Rule>
py::object recv_by_type(Call& c, const char* kind, py::handle sock) {
    py::object timeout = timeout_of(c);
    Rule rule(c.self(), c[kind]);
    return recv_one(c.self(), sock, timeout, rule);
}

template <typename Rule>
py::object recv_batch_by_type(Call& c, py::handle sock) {
    py::object timeout = timeout_of(c);
    Rule rule(c.self(), c["type_len"]);
    std::size_t want = batch_count(c["type_len"], c["batch_size"]);
    return recv_batch(c.self(), sock, want, c["batch_size"], timeout, rule);
}

}  // namespace tesk::rx
