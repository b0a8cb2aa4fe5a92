// Which instruction-set builds run here: the x86-64 builds (VELMORA_X86_TARGETS)
// hold avx2 and avx512 copies of the kernels, which run where the CPU
// supports them; every build holds the baseline. A test build may force one
// path (VELMORA_FORCE_ISA).

#include "isa.hpp"

namespace velmora {
namespace {

bool cpuRuns(Isa isa) {
#ifdef VELMORA_X86_TARGETS
    __builtin_cpu_init();
    switch (isa) {
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f");
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
        default:
            return isa == Isa::baseline;
    }
#else
    return isa == Isa::baseline;
#endif
}

}  // namespace

Isa bestIsa() {
#ifdef VELMORA_FORCE_ISA
    // A test build that always takes one path (CMake option VELMORA_FORCE_ISA).
    return Isa::VELMORA_FORCE_ISA;
#else
    static const Isa best = cpuRuns(Isa::avx512) ? Isa::avx512
                            : cpuRuns(Isa::avx2) ? Isa::avx2
                                                 : Isa::baseline;
    return best;
#endif
}

bool isaRuns(Isa isa) { return isa == Isa::automatic || cpuRuns(isa); }

bool isaFromName(const std::string &name, Isa &isa) {
    static const struct {
        const char *name;
        Isa isa;
    } names[] = {{"auto", Isa::automatic},
                 {"baseline", Isa::baseline},
                 {"avx2", Isa::avx2},
                 {"avx512", Isa::avx512}};
    for (const auto &entry : names) {
        if (name == entry.name) {
            isa = entry.isa;
            return true;
        }
    }
    return false;
}

const char *isaName(Isa isa) {
    switch (isa) {
        case Isa::avx512:
            return "avx512";
        case Isa::avx2:
            return "avx2";
        default:
            return "baseline";
    }
}

}  // namespace velmora
