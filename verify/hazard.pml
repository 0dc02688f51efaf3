/* Model of the hazard-slot reclamation protocol of src/hazard_domain.{h,cpp}.
 *
 * Readers open nested guards on the published node (a slot per level, then
 * pins taken under the spare slot past K levels); writers publish a new node
 * (xchg) and retire the old one; any thread may request a reclaim pass: the
 * request counter (epoch) is raised, the pass takes the whole retired stack
 * in hand, scans it, pushes back what is held, repeats while the epoch moved,
 * then destroys what it found free. verify/README.md lists the properties
 * and the seeded mutants; scripts/verify.sh runs them.
 *
 * Configuration (cpp defines): NR readers, NW writers, M publications per
 * writer, K slots per record, DEPTH nested guards per reader; TSO: x86-TSO
 * with the writers' membarrier (else every step is sequentially consistent);
 * REENTER: a destructor opens a guard and requests a pass on the destroying
 * thread; PARK: writer 0's changes park the node they replace (retire_later),
 * which another writer's retire or writer 0's next park takes; LAST_NULL: writer 0 publishes null last; STOP: a reader may stop for
 * ever inside its guards; TWICE: each reader runs its guards twice in turn;
 * B: store-buffer entries. MUT_*: seeded faults.
 *
 * The readers' records are taken for the whole run, so every retire here
 * needs its FENCE'; the retire that finds no other record taken and skips
 * it is verify/records.pml's (SCAN, BLOCKS, FORK) and Relacy's (unclaimed).
 *
 * Granularity: every access to shared state is one atomic step, together
 * with the thread-local work that follows it up to the next shared access
 * (which no other thread can observe). Ghost checks ride along.
 */

#ifndef NR
#define NR 2
#endif
#ifndef NW
#define NW 1
#endif
#ifndef M
#define M 2
#endif
#ifndef K
#define K 1
#endif
#ifndef DEPTH
#define DEPTH 1
#endif
#ifndef B
#define B 2
#endif

#define NONE 255
/* Node ids 1..NN, 0 is null: one id more than nodes can be alive at once,
 * so the allocator (lowest free id) never waits, and an id is reused as soon
 * as its node is destroyed (ABA). */
#define NN (NW * M + 1)
#define NT (NR + NW)          /* threads: readers 0..NR-1, then writers */
#ifdef REENTER
#define NREC (NR + NW)        /* writers run guards inside destructors */
#else
#define NREC NR
#endif
#define NS (K + 1)            /* slots per record; the last is the spare */
#define SLOTIDX(r, d) ((r) * NS + (d))

/* life of a node (ghost) */
#define FREE 0
#define LIVE 1                /* published */
#define REPLACED 2            /* no longer published, not destroyed yet */

byte source = 1;
byte slot[NREC * NS];
byte pins[NN + 1];
byte next[NN + 1];            /* links of the retired stack */
byte retired = 0;             /* its head */
byte parked = 0;              /* retire_later's node, not yet scanned (PARK) */
byte epoch = 0;

/* ghosts */
byte state[NN + 1];
byte gen[NN + 1];             /* incarnation of an id, bumped at each reuse */
byte walkers[NN + 1];         /* guards on it, from their successful re-read to their return */
byte abandoned[NN + 1];       /* guards that announced it, retried, and still owe their request */
short seen[NN + 1];           /* passes under way that took it in hand: bit 2 tid + level */
bool retiring[NN + 1];        /* its writer between the xchg and the push (or the destruction) */
byte inrounds = 0;            /* passes between their epoch load and their check of it */
byte finished = 0;
byte ti, tj;                  /* scratch inside atomic steps, always left 0 */

#ifdef TSO
byte buf_idx[NREC * B];       /* per-record FIFO store buffers (plain slot stores) */
byte buf_val[NREC * B];
byte buf_len[NREC];
#endif

#define ALIVE(n, g) ((n) == 0 || (state[n] != FREE && gen[n] == (g)))
#define GONE(n, g) (gen[n] != (g) || state[n] == FREE)
/* one bit per pass level of each thread: a pass nested in a destructor does
 * not answer for the nodes of the pass around it */
