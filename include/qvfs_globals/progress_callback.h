/// @file
/// Progress notification: the interface between long operations (reporters)
/// and the parties that watch them (handlers), and the process-wide registry
/// of handlers with its dispatcher.
///
/// A host derives a handler from qv::shared::fs::FSProgressCallback,
/// overrides what it cares about and registers it with add_handler (or
/// through a handle, progress_registration.h). A reporter calls the
/// notifications on get_dispatcher(), which forwards each one to every
/// registered handler, front to back in the order they were added, on the
/// reporter's thread and inside its call; the four notifications with a
/// result stop at the first handler that answers false and return false.
/// notify_end reaches every handler. What the arguments of a notification
/// mean, and in what order a reporter sends them, is an agreement between
/// reporters and handlers: the library passes them on unread and enforces no
/// order.
///
/// ### Threads and re-entrancy
/// Every static operation and every notification of the dispatcher may be
/// called from any thread, and from inside a handler: a handler may remove
/// itself or others, add handlers, clear the list, or send a nested
/// notification through the dispatcher.
///
/// ### What a notification calls
/// A notification calls, front to back, the entries that were in the list
/// when it began and that are still registered when their turn comes. An
/// entry removed meanwhile, on this thread (by a handler, at any nesting
/// depth, also by clearing the list) or on another, is skipped by every check
/// made after the removal returned; on another thread a call that passed its
/// check just before may still begin, and a call already started runs to its
/// end (FSProgressRegistration::reset_and_wait tells when it no longer runs).
/// An entry added meanwhile gets the next notification. Entries are
/// registrations: removing one of two entries of the same handler leaves the
/// other one called, by notifications already under way too.
///
/// ### Writers never wait
/// add_handler, remove_handler and remove_all_handlers never wait for a
/// notification in progress on another thread, even one whose handler is
/// blocked.
///
/// ### Release of removed handlers
/// The list's reference to a removed handler is dropped before the removing
/// call returns when no notification that could still see it is in
/// progress; otherwise by the last such notification on its way out, on its
/// thread, before it returns, a notification sent from a handler's
/// destructor that a release runs included. (When, at that very moment,
/// another thread is scanning the readers' records to release something
/// else, that thread drops it instead, when its scan ends.) The order in
/// which one release drops several references is not fixed. A release never
/// waits for a destructor running on another thread, so a destructor may
/// wait for another handler's release made there. A release that a
/// notification would make from a signal handler that interrupted the
/// library's own bookkeeping on its thread (an allocation, a free, the
/// records of what is held) is made when that bookkeeping ends, before the
/// interrupted call returns. A reference is never dropped while the
/// registry's lock is held, so a handler's destructor may call the registry.
/// A handler whose only owner is the list lives until its entry goes, or
/// until the library unloads.
///
/// ### What is never stored
/// An empty pointer is never stored, nor the dispatcher itself: add_handler
/// ignores both (the dispatcher would forward to itself without end).
///
/// ### Failures
/// The registry's operations let std::bad_alloc, std::length_error and the
/// mutex's boost::lock_error or boost::thread_resource_error through, with
/// the list as it was. A handler's exception leaves the dispatch at once and
/// reaches the reporter; the handlers behind it do not get that notification.
///
/// ### Exit and unload
/// The dispatcher, the list and its lock are never destroyed, so threads that
/// still notify or register while the process exits (or another library's
/// static destructor) find them working. At unload (or exit) the list's
/// entries are released, front to back, destroying the handlers that only
/// the list held, and no notification is sent; after that a notification
/// finds the list empty and answers true, a registry call works on that empty
/// list, and a handler added then is never released. The library itself may
/// be loaded with dlopen and unloaded with dlclose: no thread that notified
/// keeps it mapped, and such threads, ended or still running, never run its
/// code again. A notification sent from a thread-exit destructor works, also
/// from one that runs after the library's own.
///
/// ### fork()
/// fork() may be called from any state of any thread, in every barrier mode:
/// the child may use the registry at once (no lock of the library is
/// inherited held), and before fork() returns there it releases the lists
/// that only the parent's other threads were walking, with the handlers only
/// they held. Other libraries' fork handlers may call the registry, whichever
/// order they were registered in. Not released in the child: a list that
/// another thread's release was scanning at that instant, a list that a
/// writer on another thread had just scanned for and not yet handed over, and
/// a handler pinned by a notification nested more than five deep on another
/// thread.
///
/// ### Signal handlers
/// The library's part of a notification is async-signal-safe, wherever the
/// signal interrupted the thread: it takes no lock, and allocates nothing
/// where the interrupted code allocates or frees. The handlers called must be
/// async-signal-safe too, and a notification that is the last holder of a
/// replaced list releases it there (destructors run, memory is freed): notify
/// from a signal handler only where the interrupted code is not in the
/// allocator (block the signal around it), or while no handler is removed. A
/// notification that cannot be protected without allocating where that is
/// unsafe calls no handler and answers true.
///
/// ### Without membarrier
/// The writers' barrier is membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) where
/// the kernel grants it at load; refused at load, both sides use sequentially
/// consistent atomics. Refused later (a seccomp filter installed after load),
/// it is replaced by a page-protection barrier on x86-64 and i386; where
/// neither can be had, the registry switches to sequentially consistent
/// atomics for good and keeps, unreleased, only the lists that readers may
/// have taken without a fence (those published before the switch). Every
/// other promise above holds in each mode.
///
/// ### Cost
/// A notification takes no lock and allocates nothing, with one exception:
/// each thread that notifies takes a small record, returned when the thread
/// ends; when every record is taken (there are 64 at first), a thread's
/// first notification allocates a block of records for as many threads
/// again, and may throw std::bad_alloc.
#ifndef QVFS_GLOBALS_PROGRESS_CALLBACK_H
#define QVFS_GLOBALS_PROGRESS_CALLBACK_H

