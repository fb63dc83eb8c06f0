// What to migrate: a study, some of its SOP instances, the federated-layer
// endpoint to send them through and the values that change on the way.
//
// Text form, concatenated: the study UID and ","; each SOP UID followed by
// "#", then ","; the endpoint and ","; the CDR updates with the separator
// "#", then ",". The work-item key is not part of it. ParseString reads it
// back. A SOP UID or CDR value holding "," or "#", or a study UID or endpoint
// holding ",", cannot be read back: writers ask CanWriteAsText first and
// refuse such a record. Copies copy every member and share the CDR updates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CdrUpdates.h"
#include "restclients/DevivOroradezuCommon/CommonExport.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT StudyMigrateWorkItem {
 public:
  using CdrUpdatesPtr = RozadUvazirAderuvedu::TSharedPtr<CdrUpdates>;

  StudyMigrateWorkItem() = default;
  StudyMigrateWorkItem(const StudyMigrateWorkItem&) = default;
  StudyMigrateWorkItem& operator=(const StudyMigrateWorkItem&) = default;
  virtual ~StudyMigrateWorkItem();

  void AddStudyUid(const std::string& studyUid) { studyUid_ = studyUid; }
  const std::string& GetStudyUid() const { return studyUid_; }
  void AddSopUid(const std::string& sopUid) { sopUids_.push_back(sopUid); }
  void AddSopUids(const std::vector<std::string>& sopUids) { sopUids_ = sopUids; }
  const std::vector<std::string>& GetSopUids() const { return sopUids_; }
  void SetFederatedLayerEndpoint(const std::string& endpoint) { federatedLayerEndpoint_ = endpoint; }
  const std::string& GetFederatedLayerEndpoint() const { return federatedLayerEndpoint_; }
  void SetCdrUpdates(CdrUpdatesPtr cdrUpdates) { cdrUpdates_ = cdrUpdates; }
  CdrUpdatesPtr GetCdrUpdates() const { return cdrUpdates_; }
  void SetWorkItemKey(const std::string& key) { workItemKey_ = key; }
  const std::string& GetWorkItemKey() const { return workItemKey_; }

  // The text form; throws the shared pointer's usage error when no CDR
  // updates are set.
  std::string ToString() const;
  // Reads the text form. Four fields are required, else false and nothing
  // changes. The CDR field must then hold ten values, else false with the
  // study UID, SOP UIDs and endpoint already taken and the CDR updates as
  // they were; otherwise new CDR updates are made from it and true returned.
  bool ParseString(const std::string& text);
  // True when ToString can be written and reads back to this record.
  bool CanWriteAsText() const;

 private:
  static void Split(std::vector<std::string>& pieces, std::string text, std::string separator);

  std::string studyUid_;
  std::vector<std::string> sopUids_;
  std::string federatedLayerEndpoint_;
  CdrUpdatesPtr cdrUpdates_;
  std::string workItemKey_;
  int32_t expectedFieldCount_ = 4;
  int32_t expectedCdrFieldCount_ = CdrUpdates::FieldCount;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
