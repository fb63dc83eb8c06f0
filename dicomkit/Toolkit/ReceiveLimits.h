// Limits of what the toolkit layer takes from a peer, shared with the server
// that sizes its worker threads by them.
//
// DCMTK reads, copies, writes and destroys a data set by recursion, one
// group of stack frames per nested sequence level (about 1.5 KB a level on
// this platform). A received data set is therefore measured before DCMTK
// parses it, and one nested deeper than kMaximumDataSetNesting is refused
// with a failure status; the scheduler's threads get a stack that holds a
// data set of that depth with a wide margin.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Toolkit {

// Sequence levels a received data set may nest (a sequence inside an item
// of a sequence counts two).
constexpr int kMaximumDataSetNesting = 6000;

// Sequence levels a file read by MC_Open_File_Upto_Tag may nest: it is read
// on the caller's thread, whose stack the layer does not choose.
constexpr int kMaximumFileNesting = 128;

// Bytes a received data set may take, spilled to a file beyond its memory
// hold: a request's (a stored object, up to a multi-frame image whose pixel
// data fill the largest value an element can declare) and a response's (the
// identifier of a query answer, the data set of an N-SET response, which are
// small). A peer that sends more is refused by name and its association
// aborted, before the bytes past the bound take any room.
constexpr uint64_t kMaximumRequestDataSetBytes = uint64_t{4} << 30;
constexpr uint64_t kMaximumResponseDataSetBytes = uint64_t{64} << 20;

// Bytes the data sets being received on all associations at once (and a
// deflated one's inflated bytes, and a deflated file's as it is opened) may
// hold in memory together; past it a message is refused with a failure
// status and nothing of it kept, so that many peers at once cannot take the
// machine's memory (a quarter of 8 GB). RECEIVE_MEMORY_TOTAL sets it.
constexpr uint64_t kDefaultReceiveMemoryTotalBytes = uint64_t{2} << 30;

// Bytes of memory DCMTK's parse of one received data set may take (its
// elements, items and pixel fragments as objects, and the values it loads),
// as the nesting scan counts them before the parse: a data set of many
// small elements costs far more parsed than received (an empty element of
// 8 bytes about 230), so its bytes alone bound nothing. A data set past it
// is refused with a failure status and nothing of it kept. The large
// objects real peers send parse well within it (a structure set of 300 MB
// of contour text, a spectroscopy value of 300 MiB, an enhanced multi-frame
// object of 10,000 frames, about 110 elements and items each: 300-400 MB
// counted), four million empty elements do not; RECEIVE_PARSED_MAXIMUM sets
// it. What received messages' parsed forms hold counts against the memory
// total above for as long as each message lives.
constexpr uint64_t kDefaultParsedDataSetBytes = uint64_t{1} << 30;

// Seconds a peer may stay silent while its next message is awaited
// (INACTIVITY_TIMEOUT sets it): the response to a request this side sent,
// which the peer gives once it has stored what it was sent, and an accepted
// association's next request, which a peer sends once it has read the
// object it sends. storescu and storescp wait without a limit; a store of
// the largest object a peer may send (a value of up to 4 GiB) took more
// than 30 s, and so did a loaded storescu's read of 298 MB. Ten minutes
// lets 4 GiB pass at 7 MB/s, and still ends an association whose peer went
// silent for good: a silent association holds a descriptor, never a
// thread, and the server refuses connections before descriptors run out.
constexpr int kDefaultInactivitySeconds = 600;

// Stack a thread needs per nesting level, with a margin of four over the
// deepest DCMTK path measured (reading, copying and writing a data set).
constexpr size_t kStackBytesPerNestingLevel = 8 * 1024;

// Stack of a thread that handles received data sets: the nesting bound's
// share plus room for everything else on the thread.
constexpr size_t kReceiveThreadStackBytes =
    static_cast<size_t>(kMaximumDataSetNesting) * kStackBytesPerNestingLevel + 8 * 1024 * 1024;

}  // namespace Toolkit
