#pragma once

// A byte queue between two threads: the connection's and a handler's. The
// producer appends, the consumer takes; either side may end it. A clean end
// (close) lets the consumer read what is left and then see the end; a
// failure makes both sides fail at once, so a half-sent body never reads as
// a whole one. Private to the API library.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

struct ApiByteQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::size_t front_taken = 0;  // bytes of chunks.front() already taken
  std::size_t bytes = 0;        // bytes held
  std::size_t cap = 0;          // the producer waits while bytes >= cap; 0: no bound
  std::size_t hard_cap = 0;     // with cap 0, a put past this fails; 0: none
  bool closed = false;          // the producer ended cleanly
  bool failed = false;          // either side gave up: every call fails
  bool consumer_gone = false;   // the consumer stopped taking: puts are dropped
};

// api_queue_put appends `size` bytes, waiting while the queue is at its cap.
// Returns 1; 0 when the queue failed (or would pass its hard cap, which then
// fails it). Bytes put after the consumer went away are dropped with 1.
int api_queue_put(ApiByteQueue* queue, const char* data, std::size_t size);

// api_queue_take takes up to `size` bytes into `out`, waiting for some.
// Returns the count; 0 at the clean end; -1 when the queue failed.
long api_queue_take(ApiByteQueue* queue, char* out, std::size_t size);

// api_queue_close ends the queue cleanly (the consumer reads the rest).
void api_queue_close(ApiByteQueue* queue);

// api_queue_fail fails the queue for both sides.
void api_queue_fail(ApiByteQueue* queue);

// api_queue_leave tells the producer the consumer takes no more.
void api_queue_leave(ApiByteQueue* queue);

// api_queue_set_cap changes the cap (waking a waiting producer).
void api_queue_set_cap(ApiByteQueue* queue, std::size_t cap);

// api_queue_wait_data waits until the queue holds bytes, is closed or failed,
// or `stop()` is true when woken; returns true when it holds bytes.
template <typename Stop>
bool api_queue_wait_data(ApiByteQueue* queue, Stop stop) {
  std::unique_lock<std::mutex> hold(queue->mutex);
  queue->changed.wait(hold,
                      [&] { return queue->bytes > 0 || queue->closed || queue->failed || stop(); });
  return queue->bytes > 0;
}
