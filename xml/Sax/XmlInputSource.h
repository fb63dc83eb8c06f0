// The bytes of one XML document (or external entity) for the SAX parser: a
// foundation byte stream and the system identifier that names it in the
// parser's messages and in entity look-ups.
//
// The object makes the parser's input source for the stream. That source can
// be handed over once (OrphanSource, which the entity resolver does); after
// that the object only keeps its stream. A parse reads the stream from its
// current position.
#pragma once

#include <ace/SString.h>
#include <xercesc/sax/InputSource.hpp>

#include "xml/XmlExport.h"

class InputStream;

class XML_EXPORT XmlInputSource {
 public:
  // An owned, empty memory stream with an empty system identifier.
  XmlInputSource();
  // The stream stays the caller's.
  XmlInputSource(InputStream& stream, const ACE_CString& systemId);
  // The stream is deleted with this object when owned.
  XmlInputSource(InputStream* stream, const ACE_CString& systemId, bool owned);
  virtual ~XmlInputSource();
  XmlInputSource(const XmlInputSource&) = delete;
  XmlInputSource& operator=(const XmlInputSource&) = delete;

  // Replaces stream and source; an owned previous stream is deleted (unless
  // it is the new stream itself).
  void Set(InputStream* stream, const ACE_CString& systemId, bool owned);
  // The parser's input source; null once handed over.
  xercesc::InputSource* GetSource() const { return source_; }
  // Hands the input source to the caller, who deletes it; null when it was
  // handed over already.
  xercesc::InputSource* OrphanSource();

 private:
  InputStream* stream_;
  xercesc::InputSource* source_;
  bool owned_;
};
