#pragma once
// Breaks a Guarded record the way a failing thread does: by leaving its lock with an exception.

#include "base/guarded.hpp"

namespace vl::test {

template <class T>
void break_record(Guarded<T>& record)
{
    try {
        auto lock = record.lock();
        throw 0;
    } catch (int) {
    }
}

} // namespace vl::test
