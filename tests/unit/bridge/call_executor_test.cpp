#include "bridge/call_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "bridge_probe.h"

namespace karvelt {
namespace {

using namespace std::chrono_literals;

// A latch the jobs wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(CallExecutor, LanesAreBoundedAndIndependent) {
  CallExecutor ex(CallExecutorOptions{2, 2, 3, 3});
  Gate gate;
  std::atomic<int> ran{0};
  // Two slow jobs run, three wait, the next is refused.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ex.submit(Lane::kSlow, [&] {
      gate.wait();
      ++ran;
    }));
    if (i == 1) std::this_thread::sleep_for(50ms);  // both running
  }
  EXPECT_FALSE(ex.submit(Lane::kSlow, [&] { ++ran; }));
  // The quick lane is untouched by the full slow one.
  std::atomic<bool> quick{false};
  ASSERT_TRUE(ex.submit(Lane::kQuick, [&] { quick = true; }));
  for (int i = 0; i < 100 && !quick; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(quick);
  gate.release();
  for (int i = 0; i < 200 && ran < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(ex.thread_count(), 4u);
}

TEST(CallExecutor, StopDropsWaitingJobsAndWaitsForRunningOnes) {
  auto ex = std::make_unique<CallExecutor>(CallExecutorOptions{1, 1, 4, 4});
  Gate gate;
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);  // held by each job: dropped jobs release it
  ASSERT_TRUE(ex->submit(Lane::kQuick, [&, token] {
    gate.wait();
    ++ran;
  }));
  std::this_thread::sleep_for(30ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex->submit(Lane::kQuick, [&, token] { ++ran; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.release();
  });
  ex->stop();
  opener.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ex->submit(Lane::kQuick, [] {}));
  ex.reset();
}

TEST(CallExecutor, AJobThatThrowsDoesNotCostAThread) {
  CallExecutor ex(CallExecutorOptions{1, 1, 4, 4});
  ASSERT_TRUE(ex.submit(Lane::kQuick, [] { throw std::runtime_error("job failed"); }));
  std::atomic<bool> after{false};
  ASSERT_TRUE(ex.submit(Lane::kQuick, [&] { after = true; }));
  for (int i = 0; i < 200 && !after; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(after);
}

// Both call forms answer refused calls with 503 and the id the page sent.
TEST(CallExecutor, RefusedCallsAnswerBusyWithTheirId) {
  CallExecutor ex(CallExecutorOptions{1, 0, 0, 0});  // no room at all
  auto probe = std::make_shared<testing_support::ProbeBridge>();
  BridgeReply reply;
  submit_call(ex, probe, "main", "echo", "[\"x\"]", [&](BridgeReply r) { reply = r; });
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("busy"), std::string::npos);
  std::string envelope;
  submit_message(ex, probe, "main", R"({"id":42,"op":"echo","args":["x"]})",
                 [&](std::string e) { envelope = e; });
  EXPECT_EQ(json::parse(envelope)["id"], 42);
  EXPECT_EQ(json::parse(envelope)["status"], 503);
  // A large message is not parsed where it arrives; its id is still found.
  std::string big =
      R"({"args":[")" + std::string(200000, 'x') + R"("],"id":"late-id","op":"echo"})";
  submit_message(ex, probe, "main", big, [&](std::string e) { envelope = e; });
  EXPECT_EQ(json::parse(envelope)["id"], "late-id");
  EXPECT_EQ(json::parse(envelope)["status"], 503);
}

TEST(CallExecutor, MessagesRunOnTheirOperationsLane) {
  CallExecutor ex(CallExecutorOptions{1, 1, 4, 4});
  Catalogue c;
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  auto note = [&](std::string op) {
    return [&, op](const Args&) {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(op, std::this_thread::get_id());
      return json(true);
    };
  };
  c.add("quick", {}, note("quick")).add("slow", {}, note("slow")).run_slow({"slow"});
  struct Obj : BridgeObject {
    Catalogue& cat;
    explicit Obj(Catalogue& c) : cat(c) {}
    const Catalogue& catalogue() const override { return cat; }
    std::string bridge_name() const override { return "Obj"; }
  };
  auto obj = std::make_shared<Obj>(c);
  std::atomic<int> answered{0};
  for (const char* op : {"quick", "slow"})
    submit_message(ex, obj, "main", std::string(R"({"id":1,"op":")") + op + R"(","args":[]})",
                   [&](std::string) { ++answered; });
  // Past the inline size: parsed on the quick lane, then run on the slow one.
  submit_message(ex, obj, "main",
                 R"({"id":2,"op":"slow","args":[],"pad":")" + std::string(100000, 'p') + "\"}",
                 [&](std::string) { ++answered; });
  for (int i = 0; i < 200 && answered < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(answered.load(), 3);
  std::lock_guard<std::mutex> lock(mu);
  std::set<std::thread::id> quick, slow;
  for (auto& [op, id] : seen) (op == "quick" ? quick : slow).insert(id);
  EXPECT_EQ(quick.size(), 1u);
  EXPECT_EQ(slow.size(), 1u);  // both slow calls on the one slow thread
  EXPECT_NE(*quick.begin(), *slow.begin());
  EXPECT_THROW(c.run_slow({"missing"}), std::logic_error);
}

}  // namespace
}  // namespace karvelt
