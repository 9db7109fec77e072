/*
 * Puts and takes run under the queue's one mutex, and a change of state ends in notify_all,
 * because producer and consumer wait on the same condition variable for different conditions. A
 * put is stored as a string of its own; a take copies from the front string and keeps its position
 * in front_taken, so one put may feed several takes and one take may drain several puts. The byte
 * count must match what the strings still hold, since both waits depend on it.
 */
#include "api/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

int api_queue_put(ApiByteQueue* queue, const char* data, std::size_t size) {
  std::unique_lock<std::mutex> hold(queue->mutex);
  // The bound is tested before the piece is added, and the piece goes in whole: with a cap of 10
  // and 9 bytes held, a put of 5 leaves 14.
  queue->changed.wait(hold, [&] {
    return queue->failed || queue->consumer_gone || queue->cap == 0 || queue->bytes < queue->cap;
  });
  if (queue->failed) return 0;
  if (queue->consumer_gone || size == 0) return 1;
  if (queue->cap == 0 && queue->hard_cap != 0 && queue->bytes + size > queue->hard_cap) {
    queue->failed = true;
    queue->changed.notify_all();
    return 0;
  }
  try {
    queue->chunks.emplace_back(data, size);
  } catch (const std::bad_alloc&) {
    queue->failed = true;
    queue->changed.notify_all();
    return 0;
  }
  queue->bytes += size;
  queue->changed.notify_all();
  return 1;
}

long api_queue_take(ApiByteQueue* queue, char* out, std::size_t size) {
  std::unique_lock<std::mutex> hold(queue->mutex);
  queue->changed.wait(hold, [&] { return queue->failed || queue->bytes > 0 || queue->closed; });
  if (queue->failed) return -1;
  std::size_t given = 0;
  while (given < size && !queue->chunks.empty()) {
    const std::string& front = queue->chunks.front();
    const std::size_t n = std::min(size - given, front.size() - queue->front_taken);
    std::memcpy(out + given, front.data() + queue->front_taken, n);
    given += n;
    queue->front_taken += n;
    if (queue->front_taken == front.size()) {
      queue->chunks.pop_front();
      queue->front_taken = 0;
    }
  }
  queue->bytes -= given;
  queue->changed.notify_all();
  return static_cast<long>(given);
}

void api_queue_close(ApiByteQueue* queue) {
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->closed = true;
  queue->changed.notify_all();
}

void api_queue_fail(ApiByteQueue* queue) {
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->failed = true;
  queue->changed.notify_all();
}

void api_queue_leave(ApiByteQueue* queue) {
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->consumer_gone = true;
  queue->chunks.clear();
  queue->front_taken = 0;
  queue->bytes = 0;
  queue->changed.notify_all();
}

void api_queue_set_cap(ApiByteQueue* queue, std::size_t cap) {
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->cap = cap;
  queue->changed.notify_all();
}
