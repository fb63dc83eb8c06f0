/*
 * Checks a tree of elements, each with a key, a weight, attributes and at most one value, which is
 * a single text, a list of values or a list of elements. The tests build small trees through the
 * adders and read them back through the getters, iterators, copies and dumps. Many of them depend
 * on call order, because key and weight access re-sort a list in place while the NoSort iterators
 * show the order as stored. Others follow ownership: nodes that outlive their batch, children
 * shared between lists, and trees too deep to be freed recursively.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/Times/BDate.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/NodeBatch.h"

namespace {

using SOS::AttributeList;
using SOS::Element;
using SOS::MultiElementValue;
using SOS::MultiValue;
using SOS::SingleValue;
using SOS::ValueBase;

// Passes the length along, so a NUL inside the text is kept and shows up in a comparison.
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// Each key is followed by a comma, so an empty range gives "" and a whole order can be compared as
// one string, as in "b,a,c,".
template <class Iterator>
std::string keys(Iterator first, Iterator last) {
  std::string out;
  for (; first != last; ++first) out += str((*first)->key()) + ",";
  return out;
}

// Returns the child held by the list, so callers can go on changing it. The default weight of -1
// is the one a new element has.
Element& addText(MultiElementValue& list, const char* key, const char* text, int weight = -1) {
  Element& child = list.addElement(key, AttributeList(), weight);
  child.addSingle().set(text);
  return child;
}

}  // namespace

// Asking for a value that was not set must throw and not hand back an empty one, whichever getter
// is used.
TEST(SOSElement, NewElementHasNoValueAndThrowsForEveryKind) {
  Element element;
  EXPECT_EQ(str(element.key()), "");
  EXPECT_EQ(element.weight(), -1);
  EXPECT_FALSE(element.hasValue());
  EXPECT_EQ(element.attributeSize(), 0u);
  EXPECT_THROW(element.value(), Element::NoValueSetEx);
  EXPECT_THROW(element.getSingle(), Element::NoValueSetEx);
  EXPECT_THROW(element.getMultiElement(), SOS::SORException);
  // Catching std::exception shows that the library's exceptions can be handled without naming
  // their types. FAIL() is reached only if getMulti() returns.
  try {
    element.getMulti();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "SOS::Element: the element does not have a value.");
  }
}

// A getter for the wrong kind throws a different exception from the one for a missing value, and
// leaves the element as it was.
TEST(SOSElement, KindGettersCheckTheKind) {
  Element element("k", 3);
  MultiValue& list = element.addMulti();
  list.addSingle().set("x");
  EXPECT_EQ(&element.getMulti(), &list);
  EXPECT_THROW(element.getSingle(), Element::InvalidValueTypeEx);
  try {
    // The cast makes the call go through a const element, where the kind has to be checked as
    // well.
    static_cast<const Element&>(element).getMultiElement();
    FAIL();
  } catch (const SOS::SORException& e) {
    EXPECT_STREQ(e.what(), "SOS::Element: invalid value type.");
  }
  EXPECT_EQ(element.getMulti().size(), 1);  // unchanged by the failures
  element.clear();
  EXPECT_FALSE(element.hasValue());
}

TEST(SOSElement, Constructors) {
  // The leading number is the length of the key, so only "ab" of "abcdef" is taken; the last
  // argument is the weight.
  Element byLength(2, "abcdef", 7);
  EXPECT_EQ(str(byLength.key()), "ab");
  EXPECT_EQ(byLength.weight(), 7);
  Element withText("k", "text", 4);
  EXPECT_EQ(str(withText.getSingle().value()), "text");
  EXPECT_EQ(withText.weight(), 4);
}

// Keys and texts made in one allocation with their element or value read
// and change as any other: a shorter or equal text goes into the room behind
// the object, a longer one gets a buffer of its own, a text taken from the
// value itself survives, and copies own their texts.
TEST(SOSElement, KeysAndTextsInTheSameAllocationBehaveAsOthers) {
  struct Case {
    const char* initial;
    const char* next;
  };
  // The lengths go from 25 to 5, 3 to 3, 2 to 13, 1 to 0 and 0 to 10, which covers shrinking,
  // equal, growing, emptied and initially empty texts.
  for (const Case& c : {Case{"1.2.840.10008.5.1.4.1.1.2", "short"}, Case{"abc", "xyz"}, Case{"ab", "a longer text"},
                        Case{"x", ""}, Case{"", "from empty"}}) {
    SCOPED_TRACE(std::string(c.initial) + " -> " + c.next);
    std::unique_ptr<Element> element(Element::create(c.initial, std::strlen(c.initial), 3));
    EXPECT_EQ(str(element->key()), c.initial);
    EXPECT_EQ(element->weight(), 3);
    SingleValue& value = element->addSingle(c.initial, static_cast<unsigned>(std::strlen(c.initial)));
    EXPECT_EQ(str(value.value()), c.initial);

    // Taken before the changes: if the clone shared text storage with the original, the new key
    // and value would show through it.
    const std::unique_ptr<Element> before(element->clone());
    element->key(c.next);
    value.set(c.next, static_cast<unsigned>(std::strlen(c.next)));
    EXPECT_EQ(str(element->key()), c.next);
    EXPECT_EQ(str(value.value()), c.next);
    EXPECT_EQ(str(before->key()), c.initial);
    EXPECT_EQ(str(before->getSingle().value()), c.initial);
    EXPECT_EQ(std::strlen(value.value().c_str()), value.value().length());  // terminated

    // Source and destination overlap here. For "short" the pointer skips one character and the
    // result is "hort"; for an empty text the offset stays 0, so the pointer does not pass the
    // terminator.
    value.set(value.value().c_str() + (value.value().length() > 1 ? 1 : 0));  // from its own text
    EXPECT_EQ(str(value.value()), std::string(c.next).substr(std::strlen(c.next) > 1 ? 1 : 0));

    MultiValue items;
    items.addSingle(c.initial, static_cast<unsigned>(std::strlen(c.initial)));
    items.addSingle(c.next, static_cast<unsigned>(std::strlen(c.next)));
    // The list's text joins its items with one space, so the clone of the second case reads "abc
    // xyz".
    const std::unique_ptr<ValueBase> copy(items.clone());
    EXPECT_EQ(str(copy->valueAsString()), std::string(c.initial) + " " + c.next);
  }
}

// Nodes made while a batch lives share its blocks; they outlive the batch,
// go on any thread, and a block goes back only with its last node: a block
// given back early would be carved again by the next batch and the kept
// nodes overwritten.
TEST(SOSNodeBatch, NodesOutliveTheirBatchAndGoOnAnyThread) {
  // Gives each index its own text, so a node overwritten by another one is recognised by its
  // content.
  auto text = [](int i) { return "1.2.826.0.1.3680043.8.498." + std::to_string(i); };
  std::vector<std::unique_ptr<Element>> kept, dropped;
  {
    SOS::NodeBatch batch;
    for (int i = 0; i < 40000; ++i) {  // several full-size blocks' worth
      const std::string value = text(i);
      std::unique_ptr<Element> element(Element::create("00080018", 8, i));
      // Every third element holds a list of twelve items instead of one text, so nodes of
      // different kinds and sizes are mixed in the blocks.
      if (i % 3 == 0) {
        MultiValue& items = element->addMulti();
        for (int k = 0; k < 12; ++k) items.addSingle(value.data(), static_cast<unsigned>(value.size()));
      } else {
        element->addSingle(value.data(), static_cast<unsigned>(value.size()));
      }
      (i % 2 ? dropped : kept).push_back(std::move(element));
    }
    // A text too long for a block comes from the heap, in a batch or not.
    const std::string longText(100000, 'x');
    // With 100000 characters, this text takes the path for large allocations while the batch is
    // active.
    std::unique_ptr<Element> large(new Element(ACE_CString("7fe00010"), ACE_CString(longText.c_str(), longText.size())));
    EXPECT_EQ(large->getSingle().value().length(), longText.size());
    // Frees the odd-numbered elements while the batch still lives; the even-numbered ones stay, so
    // freed and live nodes lie between each other.
    dropped.clear();
  }
  // kept holds 20000 elements and resize destroys the last 10000 on the other thread. The join
  // comes before kept is used again, so two threads do not touch it at once.
  std::thread([&kept] { kept.resize(kept.size() / 2); }).join();  // half of the rest goes on another thread
  {
    SOS::NodeBatch next;  // carves what was given back
    MultiElementValue list;
    for (int i = 0; i < 40000; ++i) list.addSingle("00200013", AttributeList(), i).set("overwritten, if reused early");
  }
  // Only even indices were kept and resize drops from the end, so kept[n] was made with i = 2n.
  // For n = 3 that is i = 6, a multiple of 3, so a list of twelve items is expected.
  for (size_t n = 0; n < kept.size(); ++n) {
    const int i = static_cast<int>(2 * n);
    const Element& element = *kept[n];
    ASSERT_EQ(element.weight(), i);
    EXPECT_EQ(str(element.key()), "00080018");
    if (i % 3 == 0) {
      ASSERT_EQ(element.getMulti().size(), 12);
      EXPECT_EQ(str((*element.getMulti().begin())->valueAsString()), text(i));
    } else {
      EXPECT_EQ(str(element.getSingle().value()), text(i));
    }
  }
}

TEST(SOSElement, CopyAndAssignmentAreDeep) {
  Element source("src", 5);
  source.insertAttribute("n", "1");
  addText(source.addMultiElement(), "a", "1");

  Element copy(source);
  // clone() returns a raw pointer that the caller owns, hence the delete after the loop.
  Element* cloned = source.clone();
  // Both copies exist by now, so this change deep in the tree and the added attribute must not
  // reach them.
  source.getMultiElement().getElement("a").getSingle().set("changed");
  source.insertAttribute("m", "2");
  for (const Element* e : std::vector<const Element*>{&copy, cloned}) {
    EXPECT_EQ(str(e->key()), "src");
    EXPECT_EQ(e->weight(), 5);
    EXPECT_EQ(e->attributeSize(), 1u);
    EXPECT_EQ(str(e->getMultiElement().getElement("a").getSingle().value()), "1");
  }
  delete cloned;

  Element target("t", 1);
  target.addSingle().set("old");
  target.insertAttribute("x", "y");
  target.insertAttribute("z", "w");
  // Assignment replaces and does not merge: the old text and the attributes x and z are gone, and
  // only the copied attribute n is left.
  target = copy;
  EXPECT_EQ(str(target.key()), "src");
  EXPECT_EQ(target.weight(), 5);
  EXPECT_EQ(target.attributeSize(), 1u);
  EXPECT_EQ(target.getMultiElement().size(), 1);

  Element none;
  // Assigning an element without a value also takes away the value and attributes the target had.
  target = none;
  EXPECT_FALSE(target.hasValue());
  EXPECT_EQ(target.attributeSize(), 0u);

  // The target has just taken the empty key of none, so an empty key is the expected result.
  target = target;  // self-assignment keeps everything
  EXPECT_EQ(str(target.key()), "");
}

TEST(SOSElement, AssigningAChildToItsOwnParentIsSafe) {
  Element parent("p");
  Element& child = parent.addMultiElement().addElement("c", AttributeList(), 3);
  child.addSingle().set("v");
  // Assigning replaces the key too, so parent ends up with the key "c" and not "p".
  parent = child;  // the child dies with the old value; its copy is taken first
  EXPECT_EQ(str(parent.key()), "c");
  EXPECT_EQ(str(parent.getSingle().value()), "v");

  Element holder("h");
  MultiElementValue& list = holder.addMultiElement();
  addText(list, "a", "1");
  holder.value(holder.value());  // replacing a value by itself
  EXPECT_EQ(holder.getMultiElement().size(), 1);
}

TEST(SOSElement, Attributes) {
  Element element;
  // Starts as true so that the failed lookup has to set it to false.
  bool found = true;
  EXPECT_EQ(str(element.getAttributeValue("n", found)), "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(element.attributes().empty());

  element.insertAttribute("n", "1");
  // Inserting a name that is already there adds a second entry; lookup then returns the first one
  // inserted, "1".
  element.insertAttribute(SOS::AttributePair("n", "2"));
  EXPECT_EQ(element.attributeSize(), 2u);
  EXPECT_EQ(str(element.getAttributeValue("n", found)), "1");
  EXPECT_TRUE(found);

  // Removes only the first entry of that name, so the lookup now finds "2".
  element.eraseAttribute("n");
  ASSERT_EQ(element.attributeSize(), 1u);
  EXPECT_EQ(str(element.getAttributeValue("n", found)), "2");
  element.eraseAttribute("absent");
  EXPECT_EQ(element.attributeSize(), 1u);

  element.insertAttribute("a", "x");
  element.insertAttribute("b", "y");
  // Replaces the whole set: the three attributes n, a and b give way to the single new one.
  element.insertAttributes(AttributeList{{"only", "one"}});
  ASSERT_EQ(element.attributeSize(), 1u);
  EXPECT_EQ(str(element.attributeBegin()->first), "only");
  element.clearAttributes();
  EXPECT_EQ(element.attributeSize(), 0u);
}

// The NoSort iterators show what is stored: before begin() the order of adding, afterwards the key
// order, since the sort rearranges the list itself.
TEST(SOSElementList, KeyOrderSortsInPlace) {
  MultiElementValue list;
  addText(list, "b", "1");
  addText(list, "a", "2");
  addText(list, "c", "3");
  EXPECT_EQ(keys(list.beginNoSort(), list.endNoSort()), "b,a,c,");
  EXPECT_EQ(keys(list.begin(), list.end()), "a,b,c,");
  EXPECT_EQ(keys(list.beginNoSort(), list.endNoSort()), "a,b,c,");
  addText(list, "0", "4");  // adding leaves the stored order and unsorts
  EXPECT_EQ(keys(list.beginNoSort(), list.endNoSort()), "a,b,c,0,");
  // Access through a const list has to give key order too, although "0" was added after the last
  // sort.
  const MultiElementValue& constList = list;
  EXPECT_EQ(keys(constList.begin(), constList.end()), "0,a,b,c,");
}

TEST(SOSElementList, KeysCompareAsUnsignedBytes) {
  MultiElementValue list;
  // As a signed char, \xe9 would be negative and come before "B"; as the unsigned value 233 it
  // comes last. A key that is a prefix of another goes first, so "a" precedes "a\x01".
  for (const char* key : {"ab", "a", "\xe9", "B", "a\x01"}) addText(list, key, "");
  EXPECT_EQ(keys(list.begin(), list.end()), "B,a,a\x01,ab,\xe9,");
}

TEST(SOSElementList, WeightOrderAndRanges) {
  MultiElementValue list;
  addText(list, "x", "", 5);
  addText(list, "y", "", -1);
  addText(list, "z", "", 2);
  addText(list, "b", "", 1);
  addText(list, "a", "", 1);
  // A weight of -1 asks for the whole list, not only for y, which has that weight. The two
  // elements of weight 1 come out by key, a before b, although b was added first.
  EXPECT_EQ(keys(list.beginW(-1), list.endW(-1)), "y,a,b,z,x,");
  // Any other weight selects exactly that weight, not a lower limit: x with weight 5 is not part
  // of the range for 2.
  EXPECT_EQ(keys(list.beginW(2), list.endW(2)), "z,");
  EXPECT_EQ(keys(list.beginW(1), list.endW(1)), "a,b,");
  // A weight that no element has gives an empty range.
  EXPECT_EQ(keys(list.beginW(7), list.endW(7)), "");
  // Key access re-sorts; weight access afterwards sorts by weight again.
  EXPECT_EQ(keys(list.begin(), list.end()), "a,b,x,y,z,");
  EXPECT_EQ(keys(list.beginNoSort(), list.endNoSort()), "a,b,x,y,z,");
  EXPECT_EQ(keys(list.beginW(-1), list.endW(-1)), "y,a,b,z,x,");
}

// Short lists are sorted by insertion, longer ones by stable_sort: both give
// the order of stable_sort, equal keys in the order they were added.
TEST(SOSElementList, ShortAndLongListsSortAsStableSort) {
  for (int size : {2, 9, 16, 17, 40}) {
    SCOPED_TRACE(size);
    MultiElementValue list;
    std::vector<std::pair<std::string, int>> expected;
    for (int i = 0; i < size; ++i) {
      // Keys run a, c, e, b, d and then repeat, so lists longer than five hold equal keys. The
      // value is the index, which tells these apart.
      const std::string key(1, static_cast<char>('a' + (i * 7) % 5));
      addText(list, key.c_str(), std::to_string(i).c_str());
      expected.emplace_back(key, i);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
                       // Compares keys only, so equal keys depend on the stability of the sort and
                       // not on the index.
                       return a.first < b.first;
                     });
    std::string want, got;
    for (const auto& entry : expected) want += entry.first + std::to_string(entry.second) + ",";
    for (auto it = list.begin(); it != list.end(); ++it) got += str((*it)->key()) + str((*it)->getSingle().value()) + ",";
    EXPECT_EQ(got, want);
  }
}

// Equal keys and equal weights keep the order they were added in, however
// many there are (a non-stable sort scrambles them once the list is large
// enough to leave insertion sort behind).
TEST(SOSElementList, SortsAreStable) {
  MultiElementValue list;
  std::string expectedValues;
  for (int i = 0; i < 100; ++i) {
    // All weights are 7 and the keys alternate, so the 50 values under "k" must come out as 1, 3,
    // 5 up to 99.
    addText(list, i % 2 ? "k" : "j", std::to_string(i).c_str(), 7);
    if (i % 2) expectedValues += std::to_string(i) + ",";
  }
  std::string values;
  for (auto it = list.begin("k"); it != list.end("k"); ++it)
    values += str((*it)->getSingle().value()) + ",";
  EXPECT_EQ(values, expectedValues);

  // Equal weight and key: weight order keeps the key order it found.
  std::string weighted;
  // The list is in key order from the loop above; the weight sort now starts from that
  // arrangement.
  for (auto it = list.beginW(7); it != list.endW(7); ++it)
    if ((*it)->key() == "k") weighted += str((*it)->getSingle().value()) + ",";
  EXPECT_EQ(weighted, expectedValues);
}

TEST(SOSElementList, KeyRangesLookupAndErase) {
  MultiElementValue list;
  addText(list, "k", "1");
  addText(list, "j", "2");
  addText(list, "k", "3");
  addText(list, "k", "4");
  addText(list, "l", "5");
  // C++ does not fix which argument is evaluated first, so begin and end for a key must each work
  // on a list sorted by key, whichever runs first.
  EXPECT_EQ(std::distance(list.begin("k"), list.end("k")), 3);
  // "kk" would lie between "k" and "l", so the empty range falls inside the list and not at its
  // end.
  EXPECT_EQ(std::distance(list.begin("kk"), list.end("kk")), 0);
  EXPECT_TRUE(list.has("j"));
  EXPECT_EQ(str(list.getElement("j").getSingle().value()), "2");

  try {
    list.getElement("missing");
    FAIL();
  } catch (const MultiElementValue::KeyNotFoundEx& e) {
    EXPECT_STREQ(e.what(), "key missing not found.");
  }

  // Erasing by key removes all three "k" elements and returns the position after them, which in
  // key order is "l".
  auto next = list.erase("k");
  EXPECT_FALSE(list.has("k"));
  EXPECT_EQ(list.size(), 2);
  // Compared with endNoSort(), which leaves the order alone, so next still refers to the same
  // place. The assertion guards the dereference that follows.
  ASSERT_NE(next, list.endNoSort());
  EXPECT_EQ(str((*next)->key()), "l");

  // Returns the element stored in the list, not the temporary passed in, so its weight can be read
  // after the call.
  Element& replaced = list.replace("j", Element("j", "new", 9));
  EXPECT_EQ(list.size(), 2);
  EXPECT_EQ(replaced.weight(), 9);
  EXPECT_EQ(str(list.getElement("j").getSingle().value()), "new");

  // Replacing a child by itself copies it before it is erased.
  list.replace("j", list.getElement("j"));
  EXPECT_EQ(str(list.getElement("j").getSingle().value()), "new");

  // Erasing by position removes one element, leaving one of the two.
  auto it = list.begin();
  it = list.erase(it);
  EXPECT_EQ(list.size(), 1);
}

TEST(SOSElementList, AddersAssignCloneAndClear) {
  MultiElementValue list;
  AttributeList attributes{{"t", "x"}};
  list.addSingle("s", attributes, 1).set("text");
  list.addMulti("m", AttributeList(), 2).addSingle().set("i");
  list.addMultiElement("e", AttributeList(), 3);
  SingleValue value;
  value.set("v");
  // The list stores a copy of the value, as the different address shows; attributes and weight go
  // to the element that holds it.
  ValueBase& stored = list.addValue("v", value, attributes, 4);
  EXPECT_NE(&stored, &value);
  bool found = false;
  EXPECT_EQ(str(list.getElement("v").getAttributeValue("t", found)), "x");
  EXPECT_EQ(list.getElement("v").weight(), 4);

  // Appending a list's own range to itself.
  list.assign(list.beginNoSort(), list.endNoSort());
  EXPECT_EQ(list.size(), 8);
  EXPECT_EQ(std::distance(list.begin("s"), list.end("s")), 2);

  // Called only for its sort: stored order is now s, m, e, v by weight instead of e, m, s, v by
  // key, and the clone has to carry that order over.
  list.beginW(-1);
  std::unique_ptr<ValueBase> copy(list.clone());
  MultiElementValue& copied = static_cast<MultiElementValue&>(*copy);
  EXPECT_EQ(keys(copied.beginNoSort(), copied.endNoSort()),
            keys(list.beginNoSort(), list.endNoSort()));
  EXPECT_TRUE(copied == list);

  list.clear();
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(copied.size(), 8);
}

// Shared children: one node read through every list that holds it, copied
// by a list before it hands out mutable access, deleted with its last holder.
TEST(SOSElementList, SharedChildrenAreCopiedOnWrite) {
  // Held by a pointer so that the first holder can be destroyed in the middle of the test.
  auto source = std::make_unique<MultiElementValue>();
  source->addSingle("B", AttributeList(), 1).set("b");
  source->addSingle("A", AttributeList(), 1).set("a");
  // Const access reads the shared nodes, while mutable access on a list makes that list copy. Both
  // reader and from are const so that looking at a node does not separate it.
  const MultiElementValue& from = *source;
  MultiElementValue one;
  MultiElementValue two;
  // share takes a range of the source, here both children, as both have weight 1.
  one.share(from, from.beginW(1), from.endW(1));
  two.share(from, from.beginW(1), from.endW(1));
  const MultiElementValue& reader = two;
  EXPECT_EQ(&reader.getElement("A"), &from.getElement("A"));  // the same node, no copy

  one.getElement("A").getSingle().set("changed");  // mutable access: one copies first
  EXPECT_EQ(one.getElement("A").getSingle().value(), "changed");
  EXPECT_EQ(from.getElement("A").getSingle().value(), "a");
  EXPECT_EQ(reader.getElement("A").getSingle().value(), "a");
  // one is not const, so merely asking it for B gives it a node of its own, even though B is not
  // changed.
  EXPECT_NE(&one.getElement("B"), &from.getElement("B"));

  two.erase(ACE_CString("B"));  // lets go of its share only
  EXPECT_EQ(from.getElement("B").getSingle().value(), "b");
  source.reset();  // the first holder goes; two still holds A
  EXPECT_EQ(reader.getElement("A").getSingle().value(), "a");
  EXPECT_FALSE(reader.has("B"));
  // The clone must keep A alive by itself: source is gone and two is cleared on the next line.
  std::unique_ptr<ValueBase> copy(two.clone());
  two.clear();
  EXPECT_EQ(static_cast<const MultiElementValue&>(*copy).getElement("A").getSingle().value(), "a");
  EXPECT_EQ(one.size(), 2);
}

TEST(SOSMultiValue, ItemsAndText) {
  MultiValue list;
  EXPECT_EQ(str(list.valueAsString()), "");
  list.addSingle().set("a");
  SingleValue b;
  // The explicit length takes only the first character, "b".
  b.set("bcd", 1);
  list.addValue(b);
  // An element list contributes no text, but the space that separates items is still written,
  // which gives the trailing space in "a b ".
  list.addMultiElement();
  EXPECT_EQ(str(list.valueAsString()), "a b ");
  EXPECT_EQ(list.size(), 3);

  MultiValue nested;
  // The pointer form hands the new object over, and the test does not delete it; the reference
  // form further down is given a local object.
  nested.addValue(new SingleValue);
  nested.addMulti().addSingle().set("x");
  nested.addValue(list);
  EXPECT_EQ(nested.size(), 3);
  // erase returns the position of the following item, which is the nested list now in front.
  auto it = nested.erase(nested.begin());
  EXPECT_EQ((*it)->type(), ValueBase::MULTI);
  std::unique_ptr<ValueBase> copy(nested.clone());
  EXPECT_TRUE(*copy == nested);
  nested.clear();
  EXPECT_EQ(nested.size(), 0);
  EXPECT_EQ(copy->size(), 2);
}

TEST(SOSValues, Equality) {
  // Element lists are equal when they hold the same keys and values: the order of adding does not
  // matter, nor, as the steps below show, do weight and attributes.
  MultiElementValue one, two;
  addText(one, "a", "1");
  addText(one, "b", "2");
  addText(two, "b", "2");
  addText(two, "a", "1");
  EXPECT_TRUE(one == two);
  two.getElement("a").weight(9);
  two.getElement("a").insertAttribute("x", "y");
  EXPECT_TRUE(one == two);
  two.getElement("a").getSingle().set("other");
  EXPECT_TRUE(one != two);

  SingleValue x, y;
  // The texts differ only behind the NUL, so a comparison that stopped there would see "a" on both
  // sides and call them equal.
  x.set("a\0b", 3);
  y.set("a\0c", 3);
  EXPECT_TRUE(x != y);
  y.set("a\0b", 3);
  // Through the base class the comparison has to find the kind of both sides first; the next check
  // has two different kinds, which are unequal.
  EXPECT_TRUE(static_cast<const ValueBase&>(x) == static_cast<const ValueBase&>(y));

  MultiValue list;
  list.addSingle().set("a");
  EXPECT_FALSE(static_cast<const ValueBase&>(list) == static_cast<const ValueBase&>(x));
  MultiValue other;
  other.addSingle().set("b");
  EXPECT_TRUE(list != other);
}

namespace {

// Runs work on a thread with a stack of 256 KiB, so that a recursion one
// frame per level of a deep tree overflows it at once.
void OnSmallStack(std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(0, pthread_attr_init(&attributes));
  // 262144 bytes for 100000 levels is less than 3 bytes a level, far below what a call frame
  // needs.
  ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, 256 * 1024));
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the work travels through the void pointer.
  const auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  // Passes the address of a parameter, which is valid only because the join below keeps this
  // function from returning before the thread ends.
  ASSERT_EQ(0, pthread_create(&thread, &attributes, run, &work));
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

}  // namespace

TEST(SOSValues, DeepTreesAreTornDownWithoutRecursion) {
  constexpr int kDepth = 100000;
  // Element lists, lists of values and both mixed, each kDepth levels deep;
  // torn down by the destructor, by clear() and by replacing the value.
  const std::function<void(Element&)> builders[] = {
      [](Element& root) {
        // node moves to the newest child on each turn, so building goes down the tree in a loop
        // and needs no deep stack either.
        Element* node = &root;
        for (int i = 0; i < kDepth; ++i) node = &node->addMultiElement().addElement("n", AttributeList(), -1);
      },
      [](Element& root) {
        MultiValue* list = &root.addMulti();
        for (int i = 0; i < kDepth; ++i) list = &list->addMulti();
      },
      [](Element& root) {
        MultiValue* list = &root.addMulti();
        for (int i = 0; i < kDepth; ++i)
          list = &list->addMultiElement().addElement("n", AttributeList(), -1).addMulti();
      },
  };
  for (const auto& build : builders) {
    // Building, teardown and checks all run on the small stack. Capturing by reference is allowed
    // because the helper waits for the thread before it returns.
    OnSmallStack([&] {
      // Allocated on the heap so that reset() runs the destructor at a chosen point, before the
      // other two ways are tried.
      auto root = std::make_unique<Element>(ACE_CString("root"));
      build(*root);
      root.reset();
      Element cleared("cleared");
      build(cleared);
      cleared.clear();
      Element replaced("replaced");
      build(replaced);
      // Giving the element a new value destroys the deep one it had, without clear() being called
      // first.
      replaced.addSingle().set("x");
      EXPECT_EQ(replaced.getSingle().value(), "x");
    });
  }
}

TEST(SOSValues, Dump) {
  MultiElementValue list;
  Element& child = list.addElement("a", AttributeList{{"t", "x"}}, -1);
  child.addSingle().set("1");
  std::ostringstream out;
  // The level sets the indentation to one tab more than its number: one tab at level 0 here, two
  // at level 1 for the list below.
  list.dump(out, 0);
  EXPECT_EQ(out.str(), "\n\tkey = <a><t, x>  value = 1\n");

  MultiValue items;
  items.addSingle().set("p");
  items.addSingle().set("q");
  std::ostringstream listOut;
  items.dump(listOut, 1);
  EXPECT_EQ(listOut.str(), "\n\t\tvalue 0: p value 1: q ");

  // An element without a value cannot be dumped: the exception passes out through the list's dump,
  // even though the first child could be written.
  list.addElement("empty", AttributeList(), 0);
  std::ostringstream failing;
  EXPECT_THROW(list.dump(failing, 0), Element::NoValueSetEx);
}

TEST(SOSValues, LineExtraction) {
  std::istringstream in("abc\ndef");
  ACE_CString text;
  using SOS::operator>>;
  in >> text;
  EXPECT_EQ(str(text), "abc");
  // Extraction stops before the line end and leaves it in the stream, so a caller has to consume
  // it before reading the next line.
  EXPECT_EQ(in.get(), '\n');
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "def");

  std::istringstream longLine(std::string(20000, 'x'));
  SOS::operator>>(longLine, text);
  // A line longer than the limit is cut, here from 20000 characters to 10239, without an
  // exception.
  EXPECT_EQ(text.length(), 10239u);
}

TEST(SOSValues, SingleValueFromElementList) {
  MultiElementValue list;
  addText(list, "date", "20041231");
  list.addElement("nodate", AttributeList(), -1);
  list.addMulti("multi", AttributeList(), -1);

  BDate date;
  EXPECT_TRUE(SOS::GetSingleValueFromMultiElement(list, "date", date));
  EXPECT_EQ(date, BDate(2004, 12, 31));
  // An element that exists but has no value counts as found, and the date is made invalid so that
  // no earlier date remains in it.
  EXPECT_TRUE(SOS::GetSingleValueFromMultiElement(list, "nodate", date));
  EXPECT_FALSE(date.IsValid());
  // A known date to start from: a missing key and a value of the wrong kind both return false and
  // must leave it untouched.
  date = BDate(2000, 1, 1);
  EXPECT_FALSE(SOS::GetSingleValueFromMultiElement(list, "missing", date));
  EXPECT_FALSE(SOS::GetSingleValueFromMultiElement(list, "multi", date));
  EXPECT_EQ(date, BDate(2000, 1, 1));

  // The type of the output argument decides the conversion, so the text "42" becomes an int and
  // replaces the 5.
  int number = 5;
  addText(list, "n", "42");
  EXPECT_TRUE(SOS::GetSingleValueFromMultiElement(list, "n", number));
  EXPECT_EQ(number, 42);
}
