// Servants of the study-file interfaces used by the interface tests, both in
// the test process and in the separate peer process.
//
// Every operation appends one line to a shared record, "Name:arg,arg,...",
// with the arguments it received in order, and answers with values derived
// from them, so a client can check both directions of each call. The record
// is handed back (and cleared) by VqkStudy::GetPresentationStateNames and
// VqkStudyBroker::getVolumes.
//
// A string argument of the form "raise:<Exception>" makes the operation raise
// that exception whatever its raises clause says; "null" makes an operation
// with a variable-size result return a null pointer.
#pragma once

#include "ifacestubs/Interception/RequestInterception.h"
#include "ifacestubs/VqkStudyFile.h"

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace TestPeer {

class Recorder {
 public:
  void add(std::string line);
  Calpeno::StringSeq* takeAll();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingStudy : public POA_VqkStudyFile::VqkStudy {
 public:
  explicit RecordingStudy(Recorder& recorder) : recorder_(recorder) {}

  VqkStudyFile::BlockResponse* RetrieveMLUTInversionInfo(const char* imageUid, VqkStudyFile::RequestPriority priority) override;
  VqkStudyFile::BlockResponse* BuildPart10Header(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority) override;
  VqkStudyFile::BlockResponse* BuildPart10HeaderAnonymized(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority, const Calpeno::StringPairSeq& anonymizationValues) override;
  VqkStudyFile::BlockResponse* GetCompressedDICOMHeader(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority) override;
  VqkStudyFile::BlockResponse* TransferComponentEx(CORBA::ULong componentVersion, const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) override;
  VqkStudyFile::BlockResponse* TransferComponent(const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) override;
  VqkStudyFile::BlockResponse* TransferComponentPartialEx(CORBA::ULong componentVersion, const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel, CORBA::ULongLong offset, CORBA::ULongLong length) override;
  VqkStudyFile::BlockResponse* TransferComponentPartial(const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel, CORBA::ULongLong offset, CORBA::ULongLong length) override;
  VqkStudyFile::ComponentSizeInformation GetComponentSizeInformation(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority) override;
  VqkStudyFile::InitImageResponse* InitImageEx(CORBA::ULong componentVersion, const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) override;
  VqkStudyFile::InitImageResponse* InitImage(const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) override;
  VqkStudyFile::CoefficientResponse* GetCoeffs(CORBA::ULong componentVersion, const VqkStudyFile::CoefficientRequest& request) override;
  CORBA::Boolean BuildRemoteVolume(const VqkStudyFile::RemoteVolumeRequest& request) override;
  VqkStudyFile::BlockResponse* GetRemoteSlice(const VqkStudyFile::RemoteSliceRequest& request) override;
  VqkStudyFile::StudyDataResponse* GetStudyData(const VqkStudyFile::StudyDataRequest& request) override;
  VqkStudyFile::XmlEntities* GetStudyDoc(CORBA::Boolean studyDocFlag) override;
  VqkStudyFile::XmlEntities* GetStudyDocAndDeleted(CORBA::Boolean studyDocFlag, Calpeno::StringSeq_out deletedNames) override;
  CORBA::Boolean GetStudyDocUpdate(VqkStudyFile::XmlEntity_out updateEntity) override;
  Calpeno::DateTime GetLastUpdate() override;
  void UpdateStudySeries(const VqkStudyFile::XmlData& seriesXml) override;
  CORBA::Long GetStudyInformation(VqkStudyFile::StudyInformation item) override;
  void GetSize(CORBA::ULongLong& pixelFileSize, CORBA::ULongLong& metaDataFileSize) override;
  CORBA::ULong GetNbImageComponents() override;
  void AddToOpaqueEntity(const VqkStudyFile::XmlEntity& entity) override;
  void GetOpaqueEntity(VqkStudyFile::XmlEntity_out entity) override;
  void ClearOpaqueEntity() override;
  void CreatePresentationState(const char* name, const VqkStudyFile::XmlEntity& entity) override;
  void UpdatePresentationState(const char* name, const char* newName, const VqkStudyFile::XmlEntity& entity) override;
  void GetPresentationState(const char* name, VqkStudyFile::XmlEntity_out entity) override;
  void DeletePresentationState(const char* name) override;
  Calpeno::StringSeq* GetPresentationStateNames() override;
  void GetAncillaryComponent(const char* version, VqkStudyFile::XmlEntity_out entity) override;
  void AddToAncillaryComponent(const char* version, const VqkStudyFile::XmlEntity& entity) override;
  void RemoveFromAncillaryComponent(const char* version, const VqkStudyFile::XmlEntity& entity) override;
  CORBA::Boolean MarkMigrated() override;
  Calpeno::octetSeq* GetComponentByName(const char* componentName, CORBA::ULong offset, CORBA::ULong chunkSize, CORBA::ULong& sentSize, VqkStudyFile::ComponentType& kind, CORBA::ULong& usedSize, CORBA::ULong& allocatedSize) override;
  CORBA::ULong GetImageComponentCRC(const char* imageUid, CORBA::Boolean& crcEnabled) override;
  VqkStudyFile::MoveImagesResponse* MoveImages(const VqkStudyFile::MoveImagesRequest& request) override;
  Calpeno::octetSeq* GetComponentByNameEx(const char* componentName, CORBA::ULong offset, CORBA::ULong chunkSize, CORBA::ULong& sentSize, VqkStudyFile::ComponentType& kind, CORBA::ULong& usedSize, CORBA::ULong& allocatedSize, CORBA::Boolean crcRequested, CORBA::Boolean& crcEnabled, CORBA::ULong& crc) override;

 private:
  Recorder& recorder_;
};

class RecordingBroker : public POA_VqkStudyFile::VqkStudyBroker {
 public:
  // study: the reference that open() hands out (not owned beyond a duplicate).
  RecordingBroker(Recorder& recorder, VqkStudyFile::VqkStudy_ptr study);

  VqkStudyFile::VqkStudy_ptr open(const char* studyUrl, const char* studyUid, const VqkStudyFile::AuditInfo& audit, const VqkStudyFile::UserInfo& user) override;
  void Delete(const char* studyUrl, const char* studyUid) override;
  Calpeno::octetSeq* getDirectoryInfo(const char* target, const char* directory, CORBA::ULong& infoValue) override;
  Calpeno::StringSeq* getVolumes(CORBA::Boolean volumeFilter) override;
  CORBA::Boolean markVolumeOnline(const char* volume, CORBA::Boolean online) override;
  void SendStudyAuditMessage(const char* studyUid, const VqkStudyFile::AuditInfo& audit, const VqkStudyFile::UserInfo& user) override;
  CORBA::Long storeDICOM(const VqkStudyFile::DICOMPart10File& part10File, CORBA::Long storeOption, CORBA::Boolean storeFlag) override;
  void Ping() override;

 private:
  Recorder& recorder_;
  VqkStudyFile::VqkStudy_var study_;
};

// A Calpeno::Service that is no broker (for narrowing tests).
class PlainService : public POA_Calpeno::Service {
 public:
  void Ping() override {}
};

// A short text for the value in an Any: "string:abc", "ulong:5", "boolean:1",
// "void", or the type code's kind and name ("struct:AuditInfo").
std::string describe(const CORBA::Any& value);

// Server interceptor that appends one line per interception point:
//   "receive_request <op> args=[..] exceptions=[..] target=<interface> isStudy=<0|1>"
//   "send_reply <op> result=<value>"
//   "send_exception <op> status=<n> exception=<name>"
// Requests for getVolumes and GetPresentationStateNames (which hand out the
// record) are not recorded. A DeletePresentationState request whose name is
// "forward" is forwarded to forwardTarget.
class RecordingInterceptor : public Interception::ServerRequestInterceptor {
 public:
  RecordingInterceptor(Recorder& recorder, CORBA::Object_ptr forwardTarget)
      : recorder_(recorder), forwardTarget_(CORBA::Object::_duplicate(forwardTarget)) {}
  void receive_request(Interception::ServerRequestInfo& info) override;
  void send_reply(Interception::ServerRequestInfo& info) override;
  void send_exception(Interception::ServerRequestInfo& info) override;

 private:
  Recorder& recorder_;
  CORBA::Object_var forwardTarget_;
};

// The bytes of a text, as an octet sequence.
Calpeno::octetSeq octets(const std::string& text);
std::string text(const Calpeno::octetSeq& bytes);
std::string text(const VqkStudyFile::XmlData& bytes);

// Large payloads: byte i of the test pattern is i mod 251 (a period that no
// buffer or fragment size divides), written and checked a block at a time.
void fillPattern(CORBA::Octet* data, size_t length);
// "<length> bytes, pattern" or "<length> bytes, not the pattern".
std::string patternSummary(const Calpeno::octetSeq& bytes);

// A peer process's stop signals (SIGTERM, SIGINT), blocked in the calling
// thread before the ORB starts, so every thread the ORB starts inherits the
// block and ServeUntilStopped's watcher alone takes them.
sigset_t BlockStopSignals();
// Runs the ORB until one of the stop signals comes, then destroys it.
void ServeUntilStopped(CORBA::ORB_ptr orb, const sigset_t& stop);

}  // namespace TestPeer
