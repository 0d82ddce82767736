// The Date value of responses, read from the clock per response.
#include "http_service/shell/clock.hpp"

#include <time.h>

#include "http_service/core/http_date.hpp"

namespace http_service {

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[kHttpDateLength];
  struct timespec now;
  // Read through the vDSO: no system call, so reading it per response is cheap.
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cachedSecond) {
    formatHttpDate(now.tv_sec, cached);
    cachedSecond = now.tv_sec;
  }
  return {cached, kHttpDateLength};
}

}  // namespace http_service
