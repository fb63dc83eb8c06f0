/*
 * Implements the status that REST calls return and the helpers around it. A status keeps its type,
 * context and description as plain values, and further details as lists of texts in a map.
 * RestStatusHelper is a thin layer over that map: it fixes the keys for allowed operations and
 * supported representations, so writers and readers agree on them. GuidGenerator stands apart and
 * makes transaction ids.
 */
#include "transport/RestToolkit/RestStatus.h"

#include <uuid/uuid.h>

#include "transport/RestToolkit/Internals/CopiedException.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

namespace {
const char* const AllowedOperationsKey = "AllowedOperations";
const char* const SupportedRepresentationsKey = "SupportedRepresentations";
}  // namespace

RestStatus::RestStatus() = default;

RestStatus::RestStatus(ERestStatusType type, ERestOperationalContext context, const std::string& description)
    : description_(description), context_(context), type_(type) {}

// Leaves the type at StatusUndefined, so the status converts to false until a typed one is
// assigned to it.
RestStatus::RestStatus(ERestOperationalContext context, const std::string& description)
    : description_(description), context_(context) {}

RestStatus::RestStatus(const RestStatus& other)
    : inner_(Internals::CopiedException::Of(other.inner_.get())),
      description_(other.description_),
      context_(other.context_),
      type_(other.type_),
      information_(other.information_) {}

RestStatus& RestStatus::operator=(const RestStatus& other) {
  if (this == &other) return *this;
  inner_ = Internals::CopiedException::Of(other.inner_.get());
  description_ = other.description_;
  context_ = other.context_;
  type_ = other.type_;
  information_ = other.information_;
  return *this;
}

RestStatus::~RestStatus() = default;

ERestStatusType RestStatus::GetRestStatus() const { return type_; }

// Tests the stored type and not the virtual GetRestStatus, so an override of that method does not
// affect the conversion.
RestStatus::operator bool() const { return type_ >= StatusSuccess && type_ <= StatusNotModified; }

void RestStatus::SetInnerException(const std::exception& inner) { inner_ = Internals::CopiedException::Of(&inner); }

void RestStatus::AddAdditionalInformation(const std::string& key, const std::vector<std::string>& values) {
  // The index operator creates the key if needed, so adding an empty list still makes the key
  // present.
  std::vector<std::string>& list = information_[key];
  // Appends and keeps duplicates: adding {"a"} and then {"a", "b"} gives {"a", "a", "b"}.
  list.insert(list.end(), values.begin(), values.end());
}

void RestStatus::AddAdditionalInformation(const AdditionalInformation& information) {
  for (const auto& entry : information) AddAdditionalInformation(entry.first, entry.second);
}

std::vector<std::string> RestStatus::GetAdditionalInformation(const std::string& key) const {
  // A find and not the index operator, which would insert the key and is not available on a const
  // map. An absent key and an empty list look the same to the caller.
  auto it = information_.find(key);
  return it == information_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> RestStatusHelper::GetAllowedOperations(const RestStatus& status) {
  return status.GetAdditionalInformation(AllowedOperationsKey);
}

// Adds to what is already under the key; a second call extends the list.
void RestStatusHelper::SetAllowedOperations(RestStatus& status, const std::vector<std::string>& operations) {
  status.AddAdditionalInformation(AllowedOperationsKey, operations);
}

std::vector<std::string> RestStatusHelper::GetSupportedRepresentations(const RestStatus& status) {
  return status.GetAdditionalInformation(SupportedRepresentationsKey);
}

void RestStatusHelper::SetSupportedRepresentations(RestStatus& status,
                                                   const std::vector<std::string>& representations) {
  status.AddAdditionalInformation(SupportedRepresentationsKey, representations);
}

std::string GuidGenerator::GenerateGuid(bool) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters of text and the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
