/* Model of the reader records of src/reader_records.{h,cpp}: the tagged free
 * list, the taken bitmap against the writers' scan, block publication, and
 * the fork child's rebuild. verify/README.md lists the properties and the
 * mutants; scripts/verify.sh runs them.
 *
 * One configuration define picks what runs:
 *   FREELIST  three threads, each claims a record and gives it back, on a
 *             list of three: no record is handed out twice, and at the end
 *             the list holds every record once.
 *   SCAN      a reader claims a record, walks the published node under a
 *             guard and gives the record back; a writer publishes, reads the
 *             bitmaps and fences only if a record is taken, then scans
 *             (bitmap word, then the slots of the set bits) and destroys the
 *             old node if no slot holds it. The walk must not meet a
 *             destroyed node.
 *   BLOCKS    as SCAN with two readers, the static block full: each reader's
 *             claim finds the list empty and adds block 1 (one wins the CAS);
 *             nobody reads a block before it is initialised.
 *   FORK      the forking thread F holds its record and a one-guard record,
 *             each with a guard on the published node; another thread T
 *             claims and gives back records; F forks at any point of T. In
 *             the child only F runs: the rebuild, then a child thread's
 *             claim and a child writer's publication and scan while F walks.
 *   TAKEBACK  thread A claims a record, walks a guard, and either gives the
 *             record back or not (a first claim in the last round of thread
 *             exit), then ends; thread B starts, with A's id once A has
 *             ended or with another, claims, walks and gives back; K takes
 *             back what ended threads left taken (bitmap word, owner word,
 *             the kernel's answer, CAS of the owner word, slots cleared,
 *             record given back) while a writer publishes and scans. No walk
 *             meets a destroyed node and no record is handed out twice,
 *             whichever id B gets and wherever K stalls.
 * Not modelled: whether a claim that found the list empty builds a block at
 * all (the builder's second look at the list once its CAS has won, and the
 * wait while a published block's records are being pushed, g_filling): they
 * decide how many blocks there are, never what a claim or a scan reads.
 * TSO: x86-TSO with the writer's membarrier (slot stores go through a store
 * buffer; locked instructions drain it). Else sequentially consistent.
 * MUT_NO_TAG, MUT_BIT_LATE, MUT_PUBLISH_EARLY, MUT_FORK_DROP_OWN,
 * MUT_CHECK_EARLY, MUT_TAKEBACK_CLEAR_LATE (the take-back clears the slots
 * after giving the record back), MUT_TAKEBACK_PLAIN_STORE (its owner swap a
 * plain store, not a CAS), MUT_TAKEBACK_NO_GENERATION (its CAS compares the
 * thread id alone): mutants.
 *
 * The record layout after the blocks change: a block is published by a
 * seq_cst CAS of a pointer to it, fully initialised; the free list's head
 * holds an index and a tag raised by every change (wide enough never to
 * wrap: the model's tag is unbounded in the states it reaches). Every access
 * to shared state is one atomic step; ghosts ride along.
 */

#define NONE 255
#define NOBODY 255

#if defined(FREELIST)
#define S0 3                 /* records of the static block */
#define S1 0                 /* records of block 1 */
#define NTHR 3
#elif defined(SCAN)
#define S0 2
#define S1 0
#define NTHR 1
#elif defined(BLOCKS)
#define S0 1
#define S1 2
#define NTHR 2
#elif defined(FORK)
#define S0 4
#define S1 0
#define NTHR 3               /* F, T, and the child's claimer */
#elif defined(TAKEBACK)
#define S0 2
#define S1 0
#define NTHR 3               /* A, B and the taker K (the writer has no record) */
#else
#error pick FREELIST, SCAN, BLOCKS, FORK or TAKEBACK
#endif
#define NREC (S0 + S1)
#define BLOCK_OF(r) ((r) >= S0)

/* the records */
byte link[NREC];
byte head_idx = 0;
byte head_tag = 0;
bool taken[NREC];               /* the taken bitmap (a block's bits are one word) */
byte slot[NREC];              /* one slot per record is enough here */
bool blk1 = false;            /* g_blocks[1] published */