#define SEENBIT(L) (1 << (2 * tid + (L)))
/* the passes that have n in hand, but for the checking call's own (level L) */
#define OTHERS_PASS(n, L) (seen[n] & ~SEENBIT(L))
/* NO_PROMISE leaves out the promise's checks (to show what the end-state
 * check alone catches) */
#ifdef NO_PROMISE
#define PROMISED(c) skip
#else
#define PROMISED(c) assert(c)
#endif
/* NO_SETTLE leaves out only the check after a retried guard's request */
#if defined(NO_PROMISE) || defined(NO_SETTLE)
#define SETTLED(c) skip
#else
#define SETTLED(c) assert(c)
#endif

/* ---------------------------------------------------------------- memory */

#ifdef TSO
inline flush_one(r) {
  slot[buf_idx[r * B]] = buf_val[r * B];
  ti = 0;
  do
  :: ti + 1 < buf_len[r] ->
     buf_idx[r * B + ti] = buf_idx[r * B + ti + 1];
     buf_val[r * B + ti] = buf_val[r * B + ti + 1];
     ti++
  :: else -> break
  od;
  buf_idx[r * B + buf_len[r] - 1] = 0;
  buf_val[r * B + buf_len[r] - 1] = 0;
  buf_len[r]--;
  ti = 0
}
/* a locked instruction or seq_cst store drains the thread's own buffer */
inline flush_own(r) {
  if
  :: r != NONE ->
     do
     :: buf_len[r] > 0 -> flush_one(r)
     :: else -> break
     od
  :: else
  fi
}
/* membarrier: a full barrier on every thread */
inline flush_all() {
  tj = 0;
  do
  :: tj < NREC ->
     do
     :: buf_len[tj] > 0 -> flush_one(tj)
     :: else -> break
     od;
     tj++
  :: else -> break
  od;
  tj = 0
}
/* a plain store goes into the own buffer; a full buffer waits for a drain */
#define ROOM(r) (buf_len[r] < B)
inline put(r, idx, v) {
  buf_idx[r * B + buf_len[r]] = idx;
  buf_val[r * B + buf_len[r]] = v;
  buf_len[r]++
}
/* a slot load by the owner of record r reads its newest buffered store first */
inline load_slot(r, idx, v) {
  v = slot[idx];
  if
  :: r != NONE ->
     ti = 0;
     do
     :: ti < buf_len[r] ->
        if :: buf_idx[r * B + ti] == idx -> v = buf_val[r * B + ti] :: else fi;
        ti++
     :: else -> break
     od;
     ti = 0
  :: else
  fi
}
#else
#define ROOM(r) true
inline flush_own(r) { skip }
inline put(r, idx, v) { slot[idx] = v }
inline load_slot(r, idx, v) { v = slot[idx] }
#endif

/* a store to slot i still in its owner's buffer */
#ifdef TSO
#if B > 2
#error PENDING covers buffers of at most 2 entries
#endif
#define PENDING(i) ((buf_len[(i) / NS] > 0 && buf_idx[(i) / NS * B] == (i)) || \
                    (buf_len[(i) / NS] > 1 && buf_idx[(i) / NS * B + 1] == (i)))
#else
#define PENDING(i) false
#endif

/* ghost: anyone still holding n (a guard inside, pins, a slot whose value in
 * memory is n with no store to it still buffered), or owing a request for
 * it. A clear still in its owner's buffer holds nothing: its owner has let
 * go; an announcement still in a buffer holds nothing yet. */
inline held_now(n, res) {
  res = (walkers[n] > 0 || pins[n] > 0 || abandoned[n] > 0);
  ti = 0;
  do
  :: ti < NREC * NS -> res = res || (slot[ti] == n && !PENDING(ti)); ti++
  :: else -> break
  od;
  ti = 0
}

/* ------------------------------------------------------------- is_held */

