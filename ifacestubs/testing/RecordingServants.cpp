/*
 * Answers the study and broker calls of the interface tests with values worked out from the
 * arguments or fixed in the code, and keeps a text record of the calls. A typical operation first
 * checks one trigger argument for a requested exception, then builds its line with Line, adds it
 * to the shared Recorder and only then makes its result. A call that raises on request therefore
 * leaves no line of its own, while one asked for a null result does. GetPresentationStateNames and
 * getVolumes empty the record instead of adding to it, and RecordingInterceptor passes over both.
 * The last two functions run the ORB until a stop signal arrives, and need the signals blocked
 * beforehand.
 */
#include "ifacestubs/testing/RecordingServants.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace TestPeer {

// Requests may run on several threads, so the lock keeps lines whole and puts them in the order in
// which the threads got it.
void Recorder::add(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

// Copies and clears under a single lock, so a line added at the same time lands either in this
// result or in the next one, never in both and never in neither. An empty record gives an empty
// sequence, not null.
Calpeno::StringSeq* Recorder::takeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The _var frees the sequence if copying throws; _retn at the end passes ownership to the
  // caller.
  Calpeno::StringSeq_var all = new Calpeno::StringSeq;
  all->length(static_cast<CORBA::ULong>(lines_.size()));
  // Assigning a const char* to a sequence element copies the text, so the lines can be cleared
  // afterwards.
  for (size_t i = 0; i < lines_.size(); ++i) all[static_cast<CORBA::ULong>(i)] = lines_[i].c_str();
  lines_.clear();
  return all._retn();
}

// Copies the characters without a terminating zero, so the sequence is exactly as long as the
// string. Empty content skips the copy because an empty sequence need not have a buffer.
Calpeno::octetSeq octets(const std::string& content) {
  Calpeno::octetSeq bytes;
  bytes.length(static_cast<CORBA::ULong>(content.size()));
  if (!content.empty()) std::memcpy(bytes.get_buffer(), content.data(), content.size());
  return bytes;
}

// The length is passed explicitly, so zero bytes inside the data stay in the string instead of
// ending it.
std::string text(const Calpeno::octetSeq& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.get_buffer()), bytes.length());
}

std::string text(const VqkStudyFile::XmlData& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.get_buffer()), bytes.length());
}

