#pragma once

// Why a file graph block was refused or could not be written: the reason
// codes of the node, file record and block decoders (node.h, record.h,
// block.h). FILEGRAPH_OK (0) is success; every other code names one rule the
// bytes broke. filegraph_reason_text gives the line a user reads.

// FILEGRAPH_OK and the refusals, in the order the decoders test them.
enum FilegraphReason {
  FILEGRAPH_OK = 0,
  FILEGRAPH_E_TRUNCATED,        // a varint or a length-delimited field runs past the end
  FILEGRAPH_E_VARINT,           // a varint of more than 9 bytes, or not in its shortest form
  FILEGRAPH_E_FIELD,            // a field number or wire type the message does not have
  FILEGRAPH_E_ORDER,            // a field out of order, or repeated where one is allowed
  FILEGRAPH_E_MISSING,          // a required field is absent
  FILEGRAPH_E_EMPTY_DATA,       // a file record's Data is present but empty (it is left out)
  FILEGRAPH_E_TYPE,             // a file record Type outside 0-5
  FILEGRAPH_E_UNSUPPORTED,      // Type 3 (metadata) or 5 (sharded directory): not read here
  FILEGRAPH_E_LINK_CID,         // a link's Hash is not a CID of a protobuf node or raw block
  FILEGRAPH_E_RAW_CODEC,        // a block's codec is neither protobuf node nor raw
  FILEGRAPH_E_FIELDS_FOR_TYPE,  // a field the record's Type does not have (filesize in a directory)
  FILEGRAPH_E_BLOCKSIZES,  // blocksizes count differs from the links, or their sum from filesize
  FILEGRAPH_E_ZERO_BLOCKSIZE,  // a file's child claims no bytes
  FILEGRAPH_E_DUPLICATE_NAME,  // a directory holds the same entry name twice
  FILEGRAPH_E_NAME_ORDER,      // directory entries not sorted by name bytewise
  FILEGRAPH_E_SIZE_OVERFLOW,   // sizes whose sum does not fit in 63 bits
  FILEGRAPH_E_CHILD_SIZE,      // a child's file bytes differ from its parent's blocksizes entry
  FILEGRAPH_E_CHILD_TSIZE,     // a child's total size differs from its link's Tsize
  FILEGRAPH_E_CHILD_TYPE,      // a file's child is not part of a file (a directory, a symlink)
  FILEGRAPH_E_DEPTH,           // a file's tree deeper than FILEGRAPH_FILE_DEPTH_MAX
  FILEGRAPH_E_TOO_LARGE,       // a block over FILEGRAPH_BLOCK_MAX bytes
  FILEGRAPH_E_CAPACITY,        // encoders: the output buffer is too small
  FILEGRAPH_E_MEMORY,          // decoders: an array of links or sizes cannot be allocated
};

// filegraph_reason_text gives a one-line English text for `reason`
// ("blocksizes do not add up to the file size"), a constant of the library;
// an unknown value gives "unknown reason".
[[nodiscard]] const char* filegraph_reason_text(int reason);
