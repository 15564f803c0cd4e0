/*
 * Runs bridge calls on two pools of worker threads, or directly on the caller's thread when the
 * call is small and quick and a slot is free. submit_call and submit_message look up the
 * operation's lane, wrap dispatch and answer in a job and queue it; a refused job is answered as
 * busy by the submitter. Large messages pass through the quick lane once for parsing and may then
 * move on to the slow lane. Each pool's mutex guards its queue and stopping flag, and jobs run
 * with it released.
 */
#include "bridge/call_executor.h"

#include <system_error>

#include "common/log.h"

namespace karvelt {
namespace {

// Messages up to this size are parsed where they arrive (a few microseconds).
constexpr std::size_t kParseInline = 64 * 1024;

}  // namespace

CallExecutor::CallExecutor(CallExecutorOptions options) {
  quick_.limit = options.quick_queue;
  slow_.limit = options.slow_queue;
  start(quick_, options.quick_threads, "quick");
  start(slow_, options.slow_threads, "slow");
}

CallExecutor::~CallExecutor() { stop(); }

void CallExecutor::start(Pool& pool, unsigned threads, const char* name) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      pool.threads.emplace_back([&pool] { work(pool); });
    } catch (const std::system_error& e) {
      // Fewer threads answer more slowly; a lane without any refuses its calls.
      log_line(std::string("[API] bridge thread (") + name + " lane) not started: " + e.what());
      break;
    }
  }
}

void CallExecutor::work(Pool& pool) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(pool.mu);
      pool.cv.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      // Checked before the queue is touched, so jobs still waiting at a stop are not run.
      if (pool.stopping) return;
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    // An exception leaving a thread function would end the whole process, so it is caught here and
    // the worker goes on to the next job.
    try {
      job();
    } catch (const std::exception& e) {
      log_line(std::string("[API] bridge job failed: ") + e.what());
    } catch (...) {
      log_line("[API] bridge job failed");
    }
  }
}

bool CallExecutor::submit(Lane lane, std::function<void()> job) {
  Pool& pool = lane == Lane::kSlow ? slow_ : quick_;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    // The limit counts waiting jobs, not running ones: with a limit of 128, a job that finds 128
    // waiting is refused.
    if (pool.stopping || pool.threads.empty() || pool.queue.size() >= pool.limit) return false;
    pool.queue.push_back(std::move(job));
  }
  pool.cv.notify_one();
  return true;
}

void CallExecutor::stop() {
  std::deque<std::function<void()>> dropped[2];
  int i = 0;
  // Both lanes are closed before any thread is joined, so a quick job that finishes during the
  // wait cannot queue more work on the slow lane.
  for (Pool* pool : {&quick_, &slow_}) {
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->stopping = true;
    dropped[i++].swap(pool->queue);
  }
  for (Pool* pool : {&quick_, &slow_}) {
    pool->cv.notify_all();
    // After an earlier stop the threads are no longer joinable, which lets the destructor call
    // this again. A thread cannot join itself, so a stop called from a job skips its own thread.
    for (std::thread& t : pool->threads)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  // The dropped jobs are destroyed here, outside every lock: their captures may
  // answer their callers as they go.
}

unsigned CallExecutor::thread_count() const {
  return static_cast<unsigned>(quick_.threads.size() + slow_.threads.size());
}

void submit_call(CallExecutor& executor, std::shared_ptr<BridgeObject> object, std::string window,
                 std::string op, std::string args_json, std::function<void(BridgeReply)> done,
                 InlineSlots* here) {
  Lane lane = object ? object->catalogue().lane_of(op) : Lane::kQuick;
  // The run comes last in the condition because it performs the call. Its lambda captures by
  // reference, so without a free slot the strings are intact and can be moved into the job.
  if (here && lane == Lane::kQuick && args_json.size() <= kParseInline &&
      here->run([&] { done(dispatch_call(object.get(), window, op, args_json)); }))
    return;
  // done is copied, not moved, because the busy answer needs it if the executor refuses the job.
  auto job = [object = std::move(object), window = std::move(window), op = std::move(op),
              args = std::move(args_json), done]() mutable {
    BridgeReply r = dispatch_call(object.get(), window, op, args);
    args = std::string();  // the body's memory goes before the answer is written
    done(std::move(r));
  };
  if (!executor.submit(lane, std::move(job))) done(busy_reply());
}

namespace {

void run_parsed(CallExecutor& executor, std::shared_ptr<BridgeObject> object, std::string window,
                BridgeMessage message, const std::function<void(std::string)>& done, bool on_worker,
                InlineSlots* here) {
  Lane lane = object ? object->catalogue().lane_of(message.op) : Lane::kQuick;
  auto run_here = [&] {
    done(reply_envelope(message.id, dispatch_message(object.get(), window, message)));
  };
  // A quick call already on a worker runs right there; queueing it again would cost a second wait
  // and could be refused.
  if (lane == Lane::kQuick && (on_worker || (here && here->run(run_here)))) {
    if (on_worker) run_here();
    return;
  }
  // Copied before message moves into the job, so that a refusal can still be answered under the
  // caller's id.
  json id = message.id;
  auto job = [object = std::move(object), window = std::move(window), message = std::move(message),
              done] {
    done(reply_envelope(message.id, dispatch_message(object.get(), window, message)));
  };
  if (!executor.submit(lane, std::move(job))) done(reply_envelope(id, busy_reply()));
}

}  // namespace

void submit_message(CallExecutor& executor, std::shared_ptr<BridgeObject> object,
                    std::string window, std::string message, std::function<void(std::string)> done,
                    InlineSlots* here) {
  // A message of exactly 65536 bytes is still parsed here; one byte more sends it to the quick
  // lane.
  if (message.size() <= kParseInline) {
    BridgeMessage m;
    BridgeReply r;
    if (!parse_bridge_message(message, m, r)) return done(reply_envelope(m.id, r));
    return run_parsed(executor, std::move(object), std::move(window), std::move(m), done, false,
                      here);
  }
  // Shared between the job and this function: if the job is refused and destroyed, the text is
  // still there to read the id from.
  auto text = std::make_shared<std::string>(std::move(message));
  auto job = [&executor, object, window, text, done]() mutable {
    BridgeMessage m;
    BridgeReply r;
    bool ok = parse_bridge_message(*text, m, r);
    text.reset();
    if (!ok) return done(reply_envelope(m.id, r));
    run_parsed(executor, std::move(object), std::move(window), std::move(m), done, true, nullptr);
  };
  if (!executor.submit(Lane::kQuick, std::move(job)))
    done(reply_envelope(peek_message_id(*text), busy_reply()));
}

}  // namespace karvelt
