/*
 * Keeps a copy of the text in a ZAVUAddr the caller provides; freeing releases the text, not the
 * struct.
 */
#include "zavu/thirdparty/zavuaddr/zavu_addr.h"

#include <cstdlib>

#include "os/copy_text.h"

int zavuaddr_init_new(ZAVUAddr** addr, const char* string) {
  (*addr)->entire_string = os_copy_text(string);
  return (*addr)->entire_string != nullptr ? 1 : 0;
}

int zavuaddr_free(ZAVUAddr* addr) {
  std::free(addr->entire_string);
  addr->entire_string = nullptr;
  return 1;
}
