// Records a backtrace at every C++ throw by standing in for the runtime's __cxa_throw (the
// executable's definition comes first in symbol lookup), then passing on to the real one.
// Only the raw addresses are kept: a throw costs one stack walk, the text is made only when
// a thread body fails.

#include "base/throw_site.hpp"

#include "base/backtrace.hpp"

#include <array>
#include <cxxabi.h>
#include <dlfcn.h>

namespace vl {

namespace {

struct ThrowSite {
    std::array<uintptr_t, 64> pcs {};
    size_t count = 0;
};

thread_local ThrowSite t_throw_site;

} // namespace

std::span<const uintptr_t> last_throw_site() { return {t_throw_site.pcs.data(), t_throw_site.count}; }

} // namespace vl

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    // The first frame kept is the function that threw.
    vl::t_throw_site.count = vl::capture_program_counters(vl::t_throw_site.pcs, 1);
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    next(object, type, destructor);
    __builtin_unreachable();
}
