/*
 * Looks up the injector's three entry points by name during static initialisation, so tests link
 * without it. Each wrapper calls through its stored pointer, null when the name isn't found, so
 * check available() before calling the others.
 */
#include "support/allocation_faults.hpp"

#include <dlfcn.h>

namespace allocation_faults {

namespace {
template <typename F>
F find(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}
const auto failAllocations = find<void (*)(unsigned)>("serv_faults_fail_allocations");
const auto exempt = find<void (*)()>("serv_faults_exempt_this_thread");
const auto failureCount = find<unsigned long long (*)()>("serv_faults_allocation_failures");
}  // namespace

bool available() { return failAllocations != nullptr && exempt != nullptr && failureCount != nullptr; }
void failOnOtherThreads(unsigned kinds) { failAllocations(kinds); }
void exemptThisThread() { exempt(); }
std::uint64_t failures() { return failureCount(); }

}  // namespace allocation_faults
