#include "tesk/fpstate.hpp"

namespace tesk {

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
