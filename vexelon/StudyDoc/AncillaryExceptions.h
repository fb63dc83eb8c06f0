// The exceptions of the ancillary record: a merge that cannot be done
// (DeletedImagesComponentException), a deleted series asked for that is not
// listed (SeriesMissingException), and two declared for the record's users
// (PatientAliasComponentException, AncillaryComponentException). what() gives
// the message.
#pragma once

#include <ace/SString.h>

#include <exception>

#include "vexelon/VexelonExport.h"

namespace StudyDoc {

#define STUDYDOC_MESSAGE_EXCEPTION(NAME)                                  \
  class VEXELON_EXPORT NAME : public std::exception {                     \
   public:                                                                \
    explicit NAME(const char* message) : m_Message(message ? message : "") {} \
    NAME(const NAME& other) = default;                                    \
    NAME& operator=(const NAME& other) = default;                         \
    ~NAME() override;                                                     \
    const char* what() const noexcept override { return m_Message.c_str(); } \
                                                                          \
   private:                                                               \
    ACE_CString m_Message;                                                \
  };

STUDYDOC_MESSAGE_EXCEPTION(DeletedImagesComponentException)
STUDYDOC_MESSAGE_EXCEPTION(SeriesMissingException)
STUDYDOC_MESSAGE_EXCEPTION(PatientAliasComponentException)
STUDYDOC_MESSAGE_EXCEPTION(AncillaryComponentException)

#undef STUDYDOC_MESSAGE_EXCEPTION

}  // namespace StudyDoc
