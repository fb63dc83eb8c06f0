/*
 * Reads application registrations from XML into an ExtendedAdaptor and writes the adaptor's
 * applications back in the same element layout. Reading goes from the document to each application
 * and from there to its menu items, of which the one that best suits the session's language is
 * kept. Each finished record is handed to the adaptor at once. The writer puts out just that
 * chosen menu item, so the other languages of the input do not come back.
 */
#include "addons/extapi/RegistrationXml.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "addons/extapi/ExtendedAdaptor.h"
#include "addons/extapi/Internals/Utf8XmlWriter.h"
#include "addons/extapi/LanguageTable.h"
#include "soloframe/Framework/Session.h"
#include "xml/MSXml/XmlDocument.h"

namespace {

using namespace ExtendedErrorCode;

using Node = XmlNode;

// The local name is compared, so a namespace prefix on the element makes no difference.
bool Named(const Node& node, const char* name) {
  return node.NodeKind() == XmlNode::KindElement && node.LocalNameUtf8() == name;
}

std::vector<Node> Children(const Node& node) {
  std::vector<Node> children;
  node.GetChildNodes(children);
  return children;
}

std::string TextOf(const Node& node) { return node.InnerTextUtf8(); }

// Only ASCII letters change, which leaves the bytes of multi-byte UTF-8 characters intact and
// keeps the result independent of the locale.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void AppendOnce(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// A Windows language id holds the language in its low ten bits and the sublanguage in the upper
// six. Sub leaves those bits in place: 0x0807 splits into 0x0007 and 0x0800, and a neutral id
// gives 0.
uint16_t Primary(uint32_t id) { return static_cast<uint16_t>(id & 0x3FF); }
uint16_t Sub(uint32_t id) { return static_cast<uint16_t>(id & 0xFC00); }

// One "MenuItem": false when it is invalid; the record takes it when it
// suits the session's language better than the current choice.
bool ReadMenuItem(const Node& item, RegisteredApplication& record, uint16_t session) {
  const uint16_t chosen = record.lcid;
  // Nothing can beat an exact match, so later items are accepted unread, even when their content
  // would be invalid.
  if (chosen == session) return true;
  std::string culture, name, description;
  for (const Node& child : Children(item)) {
    if (Named(child, "Culture")) culture = TextOf(child);
    else if (Named(child, "Name")) name = TextOf(child);
    else if (Named(child, "Description")) description = TextOf(child);
  }
  if (culture.empty() || name.empty()) return false;

  uint16_t candidate = 0;
  // atoi gives 0 for a name, which selects the lookup by name. "1031" is 0x0407, finds "de-DE" and
  // stores the culture as "DEU", whereas "de-DE" written as a name is stored as it stands.
  if (int number = std::atoi(culture.c_str()); number != 0) {
    candidate = static_cast<uint16_t>(number & 0xFFFF);
    const LanguageEntry* entry = FindLanguageById(candidate);
    if (!entry) return false;
    culture = entry->abbreviatedName;
  } else {
    const LanguageEntry* entry = FindLanguageByName(culture);
    // A neutral name builds the locale of the language's main territory.
    if (entry && Sub(entry->id) == 0) {
      // "de" is 0x0007 and becomes 0x0407, "de-DE". "es" would become 0x040A, which the table
      // lacks, so it keeps its neutral id 0x000A.
      if (const LanguageEntry* main = FindLanguageById(entry->id | 0x400u)) entry = main;
    }
    if (!entry) return false;
    candidate = entry->id;
  }
  if (candidate == 0) return false;

  // The first valid item is taken whatever its language. For a session of 0x0807, a French first
  // item gives way to 0x0409, that to 0x0407 for sharing the session's language, that to the
  // neutral 0x0007, and any of them to 0x0807. Another regional form such as 0x0C07 does not
  // replace 0x0407, so among equals the earlier one stays.
  const bool taken = chosen == 0 || candidate == session ||
                     (Primary(candidate) == Primary(session) &&
                      (Sub(candidate) == 0 || Primary(chosen) != Primary(session))) ||
                     (candidate == 0x409 && Primary(chosen) != Primary(session));
  if (taken) {
    record.culture = culture;
    record.lcid = candidate;
    record.name = name;
    record.description = description;
  }
  return true;
}

// One "Application"; false when it is invalid.
bool ReadApplication(const Node& element, bool isSubApplication, RegisteredApplication& record,
                     uint16_t session) {
  try {
    bool hasId = false;
    bool menuValid = false;
    for (const Node& child : Children(element)) {
      if (child.NodeKind() != XmlNode::KindElement) continue;
      if (Named(child, "ApplicationID")) {
        record.applicationID = TextOf(child);
        hasId = true;
      } else if (Named(child, "TaskID")) {
        record.taskID = TextOf(child);
      } else if (Named(child, "AliasList")) {
        for (const Node& alias : Children(child)) {
          if (Named(alias, "Alias")) record.aliases.push_back(TextOf(alias));
        }
      } else if (Named(child, "ModalityList") || Named(child, "MandatoryModalityList")) {
        auto& list = Named(child, "ModalityList") ? record.modalities : record.mandatoryModalities;
        for (const Node& modality : Children(child)) {
          if (Named(modality, "Modality")) AppendOnce(list, Upper(TextOf(modality)));
        }
      } else if (Named(child, "Category")) {
        std::string category = Upper(TextOf(child));
        // A main application's category is ignored and the record keeps its default.
        if (isSubApplication && !category.empty()) record.category = category;
      } else if (Named(child, "ExamLevel")) {
        // Any text other than exactly "0" switches the level on, an empty element included.
        record.examLevel = TextOf(child) != "0";
      } else if (Named(child, "SeriesLevel")) {
        record.seriesLevel = TextOf(child) != "0";
      } else if (Named(child, "MenuItemList")) {
        // One valid item is enough for a list. The flag starts over with each list, so the last
        // one decides.
        menuValid = false;
        for (const Node& item : Children(child)) {
          if (Named(item, "MenuItem") && ReadMenuItem(item, record, session)) menuValid = true;
        }
      } else if (Named(child, "IconFileName")) {
        record.iconFileName = TextOf(child);
      }
    }
    // An application needs an ApplicationID element and a valid menu item; the other elements are
    // optional.
    return hasId && menuValid;
  } catch (const std::exception&) {
    return false;
  }
}

// The root's own name is not checked. Records read before an invalid one have already gone to the
// adaptor when InvalidInput is returned.
int ReadDocument(const Node& root, ExtendedAdaptor& adaptor, uint16_t session) {
  for (const Node& child : Children(root)) {
    if (Named(child, "Application")) {
      RegisteredApplication record;
      if (!ReadApplication(child, false, record, session)) return InvalidInput;
      adaptor.AddApplication(record, false);
    } else if (Named(child, "SubApplicationList")) {
      for (const Node& sub : Children(child)) {
        if (!Named(sub, "Application")) continue;
        RegisteredApplication record;
        if (!ReadApplication(sub, true, record, session)) return InvalidInput;
        adaptor.AddApplication(record, true);
      }
    }
  }
  return None;
}

class RegistrationWriter : public Utf8XmlWriter {
 public:
  // An empty list writes no element at all, and reading that back gives an empty list again.
  void List(const char* listName, const char* itemName, const std::vector<std::string>& items) {
    if (items.empty()) return;
    Open(listName);
    for (const std::string& item : items) Text(itemName, item);
    Close(listName);
  }

