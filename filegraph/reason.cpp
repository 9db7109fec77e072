/*
 * Turns a reason code into a short English phrase, which filegraph/reader.cpp puts after the
 * block's CID in its error messages. The phrases are string literals, so callers must not free or
 * change them.
 */
#include "zavu/filegraph/reason.h"

const char* filegraph_reason_text(int reason) {
  switch (reason) {
    case FILEGRAPH_OK:
      return "no error";
    case FILEGRAPH_E_TRUNCATED:
      return "a field runs past the end of the block";
    case FILEGRAPH_E_VARINT:
      // Nine bytes of seven value bits each carry 63 bits, which matches the 2^63 - 1 limit named
      // for sizes below.
      return "a varint is over 9 bytes or not in its shortest form";
    // Also covers a known field number that comes with the wrong wire type.
    case FILEGRAPH_E_FIELD:
      return "a field the message does not have";
    case FILEGRAPH_E_ORDER:
      return "fields out of order or repeated";
    case FILEGRAPH_E_MISSING:
      return "a required field is missing";
    case FILEGRAPH_E_EMPTY_DATA:
      return "the file record holds empty data instead of none";
    case FILEGRAPH_E_TYPE:
      return "unknown file record type";
    case FILEGRAPH_E_UNSUPPORTED:
      return "metadata and sharded directories are not supported";
    case FILEGRAPH_E_LINK_CID:
      return "a link is not the CID of a protobuf node or raw block";
    case FILEGRAPH_E_RAW_CODEC:
      return "the block is neither a protobuf node nor raw";
    case FILEGRAPH_E_FIELDS_FOR_TYPE:
      return "the file record holds fields its type does not have";
    case FILEGRAPH_E_BLOCKSIZES:
      return "blocksizes do not add up to the file size";
    case FILEGRAPH_E_ZERO_BLOCKSIZE:
      return "a part of the file claims no bytes";
    case FILEGRAPH_E_DUPLICATE_NAME:
      return "a directory entry appears twice";
    case FILEGRAPH_E_NAME_ORDER:
      return "directory entries are not sorted by name";
    case FILEGRAPH_E_SIZE_OVERFLOW:
      return "sizes add up to more than 2^63 - 1";
    case FILEGRAPH_E_CHILD_SIZE:
      return "a part's size differs from what its parent claims";
    case FILEGRAPH_E_CHILD_TSIZE:
      return "a link's total size differs from its child's";
    case FILEGRAPH_E_CHILD_TYPE:
      return "a file links to something that is not part of a file";
    // The depth is written out here, while the check in descend uses FILEGRAPH_FILE_DEPTH_MAX, so
    // a change to one needs a change to the other.
    case FILEGRAPH_E_DEPTH:
      return "the file's tree is deeper than 32 levels";
    case FILEGRAPH_E_TOO_LARGE:
      return "the block is over 1 MiB";
    case FILEGRAPH_E_CAPACITY:
      return "the output buffer is too small";
    case FILEGRAPH_E_MEMORY:
      return "out of memory";
    // Codes not listed above still get a printable text, so callers need no null check.
    default:
      return "unknown reason";
  }
}
