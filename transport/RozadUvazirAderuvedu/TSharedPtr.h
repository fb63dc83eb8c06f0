// The transport family's reference-counted pointer: requests, responses,
// streams, data hooks and pooled connection handles are held in it.
//
// A pointer holds the object, a reference count allocated on its own and the
// deleter made with the first pointer. Copies (also to a base type, such as
// TSharedPtr<IStream> from TSharedPtr<MemoryStream>) share all three; the last
// release hands the object to the deleter, which deletes it through its
// virtual destructor. The count is atomic, so copies of one pointer may be
// made and released on different threads; a single TSharedPtr object is still
// used by one thread at a time.
//
// Using an empty pointer through -> or * throws a std::exception whose what()
// names the operator.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {

// What an empty pointer throws: a std::exception carrying a fixed text.
class TSharedPtrUsageError : public std::exception {
 public:
  explicit TSharedPtrUsageError(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

// Destroys an object handed over by the last shared pointer.
template <class T>
class TDynamicDestructorBase {
 public:
  virtual void Destroy(T* object) = 0;
  virtual ~TDynamicDestructorBase() = default;
};

// Deletes the object through its virtual destructor and then, when made
// self-deleting, itself.
template <class T>
class TDynamicDestructor : public TDynamicDestructorBase<T> {
 public:
  explicit TDynamicDestructor(bool selfDelete = true) : selfDelete_(selfDelete) {}
  void Destroy(T* object) override {
    delete object;
    if (selfDelete_) delete this;
  }

 private:
  bool selfDelete_;
};

namespace Internals {

// The deleter shared by every pointer to one object, whatever type each of
// them names: it keeps the object's original pointer, so a pointer to a base
// (or a second base) class releases it correctly.
class SharedDeleter {
 public:
  virtual ~SharedDeleter() = default;
  virtual void DestroyObject() = 0;
};

template <class T>
class SharedDeleterFor final : public SharedDeleter {
 public:
  explicit SharedDeleterFor(T* object) : object_(object), destructor_(new TDynamicDestructor<T>(true)) {}
  void DestroyObject() override { destructor_->Destroy(object_); }

 private:
  T* object_;
  TDynamicDestructorBase<T>* destructor_;  // deletes itself after the object
};

}  // namespace Internals

template <class T>
class TBasicSharedPtr {
 public:
  TBasicSharedPtr() = default;
  explicit TBasicSharedPtr(T* object) { Adopt(object); }
  TBasicSharedPtr(const TBasicSharedPtr& other) { Share(other.object_, other.count_, other.deleter_); }
  template <class U>
  TBasicSharedPtr(const TBasicSharedPtr<U>& other) {  // NOLINT: implicit like a raw pointer
    Share(other.object_, other.count_, other.deleter_);
  }
  virtual ~TBasicSharedPtr() { Release(); }

  TBasicSharedPtr& operator=(const TBasicSharedPtr& other) {
    if (this != &other && object_ != other.object_) {
      Release();
      Share(other.object_, other.count_, other.deleter_);
    }
    return *this;
  }
  template <class U>
  TBasicSharedPtr& operator=(const TBasicSharedPtr<U>& other) {
    if (static_cast<const void*>(this) != static_cast<const void*>(&other)) {
      TBasicSharedPtr copy(other);
      Swap(copy);
    }
    return *this;
  }

  T* operator->() {
    if (!object_) throw TSharedPtrUsageError("TBasicSharedPtr< T >::operator->( void ): uninitialized pointer usage");
    return object_;
  }
  T* operator->() const {
    if (!object_)
      throw TSharedPtrUsageError("TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage");
    return object_;
  }
  T& operator*() const {
    if (!object_) throw TSharedPtrUsageError("TBasicSharedPtr< T >::operator*( void ): uninitialized pointer usage");
    return *object_;
  }

  T* Get() const { return object_; }
  bool IsNull() const { return object_ == nullptr; }
  explicit operator bool() const { return object_ != nullptr; }
  // Number of pointers sharing the object; 0 when empty.
  int32_t GetReferenceCount() const { return count_ ? count_->load() : 0; }
  void Reset() { Release(); }

  // A pointer to the same object seen as U (a derived class), sharing count
  // and deleter; empty when the object is not a U.
  template <class U>
  TBasicSharedPtr<U> DynamicCast() const {
    TBasicSharedPtr<U> result;
    if (U* target = dynamic_cast<U*>(object_)) result.Share(target, count_, deleter_);
    return result;
  }

 protected:
  void Swap(TBasicSharedPtr& other) {
    T* o = object_;
    object_ = other.object_;
    other.object_ = o;
    std::atomic<int32_t>* c = count_;
    count_ = other.count_;
    other.count_ = c;
    Internals::SharedDeleter* d = deleter_;
    deleter_ = other.deleter_;
    other.deleter_ = d;
  }

 private:
  template <class U>
  friend class TBasicSharedPtr;

  void Adopt(T* object) {
    if (!object) return;
    object_ = object;
    count_ = new std::atomic<int32_t>(1);
    deleter_ = new Internals::SharedDeleterFor<T>(object);
  }
  void Share(T* object, std::atomic<int32_t>* count, Internals::SharedDeleter* deleter) {
    if (!object) return;
    object_ = object;
    count_ = count;
    deleter_ = deleter;
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    if (object_ && count_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
      deleter_->DestroyObject();
      delete deleter_;
      delete count_;
    }
    object_ = nullptr;
    count_ = nullptr;
    deleter_ = nullptr;
  }

  T* object_ = nullptr;
  std::atomic<int32_t>* count_ = nullptr;
  Internals::SharedDeleter* deleter_ = nullptr;
};

template <class T>
class TSharedPtr : public TBasicSharedPtr<T> {
 public:
  TSharedPtr() = default;
  explicit TSharedPtr(T* object) : TBasicSharedPtr<T>(object) {}
  TSharedPtr(const TSharedPtr& other) = default;
  template <class U>
  TSharedPtr(const TBasicSharedPtr<U>& other) : TBasicSharedPtr<T>(other) {}  // NOLINT
  TSharedPtr& operator=(const TSharedPtr& other) = default;
  template <class U>
  TSharedPtr& operator=(const TBasicSharedPtr<U>& other) {
    TBasicSharedPtr<T>::operator=(other);
    return *this;
  }
  ~TSharedPtr() override = default;
};

}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
