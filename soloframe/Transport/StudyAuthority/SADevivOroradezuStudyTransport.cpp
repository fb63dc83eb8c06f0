/*
 * Adapts the implementation object to the study transport interface. The constructor builds impl_,
 * and calls reach it either through the overrides here or through Forward(), which gives the base
 * class the same object. The overrides convert where the two sides differ: raw bytes become an
 * ancillary component, a 64-bit size becomes a long, and document entities become the name and
 * data arrays that the metadata is initialised from.
 */
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuStudyTransport.h"

#include <cstdint>

#include "platform/Log.h"
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuStudyTransportImpl.h"

SADevivOroradezuStudyTransport::SADevivOroradezuStudyTransport(const VqkStudyURL& url,
                                                               SADevivOroradezuTransport* session, bool flag,
                                                               const ACE_CString& serverUrl, HostLocation location)
    : SAForwardingStudyTransport(url.suid(), url.host(), true, location) {
  CALPENO_LOG(LM_DEBUG, "SADevivOroradezuStudyTransport::SADevivOroradezuStudyTransport Contructed\n");
  impl_ = std::make_unique<SADevivOroradezuStudyTransportImpl>(serverUrl, session, url, flag);
  // Has to follow the creation of impl_, which it dereferences.
  ShareErrorCount(*impl_);
}

// Defined here because the header only declares the implementation class, and unique_ptr needs the
// complete type to delete it.
SADevivOroradezuStudyTransport::~SADevivOroradezuStudyTransport() = default;

const VqkStudyURL& SADevivOroradezuStudyTransport::GetVqkStudyURL() const { return impl_->GetVqkStudyURL(); }

bool SADevivOroradezuStudyTransport::OpenStudyDoc() {
  std::vector<StudyDoc::XmlZEntity> entities;
  impl_->GetStudyDocZEntities(entities);
  Framework::ByteStringArray names, data;
  names.reserve(entities.size());
  data.reserve(entities.size());
  for (const StudyDoc::XmlZEntity& entity : entities) {
    names.emplace_back(std::string(entity.name.c_str(), entity.name.length()));
    // An entity without data still adds an empty string, so that names[i] and data[i] keep
    // describing the same entity. The explicit lengths keep zero bytes inside the data from
    // cutting it short.
    data.emplace_back(entity.data ? std::string(entity.data, entity.length) : std::string());
  }
  // Possible before Init because names and data hold their own copies; Init reads nothing from the
  // entities.
  entities.clear();  // the entities' bytes are given up here
  // Both arrays are passed with a single count, so they must have equal length; the loop above
  // adds one item to each per entity.
  return GetMetaData().Init(names.data(), data.data(), static_cast<int>(names.size()));
}

bool SADevivOroradezuStudyTransport::OpenStudyDoc(StudyDoc::XmlStudy* study,
                                                  std::vector<StudyDoc::XmlZEntity>& entities) {
  bool changed = false;
  return impl_->OpenStudyDoc(study, entities, changed);
}

ImageInitResponse* SADevivOroradezuStudyTransport::ImageInit(const ACE_CString& imageKey, short quality) {
  return impl_->ImageInit(imageKey, quality);
}

Part10Header* SADevivOroradezuStudyTransport::GetCompressedDICOMHeader(const ACE_CString& firstKey,
                                                                      const ACE_CString& secondKey) {
  return impl_->GetCompressedDICOMHeader(firstKey, secondKey, false);
}

int SADevivOroradezuStudyTransport::RecoverDeletedImages(const unsigned char* data, long length,
                                                         const ACE_CString* user) {
  AncillaryComponentPtr component = ToAncillaryComponent(data, static_cast<int>(length));
  return impl_->RecoverDeletedImages(component, user);
}

long SADevivOroradezuStudyTransport::GetStudyInformation(StudyFileTypes::StudyInformation) {
  int64_t size = 0;
  impl_->GetStudyInformation(size);
  // The mask and casts keep the low 32 bits and read them as a signed number: 0x100000005 gives 5,
  // and 0x80000000 gives -2147483648. Sizes up to 0x7FFFFFFF come back as they are.
  return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(size & 0xFFFFFFFF)));
}

// The component's name is not passed on; only the bytes, once converted, reach the implementation.
int SADevivOroradezuStudyTransport::AddAncillaryComponent(const ACE_CString&, const unsigned char* data,
                                                          int length) {
  AncillaryComponentPtr component = ToAncillaryComponent(data, length);
  return impl_->AddAncillaryComponent(component);
}

bool SADevivOroradezuStudyTransport::SendStudyAuditMessage(const ACE_CString& patientName,
                                                           const ACE_CString& patientID,
                                                           const ACE_CString& accessionNumber,
                                                           const ACE_CString& userLocation,
                                                           const ACE_CString& mnemonic, const ACE_CString& userName,
                                                           const StudyFileTypes::AccessType& accessType) {
  return impl_->SendStudyAuditMessage(patientName, patientID, accessionNumber, userLocation, mnemonic, userName,
                                      accessType);
}

// Valid once the constructor body has run, since impl_ is null until then.
StudyTransport& SADevivOroradezuStudyTransport::Forward() const { return *impl_; }