  void Application(const RegisteredApplication& application, bool isSubApplication) {
    Open("Application");
    Text("ApplicationID", application.applicationID);
    if (!application.taskID.empty()) Text("TaskID", application.taskID);
    List("AliasList", "Alias", application.aliases);
    List("ModalityList", "Modality", application.modalities);
    List("MandatoryModalityList", "Modality", application.mandatoryModalities);
    if (isSubApplication) Text("Category", application.category);
    Number("ExamLevel", application.examLevel ? 1 : 0);
    Number("SeriesLevel", application.seriesLevel ? 1 : 0);
    // An lcid of 0 means that no menu item was chosen.
    if (application.lcid != 0) {
      Open("MenuItemList");
      Open("MenuItem");
      // The numeric id is written instead of the culture text; ReadMenuItem takes it through its
      // number branch, so 1031 comes back as lcid 0x0407.
      Number("Culture", application.lcid);
      Text("Name", application.name);
      if (!application.description.empty()) Text("Description", application.description);
      Close("MenuItem");
      Close("MenuItemList");
    }
    if (!application.iconFileName.empty()) Text("IconFileName", application.iconFileName);
    Close("Application");
  }
};

}  // namespace

int RegisterApplicationsXml(const std::string& xml, ExtendedAdaptor& adaptor, uint16_t sessionLanguage) {
  // The size is checked before the parser sees the text.
  if (xml.empty() || xml.size() > RegistrationXmlLimit) return InvalidInput;
  XmlDocument document;
  Node root(nullptr);
  try {
    // Read as UTF-8 unless the text declares another encoding.
    if (!document.LoadText(xml.data(), xml.size(), "UTF-8") || document.HasDocumentType()) return InvalidInput;
    root = document.RootElement();
  } catch (const std::exception&) {
    return Failed;
  }
  if (root.IsNULL()) return InvalidInput;
  try {
    // ReadApplication turns its own exceptions into InvalidInput, so what is caught here comes
    // from walking the outer lists or from the adaptor.
    return ReadDocument(root, adaptor, sessionLanguage);
  } catch (const std::exception&) {
    return Failed;
  }
}

int RegisterApplicationsXml(const std::string& xml, ExtendedAdaptor& adaptor) {
  const Session* session = Session::Instance();
  // Without a session the language is 1033, which is 0x0409, "en-US".
  const int language = session ? session->GetLanguage() : 1033;
  return RegisterApplicationsXml(xml, adaptor, static_cast<uint16_t>(language));
}

std::string WriteRegisteredApplicationsXml(ExtendedAdaptor& adaptor) {
  std::vector<RegisteredApplication> applications, subApplications;
  adaptor.ListApplications(applications, subApplications);
  // With nothing registered the result is "" and not an empty ApplicationList.
  if (applications.empty() && subApplications.empty()) return std::string();
  RegistrationWriter writer;
  writer.Open("ApplicationList");
  for (const RegisteredApplication& application : applications) writer.Application(application, false);
  // Sub-applications are nested inside ApplicationList, where ReadDocument looks for them.
  if (!subApplications.empty()) {
    writer.Open("SubApplicationList");
    for (const RegisteredApplication& application : subApplications) writer.Application(application, true);
    writer.Close("SubApplicationList");
  }
  writer.Close("ApplicationList");
  return writer.Result();
}
