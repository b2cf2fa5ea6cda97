// ThreadSanitizer cannot see standalone fences. Asio's type-erased executors share a strand held
// by other Conn implementations through a reference count that is released with a release
// decrement and an acquire fence; the deleting thread's fence is invisible to TSan, which then
// reports the delete as racing with the other thread's decrement. Only that pattern is silenced.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:boost::asio::execution::detail::shared_target_executor::impl\n";
}
#endif
