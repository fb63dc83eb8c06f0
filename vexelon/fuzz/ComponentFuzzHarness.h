// The coded image component service under fuzzing: the input becomes the
// bytes of an image component of a study file (the header's CRC renewed
// when the first input byte is odd, so that the fuzzer gets past the check),
// which is opened and asked for the image initialisation, the modality-LUT
// record, a transfer, and full-level and partition blocks of every level
// with exact, quantised and refinement steps. Refusals (exceptions, -1) are
// fine; anything else that escapes, crashes or reads outside the component
// is a finding.
//
// The stored levels a block request answers whole are read through the file
// where the study file is open for reading only, and copied from the mapping
// where it is writable: the component opened again from a read-only open
// must answer every block request exactly as the writable open did (the
// same bytes, or the same refusal), or the harness aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "vexelon/Transform/VexelonComponent.h"
#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace ComponentFuzz {

// One block answer: the result, or the exception's type; and the bytes.
struct Answer {
  std::string result;
  std::vector<uint8_t> bytes;
  bool operator==(const Answer& other) const { return result == other.result && bytes == other.bytes; }
};

template <class Call>
Answer Ask(Call call) {
  Answer answer;
  Octets octets;
  try {
    answer.result = std::to_string(call(octets));
    if (octets.Data()) answer.bytes.assign(octets.Data(), octets.Data() + octets.Length());
  } catch (const std::exception& e) {
    answer.result = typeid(e).name();
  }
  return answer;
}

// The block answers of `image` to every request, plain and lossy.
inline std::vector<Answer> BlockAnswers(VexelonComponent& image, const CoefficientRequestEx& request) {
  std::vector<Answer> answers;
  for (size_t i = 0; i < request.Requests.size(); ++i)
    for (bool lossy : {false, true})
      answers.push_back(Ask([&](Octets& out) {
        CoefficientResponseEx response;
        response.Responses.resize(request.Requests.size());
        const int result = lossy ? image.ProcessLossyComponentRequest(request, response, i)
                                 : image.ProcessRequest(request, response, i);
        out = response.Responses[i];
        return result;
      }));
  return answers;
}

// The answers of the component `name` opened again from a read-only open of
// the study file at `path` equal `expected`; aborts otherwise.
inline void HoldReadOnlyEqual(const std::string& path, const std::string& name, const CoefficientRequestEx& request,
                              const std::vector<Answer>& expected) {
  VqkFF file;
  file.Open(path.c_str(), 0);
  VexelonComponent image(file.OpenComponent(name.c_str(), VqkComponent::TypeImage));
  const std::vector<Answer> answers = BlockAnswers(image, request);
  for (size_t i = 0; i < answers.size(); ++i)
    if (!(answers[i] == expected[i])) {
      std::fprintf(stderr, "ComponentFuzz: block answer %zu of %s differs read-only (%s, %zu bytes) and writable (%s, %zu bytes)\n",
                   i, name.c_str(), answers[i].result.c_str(), answers[i].bytes.size(), expected[i].result.c_str(),
                   expected[i].bytes.size());
      std::abort();
    }
}

// Runs one input in the study file at `path` (created on first use). True
// when the component opened.
inline bool Run(ComponentDirectory& dir, const uint8_t* data, size_t size) {
  if (size < 2) return false;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    VqkImageHeader h;
    if (h.ReadFrom(bytes.data(), bytes.size())) {
      h.UpdateHeaderCRC();
      h.WriteTo(bytes.data());
    }
  }
  static int count = 0;
  const std::string name = "f" + std::to_string(count++);
  VqkComponentPtr component = dir.Create(name.c_str(), VqkComponent::TypeImage, static_cast<long>(bytes.size()), false);
  {
    TransactionGuard guard(component, 0);
    component->SeekAbsolute(0);
    component->Write(bytes.data(), static_cast<long>(bytes.size()));
    component->UsedSize(static_cast<long>(bytes.size()));
    guard.Commit();
  }
  std::unique_ptr<VexelonComponent> image;
  try {
    image.reset(new VexelonComponent(component));
  } catch (const std::exception&) {
    return false;
  }
  auto attempt = [](auto&& body) {
    try {
      body();
    } catch (const std::exception&) {
    }
  };
  InitImageResponseEx init;
  attempt([&] { image->ProcessInitImage(0, init); });
  attempt([&] { image->ProcessInitImage(3, init); });
  attempt([&] { image->ProcessLossyComponentInitImage(static_cast<int16_t>(image->Header().m_quantization), init); });
  Octets octets;
  attempt([&] { image->RetrieveMLUTInversionInfo(octets); });
  attempt([&] { image->ProcessTransferComponentPartial(0, octets, 50, 1u << 20); });
  if (static_cast<int64_t>(image->Rows()) * image->Cols() <= (1 << 16)) attempt([&] { image->ProcessTransferComponent(2, octets); });
  CoefficientRequestEx request;
  const int steps[][2] = {{0, 0}, {0, 3}, {4, 1}};
  for (int level = 0; level <= image->Levels() && level < 10; ++level)
    for (const auto& s : steps)
      for (int full = 0; full < 2; ++full) {
        BlockRequestEx b;
        b.FullLevel = full != 0;
        b.CoeffLevel = static_cast<int16_t>(level);
        b.RowPartitionNumber = 0;
        b.ColPartitionNumber = static_cast<int16_t>(level & 1);
        b.FromQuant = static_cast<int16_t>(s[0]);
        b.ToQuant = static_cast<int16_t>(s[1]);
        request.Requests.push_back(b);
      }
  CoefficientResponseEx response;
  response.Responses.resize(request.Requests.size());
  for (size_t i = 0; i < request.Requests.size(); ++i) {
    attempt([&] { image->ProcessRequest(request, response, i); });
    attempt([&] { image->ProcessLossyComponentRequest(request, response, i); });
  }
  attempt([&] { image->ProcessEntireRequest(request, response); });
  HoldReadOnlyEqual(dir.Path().c_str(), name, request, BlockAnswers(*image, request));
  return true;
}

}  // namespace ComponentFuzz
