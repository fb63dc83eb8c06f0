// Fuzz target of every response reader of the study-document, DICOM,
// presentation-state, study-information and service resources, and of the
// commit query's comma-list parser. Input: one control byte, then the body.
// The control byte picks the reader (low four bits; 15 is the comma-list
// parser, which takes the body as its text) and the body's stream: a memory
// stream, or (bit 4) a stream that forwards to one without being a memory
// stream, seekable or (bit 5) forward-only.
// Invariants: no crash or undefined behaviour, no allocation beyond what the
// body could justify (-malloc_limit_mb), no exception but the strict-read
// StreamReadError of the readers with strict fields, nothing taken from the
// body that it did not hold, and a parsed comma list that gives its text
// back when joined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/CommaLists.h"
#include "restclients/DevivOroradezuToolkit/RestDicomCommit.h"
#include "restclients/DevivOroradezuToolkit/RestDicomImport.h"
#include "restclients/DevivOroradezuToolkit/RestLogMessage.h"
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/RestPingEntity.h"
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyFileSizeEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyInformation.h"
#include "restclients/DevivOroradezuToolkit/RestStudyLastUpdate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrateStat.h"
#include "restclients/DevivOroradezuToolkit/RestVolumesEntity.h"

// A named namespace: the replay test compiles this file together with the
// other readers' target.
namespace StudyReadersFuzz {

namespace Toolkit = Tolvane::Qen::DevivOroradezu::Toolkit;
namespace Common = Tolvane::Qen::DevivOroradezu::Common;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using R = Common::RepresentationConstants;

// A body that is not a memory stream: it forwards to one.
class ForwardingBody : public IStream {
 public:
  ForwardingBody(TSharedPtr<MemoryStream> inner, bool seekable) : inner_(inner), seekable_(seekable) {}
  bool IsType(const char*) override { return false; }
  bool GetCanRead() const override { return true; }
  bool GetCanSeek() const override { return seekable_; }
  int64_t GetLength() const override { return inner_->GetLength(); }
  int64_t GetLength() override { return inner_->GetLength(); }
  int64_t GetPosition() override { return inner_->GetPosition(); }
  int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override {
    if (offset < 0 || count < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(count) > bufferLength)
      std::abort();  // the reader asked for more than its own buffer holds
    return inner_->Read(buffer, bufferLength, offset, count);
  }

 private:
  TSharedPtr<MemoryStream> inner_;
  bool seekable_;
};

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// The readers whose fields are strict reads, and so may throw.
inline bool Strict(unsigned reader) {
  switch (reader) {
    case 0:
    case 1:
    case 5:
    case 6:
    case 7:
    case 10:
    case 11:
    case 12:
      return true;
    default:
      return false;
  }
}

inline size_t TextBytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const std::string& t : texts) n += 4 + t.size();
  return n;
}

