// Test support of the server-access contract: recording fakes of the four
// interfaces and the sample values they are called with.
//
// A fake appends one line per call to the file named by SA_RECORD_FILE:
//   "<host pid> <object> <Interface>.<Method> <in arguments>"
// fills every [out] argument with the sample of (dispatch id + 50, position),
// answers an [out] interface with a new fake, and returns the success code
// 0x00040300 + dispatch id. Its final release appends
// "<host pid> <object> ~<Interface>". Samples of (id, position) hold bytes
// of every kind (NUL, 0xFF, UTF-8), negative numbers and nulls, so that a
// value survives the wire only when each byte does.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "platform/LocalObjects.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

namespace RecordingServerAccess {

using namespace TavioServerAccessLib;

inline HRESULT ResultOf(int id) { return static_cast<HRESULT>(0x00040300 + id); }

// Stands for a connection's handle table where a stub is called directly:
// an [out] object is released at once and given handle 1.
struct ReleasingExporter : Platform::LocalObjectExporter {
  uint32_t Export(Platform::IUnknown* object, const Platform::IID&) override {
    object->Release();
    return 1;
  }
};

// --- Samples ------------------------------------------------------------------
inline void Make(int id, int pos, std::string& v) {
  v = "in" + std::to_string(id) + "." + std::to_string(pos) + "\xC3\xA9";
}
inline void Make(int id, int pos, ByteString& v) {
  if ((id + pos) % 5 == 4) {
    v.reset();
    return;
  }
  v = std::string("\0\xFF", 2) + std::to_string(id * 100 + pos);
}
inline void Make(int id, int pos, VariantArray& v) {
  v.clear();
  for (int i = 0; i < (id + pos) % 4; ++i) {
    ByteString item;
    Make(id, pos * 10 + i, item);
    v.push_back(item);
  }
  v.push_back(std::string());
}
inline void Make(int id, int pos, int16_t& v) { v = static_cast<int16_t>(-(id * 100 + pos)); }
inline void Make(int id, int pos, int32_t& v) { v = -(id * 100000 + pos); }
inline void Make(int id, int pos, uint32_t& v) { v = 0xF0000000u + static_cast<uint32_t>(id * 100 + pos); }
inline void Make(int id, int pos, int64_t& v) { v = -(int64_t(id) << 40) - pos; }
inline void Make(int id, int pos, float& v) { v = static_cast<float>(id) + static_cast<float>(pos) / 4.0f; }
inline void Make(int id, int pos, eAccessType& v) { v = (id + pos) % 2 ? ACCESSTYPE_INVALID : ACCESSTYPE_MEDIA_EXPORT; }
template <class E>
auto Make(int id, int pos, E& v) -> std::enable_if_t<std::is_enum_v<E>> {
  // One of its values: the stubs refuse any other.
  constexpr auto range = PayloadEnumRange(E());
  v = static_cast<E>(range.first + (id + pos) % (range.second - range.first + 1));
}
template <class R>
auto Make(int id, int pos, R& r) -> std::enable_if_t<std::is_class_v<R>> {
  int field = 0;
  VisitFields(r, [&](auto& f) { Make(id, pos * 100 + field++, f); });
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
inline std::string Describe(const std::string& v) { return "s:" + Hex(v); }
inline std::string Describe(const ByteString& v) { return v ? "b:" + Hex(*v) : "null"; }
inline std::string Describe(const VariantArray& v) {
  std::string out = "[";
  for (const ByteString& item : v) out += Describe(item) + ",";
  return out + "]";
}
inline std::string Describe(float v) { return std::to_string(v); }
template <class N>
auto Describe(N v) -> std::enable_if_t<std::is_integral_v<N> || std::is_enum_v<N>, std::string> {
  return std::to_string(static_cast<long long>(v));
}
template <class R>
auto Describe(const R& r) -> std::enable_if_t<std::is_class_v<R>, std::string> {
  std::string out = "{";
  VisitFields(r, [&](const auto& f) { out += Describe(f) + ";"; });
  return out + "}";
}
template <class T>
std::string Describe(const T* p) {
  return p ? Describe(*p) : "nullptr";
}

template <class I>
class Fake;

// What the fake makes of one argument at `pos`: in arguments are described,
// out arguments filled.
template <class T>
void Handle(int, int, std::string& line, const T& in) {
  line += " " + Describe(in);
}
template <class T>
void Handle(int, int, std::string& line, const T* in) {
  line += " " + Describe(in);
}
template <class T>
auto Handle(int id, int pos, std::string& line, T* out) -> std::enable_if_t<!std::is_base_of_v<Platform::IUnknown, std::remove_pointer_t<T>> || !std::is_pointer_v<T>> {
  if (InOutRecord<T>::value) line += " " + Describe(*out);
  Make(id + 50, pos, *out);
}
template <class I>
auto Handle(int, int, std::string&, I** out) -> std::enable_if_t<std::is_base_of_v<Platform::IUnknown, I>> {
  *out = new Fake<I>();
}

inline void Record(const std::string& line) {
  static std::mutex lock;
  const char* path = std::getenv("SA_RECORD_FILE");
  if (!path) return;
  std::lock_guard<std::mutex> guard(lock);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%d %s\n", int(getpid()), line.c_str());
    std::fclose(f);
  }
}

template <class... A>
HRESULT Called(const void* self, const char* prefix, const char* name, int id, std::tuple<A...> arguments) {
  std::ostringstream object;
  object << self;
  std::string line = object.str() + " " + prefix + name;
  int pos = 0;
  std::apply([&](auto&... args) { (Handle(id, pos++, line, args), ...); }, arguments);
  Record(line);
  return ResultOf(id);
}

template <class I>
class FakeBase : public I {
 public:
  explicit FakeBase(const char* name) : name_(name) {}
  virtual ~FakeBase() {
    std::ostringstream object;
    object << static_cast<const void*>(this);
    Record(object.str() + " ~" + name_);
  }
  HRESULT QueryInterface(const Platform::IID& iid, void** object) override {
    if (iid == Platform::IID_IUnknown || iid == InterfaceId<I>::value) {
      AddRef();
      *object = static_cast<I*>(this);
      return Platform::S_OK;
    }
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return references_.Add(); }
  uint32_t Release() override { return references_.Release([this] { delete this; }); }

 private:
  const char* name_;
  Platform::ReferenceCount<> references_{1};
};

#define SA_FAKE_METHOD(id, name, params, args) \
  HRESULT name params override { return Called(this, Prefix, #name, id, std::forward_as_tuple args); }

#define SA_FAKE(I)                                                  \
  template <>                                                       \
  class Fake<I> final : public FakeBase<I> {                        \
   public:                                                          \
    static constexpr const char* Prefix = #I ".";                   \
    Fake() : FakeBase<I>(#I) {}                                     \
    SA_METHODS_##I(SA_FAKE_METHOD)                                  \
  };

SA_FAKE(IServerAccess)
SA_FAKE(ISAStudyTransport)
SA_FAKE(ISACoeffProvider)
SA_FAKE(IPixelData)

}  // namespace RecordingServerAccess
