#include "base/run_flag.h"

namespace kor {

std::atomic<bool> keep_running_{true};

}  // namespace kor