/* is_held(n) as a loop of steps (every slot of every record, one load each,
 * then the pins); the caller's loop runs SCAN_STEP options until `held` is
 * decided, then TAIL runs in the same step as the last load. */
/* Where no guard can reach the pin path, the spare slots stay null: the
 * scan passes over them without a step. */
#if DEPTH > K || defined(REENTER)
#define SKIP_SPARE(hr) skip
#else
#define SKIP_SPARE(hr) if :: hr % NS == K -> hr++ :: else fi
#endif

#ifdef MUT_PINS_FIRST
#define SCAN_STEPS(n, GUARD, TAIL) \
  :: atomic { GUARD && hr == 0 && !pinsread -> pinsread = true; held = (pins[n] != 0); \
       if :: held -> hr = 0; pinsread = false; TAIL :: else fi } \
  :: atomic { GUARD && pinsread && hr < NREC * NS -> load_slot(rec, hr, hv); \
       if :: hv == n -> held = true :: else fi; hv = 0; hr++; SKIP_SPARE(hr); \
       if :: held || hr == NREC * NS -> hr = 0; pinsread = false; TAIL :: else fi }
#else
#define SCAN_STEPS(n, GUARD, TAIL) \
  :: atomic { GUARD && hr < NREC * NS -> load_slot(rec, hr, hv); \
       if :: hv == n -> held = true; hv = 0; hr = 0; TAIL :: else -> hv = 0; hr++; SKIP_SPARE(hr) fi } \
  :: atomic { GUARD && hr == NREC * NS -> hr = 0; held = (pins[n] != 0); TAIL }
#endif

/* ------------------------------------------------------------- passes */

/* the next id after v in the set mask, or NN + 1 */
#define NEXT_IN(mask, v) \
  v++; \
  do \
  :: v <= NN && !((mask) & (1 << v)) -> v++ \
  :: else -> break \
  od

inline destroy(n) {
  assert(state[n] == REPLACED);   /* not destroyed twice, never while published */
  assert(pins[n] == 0);
  state[n] = FREE;
  seen[n] = 0;
  next[n] = 0
}

/* the rounds end: the thread answers no longer for what it pushed back,
 * only for what it found free, until it destroys it.  While no pass is
 * between its epoch load and its check, the epoch's value matters to nobody:
 * it is kept at 0 so that states differing only there are one. */
#define ROUNDS_END(L) \
  e[L] = 0; \
  ti = 1; \
  do \
  :: ti <= NN -> \
     if :: !(fr[L] & (1 << ti)) -> seen[ti] = seen[ti] & ~SEENBIT(L) :: else fi; \
     ti++ \
  :: else -> break \
  od; \
  ti = 0; \
  inr[L] = false; \
  inrounds--; \
  if :: inrounds == 0 -> epoch = 0 :: else fi

#ifdef MUT_NO_REPEAT
#define REPEAT_CHECK(L) atomic { ROUNDS_END(L); break }
#else
#define REPEAT_CHECK(L) atomic { if :: epoch == e[L] -> ROUNDS_END(L); break :: else fi }
#endif

/* the classification of the node just scanned, then the next one */
#define CLASSIFY(L) \
  if :: held -> kp[L] = kp[L] | (1 << pn[L]) :: else -> fr[L] = fr[L] | (1 << pn[L]) fi; \
  held = false; \
  NEXT_IN(tk[L], pn[L])

/* request_reclaim's rounds, with the locals of level L (0: a pass, 1: a pass
 * nested inside a destructor's pass) */
/* MUT_EPOCH_LATE: the epoch is loaded after the scan, just before the
 * push back, instead of before the exchange */