/* the published node and its readers' protocol, reduced to what the records
 * carry: 1 published first, 2 by the writer */
byte source = 1;
bool destroyed[3];

#if defined(TAKEBACK)
/* the owner word: the claimer's thread id (0: none) and the generation that
 * every claim raises; and which thread ids are alive (1 and 2) */
byte rec_tid[NREC];
byte rec_gen[NREC];
bool tid_alive[3];
#define STAMP(r) rec_tid[r] = mytid; rec_gen[r]++
#define UNSTAMP(r) rec_tid[r] = 0
#else
#define STAMP(r) skip
#define UNSTAMP(r) skip
#endif

/* ghosts */
byte owner[NREC];             /* the thread a record is handed to */
bool blk1_init = false;       /* block 1's records and bitmap initialised */
bool forked = false;          /* the child runs: only F (and the child's threads) */
bool rebuilt = false;
byte finished = 0;
byte ti;

#ifdef MUT_NO_TAG
#define RAISE_TAG skip
#else
#define RAISE_TAG head_tag++
#endif

/* a read of block 1's memory after its pointer was seen */
#define INITIALISED(r) assert(!BLOCK_OF(r) || blk1_init)

/* ------------------------------------------------------------- memory */

#ifdef TSO
/* per-thread FIFO buffers of plain slot stores, two entries (the writer,
 * thread NTHR, makes no plain store) */
byte buf_idx[(NTHR + 1) * 2];
byte buf_val[(NTHR + 1) * 2];
byte buf_len[NTHR + 1];
inline flush_one(t) {
  slot[buf_idx[t * 2]] = buf_val[t * 2];
  buf_idx[t * 2] = buf_idx[t * 2 + 1]; buf_val[t * 2] = buf_val[t * 2 + 1];
  buf_idx[t * 2 + 1] = 0; buf_val[t * 2 + 1] = 0;
  buf_len[t]--
}
inline flush_own(t) {
  do :: buf_len[t] > 0 -> flush_one(t) :: else -> break od
}
inline flush_all() {
  ti = 0;
  do
  :: ti < NTHR -> flush_own(ti); ti++
  :: else -> break
  od;
  ti = 0
}
#define ROOM(t) (buf_len[t] < 2)
inline put(t, idx, v) {
  buf_idx[t * 2 + buf_len[t]] = idx; buf_val[t * 2 + buf_len[t]] = v; buf_len[t]++
}
#else
inline flush_own(t) { skip }
inline flush_all() { skip }
#define ROOM(t) true
inline put(t, idx, v) { slot[idx] = v }
#endif

/* ------------------------------------------------------- the free list */

/* pop: r gets a record, or NONE when the list is empty */
inline pop(me, r) {
  do
  :: atomic { flush_own(me); h = head_idx; ht = head_tag };
     if
     :: h == NONE -> r = NONE; break
     :: else
     fi;
     atomic { INITIALISED(h); nx = link[h] };   /* may be another's record by now */
     atomic {
       flush_own(me);
       if
       :: head_idx == h && head_tag == ht ->
          head_idx = nx; RAISE_TAG;
          assert(owner[h] == NOBODY);           /* never handed out twice */
          owner[h] = me; r = h; h = 0; ht = 0; nx = 0;
          break
       :: else -> h = 0; ht = 0; nx = 0
       fi
     }
  od
}

/* push the chain first .. last (linked already) */
inline push(me, first, last) {
  do
  :: atomic { flush_own(me); h = head_idx; ht = head_tag };
     atomic { link[last] = h };
     atomic {
       flush_own(me);
       if
       :: head_idx == h && head_tag == ht -> head_idx = first; RAISE_TAG; h = 0; ht = 0; break
       :: else -> h = 0; ht = 0
       fi
     }
  od
}

/* add block 1 when the list is empty: built, then published by one CAS;
 * its first record is the caller's, the others go on the list */
