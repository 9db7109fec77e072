// `zavu add`: files, directories and standard input into the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "cmd/zavu/graph_common.h"
#include "cmd/zavu/progress.h"
#include "commands/cli/json.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/filegraph/importer.h"
#include "zavu/os/tar.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

// Turns the parsed command line, or a client's request, into imports that share one set of
// options, one store and one pair of output hooks. add_run reads the options, opens the repository
// unless only hashing, surveys local paths for their sizes, collects garbage if the store would
// get too full, and then imports path by path, pinning each root. The importer calls back into
// said_added and show_progress through an AddContext, which therefore has to outlive the imports.
// Helpers return 1, or 0 to stop the command.
constexpr const char* kTagline = "Add files or directories to the store.";
constexpr const char* kDescription =
    "\nImports each PATH (a file, a symbolic link, or with -r a directory and\n"
    "everything below it; '-' reads standard input, and so does no PATH when\n"
    "standard input is not a terminal) into the store\n"
    "and prints \"added <cid> <path>\" for every file and directory, children\n"
    "before their directory, the root last. The root is pinned, so that\n"
    "'zavu repo gc' keeps it. Symbolic links are stored as links, never\n"
    "followed; fifos, sockets and devices are refused, and so is a file that\n"
    "changes while it is read.\n"
    "\n"
    "The same bytes added with the same options give the same CID on every\n"
    "node: the default is 256 KiB chunks, protobuf leaves, CID version 0.\n"
    "--cid-version 1 gives version 1 CIDs and raw leaves (unless\n"
    "--raw-leaves=false).";

// Option names, in the order of the records.
enum {
  kRecursive,
  kOnlyHash,
  kQuiet,
  kQuieter,
  kCidVersion,
  kRawLeaves,
  kChunker,
  kPin,
  kJson,
  // Sizes the option array in zavu_cmd_zavu_add_command_new, so it has to stay last. A new name
  // goes before it and needs its own definition there.
  kOptionCount
};

// What the hooks get as their void* context. progress is null at first and is set by add_run
// before any import starts.
struct AddContext {
  Request* request;
  AddProgress* progress;
  int quiet;    // -q: CIDs only
  int quieter;  // -Q: nothing but the root
  bool json;    // --json: each line a JSON object
};

void show_progress(void* ctx, std::uint64_t done) {
  add_progress_show(static_cast<AddContext*>(ctx)->progress, done);
}

int said_added(void* ctx, const FilegraphImported* entry, const char* path, OsError*) {
  auto* add = static_cast<AddContext*>(ctx);
  // Returning 1 lets the import go on in silence; add_run prints the root itself once the import
  // is done.
  if (add->quieter) return 1;
  add_progress_clear(add->progress);
  // The text lives in a temporary that ends with this statement, so it is copied into a string
  // here.
  const std::string cid = cid_binary_text(&entry->cid).text;
  if (add->json) {
    // ordered_json keeps the order of insertion, so a line reads Cid, Path, Size; with --quiet it
    // holds Cid alone.
    nlohmann::ordered_json line = {{"Cid", cid}};
    if (!add->quiet) {
      line["Path"] = path;
      line["Size"] = entry->filesize;
    }
    return cli_json_say(add->request, line);
  }
  if (add->quiet) return cli_say(add->request, "%s", cid.c_str());
  return cli_say(add->request, "added %s %s", cid.c_str(), path);
}

// The importer's reader over a stream: a read error fails the import.
long read_stream(void* cls, unsigned char* buffer, std::size_t size) {
  auto* in = static_cast<std::FILE*>(cls);
  // A request may carry no input stream; errno is set so that the failure has a reason, as a
  // failed read would give.
  if (in == nullptr) {
    errno = EBADF;
    return -1;
  }
  const std::size_t n = std::fread(buffer, 1, size, in);
  // Bytes read before an error are handed over first. The stream's error flag stays set, so a
  // later call that gets nothing returns -1, while a plain end of input returns 0.
  if (n == 0 && std::ferror(in)) return -1;
  return static_cast<long>(n);
}

// The same reading rule as read_stream, with the void* buffer that os_tar_extract's callback
// takes.
long read_fd(void* cls, void* buffer, std::size_t size) {
  auto* in = static_cast<std::FILE*>(cls);
  const std::size_t n = std::fread(buffer, 1, size, in);
  if (n == 0 && std::ferror(in)) return -1;
  return static_cast<long>(n);
}

