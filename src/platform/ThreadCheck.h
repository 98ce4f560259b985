#pragma once
// Thread confinement, checked. LARKSPIRE_ASSERT_MAIN_THREAD() at the entry of an API that only the
// main thread may call, LARKSPIRE_ASSERT_ON_QUEUE(queue) at the entry of one that runs on a serial
// queue. Active where LARKSPIRE_THREAD_CHECKS is set (the Debug and sanitizer builds): a call from
// the wrong thread prints what was expected, where, and the calling stack, and aborts. Compiled
// out otherwise.

namespace larkspire::threadcheck {

// True on the thread that runs main() (MainQueue::isMainThread).
bool onMainThread();
[[noreturn]] void failed(const char* expected, const char* function, const char* file, int line);

}  // namespace larkspire::threadcheck

#if defined(LARKSPIRE_THREAD_CHECKS) && LARKSPIRE_THREAD_CHECKS
#define LARKSPIRE_ASSERT_MAIN_THREAD()                                                              \
  do {                                                                                              \
    if (!::larkspire::threadcheck::onMainThread())                                                  \
      ::larkspire::threadcheck::failed("the main thread", __PRETTY_FUNCTION__, __FILE__, __LINE__); \
  } while (false)
#define LARKSPIRE_ASSERT_ON_QUEUE(queue)                                                              \
  do {                                                                                                \
    if (!(queue).isCurrent())                                                                         \
      ::larkspire::threadcheck::failed("the queue " #queue, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
  } while (false)
#else
#define LARKSPIRE_ASSERT_MAIN_THREAD() \
  do {                                 \
  } while (false)
#define LARKSPIRE_ASSERT_ON_QUEUE(queue) \
  do {                                   \
  } while (false)
#endif