inline add_block(me, r) {
#ifdef MUT_PUBLISH_EARLY
  atomic {
    if
    :: !blk1 -> blk1 = true; won = true
    :: else -> won = false
    fi
  };
  if
  :: won -> atomic { blk1_init = true }   /* too late: already published */
  :: else
  fi;
#else
  atomic {
    flush_own(me);
    if
    :: !blk1 -> blk1_init = true; blk1 = true; won = true   /* init, then the CAS */
    :: else -> won = false                                   /* the loser frees its copy */
    fi
  };
#endif
  if
  :: won ->
     atomic { owner[S0] = me; r = S0 };
     if
     :: S1 > 1 -> fb = S0 + 1; push(me, fb, NREC - 1); fb = 0
     :: else
     fi
  :: else -> r = NONE
  fi;
  won = false
}

/* a claim: a record off the list (or a new block), then its bit by a
 * seq_cst RMW and a fence (one step here), before any slot store */
inline claim(me, r) {
  do
  :: pop(me, r);
     if
     :: r != NONE -> break
     :: else
     fi;
#if S1 > 0
     add_block(me, r);
     if
     :: r != NONE -> break
     :: else
     fi
#else
     assert(false)                              /* configurations have enough records */
#endif
  od;
#ifndef MUT_BIT_LATE
  atomic { flush_own(me); INITIALISED(r); STAMP(r); taken[r] = true }   /* owner, then the bit */
#endif
}

/* give back a record whose slots are null: clear the bit, then push */
inline release(me, r) {
  atomic { flush_own(me); assert(owner[r] == me); owner[r] = NOBODY; UNSTAMP(r); taken[r] = false };
  push(me, r, r)
}

/* ------------------------------------------------------------ guards */

/* announce the published node in the record's slot, re-read, retry */
inline guard_enter(me, r, p) {
  p = source;
  do
  :: atomic { ROOM(me) -> put(me, r, p) };
     atomic { if :: source == p -> break :: else -> p = source fi }
  od;
#ifdef MUT_BIT_LATE
  atomic { flush_own(me); taken[r] = true };     /* after the guard's entry */
#endif
  skip
}

inline walk(p) {
  assert(p == 0 || !destroyed[p])
}

inline guard_exit(me, r, p) {
  atomic { ROOM(me) -> walk(p); put(me, r, 0) };
  p = 0
}

/* ------------------------------------------------------------ writer */

/* whether any record is taken, block by block (pointer, bitmap word); the
 * writer has no record of its own */
inline check_taken() {
  atomic {
    any = false; ti = 0;
    do
    :: ti < S0 -> any = any || taken[ti]; ti++
    :: else -> break
    od;
    ti = 0
  };
#if S1 > 0
  if
  :: !any ->
     atomic { seen1 = blk1; if :: seen1 -> INITIALISED(S0) :: else fi };
     if
     :: seen1 ->
        atomic {
          ti = S0;
          do
          :: ti < NREC -> any = any || taken[ti]; ti++
          :: else -> break
          od;
          ti = 0
        }
     :: else
     fi;
     seen1 = false
  :: else
  fi
#endif
}

/* publish node 2; fence unless no record is taken (read after the
 * publication); scan block by block (pointer, bitmap word, slots of the set
 * bits); destroy node 1 if no slot holds it */
inline writer_body(me) {
#ifdef MUT_CHECK_EARLY
  check_taken();                                /* before the publication */
  atomic { flush_own(me); old = source; source = 2 };
#else
  atomic { flush_own(me); old = source; source = 2 };
  check_taken();
#endif
  if
  :: any -> d_step { flush_all() }              /* membarrier; nothing in SC */
  :: else                                       /* no other record: no barrier */
  fi;
  any = false;
  held = false;
  b = 0;
  do
  :: b == 0 || (b == 1 && S1 > 0) ->
     if
     :: b == 1 -> atomic { seen1 = blk1; if :: seen1 -> INITIALISED(S0) :: else fi }
     :: else -> seen1 = true
     fi;
     if
     :: !seen1 -> break                          /* blocks are contiguous */
     :: else
     fi;
     atomic {                                     /* the bitmap word */
       w = 0; ti = 0;
       do
       :: ti < NREC -> if :: BLOCK_OF(ti) == b && taken[ti] -> w = w | (1 << ti) :: else fi; ti++
       :: else -> break
       od;
       ti = 0
     };
     s = 0;
     do
     :: s < NREC && !(w & (1 << s)) -> s++
     :: s < NREC && (w & (1 << s)) -> atomic { if :: slot[s] == old -> held = true :: else fi; s++ }
     :: s == NREC -> break
     od;
     b++
  :: else -> break
  od;
  if
  :: !held -> destroyed[old] = true             /* else the reclamation leaves it */
  :: else
  fi;
  b = 0; s = 0; w = 0; held = false; old = 0; seen1 = false
}

