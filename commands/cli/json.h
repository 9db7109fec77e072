#pragma once

// Output for programs: `--json` on a command makes each line it prints one
// JSON object (UTF-8; bytes of a name that are not UTF-8 become U+FFFD, a
// NUL is \u0000), in place of its text line.
//
// Private to the tool and the command definitions: the JSON library stays
// out of every public header.

#include <nlohmann/json.hpp>
#include <string>

#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/command_option.h"

// cli_json_option_define makes *option the `--json` flag.
inline int cli_json_option_define(CommandOption* option) {
  return commands_command_option_define(option, "json", nullptr, boolean,
                                        "Print one JSON object per line, for programs");
}

// cli_json_wanted tells whether the command was given --json.
inline bool cli_json_wanted(const Request* request) {
  const CommandOption* option = cli_option(request, "json");
  return option != nullptr && option->default_bool_val != 0;
}

// cli_json_say writes `object` as one line on request->out_stream, as
// cli_write_line writes.
inline int cli_json_say(Request* request, const nlohmann::ordered_json& object) {
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return cli_write_line(request, text.data(), text.size());
}
