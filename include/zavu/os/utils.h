#pragma once

// Operating-system utilities under the repository: environment lookup, the
// real user's home directory, joining a root with a path tail, and tests of
// existence and writability.
//
// The two lookups return pointers into storage of the process (the
// environment, the platform's user-database record) that the caller must not
// release and that a later lookup may overwrite: copy what you keep. The other
// operations return 1 for success or yes and 0 for failure or no. Nothing is
// allocated, printed or logged.

// os_utils_getenv returns the value of the environment variable `variable`,
// or null when it is not set.
char* os_utils_getenv(const char* variable);

// os_utils_get_homedir returns the home directory of the real user id from
// the user database (the environment is not consulted), or null when the
// database has no entry for it.
char* os_utils_get_homedir();

// os_utils_filepath_join writes `root` followed by `extension` and a NUL into
// `results`, whose capacity is max_len bytes. Joining is plain concatenation:
// no separator is added or removed, so "/a/" and "/b" give "/a//b". Returns 1,
// or 0 when strlen(root) + strlen(extension) + 1 exceeds max_len; then
// `results` is untouched.
int os_utils_filepath_join(const char* root, const char* extension, char* results,
                           unsigned long max_len);

// os_utils_file_exists returns 1 when `file_name` names something that exists
// (of any kind, through symbolic links; a dangling link does not exist), else 0.
int os_utils_file_exists(const char* file_name);

// os_utils_directory_writeable returns 1 when the real user and group ids may
// write to `path` (of any kind: "directory" is not tested), else 0, also when
// it does not exist. Symbolic links are followed.
int os_utils_directory_writeable(const char* path);