namespace {

// Below 256, so each value in a period fits one octet and is distinct. It is also prime, so data
// shifted by a power of two does not match: at offset 4096 the pattern has 4096 % 251 = 80, not 0.
constexpr size_t kPatternPeriod = 251;

// The pattern from offset 0, many periods long.
const std::vector<CORBA::Octet>& patternBlock() {
  // Built once, on first use; the language makes this initialisation thread-safe. The size is a
  // whole number of periods (251 * 4096 = 1028096 bytes), so copies laid end to end continue the
  // pattern without a break.
  static const std::vector<CORBA::Octet> block = [] {
    std::vector<CORBA::Octet> bytes(kPatternPeriod * 4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<CORBA::Octet>(i % kPatternPeriod);
    return bytes;
  }();
  return block;
}

}  // namespace

// Copies whole blocks and then the rest. A length of 1500000 takes 1028096 bytes in the first
// round and 471904 in the second; a length of 0 copies nothing. The caller provides at least
// length bytes at data.
void fillPattern(CORBA::Octet* data, size_t length) {
  const std::vector<CORBA::Octet>& block = patternBlock();
  for (size_t done = 0; done < length; done += block.size())
    std::memcpy(data + done, block.data(), std::min(block.size(), length - done));
}

// Compares block by block against what fillPattern would have written and stops at the first block
// that differs. The pattern must start at offset 0 of the data. An empty sequence counts as the
// pattern and gives "0 bytes, pattern".
std::string patternSummary(const Calpeno::octetSeq& bytes) {
  const std::vector<CORBA::Octet>& block = patternBlock();
  const CORBA::Octet* data = bytes.get_buffer();
  bool pattern = true;
  for (size_t done = 0; done < bytes.length() && pattern; done += block.size())
    pattern = std::memcmp(data + done, block.data(), std::min<size_t>(block.size(), bytes.length() - done)) == 0;
  return std::to_string(bytes.length()) + (pattern ? " bytes, pattern" : " bytes, not the pattern");
}

// The kind of the type code selects the variable to extract into, since extraction from an Any
// succeeds only for the matching type. The result is the type followed by the value, as in
// "long:-5" or "string:abc".
std::string describe(const CORBA::Any& value) {
  CORBA::TypeCode_var type = value.type();
  switch (type->kind()) {
    case CORBA::tk_null: return "null";
    case CORBA::tk_void: return "void";
    case CORBA::tk_string: {
      // The extracted pointer still belongs to the Any; the returned string holds a copy.
      const char* text = nullptr;
      value >>= text;
      return std::string("string:") + text;
    }
    case CORBA::tk_ulong: {
      CORBA::ULong number = 0;
      value >>= number;
      return "ulong:" + std::to_string(number);
    }
    case CORBA::tk_long: {
      CORBA::Long number = 0;
      value >>= number;
      return "long:" + std::to_string(number);
    }
    case CORBA::tk_short: {
      CORBA::Short number = 0;
      value >>= number;
      return "short:" + std::to_string(number);
    }
    case CORBA::tk_ulonglong: {
      CORBA::ULongLong number = 0;
      value >>= number;
      return "ulonglong:" + std::to_string(number);
    }
    case CORBA::tk_boolean: {
      CORBA::Boolean flag = 0;
      // CORBA::Boolean may be the same C++ type as another IDL type, so the Any needs the
      // to_boolean wrapper to know which one is meant.
      value >>= CORBA::Any::to_boolean(flag);
      return "boolean:" + std::to_string(int(flag));
    }
    // From here on only the type's name is given, not the value. An alias is not followed to the
    // type behind it, so a typedef of string shows up as "alias:" and its name.
    case CORBA::tk_enum: return std::string("enum:") + type->name();
    case CORBA::tk_struct: return std::string("struct:") + type->name();
    case CORBA::tk_alias: return std::string("alias:") + type->name();
    case CORBA::tk_objref: return std::string("objref:") + type->name();
    default: return "kind:" + std::to_string(int(type->kind()));
  }
}

namespace {

// These two operations return the record through takeAll. Were they intercepted too, the line for
// their reply would be added after the record was emptied and turn up at the start of the next
// one.
bool handsOutRecord(const char* operation) {
  return std::strcmp(operation, "getVolumes") == 0 || std::strcmp(operation, "GetPresentationStateNames") == 0;
}

}  // namespace

// Writes the operation, its arguments, the exceptions it declares and its target as one line,
// before the servant runs. This line therefore precedes the one the servant adds for the same
// call.
void RecordingInterceptor::receive_request(Interception::ServerRequestInfo& info) {
  if (handsOutRecord(info.operation())) return;
  std::string line = std::string("receive_request ") + info.operation() + " args=[";
  const Interception::ParameterList arguments = info.arguments();
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) line += ',';
    line += describe(arguments[i].argument);
    // Marks a parameter that is listed although it is not a plain in-parameter, so a wrong mode
    // shows in the record.
    if (arguments[i].mode != Interception::PARAM_IN) line += "(not in)";
  }
  line += "] exceptions=[";
  const Interception::ExceptionList exceptions = info.exceptions();
  for (size_t i = 0; i < exceptions.size(); ++i) line += std::string(i ? "," : "") + exceptions[i]->name();
  CORBA::String_var target = info.target_most_derived_interface();
  // The interface's own name: the last part of its repository id.
  std::string name(target.in());
  // For "IDL:Some/Thing:1.0" the cut at the last colon leaves "IDL:Some/Thing", and the part after
  // the last slash is "Thing". With no slash, rfind gives npos, npos + 1 wraps to 0 and the whole
  // remainder is kept.
  name = name.substr(0, name.rfind(':'));
  line += "] target=" + name.substr(name.rfind('/') + 1);
  line += " isStudy=" + std::to_string(int(info.target_is_a(VqkStudyFile::VqkStudy::_PD_repoId)));
  recorder_.add(line);
  // The operation name is tested first, so the argument list is indexed only for an operation that
  // has an argument. The line is already recorded by now, so a forwarded request still leaves its
  // receive_request line here.
  if (std::strcmp(info.operation(), "DeletePresentationState") == 0 &&
      describe(arguments.at(0).argument) == "string:forward")
    throw Interception::ForwardRequest(forwardTarget_.in());
}

// Runs after the servant has returned, so its line follows the servant's own. The result passes
// through describe, which shows structs, enums and object references by type name only.
void RecordingInterceptor::send_reply(Interception::ServerRequestInfo& info) {
  if (handsOutRecord(info.operation())) return;
  recorder_.add(std::string("send_reply ") + info.operation() + " result=" + describe(info.result()));
}

