// The registration XML of outside applications: reading a page's document
// into RegisteredApplication records handed to the host one by one, and
// writing the host's registrations back.
//
// Reading takes UTF-8 text and keeps it UTF-8. The document is parsed by the
// `xml` library's documents with nothing fetched, no DTD and no entity of its
// own (a document carrying a document type declaration is refused), at most
// RegistrationXmlLimit bytes.
// Element names are compared by local name with case; the root's name is not
// looked at; elements of other names are skipped. For the menu items the
// reader keeps the one that suits the session's language best.
//
// Results: 0 when the whole document was read, 17 when it cannot be parsed
// or an application in it is invalid, 1000 when an exception ended the
// reading outside one application (the host's AddApplication included).
// Applications handed over before a failure stay handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "addons/extapi/ExtapiExport.h"

class ExtendedAdaptor;

constexpr std::size_t RegistrationXmlLimit = 4u << 20;

// `sessionLanguage` is the user-interface language id of the client session.
EXTAPI_EXPORT int RegisterApplicationsXml(const std::string& xml, ExtendedAdaptor& adaptor, uint16_t sessionLanguage);
// The same with the language of the installed client session (1033 without
// one).
EXTAPI_EXPORT int RegisterApplicationsXml(const std::string& xml, ExtendedAdaptor& adaptor);

// The registrations of ListApplications as XML (UTF-8, escaped); "" when
// both lists are empty.
EXTAPI_EXPORT std::string WriteRegisteredApplicationsXml(ExtendedAdaptor& adaptor);
