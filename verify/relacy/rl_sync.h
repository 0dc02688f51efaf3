// The reclamation machinery's atomics and thread-locals, instrumented for
// Relacy (a checker of the C++ memory model): src/hazard_domain.cpp and
// src/reader_records.cpp are compiled with QVFS_SYNC_HEADER naming this file,
// so that the checker sees every atomic access of those very sources, with
// its memory order and source line.
//
// Relacy's objects exist only inside one explored execution (an
// "iteration"), while the sources keep their atomics in static storage,
// constant-initialised. So Atomic<T> keeps its initial value and builds its
// rl::atomic<T> on first use in each iteration (at once when constructed
// inside one, such as a block's records); end_iteration() destroys them all.
// ThreadLocal<T> keeps one value per Relacy thread, reset each iteration.
// The few pthread calls of reader_records.cpp are stood in for here: a
// once per iteration, one thread-exit key whose destructor the harness runs
// when a thread's function returns (as glibc does at thread exit), no fork.
#ifndef QVFS_VERIFY_RELACY_RL_SYNC_H
#define QVFS_VERIFY_RELACY_RL_SYNC_H

// Everything the two sources include, before the macros below.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <source_location>
#include <type_traits>
#include <utility>
#include <memory>
#include <unordered_map>
#include <vector>

#include <relacy/relacy.hpp>

// relacy.hpp rewrites these names for code written for it; the sources are
// plain C++.
#undef memory_order_relaxed
#undef memory_order_consume
#undef memory_order_acquire
#undef memory_order_release
#undef memory_order_acq_rel
#undef memory_order_seq_cst
#undef new
#undef delete
#undef malloc
#undef calloc
#undef realloc
#undef free
#undef assert
#undef errno
#include <cerrno>
#include <cstdlib>
// <cerrno> was included before relacy.hpp, so its definition must come back.
#define errno (*__errno_location())
// The page-protection barrier's lock: the barrier never succeeds here (below),
// so what it guards orders nothing, and it is left out. A real mutex would
// block the one thread that runs all of Relacy's fibers when two writers
// are inside the barrier at once.
#undef pthread_mutex_t
#undef pthread_mutex_lock
#undef pthread_mutex_unlock
#define pthread_mutex_lock(m) ((void)(m), 0)
#define pthread_mutex_unlock(m) ((void)(m), 0)
// No barrier is to be had under Relacy: membarrier is outside the C++ model,
// and so is the page-protection barrier that stands in for it. Both fail
// here (an unknown system call; a mapping type the kernel refuses), so that
// in the asymmetric mode a retire that needs a barrier takes the domain's
// fallback (the fenced mode, its nodes kept), and what the harness checks
// there is exactly the retire that needs none.
#undef SYS_membarrier
#define SYS_membarrier (-1)
// The system calls of the two sources go through the harness, which
// refuses membarrier and counts the refusals (what a scenario checks the
// switch to the fenced mode against).
long qvfs_rl_syscall(long number, ...);
#define syscall(...) qvfs_rl_syscall(__VA_ARGS__)
#undef MAP_ANONYMOUS
#define MAP_ANONYMOUS (0x20 | 0x04)