// Used for outcomes that are not normal replies. The status is written as its number, the
// exception by its name without its members.
void RecordingInterceptor::send_exception(Interception::ServerRequestInfo& info) {
  if (handsOutRecord(info.operation())) return;
  recorder_.add(std::string("send_exception ") + info.operation() + " status=" +
                std::to_string(int(info.reply_status())) + " exception=" + info.exception()->_name());
}

namespace {

// Joins the arguments of one call into "Name:a,b,c".
class Line {
 public:
  // The colon is written here, so a call without arguments reads "Ping:", just like the lines
  // written out by hand below.
  explicit Line(const char* operation) { out_ << operation << ':'; }
  // A null pointer becomes visible text; it could not be turned into a std::string, and an empty
  // field would look the same as an empty string.
  Line& operator<<(const char* value) { return put(value ? value : "<null>"); }
  Line& operator<<(const std::string& value) { return put(value); }
  // The integer types, booleans and enums convert to this overload, so a boolean is recorded as 0
  // or 1 and an enum as its number.
  Line& operator<<(long long value) { return put(std::to_string(value)); }
  // An entity takes a single field, its Uri and its data joined by a slash; the other members are
  // not recorded.
  Line& operator<<(const VqkStudyFile::XmlEntity& entity) {
    return put(std::string(entity.Uri) + "/" + text(entity.Data));
  }
  std::string str() const { return out_.str(); }

 private:
  Line& put(const std::string& value) {
    // The comma goes before every field but the first: three fields a, b and c give "Name:a,b,c".
    // Commas inside a value are not escaped.
    if (count_++) out_ << ',';
    out_ << value;
    return *this;
  }
  std::ostringstream out_;
  int count_ = 0;
};

// "raise:StackOffline" has its first six characters skipped and the rest compared with the names
// below. A null argument, a text without the prefix or a name not in the list simply returns, and
// the operation carries on as usual.
void raiseIfAsked(const char* argument) {
  if (!argument || std::strncmp(argument, "raise:", 6) != 0) return;
  const std::string name = argument + 6;
  if (name == "Internal") throw Calpeno::Internal("asked to fail");
  if (name == "ExpiredToken") throw Calpeno::ExpiredToken();
  if (name == "StackOffline") throw Calpeno::StackOffline("stack-1");
  if (name == "StudyDoesNotExist") throw VqkStudyFile::StudyDoesNotExist();
  if (name == "StudyIsBusy") throw VqkStudyFile::StudyIsBusy();
  if (name == "ComponentDoesNotExist") throw VqkStudyFile::ComponentDoesNotExist(77);
  if (name == "InvalidVqkRequest") throw VqkStudyFile::InvalidVqkRequest("bad block");
  if (name == "CorruptedImageData") throw VqkStudyFile::CorruptedImageData();
  if (name == "OutOfDateAncillaryComponent") throw VqkStudyFile::OutOfDateAncillaryComponent();
  if (name == "VersionNotSupported") throw VqkStudyFile::VersionNotSupported();
  // A CORBA system exception, which may come out of any operation without being declared.
  if (name == "NO_RESOURCES") throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
}

// Only the exact text "null" counts. A null pointer does not.
bool nullAsked(const char* argument) { return argument && std::strcmp(argument, "null") == 0; }

// Common body of the operations that answer with a block. The trigger is checked before the line
// is added, so a raised exception leaves no record. The reply's data is the recorded line itself,
// which lets a caller compare what it got back with what was recorded.
VqkStudyFile::BlockResponse* block(Recorder& recorder, const Line& line, const char* trigger) {
  raiseIfAsked(trigger);
  recorder.add(line.str());
  if (nullAsked(trigger)) return nullptr;
  VqkStudyFile::BlockResponse_var response = new VqkStudyFile::BlockResponse;
  response->Data = octets(line.str());
  return response._retn();
}

// Makes an entity in which only the Uri and the data depend on the arguments; the remaining
// members are constants. The caller owns the result.
VqkStudyFile::XmlEntity* entityOf(const std::string& uri, const std::string& data) {
  VqkStudyFile::XmlEntity_var entity = new VqkStudyFile::XmlEntity;
  entity->isCompressed = 1;
  entity->Uri = uri.c_str();
  entity->allocatedSize = 4096;
  const Calpeno::octetSeq bytes = octets(data);
  // Data is a different sequence type from octetSeq, so the bytes are copied across rather than
  // assigned; the length has to be set first to give the buffer its size.
  entity->Data.length(bytes.length());
  if (bytes.length()) std::memcpy(entity->Data.get_buffer(), bytes.get_buffer(), bytes.length());
  entity->crc = 0xCAFEF00D;
  entity->VqkFFVersion = "1.4";
  return entity._retn();
}

// Same order as block: raise, record, then null or a full response. The quantisation level is
// passed separately because it comes back in the response as well as in the line.
VqkStudyFile::InitImageResponse* initImage(Recorder& recorder, const Line& line, const char* imageUid,
                                           CORBA::Short quantLevel) {
  raiseIfAsked(imageUid);
  recorder.add(line.str());
  if (nullAsked(imageUid)) return nullptr;
  VqkStudyFile::InitImageResponse_var response = new VqkStudyFile::InitImageResponse;
  response->Version = 0x40000;
  response->Format = 0;
  response->Rows = 512;
  response->Cols = -500;
  response->QuantLevel = quantLevel;
  // Level 0 answers 1 and every other level 0x2803, so the reply depends on the level that was
  // received.
  response->QuantValue = quantLevel == 0 ? 1 : 0x2803;
  response->XformLevels = 0x0105;
  response->CoeffBitDepth = 13;
  response->LevelChecksums.length(3);
  // Gives 0x11111111, 0x22222222 and 0x33333333, so elements that change places can be told apart.
  for (CORBA::ULong i = 0; i < 3; ++i) response->LevelChecksums[i] = 0x11111111u * (i + 1);
  response->Data = octets(line.str());
  return response._retn();
}

}  // namespace

