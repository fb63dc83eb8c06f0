// The few COM basics whose shape is part of the contract of the system's
// component interfaces: HRESULT values as the original platform defines
// them, interface ids, and reference-counted interfaces. No apartments, no
// registry, no marshalling: objects are free-threaded C++ objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Platform {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

inline bool SUCCEEDED(HRESULT result) { return result >= 0; }
inline bool FAILED(HRESULT result) { return result < 0; }

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
using IID = GUID;
using REFIID = const IID&;

// The root of every component interface: reference counting and interface
// lookup.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// The reference count behind an object's AddRef and Release. `Add` returns
// the new count; `Release` returns what is left and, when that is none,
// runs `destroy` (the owner's `delete this`, written in the owner so its
// destructor may stay private). `Counter` is std::atomic<uint32_t> for
// objects that more than one thread may hold, plain uint32_t for objects
// confined to one thread.
template <typename Counter = std::atomic<uint32_t>>
class ReferenceCount {
 public:
  explicit ReferenceCount(uint32_t initial = 0) : count_(initial) {}
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  uint32_t Add() { return ++count_; }

  template <typename Destroy>
  uint32_t Release(Destroy destroy) {
    const uint32_t left = --count_;
    if (left == 0) destroy();
    return left;
  }

 private:
  Counter count_;
};

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace Platform