namespace qvfs_rl {

// The iteration under way (0: none, e.g. static initialisation).
inline unsigned g_iteration = 0;
inline unsigned g_next_iteration = 0;
// Thread-locals start again from their initial values when this changes
// (each iteration, and when a test's set-up has used some).
inline unsigned g_tls_generation = 0;
// Barriers refused in this iteration (membarrier calls).
inline unsigned g_barrier_refusals = 0;

// The rl::atomic of each Atomic<T> used in this iteration, by address (an
// Atomic<T> itself holds only its initial value: the records' layout, one
// cache line, is asserted by the sources).
struct Cell {
  virtual ~Cell() = default;
  // Outside Relacy's heap, which checks each iteration for leaks.
  static void* operator new(std::size_t size) { return std::malloc(size); }
  static void operator delete(void* p) { std::free(p); }
};
// The harness's own bookkeeping lives across iterations: it bypasses the
// global operator new, which Relacy replaces with its per-iteration heap.
template <typename T>
struct RawAllocator {
  using value_type = T;
  RawAllocator() = default;
  template <typename U>
  RawAllocator(const RawAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(std::malloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  friend bool operator==(RawAllocator, RawAllocator) noexcept { return true; }
};
using CellMap = std::unordered_map<const void*, std::unique_ptr<Cell>, std::hash<const void*>,
                                   std::equal_to<const void*>,
                                   RawAllocator<std::pair<const void* const, std::unique_ptr<Cell>>>>;
inline CellMap& cells() {
  static CellMap* m = new (std::malloc(sizeof(CellMap))) CellMap();  // never destroyed
  return *m;
}

// An atomic in static storage, first used in this iteration: Relacy's
// strong initialisation (visible to every thread, as a constant initialiser
// is), with the source's initial value put in its place. generic_atomic
// keeps that value private; the explicit instantiation below is the
// standard way to name a private member from outside.
template <typename Rep>
struct InitValue {
  using type = Rep rl::generic_atomic<Rep, true>::*;
  friend type member(InitValue);
};
template <typename Rep>
struct InitHistory {
  using type = Rep (rl::generic_atomic<Rep, true>::*)[rl::atomic_history_size];
  friend type member(InitHistory);
};
template <typename Rep>
struct InitIndex {
  using type = unsigned rl::generic_atomic<Rep, true>::*;
  friend type member(InitIndex);
};
template <typename Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type member(Tag) { return M; }
};
#define QVFS_RL_EXPOSE(Rep)                                                                \
  template struct Expose<InitValue<Rep>, &rl::generic_atomic<Rep, true>::value_>;         \
  template struct Expose<InitHistory<Rep>, &rl::generic_atomic<Rep, true>::history_>;     \
  template struct Expose<InitIndex<Rep>, &rl::generic_atomic<Rep, true>::last_index_>;
QVFS_RL_EXPOSE(bool)
QVFS_RL_EXPOSE(std::int32_t)
QVFS_RL_EXPOSE(std::uint32_t)
QVFS_RL_EXPOSE(std::uint64_t)
#undef QVFS_RL_EXPOSE

template <typename Rep>
struct StaticAtomic : rl::generic_atomic<Rep, true> {
  explicit StaticAtomic(Rep v) {
    rl::generic_atomic<Rep, true>& a = *this;
    a.*member(InitValue<Rep>{}) = v;
    (a.*member(InitHistory<Rep>{}))[a.*member(InitIndex<Rep>{})] = v;
  }
};

inline rl::memory_order order(std::memory_order mo) {
  switch (mo) {
    case std::memory_order_relaxed: return rl::mo_relaxed;
    case std::memory_order_consume: return rl::mo_consume;
    case std::memory_order_acquire: return rl::mo_acquire;
    case std::memory_order_release: return rl::mo_release;
    case std::memory_order_acq_rel: return rl::mo_acq_rel;
    default: return rl::mo_seq_cst;
  }
}
// The caller's place in the sources, for Relacy's counterexample.
inline rl::debug_info info(const std::source_location& at) {
  return rl::debug_info(at.function_name(), at.file_name(), at.line());
}

void begin_iteration();
void end_iteration();
void abandon_iteration();
// Forgets what the test's set-up did as a thread: its thread-locals and key value.
void forget_set_up_thread();
// The thread-exit key's destructor for the calling Relacy thread.
void run_thread_exit();

}  // namespace qvfs_rl

namespace qv::shared::fs::detail {

template <typename T>
class Atomic {
  using Loc = std::source_location;
  // Relacy's atomics take integers; pointers go as integers.
  using Rep = std::conditional_t<std::is_pointer_v<T>, std::uint64_t, T>;
  static_assert(sizeof(std::uint64_t) == sizeof(std::uintptr_t));
  // Built in this iteration: by a thread (a relaxed store of the initial
  // value, as a constructor's), or as static storage (visible to all).
  struct Cell final : qvfs_rl::Cell {
    explicit Cell(Rep v, bool in_static_storage) {
      if (in_static_storage) strong = new (std::malloc(sizeof(*strong))) qvfs_rl::StaticAtomic<Rep>(v);
      else weak = new (std::malloc(sizeof(*weak))) rl::atomic<Rep>(v);
    }
    ~Cell() override {
      if (strong != nullptr) { strong->~StaticAtomic(); std::free(strong); }
      if (weak != nullptr) { weak->~atomic(); std::free(weak); }
    }
    template <typename F>
    decltype(auto) with(F&& f) {
      if (strong != nullptr) return f(static_cast<rl::generic_atomic<Rep, true>&>(*strong));
      return f(static_cast<rl::generic_atomic<Rep, false>&>(*weak));
    }
    qvfs_rl::StaticAtomic<Rep>* strong = nullptr;
    rl::atomic<Rep>* weak = nullptr;
  };
  static Rep rep(T v) noexcept {
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<std::uintptr_t>(v);
    else return v;
  }
  static T val(Rep v) noexcept {
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(static_cast<std::uintptr_t>(v));
    else return v;
  }