VqkStudyFile::BlockResponse* RecordingStudy::RetrieveMLUTInversionInfo(const char* imageUid, VqkStudyFile::RequestPriority priority) {
  // The temporary Line lives until the end of the full expression, so the reference that
  // operator<< returns is still valid while block uses it. The image UID serves as the trigger
  // here and in the similar operations below.
  return block(recorder_, Line("RetrieveMLUTInversionInfo") << imageUid << priority, imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::BuildPart10Header(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority) {
  return block(recorder_, Line("BuildPart10Header") << seriesUid << imageUid << priority, imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::BuildPart10HeaderAnonymized(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority, const Calpeno::StringPairSeq& values) {
  // A named Line, because the number of fields depends on the values. Each pair becomes one field,
  // so ("a", "b") adds "a=b"; an empty list adds nothing after the priority.
  Line line("BuildPart10HeaderAnonymized");
  line << seriesUid << imageUid << priority;
  for (CORBA::ULong i = 0; i < values.length(); ++i)
    line << (std::string(values[i].first) + "=" + std::string(values[i].second));
  return block(recorder_, line, imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::GetCompressedDICOMHeader(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority) {
  return block(recorder_, Line("GetCompressedDICOMHeader") << seriesUid << imageUid << priority, imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::TransferComponentEx(CORBA::ULong componentVersion, const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) {
  return block(recorder_, Line("TransferComponentEx") << componentVersion << imageUid << priority << quantLevel, imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::TransferComponent(const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) {
  return block(recorder_, Line("TransferComponent") << imageUid << priority << quantLevel, imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::TransferComponentPartialEx(CORBA::ULong componentVersion, const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel, CORBA::ULongLong offset, CORBA::ULongLong length) {
  // Offset and length only go into the line. The reply is not a slice of anything: its data is the
  // whole line, whatever range was asked for.
  return block(recorder_, Line("TransferComponentPartialEx") << componentVersion << imageUid << priority << quantLevel << static_cast<long long>(offset) << static_cast<long long>(length), imageUid);
}
VqkStudyFile::BlockResponse* RecordingStudy::TransferComponentPartial(const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel, CORBA::ULongLong offset, CORBA::ULongLong length) {
  return block(recorder_, Line("TransferComponentPartial") << imageUid << priority << quantLevel << static_cast<long long>(offset) << static_cast<long long>(length), imageUid);
}
VqkStudyFile::ComponentSizeInformation RecordingStudy::GetComponentSizeInformation(const char* seriesUid, const char* imageUid, VqkStudyFile::RequestPriority priority) {
  raiseIfAsked(imageUid);
  recorder_.add((Line("GetComponentSizeInformation") << seriesUid << imageUid << priority).str());
  // A struct of fixed-size members is returned by value in the C++ mapping, so nothing has to be
  // allocated or freed.
  VqkStudyFile::ComponentSizeInformation sizes;
  sizes.ImageComponentLength = 1000;
  sizes.Part10HeaderLength = 2000;
  sizes.Part10EstimatedFrameLength = 786432;
  return sizes;
}
VqkStudyFile::InitImageResponse* RecordingStudy::InitImageEx(CORBA::ULong componentVersion, const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) {
  return initImage(recorder_, Line("InitImageEx") << componentVersion << imageUid << priority << quantLevel, imageUid, quantLevel);
}
VqkStudyFile::InitImageResponse* RecordingStudy::InitImage(const char* imageUid, VqkStudyFile::RequestPriority priority, CORBA::Short quantLevel) {
  return initImage(recorder_, Line("InitImage") << imageUid << priority << quantLevel, imageUid, quantLevel);
}
// Returns one response per requested block, in the order of the requests; an empty request list
// gives an empty response. The trigger is the request's image UID.
VqkStudyFile::CoefficientResponse* RecordingStudy::GetCoeffs(CORBA::ULong componentVersion, const VqkStudyFile::CoefficientRequest& request) {
  raiseIfAsked(request.ImageUID);
  Line line("GetCoeffs");
  line << componentVersion << request.Priority << request.ImageUID.in();
  VqkStudyFile::CoefficientResponse_var response = new VqkStudyFile::CoefficientResponse;
  response->Responses.length(request.Requests.length());
  for (CORBA::ULong i = 0; i < request.Requests.length(); ++i) {
    const VqkStudyFile::BlockRequest& b = request.Requests[i];
    std::ostringstream one;
    // The cast makes FullLevel print as a digit, since a CORBA boolean can be a character type
    // that a stream would write as a raw byte. A block with members 1 to 6 is recorded as
    // "1/2/3/4/5/6" and, if it is the first, answered with "block 0 1/2/3/4/5/6".
    one << int(b.FullLevel) << '/' << b.CoeffLevel << '/' << b.RowPartitionNumber << '/'
        << b.ColPartitionNumber << '/' << b.FromQuant << '/' << b.ToQuant;
    line << one.str();
    response->Responses[i].Data = octets("block " + std::to_string(i) + " " + one.str());
  }
  // Added after the loop, so the single line holds the fields of all the blocks.
  recorder_.add(line.str());
  return response._retn();
}
// Each UID is a field of its own, followed by the priority. The result is false only for an empty
// list of UIDs. There is no trigger argument here.
CORBA::Boolean RecordingStudy::BuildRemoteVolume(const VqkStudyFile::RemoteVolumeRequest& request) {
  Line line("BuildRemoteVolume");
  for (CORBA::ULong i = 0; i < request.UIDs.length(); ++i) line << request.UIDs[i].in();
  line << request.Priority;
  recorder_.add(line.str());
  return request.UIDs.length() > 0;
}
VqkStudyFile::BlockResponse* RecordingStudy::GetRemoteSlice(const VqkStudyFile::RemoteSliceRequest& r) {
  return block(recorder_, Line("GetRemoteSlice") << r.IdentifyingUID.in() << r.FromRow << r.Rows << r.FromCol << r.Cols
                                                  << r.PixelLevel << r.SliceIndex << r.SlabThickness
                                                  << r.CombinationMethod.in() << r.RequestedOrientation.in() << r.Priority,
               r.IdentifyingUID);
}
VqkStudyFile::StudyDataResponse* RecordingStudy::GetStudyData(const VqkStudyFile::StudyDataRequest& request) {
  raiseIfAsked(request.ancillaryComponentVersion);
  recorder_.add((Line("GetStudyData") << request.ancillaryComponentVersion.in()).str());
  VqkStudyFile::StudyDataResponse_var response = new VqkStudyFile::StudyDataResponse;
  VqkStudyFile::XmlEntity_var entity = entityOf("ancillary", request.ancillaryComponentVersion.in());
  // Assigning from in() copies the entity into the response, and the _var still frees the
  // original. The sequences of entities below are filled in the same way.
  response->ancillaryComponentEntity = entity.in();
  response->presentationStateNames.length(2);
  response->presentationStateNames[0] = "ps1";
  response->presentationStateNames[1] = "ps2";
  return response._retn();
}
VqkStudyFile::XmlEntities* RecordingStudy::GetStudyDoc(CORBA::Boolean studyDocFlag) {
  recorder_.add((Line("GetStudyDoc") << studyDocFlag).str());
  VqkStudyFile::XmlEntities_var entities = new VqkStudyFile::XmlEntities;
  entities->length(2);
  VqkStudyFile::XmlEntity_var first = entityOf("1.2.3.xml", "<root/>");
  VqkStudyFile::XmlEntity_var second = entityOf("1.2.3_Study.xml", "<study/>");
  entities[0] = first.in();
  entities[1] = second.in();
  return entities._retn();
}
VqkStudyFile::XmlEntities* RecordingStudy::GetStudyDocAndDeleted(CORBA::Boolean studyDocFlag, Calpeno::StringSeq_out deletedNames) {
  recorder_.add((Line("GetStudyDocAndDeleted") << studyDocFlag).str());
  // An out-parameter of variable length is allocated by the servant and belongs to the caller
  // afterwards; the _out type takes the pointer over.
  deletedNames = new Calpeno::StringSeq;
  deletedNames->length(1);
  (*deletedNames)[0] = "deleted-1";
  VqkStudyFile::XmlEntities_var entities = new VqkStudyFile::XmlEntities;
  entities->length(1);
  VqkStudyFile::XmlEntity_var first = entityOf("doc", "d");
  entities[0] = first.in();
  return entities._retn();
}
CORBA::Boolean RecordingStudy::GetStudyDocUpdate(VqkStudyFile::XmlEntity_out updateEntity) {
  recorder_.add("GetStudyDocUpdate:");
  // entityOf returns an entity that the out-parameter takes over, so it is not freed here.
  updateEntity = entityOf("update", "u");
  return 1;
}
Calpeno::DateTime RecordingStudy::GetLastUpdate() {
  recorder_.add("GetLastUpdate:");
  Calpeno::DateTime when;
  when.dtDate = 20240131;
  when.dtTime = 235959;
  return when;
}
void RecordingStudy::UpdateStudySeries(const VqkStudyFile::XmlData& seriesXml) {
  recorder_.add((Line("UpdateStudySeries") << text(seriesXml)).str());
}
CORBA::Long RecordingStudy::GetStudyInformation(VqkStudyFile::StudyInformation item) {
  recorder_.add((Line("GetStudyInformation") << item).str());
  return -123456;
}
// Both values need more than 32 bits. Cut down to 32 they would arrive as 0x23456789 and 1, so a
// narrowed parameter shows.
void RecordingStudy::GetSize(CORBA::ULongLong& pixelFileSize, CORBA::ULongLong& metaDataFileSize) {
  recorder_.add("GetSize:");
  pixelFileSize = 0x123456789ULL;
  metaDataFileSize = 0xFFFFFFFF00000001ULL;
}
CORBA::ULong RecordingStudy::GetNbImageComponents() {
  recorder_.add("GetNbImageComponents:");
  // Above the largest signed 32-bit number; read as signed it would come out as -294967296.
  return 4000000000u;
}
// Only recorded, not stored: GetOpaqueEntity answers with the same fixed entity whatever was added
// or cleared before.
void RecordingStudy::AddToOpaqueEntity(const VqkStudyFile::XmlEntity& entity) {
  recorder_.add((Line("AddToOpaqueEntity") << entity).str());
}
void RecordingStudy::GetOpaqueEntity(VqkStudyFile::XmlEntity_out entity) {
  recorder_.add("GetOpaqueEntity:");
  entity = entityOf("opaque", "o");
}
void RecordingStudy::ClearOpaqueEntity() { recorder_.add("ClearOpaqueEntity:"); }
void RecordingStudy::CreatePresentationState(const char* name, const VqkStudyFile::XmlEntity& entity) {
  recorder_.add((Line("CreatePresentationState") << name << entity).str());
}
void RecordingStudy::UpdatePresentationState(const char* name, const char* newName, const VqkStudyFile::XmlEntity& entity) {
  // The current name is the trigger; the new name is only recorded.
  raiseIfAsked(name);
  recorder_.add((Line("UpdatePresentationState") << name << newName << entity).str());
}
void RecordingStudy::GetPresentationState(const char* name, VqkStudyFile::XmlEntity_out entity) {
  recorder_.add((Line("GetPresentationState") << name).str());
  // The name comes back as the entity's Uri, so the answer shows which state was asked for.
  entity = entityOf(name, "state");
}
// With RecordingInterceptor installed, the name "forward" is redirected before it gets here.
void RecordingStudy::DeletePresentationState(const char* name) {
  raiseIfAsked(name);
  recorder_.add((Line("DeletePresentationState") << name).str());
}
// Returns the record and empties it, in place of any state names. The call adds no line of its
// own.
Calpeno::StringSeq* RecordingStudy::GetPresentationStateNames() { return recorder_.takeAll(); }
void RecordingStudy::GetAncillaryComponent(const char* version, VqkStudyFile::XmlEntity_out entity) {
  raiseIfAsked(version);
  recorder_.add((Line("GetAncillaryComponent") << version).str());
  entity = entityOf("ancillary", version);
}
void RecordingStudy::AddToAncillaryComponent(const char* version, const VqkStudyFile::XmlEntity& entity) {
  raiseIfAsked(version);
  recorder_.add((Line("AddToAncillaryComponent") << version << entity).str());
}
void RecordingStudy::RemoveFromAncillaryComponent(const char* version, const VqkStudyFile::XmlEntity& entity) {
  raiseIfAsked(version);
  recorder_.add((Line("RemoveFromAncillaryComponent") << version << entity).str());
}
CORBA::Boolean RecordingStudy::MarkMigrated() {
  recorder_.add("MarkMigrated:");
  return 1;
}
// The component name is the trigger and also chooses the content: "pattern" gives test data of the
// requested size, any other name the recorded line as bytes. The kind and the two sizes are the
// same in both cases.
Calpeno::octetSeq* RecordingStudy::GetComponentByName(const char* componentName, CORBA::ULong offset, CORBA::ULong chunkSize, CORBA::ULong& sentSize, VqkStudyFile::ComponentType& kind, CORBA::ULong& usedSize, CORBA::ULong& allocatedSize) {
  raiseIfAsked(componentName);
  const std::string line = (Line("GetComponentByName") << componentName << offset << chunkSize).str();
  recorder_.add(line);
  sentSize = chunkSize;
  kind = VqkStudyFile::CMP_XML;
  usedSize = 5120;
  allocatedSize = 10240;
  if (std::strcmp(componentName, "pattern") == 0) {  // chunkSize bytes of the test pattern
    // The constructor only reserves room; the sequence stays empty until length is set, which must
    // happen before the buffer is filled. The pattern begins at 0 whatever the offset, as
    // patternSummary expects.
    Calpeno::octetSeq_var bytes = new Calpeno::octetSeq(chunkSize);
    bytes->length(chunkSize);
    fillPattern(bytes->get_buffer(), chunkSize);
    return bytes._retn();
  }
  return new Calpeno::octetSeq(octets(line));
}
CORBA::ULong RecordingStudy::GetImageComponentCRC(const char* imageUid, CORBA::Boolean& crcEnabled) {
  raiseIfAsked(imageUid);
  recorder_.add((Line("GetImageComponentCRC") << imageUid).str());
  crcEnabled = 1;
  return 0xCA6598D0u;
}
// The user is the trigger. URLs and images follow each other in the line with nothing to mark
// where one list ends: URLs a, b and image c read "a,b,c".
VqkStudyFile::MoveImagesResponse* RecordingStudy::MoveImages(const VqkStudyFile::MoveImagesRequest& request) {
  raiseIfAsked(request.user);
  Line line("MoveImages");
  line << request.ancillaryComponentCounter << request.user.in() << request.reason.in();
  for (CORBA::ULong i = 0; i < request.studyUrl.length(); ++i) line << request.studyUrl[i].in();
  for (CORBA::ULong i = 0; i < request.imageList.length(); ++i) line << request.imageList[i].in();
  line << request.newStudyInfo.studyUid.in() << request.newStudyInfo.studyDate.in();
  recorder_.add(line.str());
  VqkStudyFile::MoveImagesResponse_var response = new VqkStudyFile::MoveImagesResponse;
  response->newStudyInfo = request.newStudyInfo;
  // Only the study UID is replaced; the rest of the new study information goes back as it was
  // received.
  response->newStudyInfo.studyUid = "9.8.7";
  return response._retn();
}
// Like GetComponentByName, but without the pattern case, and with a different kind and different
// sizes, so the two operations cannot be mistaken for each other.
Calpeno::octetSeq* RecordingStudy::GetComponentByNameEx(const char* componentName, CORBA::ULong offset, CORBA::ULong chunkSize, CORBA::ULong& sentSize, VqkStudyFile::ComponentType& kind, CORBA::ULong& usedSize, CORBA::ULong& allocatedSize, CORBA::Boolean crcRequested, CORBA::Boolean& crcEnabled, CORBA::ULong& crc) {
  raiseIfAsked(componentName);
  const std::string line = (Line("GetComponentByNameEx") << componentName << offset << chunkSize << crcRequested).str();
  recorder_.add(line);
  sentSize = chunkSize;
  kind = VqkStudyFile::CMP_IMAGE;
  usedSize = 5121;
  allocatedSize = 10241;
  // Echoes the flag that was passed in. The checksum is a constant, filled in whether or not it
  // was requested, and is not computed from the data.
  crcEnabled = crcRequested;
  crc = 0xDEADBEEF;
  return new Calpeno::octetSeq(octets(line));
}

RecordingBroker::RecordingBroker(Recorder& recorder, VqkStudyFile::VqkStudy_ptr study)
    : recorder_(recorder), study_(VqkStudyFile::VqkStudy::_duplicate(study)) {}

// The study UID is the trigger: "null" gives a nil reference, any other text that does not raise
// gives the one study, whatever the URL and UID say.
VqkStudyFile::VqkStudy_ptr RecordingBroker::open(const char* studyUrl, const char* studyUid, const VqkStudyFile::AuditInfo& audit, const VqkStudyFile::UserInfo& user) {
  raiseIfAsked(studyUid);
  recorder_.add((Line("open") << studyUrl << studyUid << audit.PatientName.in() << audit.PatientID.in()
                              << audit.AccessionNumber.in() << user.AlternateUserID.in() << user.UserID.in()
                              << user.ApplicationInfo.in() << user.IPAddresses.in() << user.UserLocation.in()
                              << user.StudyAccessType)
                    .str());
  if (nullAsked(studyUid)) return VqkStudyFile::VqkStudy::_nil();
  // The caller releases the reference it receives, so it gets a duplicate and study_ stays valid
  // for the next call.
  return VqkStudyFile::VqkStudy::_duplicate(study_.in());
}
void RecordingBroker::Delete(const char* studyUrl, const char* studyUid) {
  raiseIfAsked(studyUid);
  recorder_.add((Line("Delete") << studyUrl << studyUid).str());
}
Calpeno::octetSeq* RecordingBroker::getDirectoryInfo(const char* target, const char* directory, CORBA::ULong& infoValue) {
  raiseIfAsked(directory);
  const std::string line = (Line("getDirectoryInfo") << target << directory).str();
  recorder_.add(line);
  // All four bytes differ, so a wrong byte order would be visible as 0x04030201.
  infoValue = 0x01020304;
  if (nullAsked(directory)) return nullptr;
  return new Calpeno::octetSeq(octets(line));
}
// The flag is neither used nor recorded. As with GetPresentationStateNames, the result is the
// emptied record, so a test holding only the broker can fetch it too.
Calpeno::StringSeq* RecordingBroker::getVolumes(CORBA::Boolean) { return recorder_.takeAll(); }
CORBA::Boolean RecordingBroker::markVolumeOnline(const char* volume, CORBA::Boolean online) {
  raiseIfAsked(volume);
  recorder_.add((Line("markVolumeOnline") << volume << online).str());
  // The opposite of what was passed, so the result cannot be confused with the argument.
  return !online;
}
void RecordingBroker::SendStudyAuditMessage(const char* studyUid, const VqkStudyFile::AuditInfo& audit, const VqkStudyFile::UserInfo& user) {
  recorder_.add((Line("SendStudyAuditMessage") << studyUid << audit.PatientID.in() << user.ApplicationInfo.in()
                                               << user.StudyAccessType)
                    .str());
}
CORBA::Long RecordingBroker::storeDICOM(const VqkStudyFile::DICOMPart10File& part10File, CORBA::Long storeOption, CORBA::Boolean storeFlag) {
  // Data of up to 4096 bytes is recorded in full, longer data only as a summary, which keeps the
  // line short. 5000 bytes of the pattern with options 1 and 0 give "storeDICOM:5000 bytes,
  // pattern,1,0", where the first comma belongs to the summary.
  const std::string data =
      part10File.Data.length() > 4096 ? patternSummary(part10File.Data) : text(part10File.Data);
  recorder_.add((Line("storeDICOM") << data << storeOption << storeFlag).str());
  return static_cast<CORBA::Long>(part10File.Data.length());
}
void RecordingBroker::Ping() { recorder_.add("Ping:"); }

// Blocks SIGTERM and SIGINT in the calling thread and returns the set for ServeUntilStopped.
// Threads created later inherit the mask, so this has to run before any others are started.
sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

void ServeUntilStopped(CORBA::ORB_ptr orb, const sigset_t& stop) {
  // sigwait needs the signals blocked, or their default action would end the process before the
  // thread could react. An ordinary thread, unlike a signal handler, is free to call into the ORB.
  std::thread watcher([orb, stop] {
    int signal = 0;
    sigwait(&stop, &signal);
    // Passing false asks for the shutdown without waiting for it to complete; run in the main
    // thread then returns.
    orb->shutdown(false);
  });
  orb->run();
  // The watcher uses the ORB until its shutdown call is done, so it is joined before the ORB is
  // destroyed. A std::thread must also be joined before its destructor runs, which would otherwise
  // terminate the program.
  watcher.join();
  orb->destroy();
}

}  // namespace TestPeer