// A client's tree, sent as a tar stream: written under a private directory
// of the root, imported from there as a local tree would be, then removed.
// Messages name the client's path, not the copy's.
int import_remote_tree(Request* request, const FilegraphImportOptions* options,
                       const FilegraphStore* store, const char* path,
                       const FilegraphImportHooks* hooks, FilegraphImported* root) {
  OsError* err = request->opt_error;
  // The client's path without trailing slashes is what messages show, and its last part names the
  // copy: "photos/2024//" gives shown "photos/2024" and name "2024".
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  const std::size_t slash = shown.rfind('/');
  const std::string name = slash == std::string::npos ? shown : shown.substr(slash + 1);
  std::string staging = std::string(cli_repository_root(request)) + "/api-staging.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so staging holds the real path from here
  // on.
  if (mkdtemp(staging.data()) == nullptr) {
    os_error_set_errno(err, errno, "cannot make room for %s", path);
    return 0;
  }
  const int staging_fd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int ok =
      staging_fd >= 0 && os_tar_extract(read_fd, request->in_stream, staging_fd, name.c_str(), err);
  // When open failed, the && above skipped the extraction, so errno is still the one open set.
  if (staging_fd < 0) os_error_set_errno(err, errno, "cannot open %s", staging.c_str());
  const std::string copy = staging + "/" + name;
  // As a local add: a directory too large to add is refused before anything is stored.
  std::uint64_t bytes = 0;
  // Only the refusal matters here; the byte count is not used afterwards.
  if (ok) ok = filegraph_import_survey(options, copy.c_str(), &bytes, err);
  if (ok) ok = filegraph_import_path(options, store, copy.c_str(), hooks, root, err);
  if (!ok && err != nullptr) {
    // Copied out first, because os_error_set below writes to the same error. Each search resumes
    // after the inserted text, so a replacement is not scanned again. With shown "photos",
    // ".../api-staging.Ab12Cd/photos/a.txt" in a message becomes "photos/a.txt".
    std::string message = err->message;
    for (std::size_t at = message.find(copy); at != std::string::npos;
         at = message.find(copy, at + shown.size())) {
      message.replace(at, copy.size(), shown);
    }
    os_error_set(err, err->errno_value, "%s", message.c_str());
  }
  // Runs after success and failure alike. The tree has to go before rmdir, which removes only an
  // empty directory.
  if (staging_fd >= 0) {
    os_tar_remove(staging_fd, name.c_str());
    close(staging_fd);
  }
  rmdir(staging.c_str());
  return ok;
}

// Reads the options into *options; a bad value is a usage error.
int read_options(Request* request, FilegraphImportOptions* options) {
  CommandOption** o = request->cmd.options;
  filegraph_import_options_default(options);
  options->recursive = o[kRecursive]->default_bool_val;
  int version = 0;
  if (zavu_cmd_zavu_cid_version(request, o[kCidVersion], &version) == 0) return 0;
  options->cid_version = version;
  // An explicit --raw-leaves wins either way; otherwise the version decides. --cid-version 1 alone
  // gives raw leaves, and adding --raw-leaves=false turns them off.
  options->raw_leaves = o[kRawLeaves]->given ? o[kRawLeaves]->default_bool_val : version == 1;
  const char* chunker = o[kChunker]->default_string_val;
  const char* digits = std::strncmp(chunker, "size-", 5) == 0 ? chunker + 5 : nullptr;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value
  // would look like a bad number.
  errno = 0;
  // strtoull alone would skip spaces and accept a sign, turning "-1" into a huge number, so the
  // first character has to be a digit. "size-262144" gives 262144; "size-1k" is refused because
  // parsing stops at the k.
  const unsigned long long size =
      digits != nullptr && *digits >= '0' && *digits <= '9' ? std::strtoull(digits, &end, 10) : 0;
  if (digits == nullptr || end == nullptr || *end != '\0' || errno != 0 || size == 0 ||
      size > FILEGRAPH_CHUNK_MAX) {
    return cli_usage_error(request, "option --chunker: '%s' is not size-N with N from 1 to %zu",
                           chunker, FILEGRAPH_CHUNK_MAX);
  }
  options->chunk_size = static_cast<std::size_t>(size);
  return 1;
}

