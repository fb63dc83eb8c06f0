// SOS::NodeBatch: the value-tree nodes a reader makes in one go, carved from
// shared blocks instead of one heap allocation each.
//
// While a batch lives on a thread, every element, text and list that thread
// creates with new (the classes' own operator new) takes its memory from the
// batch (blocks of 4 KiB growing to 2 MiB); a node too large, or one made
// on a thread without a batch, comes from the heap as before. A node is
// deleted as usual, on any thread; its block goes back to the heap when the
// last node carved from it is deleted and the batch has moved past it (its
// count is atomic); up to 16 MiB of freed 2 MiB blocks are kept for the next
// batch. A reader making a tree of 100,000 nodes thus makes some 100 heap
// allocations, and the heap sorts no long list of small chunks once it goes.
//
// A batch suits nodes that live and die together (a tree read from one
// document): a block stays while any node in it lives, so a few nodes kept
// from a large batch keep their blocks. Batches nest (the inner one serves
// until it ends). A batch belongs to the thread that made it and must end
// on that thread; it is neither copied nor moved.
#pragma once

#include <cstddef>
#include <new>

#include "xml/XmlExport.h"

namespace SOS {

class XML_EXPORT NodeBatch {
 public:
  NodeBatch();
  ~NodeBatch();
  NodeBatch(const NodeBatch&) = delete;
  NodeBatch& operator=(const NodeBatch&) = delete;

  // Memory for a node of size bytes: from the thread's current batch, or
  // from the heap. Released with Release, on any thread.
  static void* Allocate(std::size_t size);
  static void Release(void* memory) noexcept;

  struct Block;

 private:
  void* Carve(std::size_t bytes);
  void Retire() noexcept;

  NodeBatch* outer_;  // the batch this one stands in for on its thread
  Block* block_;      // the block carved from, null before the first node
  std::size_t used_;  // bytes of the block carved so far
  std::size_t carved_;  // nodes carved from the block so far
};

// The allocator of the lists inside the tree's nodes (a list's items, an
// element list's children): their storage comes through NodeBatch too.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(NodeBatch::Allocate(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t) noexcept { NodeBatch::Release(memory); }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace SOS
