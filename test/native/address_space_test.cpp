#include "native_ext/util/address_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace native_ext {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(AddressSpace, SmallAndZeroReservationsSucceed) {
  EXPECT_TRUE(addressSpaceAvailable(0));
  EXPECT_TRUE(addressSpaceAvailable(1));
  EXPECT_TRUE(addressSpaceAvailable(64 * kMiB));
  EXPECT_FALSE(addressSpaceAvailable(UINT64_MAX));
}

#if defined(__linux__)
// Sets an address-space limit 256 MiB above what the process maps now, as
// `ulimit -v` would.
void limitAddressSpaceToCurrentPlus256MiB() {
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 256 * kMiB;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
}

TEST(AddressSpaceDeathTest, TellsWhatFitsUnderALimitAndGivesItBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limitAddressSpaceToCurrentPlus256MiB();
        // Each reservation is given back: many in a row all fit.
        for (int i = 0; i < 16; ++i) {
          if (!addressSpaceAvailable(128 * kMiB)) std::_Exit(3);
        }
        if (addressSpaceAvailable(512 * kMiB)) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace native_ext
