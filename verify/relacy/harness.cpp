// The hazard domain and the reader records under Relacy, a checker of the
// C++ memory model: src/hazard_domain.cpp and src/reader_records.cpp are
// compiled as they are, against rl_sync.h (see scripts/relacy.sh), and each
// scenario below runs their all-atomic mode (HazardDomain(false)) from
// Relacy's threads, but one: `unclaimed` runs the asymmetric mode's retire
// that needs no barrier. The barrier itself is outside the C++ model and is
// not checked here (verify/hazard.pml models it as x86-TSO; rl_sync.h makes
// it fail).
//
// Each node carries an rl::var that its destroy function writes: a walk that
// reads a destroyed node fails the assertion, and one that is not ordered
// before the destruction is a data race. The node's own fields that the
// library writes (its links, its fenced-readers mark) are Relacy variables
// too (rl_sync.h's Plain): an access to them that the library's atomics do
// not order is a data race as well. After every thread has finished,
// each replaced node must have been destroyed exactly once, and the
// published one never.
//
//   harness <scenario> [iterations]   exit status 0: no counterexample, 1: one was
//                                     found (Relacy printed it), 2: no such scenario
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hazard_domain.h"

using qv::shared::fs::detail::claim_reader_record;
using qv::shared::fs::detail::HazardDomain;
using qv::shared::fs::detail::HazardNode;

// ---- the stand-ins of rl_sync.h ------------------------------------------

namespace qvfs_rl {
namespace {
bool g_once_done = false;
void (*g_key_destructor)(void*) = nullptr;
const void* g_key_value[qv::shared::fs::detail::kMaxThreads] = {};
// Aligned allocations made inside an iteration: the records' blocks, which
// the library keeps for as long as it is loaded, and frees here.
using Blocks = std::vector<std::pair<void*, std::align_val_t>,
                          RawAllocator<std::pair<void*, std::align_val_t>>>;
Blocks& blocks() {
  static Blocks* v = new (std::malloc(sizeof(Blocks))) Blocks();  // never destroyed
  return *v;
}
}  // namespace

int once(pthread_once_t*, void (*init)()) {
  if (g_iteration == 0) return 0;  // at load, outside any iteration
  if (!g_once_done) {
    g_once_done = true;
    init();
  }
  return 0;
}
int key_create(pthread_key_t* key, void (*destructor)(void*)) {
  *key = 1;
  g_key_destructor = destructor;
  return 0;
}
int setspecific(pthread_key_t, const void* value) {
  g_key_value[rl::thread_index()] = value;
  return 0;
}
int key_delete(pthread_key_t) {
  g_key_destructor = nullptr;
  return 0;
}
void run_thread_exit() {
  const void* const value = g_key_value[rl::thread_index()];
  if (value != nullptr && g_key_destructor != nullptr) {
    g_key_value[rl::thread_index()] = nullptr;
    g_key_destructor(const_cast<void*>(value));
  }
}
void forget_set_up_thread() {
  ++g_tls_generation;
  for (auto& v : g_key_value) v = nullptr;
}

// What an iteration that failed left behind belongs to a finished execution:
// forgotten without running Relacy's destructors.
void abandon_iteration() {
  for (auto& [at, cell] : cells()) (void)cell.release();
  cells().clear();
  blocks().clear();
  g_iteration = 0;
}

void begin_iteration() {
  abandon_iteration();
  g_barrier_refusals = 0;
  g_iteration = ++g_next_iteration;
  ++g_tls_generation;
  g_once_done = false;
  g_key_destructor = nullptr;
  for (auto& v : g_key_value) v = nullptr;
}
void end_iteration() {
  cells().clear();
  g_iteration = 0;
  for (auto& [p, align] : blocks()) std::free(p);
  blocks().clear();
}
}  // namespace qvfs_rl

long qvfs_rl_syscall(long number, ...) {
  std::va_list args;
  va_start(args, number);
  long result = -1;
  if (number == SYS_membarrier) {
    ++qvfs_rl::g_barrier_refusals;
    errno = ENOSYS;
  } else if (number == SYS_gettid) {
    result = (syscall)(SYS_gettid);
  } else if (number == SYS_tgkill) {
    const int a = va_arg(args, int), b = va_arg(args, int), c = va_arg(args, int);  // pid, tid, signal
    result = (syscall)(SYS_tgkill, a, b, c);
  } else {
    std::fprintf(stderr, "system call %ld: not stood in for\n", number);
    std::abort();
  }
  va_end(args);
  return result;
}