 public:
  constexpr Atomic() noexcept : Atomic(T{}) {}
  constexpr Atomic(T value) noexcept : init_(value) {  // NOLINT: as std::atomic
    // Built inside an iteration (a new block's records, a node): its
    // initial value is this thread's store.
    if (!std::is_constant_evaluated() && qvfs_rl::g_iteration != 0) build(false);
  }
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;
  ~Atomic() {
    if (qvfs_rl::g_iteration != 0) qvfs_rl::cells().erase(this);
  }

  T load(std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) const noexcept {
    return val(cell().with([&](auto& a) { return a.load(qvfs_rl::order(mo), qvfs_rl::info(at)); }));
  }
  void store(T v, std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) noexcept {
    cell().with([&](auto& a) { a.store(rep(v), qvfs_rl::order(mo), qvfs_rl::info(at)); });
  }
  T exchange(T v, std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) noexcept {
    return val(rmw<rl::rmw_type_swap>(rep(v), mo, at));
  }
  T fetch_add(T v, std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) noexcept {
    return rmw<rl::rmw_type_add>(v, mo, at);
  }
  T fetch_sub(T v, std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) noexcept {
    return rmw<rl::rmw_type_sub>(v, mo, at);
  }
  T fetch_or(T v, std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) noexcept {
    return rmw<rl::rmw_type_or>(v, mo, at);
  }
  T fetch_and(T v, std::memory_order mo = std::memory_order_seq_cst, Loc at = Loc::current()) noexcept {
    return rmw<rl::rmw_type_and>(v, mo, at);
  }
  bool compare_exchange_weak(T& expected, T desired, std::memory_order success,
                             std::memory_order failure, Loc at = Loc::current()) noexcept {
    return cas<true>(expected, desired, success, failure, at);
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                               std::memory_order failure, Loc at = Loc::current()) noexcept {
    return cas<false>(expected, desired, success, failure, at);
  }
  bool compare_exchange_weak(T& expected, T desired,
                             std::memory_order mo = std::memory_order_seq_cst,
                             Loc at = Loc::current()) noexcept {
    return cas<true>(expected, desired, mo, failure_of(mo), at);
  }
  bool compare_exchange_strong(T& expected, T desired,
                               std::memory_order mo = std::memory_order_seq_cst,
                               Loc at = Loc::current()) noexcept {
    return cas<false>(expected, desired, mo, failure_of(mo), at);
  }

 private:
  template <rl::rmw_type_e Op>
  Rep rmw(Rep v, std::memory_order mo, const Loc& at) noexcept {
    return cell().with([&](auto& a) {
      return a.rmw(rl::rmw_type_t<Op>(), v, qvfs_rl::order(mo), qvfs_rl::info(at));
    });
  }
  // The failure order std::atomic derives from a single order.
  static std::memory_order failure_of(std::memory_order mo) noexcept {
    if (mo == std::memory_order_acq_rel) return std::memory_order_acquire;
    if (mo == std::memory_order_release) return std::memory_order_relaxed;
    return mo;
  }
  template <bool Weak>
  bool cas(T& expected, T desired, std::memory_order success, std::memory_order failure,
           const Loc& at) noexcept {
    Rep e = rep(expected);
    const bool ok = cell().with([&](auto& a) {
      return a.compare_exchange(rl::bool_t<Weak>(), e, rep(desired), qvfs_rl::order(success),
                                qvfs_rl::order(failure), qvfs_rl::info(at));
    });
    expected = val(e);
    return ok;
  }
  Cell& cell() const noexcept {
    auto& m = qvfs_rl::cells();
    auto it = m.find(this);
    if (it == m.end()) return const_cast<Atomic*>(this)->build(true);
    return static_cast<Cell&>(*it->second);
  }
  Cell& build(bool in_static_storage) noexcept {
    auto cell = std::unique_ptr<Cell>(new Cell(rep(init_), in_static_storage));
    Cell& c = *cell;
    qvfs_rl::cells()[this] = std::move(cell);
    return c;
  }