#include "qvfs_globals/export.h"

#include <cstdint>

#include <boost/shared_ptr.hpp>

/// The file-system access layer's shared state: the settings, the progress
/// interface and its registry.
namespace qv::shared::fs {

/// The progress-notification interface: what a reporter calls and a handler
/// implements, and, as static members, the process-wide registry (see the
/// file's description for the registry's promises).
///
/// Each notification with a result answers true to let the operation go on
/// and false to ask the reporter to stop. The defaults note nothing and
/// answer true (notify_end does nothing); an override may call them.
/// `context` identifies one operation and is never dereferenced by the
/// library; texts are NUL-terminated, owned by the caller, may be null and
/// are not kept after the call. The library passes every argument on unread
/// and enforces no order of the notifications; the guide recommends what each
/// argument carries and in what order a reporter sends them.
class QVFS_GLOBALS_API FSProgressCallback {
 public:
  /// What kind of operation a notify_begin announces. The library passes the
  /// value through unread; any 32-bit value may travel.
  enum PROGRESS_TYPE : std::int32_t {
    PROGRESS_UNSPECIFIED = 0,  ///< No kind given.
    PROGRESS_SCAN = 1,         ///< Walking a tree or a volume: counting, indexing.
    PROGRESS_READ = 2,         ///< Reading file contents.
    PROGRESS_WRITE = 3,        ///< Writing file contents.
    PROGRESS_COPY = 4,         ///< Copying between locations.
    PROGRESS_DELETE = 5,       ///< Removing files or directories.
    PROGRESS_VERIFY = 6,       ///< Checking contents against a reference.
  };

  /// Makes a handler; constructing one registers nothing.
  FSProgressCallback();
  /// Copies the interface only: the copy is registered nowhere.
  FSProgressCallback(const FSProgressCallback& other);
  /// Changes nothing: the interface holds no state, and registrations belong
  /// to the list's entries, not to a handler's value.
  FSProgressCallback& operator=(const FSProgressCallback& other);

  // The virtual functions below keep this order: it is the order of the
  // virtual table and so part of the binary interface.

  /// Virtual, so that the list's reference destroys the derived handler.
  virtual ~FSProgressCallback();

  /// An operation begins: `type` says its kind, `text1` and `text2` describe
  /// it (the guide recommends its source and its target).
  /// @return true to let the operation go on, false to ask the reporter not to.
  virtual bool notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                            const char* text2);
  /// A phase of the operation begins: `value1`, `value2` and `text` describe
  /// it (the guide recommends the phase's number from 1, the number of phases,
  /// and its name).
  /// @return true to let the operation go on, false to ask the reporter to stop.
  virtual bool notify_begin_phase(void* context, int value1, int value2, const char* text);
  /// The operation's position (the guide recommends the amount done and the
  /// total, in a unit of the reporter's choice; a total of 0 when unknown).
  /// @return true to let the operation go on, false to ask the reporter to stop.
  virtual bool notify_pos(void* context, std::int64_t value1, std::int64_t value2);
  /// The operation is still alive, with no position to tell.
  /// @return true to let the operation go on, false to ask the reporter to stop.
  virtual bool notify_alive(void* context);
  /// The operation has ended; it has no result, and reaches every handler
  /// whatever the others answered.
  virtual void notify_end(void* context);

  /// Appends `handler` to the process-wide list; the list keeps a reference
  /// until the entry is removed or the library unloads. The same handler may
  /// be added more than once. An empty pointer, or the dispatcher itself,
  /// changes nothing.
  /// @throws std::bad_alloc or std::length_error when the list cannot grow,
  /// and boost::lock_error or boost::thread_resource_error when locking
  /// fails; the list is then as it was.
  static void add_handler(boost::shared_ptr<FSProgressCallback> handler);

  /// Takes out the first entry whose handler is the object that `handler`
  /// points to (compared by address, whatever the ownership group); later
  /// entries for it stay. Nothing found, nothing changes. Entries added
  /// through a registration handle are not found: their handler is the
  /// handle's own forwarder.
  /// @throws std::bad_alloc (when the shorter list cannot be allocated),
  /// boost::lock_error or boost::thread_resource_error; the list is then as
  /// it was.
  static void remove_handler(boost::shared_ptr<FSProgressCallback> handler);

  /// Empties the list, handles' entries included.
  /// @throws boost::lock_error or boost::thread_resource_error when locking
  /// fails; the list is then as it was.
  static void remove_all_handlers();

  /// The one dispatcher of the process: the same object on every call, valid
  /// at any time while the library is mapped (during static destruction and
  /// after unload's release of the entries too). Takes no lock, never fails.
  static FSProgressCallback& get_dispatcher();
};

}  // namespace qv::shared::fs

#endif  // QVFS_GLOBALS_PROGRESS_CALLBACK_H
