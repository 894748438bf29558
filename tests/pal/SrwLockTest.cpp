#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/SrwLock.h"
#include "support/Eventually.h"

namespace qel {
namespace {

using test::eventually;

// True while the thread sleeps in the kernel (here: blocked on the lock).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');  // the name may hold spaces
  return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

TEST(SrwLock, ReadersShareAndAWaitingWriterGoesBeforeNewReaders) {
  SrwLock lock;
  std::mutex orderLock;
  std::vector<std::string> order;
  const auto record = [&](const char* who) {
    std::lock_guard guard(orderLock);
    order.push_back(who);
  };
  const auto recorded = [&] {
    std::lock_guard guard(orderLock);
    return order;
  };

  lock.lockShared();
  std::thread([&] {  // a second reader gets in beside the first
    lock.lockShared();
    lock.unlock();
  }).join();

  std::atomic<pid_t> writerTid{0};
  std::thread writer([&] {
    writerTid = ::gettid();
    lock.lockExclusive();
    record("writer");
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return writerTid != 0 && sleeping(writerTid); }));

  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = ::gettid();
    lock.lockShared();
    record("reader");
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return (readerTid != 0 && sleeping(readerTid)) || !recorded().empty(); }));
  EXPECT_TRUE(recorded().empty()) << "a new reader got in while a writer waited";

  lock.unlock();  // the last reader lets the writer in, then the reader follows
  writer.join();
  reader.join();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"writer", "reader"}));
}

}  // namespace
}  // namespace qel
