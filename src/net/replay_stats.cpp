#include "net/replay_stats.h"

namespace kor {

replay_stats stats;

}  // namespace kor
