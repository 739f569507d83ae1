// The median and the range of a benchmark's rounds, as its tables show them. Any thread.
#pragma once

#include <cmath>
#include <vector>

namespace kor::bench {

struct spread {
    double median = NAN;  // the upper one of an even count
    double low = NAN;
    double high = NAN;
};

// NaN throughout for no values.
spread spread_of(std::vector<double> values);

}  // namespace kor::bench
