#include "bench/support/spread.h"

#include <algorithm>

namespace kor::bench {

spread spread_of(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace kor::bench
