// The forms of VexelonComponent's operations on the study-file interface's
// types. Each converts the request to the plain form, runs the one
// implementation there and moves the answer into the interface's octet
// sequences. Include it where the interface library's generated header is
// available (the study server and the tests); the Vexelon library itself
// does not depend on the ORB.
#pragma once

#include <cstring>

#include "ifacestubs/VqkStudyFile.h"
#include "vexelon/Transform/VexelonComponent.h"

namespace VexelonIdl {

// The blocks keep their order and count, so an index into the interface's request names the same
// block in the plain one. The copy is complete before the plain operation starts, which then has
// no need of the ORB's types.
inline CoefficientRequestEx ToPlain(const VqkStudyFile::CoefficientRequest& request) {
  CoefficientRequestEx plain;
  plain.Priority = static_cast<int32_t>(request.Priority);
  plain.ImageUID = static_cast<const char*>(request.ImageUID);
  plain.Requests.resize(request.Requests.length());
  for (CORBA::ULong i = 0; i < request.Requests.length(); ++i) {
    const VqkStudyFile::BlockRequest& b = request.Requests[i];
    BlockRequestEx& e = plain.Requests[i];
    e.FullLevel = b.FullLevel;
    e.CoeffLevel = b.CoeffLevel;
    e.RowPartitionNumber = b.RowPartitionNumber;
    e.ColPartitionNumber = b.ColPartitionNumber;
    e.FromQuant = b.FromQuant;
    e.ToQuant = b.ToQuant;
  }
  return plain;
}

// The length is set first because that makes the sequence provide a buffer of that size for the
// copy. Empty octets leave a sequence of length 0 and skip memcpy, whose pointers must not be null
// even for zero bytes.
inline void ToSequence(const Octets& octets, Calpeno::octetSeq& data) {
  data.length(octets.Length());
  if (octets.Length() > 0) std::memcpy(data.get_buffer(), octets.Data(), octets.Length());
}

// Blocks the plain form answered go into the response; the others stay as
// they were.
template <class Response>
CoefficientResponseEx PlainResponse(const Response& response) {
  // Just the number of blocks is carried over, not their data: the plain operation needs the slots
  // to write into, and CopyAnswered later decides which of them reach the caller.
  CoefficientResponseEx plain;
  plain.Responses.resize(response.Responses.length());
  return plain;
}
template <class Response>
void CopyAnswered(const CoefficientResponseEx& plain, const std::vector<bool>& answered, Response& response) {
  // An unanswered slot of the plain form is empty, so copying it would wipe data the caller
  // already had there. The second bound keeps the loop inside the response should the plain form
  // have changed its number of slots.
  for (size_t i = 0; i < answered.size() && i < response.Responses.length(); ++i)
    if (answered[i]) ToSequence(plain.Responses[i], response.Responses[static_cast<CORBA::ULong>(i)].Data);
}

template <class InitResponse>
void CopyInit(const InitImageResponseEx& plain, InitResponse& response, bool withChecksums) {
  response.Version = plain.Version;
  response.Format = plain.Format;
  response.Rows = plain.Rows;
  response.Cols = plain.Cols;
  response.QuantLevel = plain.QuantLevel;
  response.QuantValue = plain.QuantValue;
  response.XformLevels = plain.XformLevels;
  response.CoeffBitDepth = plain.CoeffBitDepth;
  if (withChecksums) {
    response.LevelChecksums.length(static_cast<CORBA::ULong>(plain.LevelChecksums.size()));
    for (size_t i = 0; i < plain.LevelChecksums.size(); ++i)
      response.LevelChecksums[static_cast<CORBA::ULong>(i)] = plain.LevelChecksums[i];
  }
  ToSequence(plain.Data, response.Data);
}

}  // namespace VexelonIdl

