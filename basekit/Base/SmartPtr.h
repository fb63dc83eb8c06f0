// Ownership of heap objects across the system.
//
// Calpeno::SmartPtr is a reference-counted shared pointer: one count record
// (a lock and a counter) per wrapped object, shared by every copy; the copy
// whose release brings the count to 0 destroys the object with the delete
// policy. Calpeno::auto_ptr is a single owner that hands its object on when
// copied or assigned. Both are header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace Calpeno {

// Destroys one object.
template <class T>
struct BasicDelete {
  static void Delete(T* object) { delete object; }
};

// Destroys an array (byte, short and character buffers).
template <class T>
struct ArrayDelete {
  static void Delete(T* object) { delete[] object; }
};

// The exception thrown when an empty SmartPtr is dereferenced: a
// std::exception whose what() is the fixed text given at construction.
class NullPointerError : public std::exception {
 public:
  explicit NullPointerError(const char* text) noexcept : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

template <class T, class DeletePolicy, class LockType>
class SmartPtr {
 public:
  SmartPtr() noexcept : object_(nullptr), record_(nullptr) {}

  // Takes ownership; a null pointer gives an empty SmartPtr. If the count
  // record cannot be allocated the allocation's exception propagates and the
  // raw pointer stays with the caller.
  explicit SmartPtr(T* object) : object_(nullptr), record_(nullptr) {
    if (object) {
      record_ = new CountRecord;
      object_ = object;
    }
  }

  SmartPtr(const SmartPtr& other) : object_(nullptr), record_(nullptr) { Share(other); }

  SmartPtr& operator=(const SmartPtr& other) {
    if (this != &other) {
      Release();
      Share(other);
    }
    return *this;
  }

  ~SmartPtr() { Release(); }

  T* operator->() {
    if (!object_) throw NullPointerError("SmartPtr::operator->() Attempt to dereference a null pointer");
    return object_;
  }
  const T* operator->() const {
    if (!object_)
      throw NullPointerError("SmartPtr::operator->() const Attempt to dereference a null pointer");
    return object_;
  }
  T& operator*() {
    if (!object_) throw NullPointerError("SmartPtr::operator*() Attempt to dereference a null pointer");
    return *object_;
  }
  const T& operator*() const {
    if (!object_)
      throw NullPointerError("const SmartPtr::operator*() Attempt to dereference a null pointer");
    return *object_;
  }

  // The object without a check; null when empty.
  T* get() const noexcept { return object_; }

  // Drops this reference; the pointer ends empty.
  void Release() {
    if (!record_) {
      object_ = nullptr;
      return;
    }
    if (record_->lock.acquire() != 0) CountLockFailed();
    const long remaining = --record_->count;
    record_->lock.release();
    if (remaining == 0) {
      if (object_) DeletePolicy::Delete(object_);
      delete record_;
    }
    object_ = nullptr;
    record_ = nullptr;
  }

 private:
  struct CountRecord {
    LockType lock;
    int count = 1;
  };

  // A count that cannot be changed safely would delete the object early or
  // never: there is no sound way on, so the process stops here.
  [[noreturn]] static void CountLockFailed() {
    std::fputs("SmartPtr: the reference count's lock cannot be taken\n", stderr);
    std::abort();
  }

  void Share(const SmartPtr& other) {
    if (!other.record_) return;
    if (other.record_->lock.acquire() != 0) CountLockFailed();
    ++other.record_->count;
    other.record_->lock.release();
    object_ = other.object_;
    record_ = other.record_;
  }

  T* object_;
  CountRecord* record_;
};

template <class T, class DeletePolicy = BasicDelete<T>>
class auto_ptr {
 public:
  explicit auto_ptr(T* object = nullptr) noexcept : object_(object) {}
  auto_ptr(auto_ptr& other) noexcept : object_(other.release()) {}
  auto_ptr(auto_ptr&& other) noexcept : object_(other.release()) {}

  auto_ptr& operator=(auto_ptr& other) {
    reset(other.release());
    return *this;
  }
  auto_ptr& operator=(auto_ptr&& other) {
    reset(other.release());
    return *this;
  }

  ~auto_ptr() { DeletePolicy::Delete(object_); }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }

  // Hands the object to the caller; holds null afterwards.
  T* release() noexcept {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

  // Destroys the held object when the new one differs, then holds the new one.
  void reset(T* object = nullptr) {
    if (object != object_) {
      DeletePolicy::Delete(object_);
      object_ = object;
    }
  }

 private:
  T* object_;
};

}  // namespace Calpeno