#ifdef MUT_EPOCH_LATE
#define EPOCH_EARLY(L) skip
#define EPOCH_LATE(L) e[L] = epoch
#else
#define EPOCH_EARLY(L) e[L] = epoch
#define EPOCH_LATE(L) skip
#endif
inline rounds(L) {
  do
  :: atomic { EPOCH_EARLY(L); if :: !inr[L] -> inr[L] = true; inrounds++ :: else fi };
     atomic {                          /* taken = retired.exchange(null) */
       flush_own(rec);
       do
       :: retired != 0 ->
          assert(state[retired] == REPLACED);  /* never taken after destruction */
          seen[retired] = seen[retired] | SEENBIT(L);
          tk[L] = tk[L] | (1 << retired);
          pn[L] = retired;
          retired = next[retired];
          next[pn[L]] = 0
       :: else -> break
       od;
       pn[L] = 0;
       NEXT_IN(tk[L], pn[L])
     };
     do                                /* scan what is in hand */
     :: atomic { pn[L] > NN -> tk[L] = 0; break }
     SCAN_STEPS(pn[L], pn[L] <= NN, CLASSIFY(L))
     od;
     atomic {                          /* push back the held ones: one chain, one CAS */
       EPOCH_LATE(L);
       flush_own(rec);
       pn[L] = 0;
       NEXT_IN(kp[L], pn[L]);
       do
       :: pn[L] > NN -> break
       :: else ->
          assert(state[pn[L]] == REPLACED);
          next[pn[L]] = retired;
          retired = pn[L];
          NEXT_IN(kp[L], pn[L])
       od;
       kp[L] = 0;
       pn[L] = 0
     };
     REPEAT_CHECK(L)
  od
}

/* destroy what the pass found free, after all its rounds; BODY is what the
 * destructor does then (it may re-enter) */
#define DESTROY_FREE(L, BODY) \
  atomic { pn[L] = 0; NEXT_IN(fr[L], pn[L]) }; \
  do \
  :: atomic { pn[L] > NN -> pn[L] = 0; break } \
  :: atomic { pn[L] <= NN -> destroy(pn[L]); fr[L] = fr[L] & ~(1 << pn[L]) }; \
     BODY \
     atomic { NEXT_IN(fr[L], pn[L]) } \
  od

/* The old pass, for the mutant that brings it back: only the caller that
 * raises the counter from zero runs passes, in place on the shared list,
 * destroying as it goes; a request arriving meanwhile only raises the
 * counter, and the runner repeats. */
#define OLD_REQUEST(C, L, BODY) \
  if \
  :: atomic { C -> flush_own(rec); e[L] = epoch; epoch++ }; \
     if \
     :: e[L] == 0 -> \
        do \
        :: atomic { e[L] = epoch; pn[L] = retired; \
             do :: pn[L] != 0 -> tk[L] = tk[L] | (1 << pn[L]); pn[L] = next[pn[L]] \
                :: else -> break od; \
             NEXT_IN(tk[L], pn[L]) }; \
           do \
           :: atomic { pn[L] > NN -> tk[L] = 0; break } \
           SCAN_STEPS(pn[L], pn[L] <= NN, hr = NONE) \
           :: atomic { hr == NONE && held -> hr = 0; held = false; NEXT_IN(tk[L], pn[L]) } \
           :: atomic { hr == NONE && !held -> hr = 0; \
                if \
                :: retired == pn[L] -> retired = next[pn[L]] \
                :: else -> \
                   ti = retired; \
                   do :: next[ti] == pn[L] -> next[ti] = next[pn[L]]; break \
                      :: else -> ti = next[ti] od; \
                   ti = 0 \
                fi; \
                destroy(pn[L]) }; \
              BODY \
              atomic { NEXT_IN(tk[L], pn[L]) } \
           od; \
           atomic { \
             flush_own(rec); \
             if \
             :: epoch == e[L] -> epoch = 0; e[L] = 0; break \
             :: else -> epoch = epoch - e[L] \
             fi \
           } \
        od \
     :: else -> e[L] = 0 \
     fi \
  :: else \
  fi

/* ------------------------------------------------------------- guards */

/* Guard locals of level G: gp its node, gg the node's incarnation when read,
 * rt retried, pd pinned; `depth` is the thread's guard depth (owner-private:
 * the code keeps it in the thread's TLS, beside the record pointer). */

#ifdef MUT_NO_RETRY_REQUEST
#define RETRIED(G) false
#else
#define RETRIED(G) rt[G]
#endif

