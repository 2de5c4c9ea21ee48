#include "tesk/fpstate.hpp"

#if defined(__SSE__) && (defined(__x86_64__) || defined(_M_X64))
#include <xmmintrin.h>
#define TESK_MXCSR 1
#else
#define TESK_MXCSR 0
#endif

namespace tesk {

// On x86-64 all float and double arithmetic is SSE, whose exception flags sit
// in MXCSR: reading and writing it costs a few cycles, where <cfenv> also
// saves and restores the x87 environment. Elsewhere, <cfenv>.
#if TESK_MXCSR
namespace {
constexpr unsigned kInvalid = 0x01, kDivide = 0x04, kOver = 0x08, kUnder = 0x10, kAll = 0x3F;
}

// Writing MXCSR costs more than reading it, and numpy leaves the flags clear:
// write only what changes.
FpWatch::FpWatch() noexcept {
    saved_ = _mm_getcsr();
    if (saved_ & kAll) _mm_setcsr(saved_ & ~kAll);
}

FpWatch::~FpWatch() {
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
}

int FpWatch::raised() const noexcept {
    const unsigned f = _mm_getcsr();
    return ((f & kDivide) ? kFpDivide : 0) | ((f & kOver) ? kFpOver : 0) | ((f & kUnder) ? kFpUnder : 0) |
           ((f & kInvalid) ? kFpInvalid : 0);
}
#else
FpWatch::FpWatch() noexcept {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
}

FpWatch::~FpWatch() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }

int FpWatch::raised() const noexcept {
    const int fe = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
    return ((fe & FE_DIVBYZERO) ? kFpDivide : 0) | ((fe & FE_OVERFLOW) ? kFpOver : 0) |
           ((fe & FE_UNDERFLOW) ? kFpUnder : 0) | ((fe & FE_INVALID) ? kFpInvalid : 0);
}
#endif

bool numpy_reports(py::handle np, int flags) {
    if (!flags) return false;
    py::object err = np.attr("geterr")();
    static const struct {
        const char* key;
        int flag;
    } kinds[] = {{"divide", kFpDivide}, {"over", kFpOver}, {"under", kFpUnder}, {"invalid", kFpInvalid}};
    for (const auto& k : kinds) {
        if (!(flags & k.flag)) continue;
        py::object mode = err[py::str(k.key)];
        if (!mode.equal(py::str("ignore"))) return true;
    }
    return false;
}

}  // namespace tesk
