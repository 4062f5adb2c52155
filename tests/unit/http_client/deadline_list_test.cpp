#include "http_client/deadline_list.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace korvalin::http_client {
namespace {

using namespace std::chrono_literals;

struct Call : Expiring {
  Call(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
  void on_deadline() override { log.push_back(name); }
  std::string name;
  std::vector<std::string>& log;
};

// Calls expire in the order they were added, a call that left never does (its wait is simply
// taken over by the next call), and the list keeps nothing of calls that are gone.
TEST(DeadlineList, ExpiresCallsInOrderAndSkipsThoseThatLeft) {
  boost::asio::io_context io;
  auto list = std::make_shared<DeadlineList>(io.get_executor());
  std::vector<std::string> expired;
  const auto now = DeadlineList::Clock::now();
  auto first = list->add(now + 10ms, std::make_shared<Call>("first", expired));
  list->add(now + 20ms, std::make_shared<Call>("second", expired));
  auto third = list->add(now + 30ms, std::make_shared<Call>("third", expired));
  list->add(now + 40ms, std::make_shared<Call>("fourth", expired));
  list->remove(first);
  list->remove(third);
  EXPECT_EQ(list->size(), 2u);

  io.run_for(200ms);
  EXPECT_EQ(expired, (std::vector<std::string>{"second", "fourth"}));
  EXPECT_EQ(list->size(), 0u);  // expired calls are let go
}

// A call that removes itself while it expires (as a failing exchange does) is not removed twice.
TEST(DeadlineList, ACallMayLeaveWhileItExpires) {
  struct Leaving : Expiring {
    void on_deadline() override { list->remove(self); ++count; }
    std::shared_ptr<DeadlineList> list;
    DeadlineList::Position self;
    int count = 0;
  };
  boost::asio::io_context io;
  auto list = std::make_shared<DeadlineList>(io.get_executor());
  auto call = std::make_shared<Leaving>();
  call->list = list;
  call->self = list->add(DeadlineList::Clock::now() + 5ms, call);
  io.run_for(100ms);
  EXPECT_EQ(call->count, 1);
  EXPECT_EQ(list->size(), 0u);
}

}  // namespace
}  // namespace korvalin::http_client
