#pragma once

// A network namespace of the test process's own: net_test_private_netns
// moves the calling process into a new, empty network namespace and brings
// its loopback interface up, so that everything the test sends stays on a
// loopback that no other process shares. The namespace ends with the
// process, whatever ends it: nothing is left to remove. Needs root
// (CAP_SYS_ADMIN); returns false with the reason otherwise, for GTEST_SKIP.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

inline bool net_test_private_netns(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("cannot make a network namespace (unshare: ") + std::strerror(errno) +
           "); these tests need root";
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) *why = std::string("cannot bring up lo in the new namespace: ") + std::strerror(errno);
  close(fd);
  return ok;
}

// Skips the test, with the reason, where no namespace can be made.
#define NET_TEST_IN_PRIVATE_NETNS()               \
  do {                                            \
    std::string net_test_why;                     \
    if (!net_test_private_netns(&net_test_why)) { \
      GTEST_SKIP() << net_test_why;               \
    }                                             \
  } while (0)
