/*
 * Answers patient queries from memory: the query copies the patient list, then drops each patient
 * that fails a criterion the request sets. Patients carry an organisation id while requests carry
 * organisation keys, so OrgOperationsCollection translates between them. Each class guards its own
 * data with its own mutex, and the query does not hold its lock while it calls the collection.
 */
#include "soloframe/Framework/Worklist.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// The size test comes first because this form of std::equal reads as many characters of b as a
// has. std::tolower needs the casts: a negative char is outside its range.
bool SameWithoutCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

OrgOperationsCollection::~OrgOperationsCollection() = default;

std::vector<std::string> OrgOperationsCollection::OrganizationIDsToKeys(const std::string& ids, int /*flags*/) const {
  std::vector<std::string> keys;
  std::lock_guard<std::mutex> guard(lock_);
  size_t start = 0;
  // For "A, B" (size 4) the pieces are "A" and " B"; the last end is 4, so start becomes 5 and the
  // loop stops.
  while (start <= ids.size()) {
    size_t end = ids.find(',', start);
    if (end == std::string::npos) end = ids.size();
    const auto it = keys_.find(Trimmed(ids.substr(start, end - start)));
    if (it != keys_.end() && std::find(keys.begin(), keys.end(), it->second) == keys.end()) keys.push_back(it->second);
    start = end + 1;
  }
  return keys;
}

void OrgOperationsCollection::SetOrganization(const std::string& id, const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  // The id is stored as given, but lookups trim theirs and split at ',', so an id entered with
  // outer blanks or a comma is not found.
  keys_[id] = key;
}

CalpenoWorklistQuery::~CalpenoWorklistQuery() = default;

bool CalpenoWorklistQuery::PatientWorklistQuery(const PatientQueryRequest& request,
                                                std::vector<std::unique_ptr<PatientQueryRecord>>& results,
                                                std::string& errorText) {
  errorText.clear();
  std::vector<PatientQueryRecord> known;
  {
    std::lock_guard<std::mutex> guard(lock_);
    known = patients_;
  }
  for (const PatientQueryRecord& patient : known) {
    if (!request.GetPatientId().empty() && patient.GetPatientId() != request.GetPatientId()) continue;
    const BPersonName name(patient.GetPatientName().c_str());
    if (!request.GetPatientLastName().empty() &&
        !SameWithoutCase(name.GetFamilyName().c_str(), request.GetPatientLastName()))
      continue;
    if (!request.GetPatientFirstName().empty() &&
        !SameWithoutCase(name.GetGivenName().c_str(), request.GetPatientFirstName()))
      continue;
    if (request.HasOrganizationKeys()) {
      const std::vector<std::string> own = organizations_.OrganizationIDsToKeys(patient.GetOrganizationId(), 0);
      const std::vector<std::string>& wanted = request.GetOrganizationKeys();
      // An organisation id with a ',' names no single organisation.
      if (own.size() != 1 || std::find(wanted.begin(), wanted.end(), own.front()) == wanted.end()) continue;
    }
    results.push_back(std::make_unique<PatientQueryRecord>(patient));
  }
  return true;
}

void CalpenoWorklistQuery::AddPatient(const PatientQueryRecord& patient) {
  std::lock_guard<std::mutex> guard(lock_);
  patients_.push_back(patient);
}