  T init_;
};

// A plain field the sources hand over between threads through their
// atomics (a node's links): a Relacy variable, so that an access not
// ordered by them is reported as a data race. Built inside an execution,
// as the nodes are.
template <typename T>
class Plain {
  using Loc = std::source_location;

 public:
  Plain(T value, Loc at = Loc::current()) : var_() { var_(qvfs_rl::info(at)) = value; }  // NOLINT
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  // The caller's line is not known to a conversion; the field's is kept.
  Plain& operator=(T value) {
    var_(qvfs_rl::info(Loc::current())) = value;
    return *this;
  }
  operator T() const { return var_(qvfs_rl::info(Loc::current())); }  // NOLINT

 private:
  rl::var<T> var_;
};

inline constexpr unsigned kMaxThreads = 8;

// One value per Relacy thread, each starting from the initial value in
// every iteration.
template <typename T>
class ThreadLocal {
 public:
  constexpr ThreadLocal(T value) noexcept : init_(value) {}  // NOLINT: as a thread_local T
  ThreadLocal& operator=(T value) noexcept {
    own() = value;
    return *this;
  }
  operator T() const noexcept { return const_cast<ThreadLocal*>(this)->own(); }
  T operator->() const noexcept { return const_cast<ThreadLocal*>(this)->own(); }

 private:
  T& own() noexcept {
    if (generation_ != qvfs_rl::g_tls_generation) {
      for (auto& v : values_) v = init_;
      generation_ = qvfs_rl::g_tls_generation;
    }
    return values_[rl::thread_index()];
  }
  T init_;
  unsigned generation_ = 0;
  T values_[kMaxThreads] = {};
};

// A thread's own atomic (what a signal handler on that thread may read): one
// plain value per Relacy thread, since no other thread ever touches it.
template <typename T>
class ThreadLocal<Atomic<T>> : ThreadLocal<T> {
 public:
  using ThreadLocal<T>::ThreadLocal;
  T load(std::memory_order = std::memory_order_seq_cst) const noexcept { return *this; }
  void store(T value, std::memory_order = std::memory_order_seq_cst) noexcept {
    ThreadLocal<T>::operator=(value);
  }
  T exchange(T value, std::memory_order = std::memory_order_seq_cst) noexcept {
    const T old = *this;
    store(value);
    return old;
  }
};

// The writers' membarrier and the compiler fence of the asymmetric mode are
// outside the C++ memory model: only the all-atomic mode is checked.
inline void compiler_fence() noexcept {}

inline void thread_fence(const std::source_location& at = std::source_location::current()) noexcept {
  rl::atomic_thread_fence(rl::mo_seq_cst, qvfs_rl::info(at));
}

}  // namespace qv::shared::fs::detail

#define QVFS_THREAD_LOCAL
// The sources constant-initialise their atomics; these are built at run time.
#define constinit

// pthread calls of reader_records.cpp, per iteration (see qvfs_rl::stubs in
// the harness).
namespace qvfs_rl {
int once(pthread_once_t* control, void (*init)());
int key_create(pthread_key_t* key, void (*destructor)(void*));
int setspecific(pthread_key_t key, const void* value);
int key_delete(pthread_key_t key);
}  // namespace qvfs_rl
#define pthread_once(c, f) qvfs_rl::once((c), (f))
#define pthread_key_create(k, d) qvfs_rl::key_create((k), (d))
#define pthread_setspecific(k, v) qvfs_rl::setspecific((k), (v))
#define pthread_key_delete(k) qvfs_rl::key_delete((k))
#define pthread_atfork(p, a, c) 0

#endif  // QVFS_VERIFY_RELACY_RL_SYNC_H
