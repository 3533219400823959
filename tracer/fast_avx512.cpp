// The fast integrator compiled for avx512: this file alone is built with
// that instruction set enabled (see CMakeLists.txt), and it runs only when
// fast_integrator.cpp has found the CPU to support it.
#include "tracer/fast_entry_points.hpp"
#include "tracer/fast_kernel.hpp"

namespace tracer::fast {
namespace {
struct Isa {
    static constexpr IsaLevel level = IsaLevel::avx512;
};
}  // namespace

constinit const Build kBuildAvx512 = FastCore<Isa>::build();

}  // namespace tracer::fast