// The records' blocks come from the aligned operator new.
void* operator new(std::size_t size, std::align_val_t align) {
  void* const p = std::aligned_alloc(static_cast<std::size_t>(align),
                                     (size + static_cast<std::size_t>(align) - 1) &
                                         ~(static_cast<std::size_t>(align) - 1));
  if (p == nullptr) throw std::bad_alloc();
  if (qvfs_rl::g_iteration != 0) qvfs_rl::blocks().emplace_back(p, align);
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept {
  auto& v = qvfs_rl::blocks();
  for (auto& e : v)
    if (e.first == p) { e = v.back(); v.pop_back(); break; }
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { operator delete(p, a); }

// ---- the nodes -----------------------------------------------------------

struct TestNode : HazardNode {
  explicit TestNode(int id) : HazardNode(&destroy_node), id(id) {}

  static void destroy_node(HazardNode* n) noexcept;

  const int id;
  rl::var<int> payload;
  int destroyed = 0;                 // times destroyed (ghost)
  void (*on_destroy)(TestNode&) = nullptr;
};

void TestNode::destroy_node(HazardNode* n) noexcept {
  auto& node = static_cast<TestNode&>(*n);
  node.destroyed++;
  node.payload($) = -1;  // what freeing would do: races with any walk not ordered before it
  if (node.on_destroy != nullptr) {
    auto* const f = node.on_destroy;
    node.on_destroy = nullptr;
    f(node);
  }
}

// A walk: the guarded node must be alive while the guard holds it.
void walk(const HazardNode* n) {
  if (n == nullptr) return;
  const auto& node = static_cast<const TestNode&>(*n);
  RL_ASSERT(node.destroyed == 0);
  RL_ASSERT(const_cast<TestNode&>(node).payload($) == node.id);
}

constexpr int kNodes = 6;

// What every scenario shares: a domain in the all-atomic mode publishing
// node 0, and the end-state check.
template <typename Self, int Threads>
struct Scenario : rl::test_suite<Self, Threads> {
  HazardDomain* domain = nullptr;
  TestNode* node[kNodes] = {};

  static constexpr bool kAsymmetric = false;

  void before() {
    qvfs_rl::begin_iteration();
    domain = new HazardDomain(Self::kAsymmetric);
    for (int i = 0; i < kNodes; ++i) {
      node[i] = new TestNode(i);
      node[i]->payload($) = i;
    }
    (void)domain->exchange(node[0]);
    static_cast<Self*>(this)->set_up();
  }
  void set_up() {}
  void tear_down() {}

  void after() {
    // A node parked by an addition's retire waits for the next change's
    // retire: make that change (publishing nothing new).
    domain->retire(nullptr);
    const HazardNode* const last = domain->current();
    for (int i = 0; i < kNodes; ++i) {
      if (node[i] == last) RL_ASSERT(node[i]->destroyed == 0);
      else if (static_cast<Self*>(this)->was_published(i)) RL_ASSERT(node[i]->destroyed == 1);
      else RL_ASSERT(node[i]->destroyed <= 1);
    }
    static_cast<Self*>(this)->tear_down();
    for (auto*& n : node) { delete n; n = nullptr; }
    delete domain;
    domain = nullptr;
    qvfs_rl::end_iteration();
  }

  // A thread that reads and then ends (its record goes back at thread exit).
  void read_once() {
    {
      HazardDomain::Guard g(*domain);
      walk(g.get());
    }
    qvfs_rl::run_thread_exit();
  }
  // The writer: publish node i, retire what it replaced.
  void publish(int i) { domain->retire(domain->exchange(node[i])); }
};

// Two readers and a writer.
struct TwoReaders : Scenario<TwoReaders, 3> {
  bool was_published(int i) const { return i <= 1; }
  void thread(unsigned t) {
    if (t < 2) read_once();
    else publish(1);
  }
};

// An addition's retire parks the node it replaced (retire_later); another
// writer's retire takes it and covers it with its own ordering and scan,
// in whichever order the two publish.
struct Parking : Scenario<Parking, 3> {
  bool was_published(int i) const { return i <= 2; }
  void thread(unsigned t) {
    if (t == 0) read_once();
    else if (t == 1) domain->retire_later(domain->exchange(node[1]));
    else publish(2);
  }
};

// A reader nests two guards (two slots of its record) while the writer
// publishes twice: the outer guard's node must outlive the inner one's walk.
struct Nesting : Scenario<Nesting, 2> {
  bool was_published(int i) const { return i <= 2; }
  void thread(unsigned t) {
    if (t == 0) {
      {
        HazardDomain::Guard outer(*domain);
        {
          HazardDomain::Guard inner(*domain);
          walk(inner.get());
          walk(outer.get());
        }
        walk(outer.get());
      }
      qvfs_rl::run_thread_exit();
    } else {
      publish(1);
      publish(2);
    }
  }
};

// Deeper than the record's slots: the last level pins the node.
struct Pinning : Scenario<Pinning, 2> {
  bool was_published(int i) const { return i <= 1; }
  void nest(unsigned level) {
    HazardDomain::Guard g(*domain);
    if (level < qv::shared::fs::detail::ReaderRecord::kSlots) nest(level + 1);
    walk(g.get());
  }
  void thread(unsigned t) {
    if (t == 0) {
      nest(0);
      qvfs_rl::run_thread_exit();
    } else {
      publish(1);
    }
  }
};

// A pinned node as the only holder of a retired node: the reader's guards
// in slots announce node 0; then the writer publishes twice while the
// reader's deepest guard pins, so that a node it pins may be replaced and
// retired with only the pin to keep it. The writer waits for a relaxed
// flag, which orders nothing between the two threads: it only keeps the
// reader's long way through its slots out of the window searched.
struct PinReplaced : Scenario<PinReplaced, 2> {
  rl::atomic<int>* slots_taken = nullptr;
  bool was_published(int i) const { return i <= 2; }
  void set_up() { slots_taken = new rl::atomic<int>(0); }
  void tear_down() { delete slots_taken; }
  void nest(unsigned level) {
    if (level == qv::shared::fs::detail::ReaderRecord::kSlots)
      slots_taken->store(1, rl::mo_relaxed, $);
    HazardDomain::Guard g(*domain);
    if (level < qv::shared::fs::detail::ReaderRecord::kSlots) nest(level + 1);
    walk(g.get());
  }
  void thread(unsigned t) {
    if (t == 0) {
      nest(0);
      qvfs_rl::run_thread_exit();
    } else {
      while (slots_taken->load(rl::mo_relaxed, $) == 0) rl::yield(1, $);
      publish(1);
      publish(2);
    }
  }
};

// Re-entry: node 0's destroy function opens a guard on its own thread and
// then publishes node 2 and retires node 1, which may run a pass nested in
// the pass (or retire) that destroys node 0.
struct Reentry : Scenario<Reentry, 3> {
  static Reentry* self;
  bool was_published(int i) const { return i <= 2; }
  void set_up() {
    self = this;
    node[0]->on_destroy = [](TestNode&) {
      {
        HazardDomain::Guard g(*self->domain);
        walk(g.get());
      }
      self->publish(2);
    };
  }
  void thread(unsigned t) {
    if (t < 2) read_once();
    else publish(1);
  }
};
Reentry* Reentry::self = nullptr;

// The asymmetric mode, the reader's thread without a record yet: a writer
// that finds no record taken after its publication skips the barrier, and
// a claim it did not see must make the reader see the new node. A retire
// that does find the record taken has no barrier to be had here: it keeps
// node 0 (the fenced fallback), hence at most one destruction.
struct Unclaimed : Scenario<Unclaimed, 2> {
  static constexpr bool kAsymmetric = true;
  bool was_published(int) const { return false; }
  void thread(unsigned t) {
    if (t == 0) read_once();
    else publish(1);
  }
};

// The switch to the fenced mode: in the asymmetric mode no barrier is to
// be had here, so the first retire that needs one (the reader's record is
// taken) switches the domain, and keeps its node. A node published after
// the writer saw that refusal was read tagged by every reader: its retire
// needs no barrier, and it must be reclaimed like any other.
struct FencedSwitch : Scenario<FencedSwitch, 2> {
  static constexpr bool kAsymmetric = true;
  bool after_refusal[kNodes] = {};
  bool was_published(int) const { return false; }
  void tear_down() {
    const HazardNode* const last = domain->current();
    for (int i = 0; i < kNodes; ++i)
      if (after_refusal[i] && node[i] != last) RL_ASSERT(node[i]->destroyed == 1);
  }
  void thread(unsigned t) {
    if (t == 0) {
      read_once();
    } else {
      for (int i = 1; i <= 3; ++i) {
        after_refusal[i] = qvfs_rl::g_barrier_refusals != 0;
        publish(i);
      }
    }
  }
};

// The switch with a parked node and a node in transit: node 0 is published
// before any switch, so a reader may read it unfenced. The writer parks it;
// its next retire (of a node it does not park) finds the reader's record
// taken and no barrier, and switches; a later retire, of a node published
// after the switch, takes the parked node, which still needs a barrier (a
// reader may have read it unfenced) and so is kept. A second writer's
// change is in transit meanwhile. The reader claims its record first (on a
// guard of another domain), the writers start once it has, and the reader
// opens its guard once the first writer's third retire is done (a relaxed
// flag, which orders nothing between the threads): the switch is decided
// with the record taken, and what the reader may still read of node 0 is
// what the memory model lets a load read late.
struct ParkedSwitch : Scenario<ParkedSwitch, 3> {
  static constexpr bool kAsymmetric = true;
  HazardDomain* other = nullptr;
  rl::atomic<int>* step = nullptr;
  bool was_published(int) const { return false; }
  void set_up() {
    other = new HazardDomain(false);
    step = new rl::atomic<int>(0);
  }
  void tear_down() {
    delete other;
    delete step;
  }
  void thread(unsigned t) {
    if (t == 0) {
      { HazardDomain::Guard g(*other); }  // the claim
      step->store(1, rl::mo_relaxed, $);
      read_once();
    } else if (t == 1) {
      while (step->load(rl::mo_relaxed, $) == 0) rl::yield(1, $);
      domain->retire_later(domain->exchange(node[1]));
      domain->retire_unparked(domain->exchange(node[2]));
      domain->retire_unparked(domain->exchange(node[3]));
      domain->retire(domain->exchange(node[4]));
    } else {
      while (step->load(rl::mo_relaxed, $) == 0) rl::yield(1, $);
      publish(5);
    }
  }
};

// A retire of nothing but the parked node (retire(nullptr), as the next
// change's retire does when it replaces nothing): node 0, read unfenced by
// the reader, still needs its barrier, and with none to be had is kept.
struct ParkedAlone : Scenario<ParkedAlone, 2> {
  static constexpr bool kAsymmetric = true;
  bool was_published(int) const { return false; }
  void thread(unsigned t) {
    if (t == 0) {
      read_once();
    } else {
      domain->retire_later(domain->exchange(node[1]));
      domain->retire(nullptr);
    }
  }
};

// The parked node changes hands: one writer publishes node 1 (its
// exchange writes the node's own fields), another replaces and parks it,
// a third takes it with a retire of nothing else. The node's fields must
// reach the third through the park and the take: a race on them otherwise.
struct ParkedTaken : Scenario<ParkedTaken, 3> {
  bool was_published(int i) const { return i <= 2; }
  void thread(unsigned t) {
    if (t == 0) domain->retire_later(domain->exchange(node[1]));
    else if (t == 1) domain->retire_later(domain->exchange(node[2]));
    else domain->retire(nullptr);
  }
};

// Not a check: the page-protection barrier is a function's static, built
// on its first use, and two writers of a scenario that both reach it first
// would nest its initialisation (Relacy's threads are fibers of one
// thread). One execution of this builds it with one writer only.
struct BuildBarrier : Scenario<BuildBarrier, 2> {
  static constexpr bool kAsymmetric = true;
  rl::atomic<int>* step = nullptr;
  bool was_published(int) const { return false; }
  void set_up() { step = new rl::atomic<int>(0); }
  void tear_down() {
    RL_ASSERT(qvfs_rl::g_barrier_refusals != 0);
    delete step;
  }
  void thread(unsigned t) {
    if (t == 0) {
      {
        HazardDomain::Guard g(*domain);
        step->store(1, rl::mo_seq_cst, $);
        while (step->load(rl::mo_seq_cst, $) != 2) rl::yield(1, $);
      }
      qvfs_rl::run_thread_exit();
    } else {
      while (step->load(rl::mo_seq_cst, $) != 1) rl::yield(1, $);
      publish(1);
      step->store(2, rl::mo_seq_cst, $);
    }
  }
};

// A claim from a new block: the static block is full, so the reader's first
// guard claims from a block that it adds. It claims on a guard of another
// domain first, so that the claim (hundreds of steps: a block's records are
// built one by one) does not make the writer's publication come first in
// almost every schedule; the writer waits for a relaxed flag, which orders
// nothing between the two threads.
struct NewBlock : Scenario<NewBlock, 2> {
  HazardDomain* other = nullptr;
  rl::atomic<int>* claimed = nullptr;
  bool was_published(int i) const { return i <= 1; }
  void set_up() {
    const unsigned capacity = qv::shared::fs::detail::reader_record_capacity();
    for (unsigned i = 0; i < capacity; ++i) {
      bool one = false;
      (void)claim_reader_record(one);
    }
    qvfs_rl::forget_set_up_thread();
    other = new HazardDomain(false);
    claimed = new rl::atomic<int>(0);
  }
  void tear_down() {
    delete other;
    delete claimed;
  }
  void thread(unsigned t) {
    if (t == 0) {
      { HazardDomain::Guard g(*other); }  // the claim
      claimed->store(1, rl::mo_relaxed, $);
      read_once();
    } else {
      while (claimed->load(rl::mo_relaxed, $) == 0) rl::yield(1, $);
      publish(1);
    }
  }
};

template <typename S>
bool run(const char* name, rl::scheduler_type_e search, unsigned iterations) {
  rl::test_params p;
  p.search_type = search;
  p.iteration_count = iterations;
  p.context_bound = 2;
  p.execution_depth_limit = 200000;
  static std::ostream quiet(nullptr);  // no progress lines
  p.progress_stream = &quiet;
  std::printf("%s: started\n", name);
  const bool ok = rl::simulate<S>(p);
  qvfs_rl::abandon_iteration();
  // The verdict is the last line; relacy.sh trusts it only with an exit
  // status that agrees (a crash after it, at exit, is no verdict).
  std::printf("%s: %s, %llu iterations\n", name, ok ? "no counterexample" : "COUNTEREXAMPLE",
              static_cast<unsigned long long>(p.stop_iteration));
  std::fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  // Line-buffered even into a file: Relacy's report (std::cout, synced
  // with stdio) and the verdict survive a crash that follows them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string which = argc > 1 ? argv[1] : "all";
  const unsigned n = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 20000;
  bool ok = true, any = false;
  auto pick = [&](const char* name) {
    const bool yes = which == "all" || which == name;
    any = any || yes;
    return yes;
  };
  {
    rl::test_params p;
    p.iteration_count = 1;
    static std::ostream quiet(nullptr);
    p.output_stream = &quiet;
    p.progress_stream = &quiet;
    const bool built = rl::simulate<BuildBarrier>(p);
    qvfs_rl::abandon_iteration();
    if (!built) {
      std::printf("the barrier's set-up run failed\n");
      return 3;
    }
  }
  if (pick("two-readers")) ok = run<TwoReaders>("two-readers", rl::random_scheduler_type, n) && ok;
  if (pick("parking")) ok = run<Parking>("parking", rl::random_scheduler_type, n) && ok;
  if (pick("nesting")) ok = run<Nesting>("nesting", rl::random_scheduler_type, n) && ok;
  if (pick("pinning")) ok = run<Pinning>("pinning", rl::random_scheduler_type, n) && ok;
  if (pick("reentry")) ok = run<Reentry>("reentry", rl::random_scheduler_type, n) && ok;
  if (pick("new-block")) ok = run<NewBlock>("new-block", rl::random_scheduler_type, n) && ok;
  if (pick("pin-replaced")) ok = run<PinReplaced>("pin-replaced", rl::random_scheduler_type, n) && ok;
  if (pick("fenced-switch")) ok = run<FencedSwitch>("fenced-switch", rl::random_scheduler_type, n) && ok;
  if (pick("parked-switch")) ok = run<ParkedSwitch>("parked-switch", rl::random_scheduler_type, n) && ok;
  if (pick("parked-alone")) ok = run<ParkedAlone>("parked-alone", rl::random_scheduler_type, n) && ok;
  if (pick("parked-taken")) ok = run<ParkedTaken>("parked-taken", rl::random_scheduler_type, n) && ok;
  if (pick("unclaimed")) ok = run<Unclaimed>("unclaimed", rl::random_scheduler_type, n) && ok;
  if (!any) {
    std::fprintf(stderr, "unknown scenario %s\n", which.c_str());
    return 2;
  }
  return ok ? 0 : 1;
}