/* A guard that retried left nodes it had announced: a writer may have seen
 * one of them held and pushed it, so the guard owes a request for them. ab
 * keeps their incarnations: row 0 for the reader's own guards, row 1 for a
 * destructor's guard. */
#define ABROW(G) ((G) == DLV)
/* Promptness is stated at the moment of release: what lets a node go
 * unreleased past the call's return is another thread having it in hand
 * at that moment, or still when the call returns (a pass under way, or the
 * writer that replaced it, before its push). */
#define IN_HAND(n, G) (retiring[n] || OTHERS_PASS(n, ABROW(G)))
#define ABANDON(G) \
  if \
  :: gp[G] != 0 -> \
     if :: ab[ABROW(G) * (NN + 1) + gp[G]] == 0 -> abandoned[gp[G]]++ :: else fi; \
     ab[ABROW(G) * (NN + 1) + gp[G]] = gg[G]; \
     abx[ABROW(G) * (NN + 1) + gp[G]] = IN_HAND(gp[G], G) \
  :: else \
  fi

/* After the retried guard's request: each node it left is destroyed by now,
 * unless someone else holds it or owes for it, or another thread had it in
 * hand at the failed re-read that released it, or has it now. */
#define SETTLE(G) \
  tj = 1; \
  do \
  :: tj <= NN -> \
     if \
     :: ab[ABROW(G) * (NN + 1) + tj] != 0 -> \
        abandoned[tj]--; \
        held_now(tj, hb); \
        SETTLED(GONE(tj, ab[ABROW(G) * (NN + 1) + tj]) || state[tj] == LIVE || hb || \
               abx[ABROW(G) * (NN + 1) + tj] || IN_HAND(tj, G)); \
        ab[ABROW(G) * (NN + 1) + tj] = 0; \
        abx[ABROW(G) * (NN + 1) + tj] = false; \
        hb = false \
     :: else \
     fi; \
     tj++ \
  :: else -> break \
  od; \
  tj = 0

/* the re-read that decides: walk gp, or retry with the new node */
#define REREAD(G, ONWARD) \
  gq = source; \
  if \
  :: gq == gp[G] -> \
     gg[G] = gen[gq]; gq = 0; \
     if :: gp[G] != 0 -> walkers[gp[G]]++ :: else fi; \
     ONWARD; \
     break \
  :: else -> ABANDON(G); gp[G] = gq; gg[G] = gen[gq]; rt[G] = true; gq = 0 \
  fi

/* the thread's depth rises before the retried guard's request, so that a
 * destructor's guard on this thread takes the next slot */
#ifdef MUT_DEPTH_LATE
#define DEPTH_EARLY skip
#define DEPTH_LATE depth++
#else
#define DEPTH_EARLY depth++
#define DEPTH_LATE skip
#endif

#ifdef MUT_NO_REREAD
#define SLOT_ENTRY(G) \
  do \
  :: atomic { ROOM(rec) -> put(rec, SLOTIDX(rec, depth), gp[G]); \
       if :: gp[G] != 0 -> walkers[gp[G]]++ :: else fi; DEPTH_EARLY; break } \
  od
#else
#define SLOT_ENTRY(G) \
  do \
  :: atomic { ROOM(rec) -> put(rec, SLOTIDX(rec, depth), gp[G]) }; \
     atomic { REREAD(G, DEPTH_EARLY) } \
  od
#endif

/* the pin is raised before the spare slot is cleared (MUT_PIN_CLEAR_FIRST:
 * the other way round) */
#ifdef MUT_PIN_CLEAR_FIRST
#define PIN_AND_CLEAR(G) \
  atomic { flush_own(rec); slot[SLOTIDX(rec, K)] = 0 }; \
  if \
  :: atomic { gp[G] != 0 -> flush_own(rec); assert(ALIVE(gp[G], gg[G])); pins[gp[G]]++; pd[G] = true; depth++ } \
  :: atomic { else -> pd[G] = true; depth++ } \
  fi
