#include "zavu/commands/cli/parse.h"

int cli_parse(const char* const* /*params*/, std::FILE* /*in_stream*/, const Command* /*cmd*/,
              Request* /*request*/) {
  return 0;
}
