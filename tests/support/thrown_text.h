// The text of the exception a call throws, for checking the system's exact messages.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"

namespace kor::test {

// The what() of the kor_ex that `f` throws; "<nothing thrown>" when it returns.
inline std::string thrown_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const details::kor_ex& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace kor::test
