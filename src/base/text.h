// Small text helpers. No state; safe from any thread.
#pragma once

#include <string>

namespace kor {

// Lower-cases ASCII capitals in place (C locale; other bytes stay); returns str itself.
std::string& to_lower(std::string& str);

}  // namespace kor
