/*
 * Keeps the process's memory out of core files through two independent settings, trying the second
 * even when the first fails.
 */
#include "zavu/os/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

int os_process_disable_core_dumps(OsError* opt_error) {
  bool ok = true;
  // Soft and hard limits are both 0, so an unprivileged process cannot raise them again.
  const rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    os_error_set_errno(opt_error, errno, "cannot set the core file size limit to 0");
    ok = false;
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    os_error_set_errno(opt_error, errno, "cannot mark the process not dumpable");
    ok = false;
  }
  return ok ? 1 : 0;
}