#define LOCALS \
  byte h, ht, nx, fb; bool won; byte r, r2, p, p2; \
  byte old, b, s, w; bool held, seen1, any; byte mytid

/* ------------------------------------------------------------ threads */

#if defined(FREELIST)
#define T_ID NONE
proctype thr(byte me) {
  LOCALS;
  claim(me, r);
  release(me, r);
  finished++
}
/* when all have given their records back, the list holds each record once */
active proctype at_end() {
  byte n = 0, i, seen = 0;
end_wait:
  finished == NTHR;
  i = head_idx;
  do
  :: i != NONE ->
     assert(n < NREC && !(seen & (1 << i)));
     seen = seen | (1 << i); n++; i = link[i]
  :: else -> break
  od;
  assert(n == NREC)
}
#elif defined(SCAN) || defined(BLOCKS)
#define T_ID NONE
proctype reader(byte me) {
  LOCALS;
  claim(me, r);
  guard_enter(me, r, p);
  guard_exit(me, r, p);
  release(me, r);
  finished++
}
proctype writer(byte me) {
  LOCALS;
  writer_body(me);
  finished++
}
#elif defined(FORK)
#define F_ID 0
#define T_ID 1
#define C_ID 2
/* F: its record, a guard on it, a one-guard record with a guard; forks */
proctype forker() {
  LOCALS;
  byte i;
  claim(F_ID, r);
  guard_enter(F_ID, r, p);
  claim(F_ID, r2);
  guard_enter(F_ID, r2, p2);
  /* fork(): the child has F alone. Rebuild: F's record and its chain keep
   * their bits; every other record is freed, its slot nulled */
  atomic {
    flush_own(F_ID);
    forked = true;
    head_idx = NONE;
    i = NREC;
    do
    :: i > 0 ->
       i--;
#ifdef MUT_FORK_DROP_OWN
       if
       :: i == r ->
#else
       if
       :: i == r || i == r2 ->
#endif
          taken[i] = true
       :: else ->
          slot[i] = 0; taken[i] = false; owner[i] = NOBODY;
          link[i] = head_idx; head_idx = i
       fi
    :: else -> break
    od;
#ifdef TSO
    buf_len[T_ID] = 0;            /* T's buffered stores die with T */
    buf_idx[T_ID * 2] = 0; buf_val[T_ID * 2] = 0; buf_idx[T_ID * 2 + 1] = 0; buf_val[T_ID * 2 + 1] = 0;
#endif
    head_tag = 0;
    rebuilt = true
  };
  walk(p2);
  walk(p);
  guard_exit(F_ID, r2, p2);
  release(F_ID, r2);
  guard_exit(F_ID, r, p);
  release(F_ID, r);
  finished++
}
/* T: a thread of the parent, stopped for ever by the fork wherever it is */
proctype other() provided (!forked) {
  LOCALS;
  claim(T_ID, r);
  guard_enter(T_ID, r, p);
  guard_exit(T_ID, r, p);
end_t:
  release(T_ID, r)
}
/* the child's threads: a claim, and a writer */
proctype child() provided (rebuilt) {
  LOCALS;
  claim(C_ID, r);
  release(C_ID, r);
  finished++
}
proctype child_writer() provided (rebuilt) {
  LOCALS;
  writer_body(NTHR);
  finished++
}
#elif defined(TAKEBACK)
#define T_ID NONE
#define A_ID 0
#define B_ID 1
#define K_ID 2
proctype thread_a() {
  LOCALS;
  mytid = 1;
  claim(A_ID, r);
  guard_enter(A_ID, r, p);
  guard_exit(A_ID, r, p);
  if
  :: release(A_ID, r)
  :: skip                                       /* claimed in the last exit round */
  fi;
  /* A ends (its stores drained by the way out through the kernel, before
   * the kernel answers that it is gone); its id may be reused */
  atomic { flush_own(A_ID); tid_alive[1] = false };
  finished++
}
proctype thread_b() {
  LOCALS;
  atomic {
    if
    :: !tid_alive[1] -> mytid = 1               /* A's id, A having ended */
    :: mytid = 2
    fi;
    tid_alive[mytid] = true
  };
  claim(B_ID, r);
  guard_enter(B_ID, r, p);
  guard_exit(B_ID, r, p);
  release(B_ID, r);
  finished++
}
/* the take-back: every record whose bit is set, its owner word read, the
 * kernel asked whether that thread id is alive, the word swapped from the
 * value read */
