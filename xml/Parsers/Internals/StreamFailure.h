// Carries a failure of the byte stream under a parse past the parser.
//
// The parser pulls its bytes through InputBinStream; an exception thrown
// there would unwind through the parser's own frames, which do not all
// release what they hold on the way (a reader half made, a buffer). So the
// stream's exception is caught where the parser called, kept here, and the
// parser is told the input ended; once the parser has returned, the parse
// call of XmlSaxEngine throws the kept exception itself. The first failure
// of a parse is the one kept: the parser may ask again after the input
// "ended".
//
// A StreamFailure object is the collector for the parses run on its thread
// while it lives (parses may nest: a handler may parse another document).
// Without a collector, Record answers false and the stream's exception goes
// on as it is.
#pragma once

#include <exception>

class StreamFailure {
 public:
  StreamFailure();
  ~StreamFailure();
  StreamFailure(const StreamFailure&) = delete;
  StreamFailure& operator=(const StreamFailure&) = delete;

  // Keeps the failure for the thread's innermost collector; false when no
  // collector is there to keep it.
  static bool Record(std::exception_ptr failure);
  // Throws the kept failure, if there is one.
  void RethrowIfAny() const;

 private:
  StreamFailure* outer_;
  std::exception_ptr failure_;
};