// Passing the plain types makes the inner call choose the plain overload and not this template
// again.
template <class Request, class Response>
int VexelonComponent::ProcessRequest(const Request& request, Response& response, size_t index) {
  const CoefficientRequestEx plain = VexelonIdl::ToPlain(request);
  CoefficientResponseEx answer = VexelonIdl::PlainResponse(response);
  const int result = ProcessRequest(plain, answer, index);
  std::vector<bool> answered(answer.Responses.size(), false);
  // The index is used for marking after success alone; a failed call marks nothing and the
  // response stays untouched.
  if (result == 0) answered[index] = true;
  VexelonIdl::CopyAnswered(answer, answered, response);
  return result;
}

template <class Request, class Response>
int VexelonComponent::ProcessEntireRequest(const Request& request, Response& response) {
  const CoefficientRequestEx plain = VexelonIdl::ToPlain(request);
  CoefficientResponseEx answer = VexelonIdl::PlainResponse(response);
  const int result = ProcessEntireRequest(plain, answer);
  // Blocks before the first invalid one are answered.
  std::vector<bool> answered(answer.Responses.size(), false);
  // The plain form's result does not say how far it came, so the validity test is repeated here.
  // With blocks 0 and 1 valid, 2 invalid and 3 valid, the marks are true, true, false, false:
  // block 3 is not copied although it is valid itself.
  for (size_t i = 0; i < answered.size() && i < plain.Requests.size(); ++i) {
    if (!RequestIsValid(plain, i)) break;
    answered[i] = true;
  }
  VexelonIdl::CopyAnswered(answer, answered, response);
  return result;
}

template <class Request, class Response>
int VexelonComponent::ProcessLossyComponentRequest(const Request& request, Response& response, size_t index) {
  const CoefficientRequestEx plain = VexelonIdl::ToPlain(request);
  CoefficientResponseEx answer = VexelonIdl::PlainResponse(response);
  const int result = ProcessLossyComponentRequest(plain, answer, index);
  std::vector<bool> answered(answer.Responses.size(), false);
  if (result == 0) answered[index] = true;
  VexelonIdl::CopyAnswered(answer, answered, response);
  return result;
}

// The version holds the major number in the upper 16 bits and the minor in the lower, so 2.1 is
// 0x20001.
template <class InitResponse>
int VexelonComponent::ProcessInitImage(int16_t q, InitResponse& response) {
  InitImageResponseEx plain;
  const int result = ProcessInitImage(q, plain);
  // Below 2.1 the checksums stay as the caller gave them.
  VexelonIdl::CopyInit(plain, response, Version() >= 0x20001u);
  return result;
}

template <class InitResponse>
int VexelonComponent::ProcessLossyComponentInitImage(int16_t q, InitResponse& response) {
  InitImageResponseEx plain;
  const int result = ProcessLossyComponentInitImage(q, plain);
  // A failed call leaves the whole response as the caller gave it. After success the checksums are
  // copied at any version, unlike in ProcessInitImage.
  if (result == 0) VexelonIdl::CopyInit(plain, response, true);
  return result;
}

template <class Block>
int VexelonComponent::ProcessTransferComponent(int16_t q, Block& block) {
  Octets plain;
  const int result = ProcessTransferComponent(q, plain);
  VexelonIdl::ToSequence(plain, block.Data);
  return result;
}

template <class Block>
int VexelonComponent::ProcessTransferComponentPartial(int16_t q, Block& block, uint64_t offset, uint64_t length) {
  // Another q returns 0 before anything is fetched and leaves block.Data alone, so a result of 0
  // does not by itself mean that data was delivered.
  if (q != 0) return 0;
  Octets plain;
  const int result = ProcessTransferComponentPartial(q, plain, offset, length);
  VexelonIdl::ToSequence(plain, block.Data);
  return result;
}

template <class Block>
int VexelonComponent::RetrieveMLUTInversionInfo(Block& block) {
  Octets plain;
  const int result = RetrieveMLUTInversionInfo(plain);
  // Without this test, an answer with no buffer would cut block.Data to length 0; now the caller's
  // data survives.
  if (plain.Data() != nullptr) VexelonIdl::ToSequence(plain, block.Data);
  return result;
}