#else
#define PIN_AND_CLEAR(G) \
  if \
  :: atomic { gp[G] != 0 -> flush_own(rec); assert(ALIVE(gp[G], gg[G])); pins[gp[G]]++ } \
  :: else \
  fi; \
  atomic { flush_own(rec); slot[SLOTIDX(rec, K)] = 0; pd[G] = true; depth++ }
#endif

#define GUARD_ENTER(G, REQ) \
  if \
  :: atomic { depth < K -> gp[G] = source; gg[G] = gen[gp[G]] }; \
     SLOT_ENTRY(G); \
     REQ(RETRIED(G)); \
     atomic { SETTLE(G); DEPTH_LATE; rt[G] = false } \
  :: atomic { depth >= K -> gp[G] = source; gg[G] = gen[gp[G]] }; \
     do \
     :: atomic { flush_own(rec); slot[SLOTIDX(rec, K)] = gp[G] }; \
        atomic { REREAD(G, skip) } \
     od; \
     PIN_AND_CLEAR(G); \
     REQ(RETRIED(G)); \
     atomic { SETTLE(G); rt[G] = false } \
  fi

/* The last guard on a node to leave: the node is destroyed by now, unless
 * it is still published, someone else holds it or owes for it, or another
 * thread had it in hand at the exit's load of the published pointer (the
 * moment of release), or has it now. */
#define RELEASE_MOMENT(G) rx[G] = (gp[G] != 0 && IN_HAND(gp[G], G))
#define PROMISE(G) \
  if \
  :: gp[G] != 0 -> \
     walkers[gp[G]]--; \
     held_now(gp[G], hb); \
     PROMISED(GONE(gp[G], gg[G]) || state[gp[G]] == LIVE || hb || rx[G] || IN_HAND(gp[G], G)); \
     hb = false \
  :: else \
  fi; \
  gp[G] = 0; gg[G] = 0; pd[G] = false; need = false; rx[G] = false

#ifdef MUT_NO_EXIT_REQUEST
#define EXIT_NEEDS(G) false
#else
#define EXIT_NEEDS(G) (gq != gp[G])
#endif

/* the pin is lowered before the published pointer is loaded
 * (MUT_UNPIN_LOAD_FIRST: the other way round) */
#ifdef MUT_UNPIN_LOAD_FIRST
#define UNPIN(G) \
  atomic { gq = source; need = (gq != gp[G]); gq = 0; RELEASE_MOMENT(G) }; \
  atomic { flush_own(rec); assert(ALIVE(gp[G], gg[G])); depth--; pins[gp[G]]--; \
    if :: !need -> PROMISE(G) :: else fi }
#else
#define UNPIN(G) \
  atomic { flush_own(rec); assert(ALIVE(gp[G], gg[G])); depth--; pins[gp[G]]-- }; \
  atomic { gq = source; need = (gq != gp[G]); gq = 0; RELEASE_MOMENT(G); \
    if :: !need -> PROMISE(G) :: else fi }
#endif

/* the walk is checked at its end: a node destroyed during it stays destroyed
 * (or its id has a new incarnation) */
#define GUARD_EXIT(G, REQ) \
  if \
  :: !pd[G] -> \
     atomic { ROOM(rec) -> assert(ALIVE(gp[G], gg[G])); depth--; put(rec, SLOTIDX(rec, depth), 0) }; \
     atomic { gq = source; need = EXIT_NEEDS(G); gq = 0; RELEASE_MOMENT(G); \
       if :: !need -> PROMISE(G) :: else fi } \
  :: pd[G] && gp[G] != 0 -> UNPIN(G) \
  :: pd[G] && gp[G] == 0 -> \
     atomic { depth--; gq = source; need = (gq != gp[G]); gq = 0; if :: !need -> PROMISE(G) :: else fi } \
  fi; \
  if \
  :: need -> REQ(true); atomic { PROMISE(G) } \
  :: else \
  fi

/* ------------------------------------------------------------- requests */

#define DLV DEPTH             /* guard level used by a destructor */

