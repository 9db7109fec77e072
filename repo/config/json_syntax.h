#pragma once

// A private helper of the node library: the config reader's check of JSON
// syntax, for other JSON text that must meet the same rules (a value that the
// config editor is given).

#include <cstddef>

#include "zavu/os/error.h"

// repo_config_check_json_syntax returns 1 when the text_length bytes at
// `text` are one JSON value, with no key twice in one object and no nesting
// deeper than REPO_CONFIG_MAX_DEPTH; else 0 with the reason in *opt_error
// ("not JSON: at line 1, column 4: ...", "a.b: the key appears twice"). The
// reason never quotes the text itself.
int repo_config_check_json_syntax(const char* text, std::size_t text_length, OsError* opt_error);