proctype taker() {
  LOCALS;
  byte i = 0, kt, kg;
  bool t;
  do
  :: i < NREC ->
     atomic { flush_own(K_ID); t = taken[i] };
     if
     :: t ->
        atomic { kt = rec_tid[i]; kg = rec_gen[i] };
        if
        :: kt != 0 && !tid_alive[kt] ->
#if defined(MUT_TAKEBACK_PLAIN_STORE)
           atomic { flush_own(K_ID); rec_tid[i] = 0; won = true };
#elif defined(MUT_TAKEBACK_NO_GENERATION)
           atomic {
             flush_own(K_ID);
             if :: rec_tid[i] == kt -> rec_tid[i] = 0; won = true :: else -> won = false fi
           };
#else
           atomic {
             flush_own(K_ID);
             if
             :: rec_tid[i] == kt && rec_gen[i] == kg -> rec_tid[i] = 0; won = true
             :: else -> won = false
             fi
           };
#endif
           if
           :: won ->
#ifndef MUT_TAKEBACK_CLEAR_LATE
              atomic { ROOM(K_ID) -> put(K_ID, i, 0) };
#endif
              atomic { flush_own(K_ID); owner[i] = NOBODY; taken[i] = false };
              push(K_ID, i, i);
#ifdef MUT_TAKEBACK_CLEAR_LATE
              atomic { ROOM(K_ID) -> put(K_ID, i, 0) };
#endif
              skip
           :: else
           fi;
           won = false
        :: else
        fi;
        kt = 0; kg = 0
     :: else
     fi;
     t = false;
     i++
  :: else -> break
  od;
  finished++
}
proctype writer(byte me) {
  LOCALS;
  writer_body(me);
  finished++
}
#endif

#ifdef TSO
active proctype drain() {
end_drain:
  do
  :: d_step { buf_len[0] > 0 -> flush_one(0) }
#if NTHR > 1
  :: d_step { buf_len[1] > 0 -> flush_one(1) }
#endif
#if NTHR > 2
  :: d_step { buf_len[2] > 0 -> flush_one(2) }
#endif
  od
}
#endif

init {
  atomic {
    ti = 0;
    do
    :: ti < NREC -> owner[ti] = NOBODY; link[ti] = (ti + 1 < S0 -> ti + 1 : NONE); ti++
    :: else -> break
    od;
    ti = 0;
#if defined(BLOCKS)
    /* the static block full: its record held by a thread that sleeps */
    owner[0] = 254; taken[0] = true; head_idx = NONE;
#endif
#if defined(FREELIST)
    run thr(0); run thr(1); run thr(2)
#elif defined(SCAN)
    run reader(0); run writer(NTHR)
#elif defined(BLOCKS)
    run reader(0); run reader(1); run writer(NTHR)
#elif defined(FORK)
    run forker(); run other(); run child(); run child_writer()
#elif defined(TAKEBACK)
    tid_alive[1] = true;
    run thread_a(); run thread_b(); run taker(); run writer(NTHR)
#endif
  }
}
