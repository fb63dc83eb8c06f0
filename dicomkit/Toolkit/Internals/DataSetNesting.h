// How deep a received data set nests, measured without DCMTK.
//
// The toolkit layer receives a data set into memory (a large one into a file
// of its own), encoded in the transfer syntax of its presentation context,
// and must know before DCMTK parses it (by recursion) whether its sequences
// nest deeper than the limit. The scan reads each element as DCMTK will:
// its VR and the width of its length as DCMTK names the two characters (an
// unknown VR of capital letters with a 32-bit length), and its value by that
// VR: sequences (SQ, also on the Pixel Data tag), an unknown VR of undefined
// length as items of implicit VR little endian, encapsulated pixel data (OB
// or OW of undefined length on the Pixel Data tag) as fragments, in an
// implicit syntax the dictionary's VR, or a value that begins with an item
// (a private sequence DCMTK may know by its creator). Values are skipped,
// never loaded (a private creator's short value aside), so the scan costs a
// read of the file and memory proportional to the nesting it allows and the
// tags of the items open (four bytes each). Deflated data sets are inflated
// on the fly, and refused once they inflate past a request's bound
// (ReceiveLimits.h). What is private is what DCMTK's parser takes as
// private: every odd group.
//
// The work of DCMTK's parse is bounded too: it places each element in its
// item by walking back from the item's end, and looks each element of an
// odd group up in its own item's list of creators. A data set whose
// elements (descending tags, a tag repeated after many others, many
// creators times many private elements) would take more steps than a small
// multiple of the bytes DCMTK walks is refused as TOO_LARGE: its headers
// count, the values it skips or copies do not (a value of a gigabyte buys
// no room). A sound object with a few elements out of order passes.
//
// Refused as malformed: a structure the scan cannot follow (an element other
// than an item inside a sequence, a length running past its container), an
// undefined length on anything but a sequence, unknown VR or pixel data
// (DCMTK refuses those, or reads gigabytes), a private creator of more than
// 64 characters, its padding aside, or more than 128 bytes with it (DCMTK
// copies it into every element of its block), and a
// value whose length runs past the end of the bytes (a sequence or item of
// defined length among them): DCMTK takes a declared length at its word, so
// a data set cut short inside a value never reaches it. A data set that ends between values, or
// inside an element's header, is left to DCMTK.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicomkit/DicomkitExport.h"

struct MC_HeldFile;

namespace Toolkit {

// The pieces a file is read in.
constexpr size_t kScanBufferBytes = 64u << 10;

// A file the caller holds open as `fd`, taken as its first `size` bytes, of
// which it may already hold the first `startLength` in memory at `start`
// (a sender's first window): a reader takes those from there and reads only
// what lies past them, through the descriptor at offsets of its own (its
// position is neither used nor moved), never through the file's name.
struct FileStart {
  int fd = -1;
  uint64_t size = 0;
  const uint8_t* start = nullptr;
  uint64_t startLength = 0;
  // The file as a sender holds it, when it does: each read past the bytes
  // held is recorded there (MC_Held_File_Read), so that what was measured is
  // checked with what is sent.
  const MC_HeldFile* sender = nullptr;
  // The bytes held in memory from `offset` on (within `size`); 0 past them.
  uint64_t HeldFrom(uint64_t offset) const {
    const uint64_t held = start ? (startLength < size ? startLength : size) : 0;
    return offset < held ? held - offset : 0;
  }
  // `count` bytes at `offset` into `out`, those held copied, the rest read;
  // false (errno) past `size` or when a read falls short.
  bool Read(uint64_t offset, void* out, size_t count) const;
};

enum class NestingVerdict { WITHIN, TOO_DEEP, MALFORMED, UNREADABLE, TOO_LARGE };

// What DCMTK's parse of the scanned data set will hold in memory, as the
// scan counts it: each element, item and pixel fragment it will make an
// object of (kParsedObjectBytes each, sequences and items alike, so a
// nesting level costs two), and each value it will load: one no longer
// than `loadedValueBytes`, and whatever its length one DCMTK holds as a
// string (it loads that whole when the value is written or read) and a UN
// value that is decoded after the parse (DecodesUnknownValue). Past
// `maximumBytes` the scan stops with TOO_LARGE.
struct ParsedForm {
  uint64_t maximumBytes = UINT64_MAX;
  // Values up to this length are loaded; longer ones stay in the file.
  uint64_t loadedValueBytes = UINT64_MAX;
  uint64_t bytes = 0;  // the count, so far or in all
};

// What one element, item or fragment costs DCMTK without its value: its
// object, its list node and their allocations (measured on this platform:
// 176 to 256 bytes for an empty element of each VR, 256 for an empty item).
constexpr uint64_t kParsedObjectBytes = 256;

// A private creator (an LO) holds at most 64 characters; DCMTK gives each
// element of the creator's block a copy of it in its tag, counted as this
// many bytes more for each private element (the copy and its allocation),
// and 64 more once a creator padded past 64 bytes was met.
constexpr uint64_t kLongestPrivateCreator = 64;
constexpr uint64_t kPrivateCreatorCopyBytes = 96;

// Scans the data set stored in `path` in transfer syntax `syntax`. `detail`
// (may be null) receives a sentence for the log when the verdict is not WITHIN.
DICOMKIT_EXPORT NestingVerdict ScanDataSetNesting(const std::string& path, E_TransferSyntax syntax,
                                                  int maximumDepth, std::string* detail);
// The same for a data set that starts `offset` bytes into the file (after a meta group).
NestingVerdict ScanDataSetNesting(const std::string& path, uint64_t offset, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail);
// The same for the first `size` bytes of a file the caller holds open and
// alone writes (from its start; the descriptor's position is not used), read
// in pieces of `bufferBytes`.
NestingVerdict ScanDataSetNesting(int fd, uint64_t size, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail, size_t bufferBytes = kScanBufferBytes,
                                  ParsedForm* form = nullptr);
// The same for the data set that starts `offset` bytes into a file the
// caller holds open: the file the caller opened, whatever its name names
// now, its bytes held in memory not read again.
NestingVerdict ScanDataSetNesting(const FileStart& file, uint64_t offset, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail, ParsedForm* form = nullptr);
// The same for a data set held in memory; `deepest` (may be null) receives
// the deepest nesting of sequences met (fragments counted as a sequence).
// `form` (may be null): the parsed form counted and bounded, as above.
DICOMKIT_EXPORT NestingVerdict ScanDataSetNesting(const void* data, size_t size, E_TransferSyntax syntax,
                                                  int maximumDepth, std::string* detail, int* deepest = nullptr,
                                                  ParsedForm* form = nullptr);

}  // namespace Toolkit
