// The API's endpoints as the command records define them: the reference
// section of docs/api.md, printed by `zavu --api-endpoints` and compared
// with the document by the tests, so that the two cannot drift apart.

#include <cstdio>
#include <string>

#include "cmd/zavu/api_commands.h"

namespace {

const char* kind_text(Kind kind) {
  switch (kind) {
    case boolean:
      return "true or false";
    case integer:
      return "a whole number";
    case unsignedInt:
      return "a whole number from 0";
    case decimal:
      return "a number";
    case str:
      return "a text";
    default:
      return "?";
  }
}

// What a command reads as its request body, and what the body is.
const char* body_of(const std::string& path) {
  if (path == "add") {
    return "the bytes of one file (any Content-Type), or with `Content-Type: application/x-tar` "
           "a tree: a POSIX tar stream (ustar, pax headers) whose first entry is the tree's top";
  }
  if (path == "block/put") return "the block's bytes";
  return nullptr;
}

// What the response body carries, where it is not the command's lines.
const char* output_of(const std::string& path) {
  if (path == "cat") return "the file's bytes";
  if (path == "block/get") return "the block's bytes";
  if (path == "get") {
    return "a POSIX tar stream (ustar, pax headers) of the file, link or tree, its top entry "
           "named by the CID";
  }
  return nullptr;
}

void first_line(std::FILE* out, const char* text) {
  if (text == nullptr) return;
  while (*text == '\n') ++text;
  const char* end = text;
  while (*end != '\0' && *end != '\n') ++end;
  std::fprintf(out, "%.*s", static_cast<int>(end - text), text);
}

void endpoint(std::FILE* out, const std::string& path, const std::string& words,
              const Command& cmd) {
  std::fprintf(out, "### `POST /api/%s`\n\n", path.c_str());
  first_line(out, cmd.help_text.tagline);
  std::fprintf(out, " (`zavu %s`)\n\n", words.c_str());
  bool listed = false;
  for (int i = 0; i < cmd.argument_count; ++i) {
    const Argument* a = cmd.arguments[i];
    std::fprintf(out, "- `arg`%s: %s%s%s\n", a->variadic ? " (repeated)" : "",
                 a->description != nullptr ? a->description : a->name,
                 a->required ? "" : "; optional", a->variadic ? "; one parameter per word" : "");
    listed = true;
  }
  for (int i = 0; i < cmd.option_count; ++i) {
    const CommandOption* o = cmd.options[i];
    std::fprintf(out, "- `%s` (%s): %s\n", o->names[0], kind_text(o->kind),
                 o->description != nullptr ? o->description : "");
    listed = true;
  }
  if (const char* body = body_of(path)) {
    std::fprintf(out, "- body: %s\n", body);
    listed = true;
  }
  if (const char* output = output_of(path)) {
    std::fprintf(out, "- response: %s\n", output);
    listed = true;
  }
  if (listed) std::fprintf(out, "\n");
}

void walk(std::FILE* out, const CommandEntry* table, int count, const std::string& prefix,
          const std::string& words) {
  for (int i = 0; i < count; ++i) {
    const std::string name = table[i].name;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (zavu_cmd_zavu_api_local_only(path.c_str())) continue;
    Command cmd{};
    if (table[i].command_new(&cmd) != 0) {
      const std::string said = words.empty() ? name : words + " " + name;
      if (cmd.run != nullptr) endpoint(out, path, said, cmd);
      if (cmd.children != nullptr) walk(out, cmd.children, cmd.child_count, path, said);
    }
    table[i].command_free(&cmd);
  }
}

}  // namespace

int zavu_cmd_zavu_api_endpoints(std::FILE* out, const Command* tool) {
  walk(out, tool->children, tool->child_count, "", "");
  return std::ferror(out) == 0;
}
