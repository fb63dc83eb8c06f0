#include "addons/extapi/RegistrationXml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "addons/extapi/ExtendedAdaptor.h"
#include "addons/extapi/Internals/Utf8XmlWriter.h"
#include "addons/extapi/LanguageTable.h"
#include "soloframe/Framework/Session.h"

namespace {

using namespace ExtendedErrorCode;

struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string TextOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void AppendOnce(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

uint16_t Primary(uint32_t id) { return static_cast<uint16_t>(id & 0x3FF); }
uint16_t Sub(uint32_t id) { return static_cast<uint16_t>(id & 0xFC00); }

// One "MenuItem": false when it is invalid; the record takes it when it
// suits the session's language better than the current choice.
bool ReadMenuItem(const xmlNode* item, RegisteredApplication& record, uint16_t session) {
  const uint16_t chosen = record.lcid;
  if (chosen == session) return true;
  std::string culture, name, description;
  for (const xmlNode* child = item->children; child; child = child->next) {
    if (Named(child, "Culture")) culture = TextOf(child);
    else if (Named(child, "Name")) name = TextOf(child);
    else if (Named(child, "Description")) description = TextOf(child);
  }
  if (culture.empty() || name.empty()) return false;

  uint16_t candidate = 0;
  if (int number = std::atoi(culture.c_str()); number != 0) {
    candidate = static_cast<uint16_t>(number & 0xFFFF);
    const LanguageEntry* entry = FindLanguageById(candidate);
    if (!entry) return false;
    culture = entry->abbreviatedName;
  } else {
    const LanguageEntry* entry = FindLanguageByName(culture);
    // A neutral name builds the locale of the language's main territory.
    if (entry && Sub(entry->id) == 0) {
      if (const LanguageEntry* main = FindLanguageById(entry->id | 0x400u)) entry = main;
    }
    if (!entry) return false;
    candidate = entry->id;
  }
  if (candidate == 0) return false;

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
bool ReadApplication(const xmlNode* element, bool isSubApplication, RegisteredApplication& record,
                     uint16_t session) {
  try {
    bool hasId = false;
    bool menuValid = false;
    for (const xmlNode* child = element->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (Named(child, "ApplicationID")) {
        record.applicationID = TextOf(child);
        hasId = true;
      } else if (Named(child, "TaskID")) {
        record.taskID = TextOf(child);
      } else if (Named(child, "AliasList")) {
        for (const xmlNode* alias = child->children; alias; alias = alias->next) {
          if (Named(alias, "Alias")) record.aliases.push_back(TextOf(alias));
        }
      } else if (Named(child, "ModalityList") || Named(child, "MandatoryModalityList")) {
        auto& list = Named(child, "ModalityList") ? record.modalities : record.mandatoryModalities;
        for (const xmlNode* modality = child->children; modality; modality = modality->next) {
          if (Named(modality, "Modality")) AppendOnce(list, Upper(TextOf(modality)));
        }
      } else if (Named(child, "Category")) {
        std::string category = Upper(TextOf(child));
        if (isSubApplication && !category.empty()) record.category = category;
      } else if (Named(child, "ExamLevel")) {
        record.examLevel = TextOf(child) != "0";
      } else if (Named(child, "SeriesLevel")) {
        record.seriesLevel = TextOf(child) != "0";
      } else if (Named(child, "MenuItemList")) {
        menuValid = false;
        for (const xmlNode* item = child->children; item; item = item->next) {
          if (Named(item, "MenuItem") && ReadMenuItem(item, record, session)) menuValid = true;
        }
      } else if (Named(child, "IconFileName")) {
        record.iconFileName = TextOf(child);
      }
    }
    return hasId && menuValid;
  } catch (const std::exception&) {
    return false;
  }
}

int ReadDocument(const xmlNode* root, ExtendedAdaptor& adaptor, uint16_t session) {
  for (const xmlNode* child = root->children; child; child = child->next) {
    if (Named(child, "Application")) {
      RegisteredApplication record;
      if (!ReadApplication(child, false, record, session)) return InvalidInput;
      adaptor.AddApplication(record, false);
    } else if (Named(child, "SubApplicationList")) {
      for (const xmlNode* sub = child->children; sub; sub = sub->next) {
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
    if (application.lcid != 0) {
      Open("MenuItemList");
      Open("MenuItem");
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
  if (xml.empty() || xml.size() > RegistrationXmlLimit) return InvalidInput;
  Document document(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document || document->intSubset) return InvalidInput;
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (!root) return InvalidInput;
  try {
    return ReadDocument(root, adaptor, sessionLanguage);
  } catch (const std::exception&) {
    return Failed;
  }
}

int RegisterApplicationsXml(const std::string& xml, ExtendedAdaptor& adaptor) {
  const Session* session = Session::Instance();
  const int language = session ? session->GetLanguage() : 1033;
  return RegisterApplicationsXml(xml, adaptor, static_cast<uint16_t>(language));
}

std::string WriteRegisteredApplicationsXml(ExtendedAdaptor& adaptor) {
  std::vector<RegisteredApplication> applications, subApplications;
  adaptor.ListApplications(applications, subApplications);
  if (applications.empty() && subApplications.empty()) return std::string();
  RegistrationWriter writer;
  writer.Open("ApplicationList");
  for (const RegisteredApplication& application : applications) writer.Application(application, false);
  if (!subApplications.empty()) {
    writer.Open("SubApplicationList");
    for (const RegisteredApplication& application : subApplications) writer.Application(application, true);
    writer.Close("SubApplicationList");
  }
  writer.Close("ApplicationList");
  return writer.Result();
}