// The watermark rule: when the store would hold StorageGCWatermark percent
// of StorageMax or more with the `incoming` bytes of this add, garbage is
// collected before anything is added.
int collect_if_full(Request* request, GraphNode* node, std::uint64_t incoming) {
  BlockStoreStat stat{};
  blockstore_stat(node->base.store, &stat);
  const int watermark = node->base.repo.config.datastore.storage_gc_watermark;
  // A store without a maximum, or a watermark of zero or less, turns the rule off.
  if (stat.storage_max == 0 || watermark <= 0) return 1;
  // Both sides are scaled by 100 instead of dividing, in long double so that large byte counts do
  // not wrap. With 85 bytes stored, 5 incoming, a maximum of 100 and a watermark of 90, both sides
  // are 9000 and garbage is collected.
  const long double after = (static_cast<long double>(stat.bytes) + incoming) * 100;
  if (after < static_cast<long double>(stat.storage_max) * watermark) return 1;
  std::fprintf(stderr,
               "the store would hold %d%% of StorageMax or more (StorageGCWatermark): "
               "collecting garbage first\n",
               watermark);
  // A failed collection fails the add, before any block is written.
  return graph_collect_garbage(node->base.store, stderr, request->opt_error);
}

int add_run(Request* request) {
  FilegraphImportOptions options{};
  if (read_options(request, &options) == 0) return 0;
  CommandOption** o = request->cmd.options;
  const int only_hash = o[kOnlyHash]->default_bool_val;
  // Nothing is stored when only hashing, so there is no root to pin.
  const int pin = o[kPin]->default_bool_val && !only_hash;
  AddContext add{request, nullptr, o[kQuiet]->default_bool_val, o[kQuieter]->default_bool_val,
                 o[kJson]->default_bool_val != 0};

  int count = 0;
  const char* const* paths = cli_argument_values(request, 0, &count);
  const char* stdin_only[] = {"-"};
  if (count == 0) {
    // Typed at a terminal, `zavu add` alone would wait for input no one
    // means to give.
    if (isatty(STDIN_FILENO)) {
      return cli_usage_error(request,
                             "give a PATH: reading from standard input needs a pipe, or say '-'");
    }
    paths = stdin_only;
    count = 1;
  }

  // For a client of the daemon's API, the paths are the client's: their
  // bytes are the request's input, and the progress line is the client's.
  const bool remote = request->invoc_context != nullptr && request->invoc_context->remote != 0;
  GraphNode node{};
  // With --only-hash no repository is opened, so the command works without one. Once the node is
  // open, each way out of this function has to close it.
  if (!only_hash && graph_node_open(request, nullptr, &node) == 0) return 0;
  const bool show = !remote && isatty(STDERR_FILENO) && !add.quiet && !add.quieter;
  // The bytes under each path, for the watermark rule and the progress line,
  // and a directory too large to add refused before anything is stored: each
  // tree is walked once for all three.
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count), 0);
  // Sizes stay 0 for standard input and for a client's paths, so those bytes are not counted as
  // incoming for the watermark rule.
  for (int i = 0; !remote && (!only_hash || show) && i < count; ++i) {
    if (std::strcmp(paths[i], "-") != 0 &&
        filegraph_import_survey(&options, paths[i], &sizes[static_cast<std::size_t>(i)],
                                request->opt_error) == 0) {
      graph_node_close(&node);
      return 0;
    }
  }

  const FilegraphStore* store = filegraph_store_null();
  if (!only_hash) {
    const std::uint64_t incoming = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
    // Has to come before the first import: new blocks are not pinned until their root is complete,
    // so a collection in between could take them.
    if (collect_if_full(request, &node, incoming) == 0) {
      graph_node_close(&node);
      return 0;
    }
    store = &node.local.store;
  }
  AddProgress progress{};
  add.progress = &progress;
  // A null progress hook turns the progress line off; said_added is set in every mode and does its
  // own filtering.
  FilegraphImportHooks hooks{&add, show ? show_progress : nullptr, said_added};

  int ok = 1;
  // Stops at the first path that fails. Roots of earlier paths stay stored, and pinned if pinning
  // is on.
  for (int i = 0; ok && i < count; ++i) {
    const char* path = paths[i];
    progress.start = std::chrono::steady_clock::now();
    FilegraphImported root{};
    const char* type = remote ? request->invoc_context->opt_remote_type : nullptr;
    // A tar body holds a whole tree and has to be unpacked first; any other type, or none, is read
    // as the bytes of a single file.
    if (type != nullptr && std::strcmp(type, "application/x-tar") == 0) {
      ok = import_remote_tree(request, &options, store, path, &hooks, &root);
    } else if (remote) {
      // A file is shown by its last name, as a local add shows it.
      const char* slash = std::strrchr(path, '/');
      const char* shown = slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
      ok = filegraph_import_reader(&options, store, read_stream, request->in_stream, shown, &hooks,
                                   &root, request->opt_error);
    } else if (std::strcmp(path, "-") == 0) {
      // A file given as standard input has a size; a pipe has none.
      struct stat st {};
      // Only a regular file's st_size tells how much will be read; for a pipe or a terminal the
      // total stays unknown.
      progress.total_known = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
      progress.total = progress.total_known ? static_cast<std::uint64_t>(st.st_size) : 0;
      ok = filegraph_import_fd(&options, store, STDIN_FILENO, "-", &hooks, &root,
                               request->opt_error);
    } else {
      progress.total_known = true;
      // Still 0 if the survey was skipped, which happens for a local path only with --only-hash
      // and no progress line, so the total is not shown then.
      progress.total = sizes[static_cast<std::size_t>(i)];
      ok = filegraph_import_path(&options, store, path, &hooks, &root, request->opt_error);
    }
    add_progress_clear(&progress);
    // said_added kept silent under --quieter, so the root is printed here, one line for each path.
    if (ok && add.quieter) {
      const std::string cid = cid_binary_text(&root.cid).text;
      ok = add.json ? cli_json_say(request, {{"Cid", cid}}) : cli_say(request, "%s", cid.c_str());
    }
    // The pin comes after the import because only then is the root's CID known and its tree
    // stored.
    if (ok && pin) {
      ok = filegraph_pin_add_imported(node.base.store, &root.cid, request->opt_error);
    }
  }
  if (!only_hash) graph_node_close(&node);
  return ok;
}

}  // namespace

