// Tests of the intrusive lists: order, moving between lists, and that an
// item that goes, or a list that goes, leaves nothing dangling.
#include "http_service/core/intrusive_list.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace http_service {
namespace {

struct Item : ListHook<> {
  explicit Item(int v) : value(v) {}
  int value;
};

std::vector<int> drain(IntrusiveList<Item>& list) {
  std::vector<int> values;
  while (Item* item = list.popFront()) values.push_back(item->value);
  return values;
}

TEST(IntrusiveList, FirstInFirstOutAndAnItemInOneListAtATime) {
  Item a(1), b(2), c(3);
  IntrusiveList<Item> list, other;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.popFront(), nullptr);
  list.pushBack(a);
  list.pushBack(b);
  list.pushBack(c);
  other.pushBack(b);  // leaves the first list
  EXPECT_EQ(list.front(), &a);
  EXPECT_EQ(drain(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(drain(other), (std::vector<int>{2}));
  EXPECT_FALSE(a.linked());
}

TEST(IntrusiveList, AnItemThatGoesLeavesItsList) {
  IntrusiveList<Item> list;
  Item first(1), last(3);
  list.pushBack(first);
  {
    auto middle = std::make_unique<Item>(2);
    list.pushBack(*middle);
    list.pushBack(last);
  }
  EXPECT_EQ(drain(list), (std::vector<int>{1, 3}));
  list.pushBack(first);
  first.unlink();
  first.unlink();  // unlinking twice does nothing
  EXPECT_TRUE(list.empty());
}

TEST(IntrusiveList, TakesAllOfAnotherInOrder) {
  Item a(1), b(2), c(3), d(4);
  IntrusiveList<Item> list, other;
  list.pushBack(a);
  other.pushBack(b);
  other.pushBack(c);
  list.takeAll(other);
  EXPECT_TRUE(other.empty());
  other.pushBack(d);  // the emptied list works on
  list.takeAll(other);
  IntrusiveList<Item> none;
  list.takeAll(none);
  EXPECT_EQ(drain(list), (std::vector<int>{1, 2, 3, 4}));
}

TEST(IntrusiveList, AListThatGoesLetsItsItemsGo) {
  Item a(1);
  {
    IntrusiveList<Item> list;
    list.pushBack(a);
  }
  EXPECT_FALSE(a.linked());
}

}  // namespace
}  // namespace http_service
