#pragma once

// What the two writers of a graph's tree (export.cpp to files, export_tar.cpp
// to a tar stream) share: the rule for an entry's name. Private to the file
// graph library.

#include <string>

#include "zavu/filegraph/node.h"
#include "zavu/os/error.h"

// filegraph_export_entry_name sets *entry to the name of the directory entry
// `link` of the directory shown as `in`. Returns 1; 0 with "refusing the
// entry name ... in <in>" (EINVAL) for a name no path may hold (empty, ".",
// "..", or holding '/' or a NUL).
int filegraph_export_entry_name(const FilegraphLink* link, const std::string& in,
                                std::string* entry, OsError* opt_error);