#ifdef MUT_OLD_RUNNER
inline request1(C) { OLD_REQUEST(C, 1, skip;) }
#else
inline request1(C) {
  if
  :: atomic { C -> flush_own(rec); epoch++ };
     rounds(1);
     DESTROY_FREE(1, skip;)
  :: else
  fi
}
#endif

/* A destructor that re-enters: a guard of its own on the destroying thread
 * (whose exit may request a pass), then a request; the destructors of such a
 * nested pass do not re-enter again. */
#ifdef REENTER
#define DESTRUCTOR_BODY \
  if \
  :: rec != NONE -> \
     GUARD_ENTER(DLV, request1); \
     GUARD_EXIT(DLV, request1) \
  :: else \
  fi; \
  request1(true);
#else
#define DESTRUCTOR_BODY
#endif

#ifdef MUT_OLD_RUNNER
inline request0(C) { OLD_REQUEST(C, 0, DESTRUCTOR_BODY) }
#else
inline request0(C) {
  if
  :: atomic { C -> flush_own(rec); epoch++ };
     rounds(0);
     DESTROY_FREE(0, DESTRUCTOR_BODY)
  :: else
  fi
}
#endif

#define THREAD_LOCALS \
  byte tid, rec; \
  byte depth = 0; \
  byte gp[DEPTH + 1], gg[DEPTH + 1], gq; \
  bool rt[DEPTH + 1], pd[DEPTH + 1], rx[DEPTH + 1]; \
  byte e[2], tk[2], kp[2], fr[2], pn[2]; \
  bool inr[2]; \
  byte hr, hv; \
  byte ab[2 * (NN + 1)]; \
  bool abx[2 * (NN + 1)]; \
  bool held, hb, need, pinsread

#ifdef STOP
#define MAYSTOP if :: goto end_stopped :: skip fi
#else
#define MAYSTOP skip
#endif

/* retire's scan of one node n (none when 0) after the barrier: pushes it on
 * the retired stack when held (h; the writer answers no longer for it),
 * else keeps it in hand to destroy it */
#if defined(MUT_WRITER_BLOCKS)
#define WAIT_FREE(n) \
  if :: held -> atomic { held_now(n, hb); !hb -> hb = false; held = false } :: else fi;
#elif defined(MUT_WRITER_SPINS)
#define WAIT_FREE(n) \
  do \
  :: atomic { hr == NONE -> hr = 0; if :: !held -> break :: else -> held = false fi } \
  SCAN_STEPS(n, hr != NONE, hr = NONE) \
  od;
#else
#define WAIT_FREE(n)
#endif
inline SCAN_ONE(n, h) {
  if
  :: n != 0 ->
     do
     :: atomic { hr == NONE -> hr = 0; break }
     SCAN_STEPS(n, hr != NONE, hr = NONE)
     od;
     WAIT_FREE(n)
     if
     :: atomic { !held -> h = false }  /* still the writer's: it destroys it */
     :: atomic { held -> flush_own(rec); next[n] = retired; retired = n; held = false;
                 retiring[n] = false; h = true }
     fi
  :: else
  fi
}

/* ------------------------------------------------------------- threads */

proctype reader(byte me) {
  THREAD_LOCALS;
  byte turns = 0;
  tid = me; rec = me;
again:
  GUARD_ENTER(0, request0);
#if DEPTH >= 2
  GUARD_ENTER(1, request0);
#if DEPTH >= 3
  GUARD_ENTER(2, request0);
  MAYSTOP;
  GUARD_EXIT(2, request0);
#endif
  MAYSTOP;
  GUARD_EXIT(1, request0);
#endif
  MAYSTOP;
  GUARD_EXIT(0, request0);
#ifdef TWICE
  /* a second walk in turn, on the same record */
  if :: turns == 0 -> turns = 1; goto again :: else fi;
#endif
  finished++;
  goto done;
end_stopped:
  false;                      /* stopped inside its guards, for ever */
done:
  skip
}

