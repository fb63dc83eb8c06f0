#include "restclients/JobServiceToolkit/JobServiceStreamer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

namespace {

// The XML reader refuses larger documents anyway.
constexpr size_t kMaxBodyBytes = 64u << 20;

std::vector<std::string> BuildMediaTypes() {
  static const char* const names[] = {
      "job",         "jobbatchinfo", "jobdata",     "jobfailureinfo", "inputdata",        "joblocationaffinity",
      "outputdata",  "jpmaffinity",  "jobpriority", "jobserviceversion", "jobstate",      "jobstatus",
      "jobstatuses", "joburis",      "registeredjobperformermanagers", "registeredjobservices",
      "supportedjobtypes"};
  std::vector<std::string> types;
  for (const char* name : names) types.push_back(std::string("application/vnd.tolvane.qen.") + name + "+xml");
  return types;
}

}  // namespace

const std::vector<std::string>& JobServiceStreamer::MediaTypes() {
  // Initialised once; the language makes concurrent first calls wait for it.
  static const std::vector<std::string> types = BuildMediaTypes();
  return types;
}

JobServiceStreamer::JobServiceStreamer(const String& text, const String& mediaType)
    : Text(text), MediaType(mediaType) {}

JobServiceStreamer::JobServiceStreamer(const JobServiceStreamer& other)
    : IResourceStreamer(other), Text(other.Text) {}

JobServiceStreamer& JobServiceStreamer::operator=(const JobServiceStreamer&) { return *this; }

JobServiceStreamer::~JobServiceStreamer() = default;

int64_t JobServiceStreamer::GetStreamSize(const std::string&) const { return static_cast<int64_t>(Text.length()); }

std::string JobServiceStreamer::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  const std::vector<std::string>& known = MediaTypes();
  for (const std::string& candidate : candidates)
    if (std::find(known.begin(), known.end(), candidate) != known.end()) return candidate;
  return std::string();
}

std::string JobServiceStreamer::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return GetPreferredToStreamRepresentation(candidates);
}

void JobServiceStreamer::GetSupportedToStreamRepresentations(std::vector<std::string>&) const {}

void JobServiceStreamer::GetSupportedFromStreamRepresentations(std::vector<std::string>&) const {}

bool JobServiceStreamer::WriteDataToStream(TSharedPtr<IStream> stream, const std::string&) {
  // The text is already the UTF-8 the service reads: it goes out byte for
  // byte, in pieces the stream's int counts can carry.
  IStream* target = stream.operator->();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(Text.c_str());
  size_t left = Text.length();
  while (left > 0) {
    const int piece = static_cast<int>(std::min<size_t>(left, INT_MAX));
    target->Write(bytes, static_cast<unsigned int>(piece), 0, piece);
    bytes += piece;
    left -= static_cast<size_t>(piece);
  }
  return true;
}

bool JobServiceStreamer::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string&) {
  Text = String();
  // A response without a body comes as no stream: the text stays empty.
  if (!stream) return true;
  // Bodies pulled from the connection cannot tell their length: read to
  // the end, bounded by what the XML reader takes at most.
  std::string body;
  unsigned char piece[64 * 1024];
  for (;;) {
    const int got = stream->Read(piece, sizeof piece, 0, static_cast<int>(sizeof piece));
    if (got <= 0) break;
    if (body.size() + static_cast<size_t>(got) > kMaxBodyBytes) return false;
    body.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(got));
  }
  // The body ends at its first zero byte.
  const size_t end = body.find('\0');
  if (end != std::string::npos) body.resize(end);
  Text = String(body.data(), body.size());
  return true;
}

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