int zavu_cmd_zavu_add_command_new(Command* cmd) {
  if (commands_command_define(cmd, kTagline, kDescription, add_run, 1, kOptionCount) == 0) return 0;
  if (commands_argument_init(cmd->arguments[0], "path", 0, 1,
                             "Files or directories to add; '-' for standard input") == 0) {
    return 0;
  }
  CommandOption** o = cmd->options;
  // The definitions are chained with ||, so the first one that fails ends the setup with 0 and the
  // rest are not tried.
  if (commands_command_option_define(o[kRecursive], "recursive", "r", boolean,
                                     "Add directories and what they hold") == 0 ||
      commands_command_option_define(
          o[kOnlyHash], "only-hash", "n", boolean,
          "Only compute the CIDs: store nothing (no repository needed)") == 0 ||
      commands_command_option_define(o[kQuiet], "quiet", "q", boolean,
                                     "Print only the CIDs, no progress") == 0 ||
      commands_command_option_define(o[kQuieter], "quieter", "Q", boolean,
                                     "Print only the root's CID") == 0 ||
      commands_command_option_define(o[kCidVersion], "cid-version", nullptr, integer,
                                     "CID version of the nodes: 0 or 1 (raw leaves too)") == 0 ||
      commands_command_option_define(
          o[kRawLeaves], "raw-leaves", nullptr, boolean,
          "Leaves as raw blocks (on with --cid-version 1 unless given)") == 0 ||
      commands_command_option_define(o[kChunker], "chunker", nullptr, str,
                                     "Chunks of N bytes: size-N") == 0 ||
      commands_command_option_define(o[kPin], "pin", nullptr, boolean, "Pin the root") == 0 ||
      cli_json_option_define(o[kJson]) == 0) {
    return 0;
  }
  // 262144 is 256 * 1024, the 256 KiB the description promises. The default passes through
  // read_options like a typed value, so it has to keep the size-N form.
  o[kChunker]->default_string_val = "size-262144";
  // Pinning is on unless the user gives --pin=false.
  o[kPin]->default_bool_val = 1;
  return 1;
}

int zavu_cmd_zavu_add_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
