// The registry of progress handlers and the dispatcher that forwards every
// notification to them, with the library's static objects of progress
// notification.
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "handler_list.h"
#include "reader_records.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs {

// The object behind get_dispatcher(). It holds no state: it walks the
// process-wide list, which lives beside it.
class FSProgressDispatcher final : public FSProgressCallback {
 public:
  ~FSProgressDispatcher() override;
  bool notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                    const char* text2) override;
  bool notify_begin_phase(void* context, int value1, int value2, const char* text) override;
  bool notify_pos(void* context, std::int64_t value1, std::int64_t value2) override;
  bool notify_alive(void* context) override;
  void notify_end(void* context) override;
};

namespace {

// Created at load in this order and destroyed at unload in the reverse one:
// the list (and every handler only it still holds) goes first, and no
// handler is notified on the way out.
const boost::shared_ptr<FSProgressDispatcher> dispatcher_holder(new FSProgressDispatcher);
boost::mutex handler_list_mutex;
detail::HandlerList handler_list;

// Calls `notify` on each handler of the list as it stands now, front to
// back, until one answers false.
template <typename Notify>
bool forward_until_false(const Notify& notify) {
  const detail::HandlerList::Snapshot handlers(handler_list);
  for (const auto& handler : handlers)
    if (!notify(*handler)) return false;
  return true;
}

// Last in this namespace, so destroyed first at unload: from here on a
// thread's first notification takes a reader record for one guard only (a
// handler destructor run by the clearing may notify), and the records'
// thread-exit key is deleted before the code it would call is unmapped.
struct ReaderRecordsUnload {
  ~ReaderRecordsUnload() {
    detail::begin_reader_records_unload();
    try {
      FSProgressCallback::remove_all_handlers();
    } catch (...) {
      // The mutex failed; the list's own destructor releases the entries.
    }
    detail::end_reader_records_unload();
  }
} reader_records_unload;

}  // namespace

FSProgressDispatcher::~FSProgressDispatcher() = default;

bool FSProgressDispatcher::notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                                        const char* text2) {
  return forward_until_false(
      [&](FSProgressCallback& h) { return h.notify_begin(context, type, text1, text2); });
}

bool FSProgressDispatcher::notify_begin_phase(void* context, int value1, int value2,
                                              const char* text) {
  return forward_until_false(
      [&](FSProgressCallback& h) { return h.notify_begin_phase(context, value1, value2, text); });
}

bool FSProgressDispatcher::notify_pos(void* context, std::int64_t value1, std::int64_t value2) {
  return forward_until_false(
      [&](FSProgressCallback& h) { return h.notify_pos(context, value1, value2); });
}

bool FSProgressDispatcher::notify_alive(void* context) {
  return forward_until_false([&](FSProgressCallback& h) { return h.notify_alive(context); });
}

void FSProgressDispatcher::notify_end(void* context) {
  const detail::HandlerList::Snapshot handlers(handler_list);
  for (const auto& handler : handlers) handler->notify_end(context);
}

// Thread: any. From a handler: yes. The replaced array, and with it perhaps
// the last reference to a handler, is released after the lock.
void FSProgressCallback::add_handler(boost::shared_ptr<FSProgressCallback> handler) {
  if (!handler) return;  // an empty entry would be called through a null pointer
  detail::HandlerList::Replaced replaced;  // released after the unlock
  const boost::unique_lock<boost::mutex> lock(handler_list_mutex);
  replaced = handler_list.nolock_append(lock, handler);
}

// Thread: any. From a handler: yes, including the handler itself.
void FSProgressCallback::remove_handler(boost::shared_ptr<FSProgressCallback> handler) {
  detail::HandlerList::Replaced replaced;  // released after the unlock
  const boost::unique_lock<boost::mutex> lock(handler_list_mutex);
  replaced = handler_list.nolock_remove_first(lock, handler.get());
}

// Thread: any. From a handler: yes.
void FSProgressCallback::remove_all_handlers() {
  detail::HandlerList::Replaced replaced;  // released after the unlock
  const boost::unique_lock<boost::mutex> lock(handler_list_mutex);
  replaced = handler_list.nolock_clear(lock);
}

// Thread: any. From a handler: yes. Takes no lock.
FSProgressCallback& FSProgressCallback::get_dispatcher() { return *dispatcher_holder; }

}  // namespace qv::shared::fs
