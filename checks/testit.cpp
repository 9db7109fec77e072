/*
 * Runs one check between two progress lines and hands its result back.
 */
#include "testit.h"

#include <cstdio>

int testit(const char* name, CheckFunction func) {
  std::printf("Testing %s...\n", name);
  const int result = func();
  if (result != 0) {
    std::printf("%s success!\n", name);
  } else {
    std::printf("** Uh oh! %s failed.**\n", name);
  }
  return result;
}