inline void ReadWith(unsigned reader, TSharedPtr<IStream> body, size_t bodySize) {
  const std::string& O = R::OctetStream;
  switch (reader) {
    case 0: {
      Toolkit::RestStudyDocEntity r;
      const bool read = r.ReadDataFromStream(body, R::StudyAtomXmlV1);
      // Every entry was paid for by at least a minimal record.
      Check(r.GetXmlEntityCount() == 0 || 4 + 25u * static_cast<size_t>(r.GetXmlEntityCount()) <= bodySize);
      if (read) {
        size_t used = 4;
        for (int i = 0; i < r.GetXmlEntityCount(); ++i) {
          auto e = r.GetXmlEntity(i);
          used += 25 + e->GetVqkffVersion().size() + e->GetUri().size() + e->GetDataLength();
        }
        Check(used <= bodySize);
      }
      break;
    }
    case 1: {
      Toolkit::RestStudyDataEntity r;
      TSharedPtr<Common::XmlEntity> xml(new Common::XmlEntity());
      r.SetXmlEntity(xml);
      // count, names, XML length, XML
      if (r.ReadDataFromStream(body, O))
        Check(8 + TextBytes(r.GetPresentationStateNames()) + xml->GetDataLength() <= bodySize);
      Check(4 * r.GetPresentationStateNames().size() <= bodySize);
      break;
    }
    case 2: {
      Toolkit::RestDicomImport r;
      TSharedPtr<Common::DicomPart10File> file(new Common::DicomPart10File());
      r.SetDicomPart10File(file);
      if (r.ReadDataFromStream(body, R::DicomImportV1)) Check(4 + file->GetSopFilename().size() <= bodySize);
      break;
    }
    case 3: {
      Toolkit::RestDicomCommit r;
      r.AddStudyUid("1.2");
      const bool read = r.ReadDataFromStream(body, O);
      std::string study;
      std::vector<std::string> first, second;
      bool flag = false;
      r.GetCommitResult(study, first, second, flag);
      // Each entry took a byte of the body at least; after a whole read the
      // flag tells whether the second list holds a UID.
      Check(study == "1.2" && first.size() + second.size() <= bodySize);
      if (read) Check(flag == !second.empty());
      break;
    }
    case 4: {
      Toolkit::RestPresentationStateNames r;
      TSharedPtr<Common::PresentationStateNames> names(new Common::PresentationStateNames());
      r.SetPresentationStateNames(names);
      r.ReadDataFromStream(body, R::PresentationStateNamesV1);
      // Each name added took its length field and at least one byte.
      const size_t added = names->GetPresentationStateNames().size();
      Check(added == 0 || 4 + 5 * added <= bodySize);
      break;
    }
    case 5: {
      Toolkit::RestMoveImagesInfo r;
      TSharedPtr<Common::MoveImagesInfo> info(new Common::MoveImagesInfo());
      r.SetMoveImagesInfo(info);
      if (r.ReadDataFromStream(body, R::MoveImagesV1))
        Check(TextBytes({info->GetNewStudyUid(), info->GetNewPatientId(), info->GetNewPatientName(),
                         info->GetNewPatientBirthDate(), info->GetNewPatientSex(), info->GetNewAccession(),
                         info->GetNewStudyDate()}) <= bodySize);
      break;
    }
    case 6: {
      Toolkit::RestStudyFileSizeEntity r;
      if (r.ReadDataFromStream(body, O)) Check(bodySize >= 20 && r.GetStreamSize(O) == static_cast<int64_t>(bodySize));
      break;
    }
    case 7: {
      Toolkit::RestStudyInformation r;
      if (r.ReadDataFromStream(body, R::StudyInformationV1)) Check(bodySize >= 4);
      break;
    }
    case 8: {
      Toolkit::RestStudyLastUpdate r;
      Check(r.ReadDataFromStream(body, R::ImageComponentCRCV1) == (bodySize >= 8));
      break;
    }
    case 9: {
      Toolkit::RestPingEntity r;
      Check(r.ReadDataFromStream(body, R::PingV1) == (bodySize >= 4));
      break;
    }
    case 10: {
      Toolkit::RestLogMessage r;
      if (r.ReadDataFromStream(body, R::LogMessageV1)) Check(bodySize >= 4);
      break;
    }
    case 11: {
      Toolkit::RestVolumesEntity r;
      const auto sized = [&] { return r.GetVolumes().empty() || 4 + 4 * r.GetVolumes().size() <= bodySize; };
      try {
        r.ReadDataFromStream(body, R::SBGetVolumesV1);
      } catch (const Toolkit::Internals::StreamReadError&) {
        Check(sized());
        throw;
      }
      Check(sized());
      break;
    }
    case 12: {
      Toolkit::RestStudyAuditMessage r;
      TSharedPtr<Common::StudyAuditMessage> m(new Common::StudyAuditMessage());
      r.SetStudyAuditMessage(m);
      if (r.ReadDataFromStream(body, O))
        Check(bodySize == 13 || TextBytes({m->GetUserId(), m->GetAppType(), m->GetUserLocation(), m->GetUserIPAddress(),
                                           m->GetAlternateUserId(), m->GetPatientId(), m->GetAccessionNumber()}) +
                                        4 <=
                                    bodySize);
      break;
    }
    case 13: {
      Toolkit::RestStudyMigrate r;
      TSharedPtr<Common::StudyMigrateWorkItem> item(new Common::StudyMigrateWorkItem());
      r.SetStudyMigrateWorkItem(item);
      if (r.ReadDataFromStream(body, R::StudyMigrateWorkItemV1)) Check(4 + item->GetWorkItemKey().size() <= bodySize);
      break;
    }
    default: {
      Toolkit::RestStudyMigrateStat r;
      const bool read = r.ReadDataFromStream(body, O);
      Check(read != r.GetStudyMigrateStat().IsNull());
      if (read) Check(r.GetStudyMigrateStat()->GetWorkItemId().size() + 4 <= bodySize);
      break;
    }
  }
}

// The comma-list parser: joined again with "," (and the trailing comma it
// drops), the entries are the text.
inline void ParseCommaText(const std::string& text) {
  const std::vector<std::string> entries = Toolkit::Internals::ParseCommaList(text);
  Check(entries.size() <= text.size());
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) joined += (i ? "," : "") + entries[i];
  const bool trailingComma = !text.empty() && text.back() == ',';
  Check(joined + (trailingComma ? "," : "") == text);
  // The writer's form of the same list, where it has a study UID.
  if (!entries.empty() && !entries[0].empty())
    Check(Toolkit::Internals::FormatCommaList(entries[0],
                                              std::vector<std::string>(entries.begin() + 1, entries.end())) == joined);
}

inline void RunOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t control = data[0];
  const unsigned reader = control & 15u;
  const size_t bodySize = size - 1;
  if (reader == 15) {
    ParseCommaText(std::string(reinterpret_cast<const char*>(data) + 1, bodySize));
    return;
  }
  TSharedPtr<MemoryStream> memory(new MemoryStream());
  if (bodySize) memory->Write(data + 1, static_cast<unsigned int>(bodySize), 0, static_cast<int>(bodySize));
  TSharedPtr<IStream> body = memory;
  if (control & 16) body = TSharedPtr<IStream>(new ForwardingBody(memory, (control & 32) == 0));
  try {
    ReadWith(reader, body, bodySize);
  } catch (const Toolkit::Internals::StreamReadError& e) {
    Check(Strict(reader) && (std::strcmp(e.what(), Toolkit::Internals::kCannotReadInteger) == 0 ||
                             std::strcmp(e.what(), Toolkit::Internals::kCannotReadByte) == 0 ||
                             std::strcmp(e.what(), Toolkit::Internals::kCannotReadBytes) == 0));
  }
}

}  // namespace StudyReadersFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StudyReadersFuzz::RunOne(data, size);
  return 0;
}