proctype writer(byte w) {
  THREAD_LOCALS;
  byte i = 0, nn, old, og, pk, pg;
  bool sh, ph;
  tid = NR + w;
#ifdef REENTER
  rec = NR + w;
#else
  rec = NONE;
#endif
  do
  :: atomic {                  /* under the writers' mutex: build the node, publish it (xchg) */
       i < M ->
       nn = 1;
       do :: state[nn] != FREE -> nn++ :: else -> break od;
#ifdef LAST_NULL
       if :: i == M - 1 && w == 0 -> nn = 0 :: else fi;
#endif
       flush_own(rec);
       old = source;
       og = gen[old];
       source = nn;
       if :: nn != 0 -> state[nn] = LIVE; gen[nn]++ :: else fi;
       if :: old != 0 -> state[old] = REPLACED; retiring[old] = true :: else fi;
       nn = 0;
       i++
     };
     /* the mutex released: retire(old), or under PARK for writer 0's
      * changes (additions), retire_later(old) */
#ifdef PARK
     if
     :: old != 0 && w == 0 ->
        atomic { pk = parked; pg = gen[pk]; parked = old };
        old = pk; og = pg; pk = 0; pg = 0
     :: else ->
        atomic { pk = parked; pg = gen[pk]; parked = 0 }
     fi;
#endif
     if
     :: old != 0 || pk != 0 ->
#if defined(TSO) && !defined(MUT_NO_FENCE)
        d_step { flush_all() };            /* membarrier */
#endif
        SCAN_ONE(old, sh);
#ifdef MUT_PARK_UNSCANNED
        ph = false;                        /* the parked node taken as free */
#else
        SCAN_ONE(pk, ph);
#endif
        /* the nodes found free are destroyed, then a pass runs if one was pushed */
        if
        :: old != 0 && !sh -> atomic { retiring[old] = false; destroy(old) }; DESTRUCTOR_BODY skip
        :: else
        fi;
        if
        :: pk != 0 && !ph -> atomic { retiring[pk] = false; destroy(pk) }; DESTRUCTOR_BODY skip
        :: else
        fi;
#ifdef MUT_RETIRE_NO_REQUEST
        skip;                              /* pushed, and no pass requested */
#else
        if :: sh || ph -> request0(true) :: else fi;
#endif
        atomic {
          /* destroyed before retire returns, unless someone still holds it or
           * owes for it, or another thread's pass under way has it */
          held_now(old, hb);
          PROMISED(old == 0 || GONE(old, og) || hb || OTHERS_PASS(old, 0));
          held_now(pk, hb);
          PROMISED(pk == 0 || GONE(pk, pg) || hb || OTHERS_PASS(pk, 0));
          hb = false; old = 0; og = 0; pk = 0; pg = 0; sh = false; ph = false
        }
     :: else
     fi
  :: else -> break
  od;
  finished++
}

#ifdef TSO
/* the store buffers drain to memory at any time, oldest store first */
#define DRAIN(r) :: d_step { buf_len[r] > 0 -> flush_one(r) }
active proctype drain() {
end_drain:
  do
  DRAIN(0)
#if NREC > 1
  DRAIN(1)
#endif
#if NREC > 2
  DRAIN(2)
#endif
#if NREC > 3
  DRAIN(3)
#endif
#if NREC > 4
  DRAIN(4)
#endif
#if NREC > 5
  DRAIN(5)
#endif
  od
}
#endif

/* when every thread has finished: nothing left behind, but a parked node
 * (the next change's retire takes it) */
active proctype at_end() {
  byte n;
end_wait:
  finished == NT;
  assert(retired == 0);
  n = 1;
  do
  :: n <= NN -> assert(state[n] != REPLACED || n == parked); n++
  :: else -> break
  od
}

init {
  byte r;
  atomic {
    state[1] = LIVE;
    gen[1] = 1;
    r = 0;
    do :: r < NR -> run reader(r); r++ :: else -> break od;
    r = 0;
    do :: r < NW -> run writer(r); r++ :: else -> break od
  }
}
