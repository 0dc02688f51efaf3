// Progress notification: the interface between long operations (reporters)
// and the parties that watch them (handlers), and the process-wide registry
// of handlers with its dispatcher.
//
// A host derives a handler from FSProgressCallback, overrides what it cares
// about and registers it with add_handler. A reporter calls the notifications
// on get_dispatcher(), which forwards each one to every registered handler,
// front to back, on the reporter's thread; the four notifications with a
// result stop at the first handler that answers false and return false.
// notify_end reaches every handler.
//
// Thread safety and lifetimes of the registry:
//  - Every static operation and every notification of the dispatcher may be
//    called from any thread, and from inside a handler (a handler may remove
//    itself or others, add handlers, clear the list, or send a nested
//    notification through the dispatcher).
//  - A notification calls, front to back, the entries that were in the list
//    when it began and that are still registered when their turn comes. An
//    entry removed meanwhile, on this thread (by a handler, at any nesting
//    depth) or on another, is skipped by every check made after the removal
//    returned; on another thread a call that passed its check just before
//    may still begin, and a call already started runs to its end
//    (FSProgressRegistration::reset_and_wait tells when it no longer runs). An entry added meanwhile gets the next
//    notification. Entries are registrations: removing one of two entries of
//    the same handler leaves the other one called, by notifications already
//    under way too.
//  - add_handler, remove_handler and remove_all_handlers never wait for a
//    notification in progress on another thread.
//  - The list's reference to a removed handler is dropped before the removing
//    call returns when no notification that could still see it is in
//    progress; otherwise by the last such notification on its way out, on
//    its thread, before it returns. (When, at that very moment, another
//    thread is scanning the readers' records to release something else, that
//    thread drops it instead, when its scan ends.) A release never waits for
//    a destructor running on another thread. It is never dropped while the
//    registry's lock is held, so a handler's destructor may call the registry.
//  - An empty pointer is never stored, nor the dispatcher itself: add_handler
//    ignores both.
//  - A handler's exception passes through the dispatcher to the reporter;
//    the handlers behind it do not get that notification.
//  - Process exit and unload: the dispatcher, the list and its lock are never
//    destroyed, so threads that still notify or register while the process
//    exits (or another library's static destructor) find them working. At
//    unload the list's entries are released, front to back, destroying the
//    handlers that only the list held, and no notification is sent; after
//    that a notification finds the list empty and answers true, and a
//    handler added then is never released.
//  - fork(), from any state of any thread: the child may use the registry at
//    once (no lock is inherited held), and before fork() returns there it
//    releases what only the parent's other threads held. Other libraries'
//    fork handlers may call the registry. (Not released in the child: a list
//    that another thread's release was scanning at that instant, and a
//    handler pinned by a notification nested more than five deep there.)
//  - Signal handlers: the library's part of a notification is
//    async-signal-safe, wherever the signal interrupted the thread. The
//    handlers called must be so too, and a notification that is the last
//    holder of a replaced list releases it there (destructors, free): notify
//    from a signal handler only where the interrupted code is not in the
//    allocator, or while no handler is removed. A notification that cannot
//    be protected without allocating where that is unsafe calls no handler
//    and answers true.
//  - The writers' barrier is membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED)
//    where the kernel grants it at load. Refused later (a seccomp filter
//    installed after load), it is replaced by a page-protection barrier on
//    x86; where neither can be had, the registry switches to sequentially
//    consistent atomics for good and keeps only the lists that readers may
//    have taken without a fence (those published before the switch).
//  - A notification takes no lock and allocates nothing, with one exception:
//    each thread that notifies takes a small record, returned when the
//    thread ends; when every record is taken (there are 64 at first), a
//    thread's first notification allocates a block of records for as many
//    threads again, and may throw std::bad_alloc.
#ifndef QVFS_GLOBALS_PROGRESS_CALLBACK_H
#define QVFS_GLOBALS_PROGRESS_CALLBACK_H

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "qvfs_globals/export.h"

namespace qv::shared::fs {

class QVFS_GLOBALS_API FSProgressCallback {
 public:
  // What kind of operation a notify_begin announces. The library passes the
  // value through unread; any 32-bit value may travel.
  enum PROGRESS_TYPE : std::int32_t {
    PROGRESS_UNSPECIFIED = 0,  // no kind given
    PROGRESS_SCAN = 1,         // walking a tree or a volume: counting, indexing
    PROGRESS_READ = 2,         // reading file contents
    PROGRESS_WRITE = 3,        // writing file contents
    PROGRESS_COPY = 4,         // copying between locations
    PROGRESS_DELETE = 5,       // removing files or directories
    PROGRESS_VERIFY = 6,       // checking contents against a reference
  };

  FSProgressCallback();
  FSProgressCallback(const FSProgressCallback& other);
  FSProgressCallback& operator=(const FSProgressCallback& other);

  // The virtual functions below keep this order: it is the order of the
  // virtual table and so part of the binary interface.
  virtual ~FSProgressCallback();

  // Each notification with a result answers true to let the operation go on
  // and false to ask the reporter to stop. The defaults note nothing and
  // answer true; an override may call them. `context` identifies one
  // operation and is never dereferenced by the library; texts are
  // NUL-terminated, owned by the caller, may be null and are not kept.
  virtual bool notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                            const char* text2);
  virtual bool notify_begin_phase(void* context, int value1, int value2, const char* text);
  virtual bool notify_pos(void* context, std::int64_t value1, std::int64_t value2);
  virtual bool notify_alive(void* context);
  virtual void notify_end(void* context);

  // Appends `handler` to the process-wide list; the list keeps a reference
  // until the entry is removed or the library unloads. The same handler may
  // be added more than once. An empty pointer, or the dispatcher itself,
  // changes nothing.
  // Throws std::bad_alloc or std::length_error when the list cannot grow, and
  // boost::lock_error or boost::thread_resource_error when locking fails; the
  // list is then as it was.
  static void add_handler(boost::shared_ptr<FSProgressCallback> handler);

  // Takes out the first entry whose handler is the object that `handler`
  // points to (compared by address, whatever the ownership group); later
  // entries for it stay. Nothing found, nothing changes. Entries added
  // through a registration handle are not found: their handler is the
  // handle's own forwarder.
  // Throws std::bad_alloc (when the shorter list cannot be allocated),
  // boost::lock_error or boost::thread_resource_error; the list is then as it
  // was.
  static void remove_handler(boost::shared_ptr<FSProgressCallback> handler);

  // Empties the list. Throws boost::lock_error or boost::thread_resource_error
  // when locking fails; the list is then as it was.
  static void remove_all_handlers();

  // The one dispatcher of the process: the same object on every call, valid
  // at any time while the library is mapped (during static destruction and
  // after unload's release of the entries too). Takes no lock, never fails.
  static FSProgressCallback& get_dispatcher();
};

}  // namespace qv::shared::fs

#endif  // QVFS_GLOBALS_PROGRESS_CALLBACK_H
