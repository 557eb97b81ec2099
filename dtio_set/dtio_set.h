/*
 * qorv_dtio_set: datasets that span many files (sets).
 *
 * A set is a folder (by convention NAME.dioset/) holding manifest.json and
 * the shards, ordinary dataset files that every reader of the core library
 * still opens one by one.  The manifest names each shard by a path relative
 * to the folder and records its byte size, its header's CRC-32 and its
 * counts, so that a missing, truncated or replaced shard is refused at open
 * with a message naming it.  docs/format.md describes the manifest.
 *
 * Global record IDs are 64-bit and run through the shards in manifest order:
 * record r of shard k is firstId[k] + r, firstId[0] = 0 and firstId[k + 1] =
 * firstId[k] + nRecs[k].  A set may hold more than 2^31 records and more
 * than 2^32 bytes; each shard stays below 2^31 bytes, as every dataset file.
 *
 * The cycle: eDIOSetOpen, eDIOSetSetUp, eDIOSetDataByID (or the list IDs of
 * eDIOSetListIds / eDIOSetEpochOrder, or a list's cursor: eDIOSetRewind,
 * eDIOSetNext), eDIOSetClose.
 *
 * This library uses the core only through its public functions
 * (dtio/dtio.h), the host services, and set-up's rules on outputs and the
 * epoch word that it shares with the core and the Python module.  It keeps no global state, takes no locks and prints
 * nothing; one set is used by one thread at a time.  Every status is DIO_OK
 * (0) or a negative DIO_ERR_* code of dtio/dtio.h.  Link qorv_dtio_set (the
 * installed CMake package's qorv::dtio_set, pkg-config qorv_dtio_set).
 *
 * Compiles as C99 and as C++.
 */
#ifndef QORV_DTIO_SET_H
#define QORV_DTIO_SET_H

#include <stdint.h>

#include "dtio/dtio.h"

#if defined(_WIN32)
#  if defined(QORV_DTIO_SET_BUILD)
#    define DIOSET_API __declspec(dllexport)
#  else
#    define DIOSET_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define DIOSET_API __attribute__((visibility("default")))
#else
#  define DIOSET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DIOSet DIOSet; /* opaque */

/* Set-up modes of eDIOSetSetUp. */
#define DIOSET_FILE   0 /* records stay in the shard files */
#define DIOSET_MEMORY 1 /* records loaded, every input */
#define DIOSET_PACKED 2 /* records loaded, only the selected inputs */
/* Or'ed into the mode: every shard's whole file is checked against the
 * manifest's CRC-32C, also the shards served from their files. */
#define DIOSET_VERIFY 0x100

/* Flags of eDIOSetOpenWith. */
#define DIOSET_OUTSIDE_LINKS 1 /* shard paths may be symbolic links that lead
                                  outside the set's folder */
#define DIOSET_PARTIAL 2       /* a partial set (a cache being filled): shards
                                  whose files are missing are absent; see
                                  "Partial sets" below */

/* Limits of what a manifest may hold (refused beyond them at open).  A
 * manifest of DIOSET_MAX_SHARDS shards as the library writes them takes
 * about 165 MB (some 160 bytes a shard), within the byte limit.  Reading a
 * manifest takes its size plus about 90 bytes a shard (and each path past 15
 * bytes) while it is parsed, the shards taken one at a time; an open set
 * keeps about 350 bytes a shard besides its paths, and the open needs
 * another 80 a shard while it checks them: 2^20 shards take about 600 MB at
 * their open, the text of their manifest included. */
#define DIOSET_MAX_MANIFEST_BYTES (256 * 1024 * 1024) /* manifest.json size */
#define DIOSET_MAX_SHARDS 1048576                     /* shards in one set */
#define DIOSET_MAX_PATH 4096                          /* bytes of one shard path */

/* ---- Opening and closing ---------------------------------------------- */

/* Open a set: path is a set folder (its manifest.json is read), a manifest
 * file, or a single dataset file (opened as a set of one shard, its path as
 * given naming the shard).  The manifest is read strictly: its exact shape,
 * integers from 0 to 2^63 - 1, the totals equal to the sums over the
 * shards, shard paths relative (no absolute path, drive letter, ".", ".."
 * or empty component, no NUL, no path given twice).  Every shard is opened
 * beneath the set's folder: no component of its path may lead outside the
 * folder, symbolic links included (links that stay inside are followed;
 * host/qorv_file.h's nXDIOOpenIn), and only a regular file is taken, opened
 * so that a FIFO or a device never blocks (the manifest.json of a folder
 * likewise; a manifest or dataset file given as path may be a link).  A
 * refused shard is named with the reason, and nothing else about the file
 * it leads to.  Every shard is then checked: its size equals the manifest's
 * bytes, its 44 header bytes have the manifest's CRC-32, its header is a
 * dataset header (magic, recWords = 1 + nIn + nOut, counts not negative,
 * nSet[3] = nSet[0] + nSet[1]) whose nRecs, nIn, nOut and list lengths agree
 * with the manifest, and no two shards are the same file (a hard link, a
 * link inside the folder).  Which file each shard is (device, index, last
 * modification) is kept: set-up, eDIOSetReadRec and eDIOSetVerify refuse a
 * shard that was replaced or changed since (a change that leaves the
 * modification time as it was, within the file system's timestamp tick of
 * the change before, or set back by hand, is not seen that way; the
 * CRC-32C catches it where it is checked).  The whole file's CRC-32C of
 * the manifest (an optional member) is not read here: set-up checks it for
 * the shards it loads, and eDIOSetVerify for all.  No shard stays open:
 * eDIOSetSetUp opens them.
 * 0 with *set receiving the set; otherwise *set receives null, err (when
 * not null and errSize > 0) a one-line NUL-terminated message, cut to
 * errSize - 1 bytes, naming the shard or the manifest, and the code is:
 * -1 a null path or set; -133 a manifest or shard that cannot be opened or
 * was refused; -131 a manifest that is not a valid manifest, or a shard that
 * does not match it, holds no dataset header or is another shard's file;
 * -3 no memory. */
DIOSET_API int32_t eDIOSetOpen(const char *path, DIOSet **set, char *err, int32_t errSize);

/* eDIOSetOpen with flags: DIOSET_OUTSIDE_LINKS lets shard paths (and a
 * folder's manifest.json) be links that lead outside the folder, for a set
 * assembled from links on purpose.  -1 for other flags. */
DIOSET_API int32_t eDIOSetOpenWith(const char *path, int32_t flags, DIOSet **set, char *err, int32_t errSize);

/* A second set object of the same set as set: its manifest as read then
 * and its shards as checked then (the files are not read again, the
 * manifest not at all), so that a set-up of *again, or eDIOSetReadRec on it,
 * refuses a shard replaced or changed since set was opened.  Not set up.
 * 0; -1 a null set or again; -3. */
DIOSET_API int32_t eDIOSetOpenAgain(const DIOSet *set, DIOSet **again, char *err, int32_t errSize);

/* Release the set, every shard object it set up, and every pointer it
 * handed out.  Null is ignored.  Always 0. */
DIOSET_API int32_t eDIOSetClose(DIOSet *set);

/* The message of the set's last failure, "" when none (and for a null set);
 * valid until the next call on the set or eDIOSetClose. */
DIOSET_API const char *vpDIOSetError(const DIOSet *set);

/* ---- Shape -------------------------------------------------------------- */

/* Number of shards (at least 1), or -1 for a null set. */
DIOSET_API int32_t nDIOSetShards(const DIOSet *set);

/* Records of the set (list -1), or the length of list 0, 1, 2, or 3 (list 0
 * followed by list 1) summed over the shards, as the manifest counts them.
 * -1 for a null set or another list number. */
DIOSET_API int64_t lDIOSetNumRecs(const DIOSet *set, int32_t list);

/* Shard k (0 to nDIOSetShards - 1): *path its path as the manifest names it
 * (valid until eDIOSetClose), *firstId its first global ID, *nRecs its
 * records; each address may be null.  0; -1 for a null set or a bad k
 * (nothing written). */
DIOSET_API int32_t eDIOSetShardInfo(const DIOSet *set, int32_t k, const char **path,
                                    int64_t *firstId, int64_t *nRecs);

/* Shard k's header as eDIOSetOpen read it (*hdr, dataOff as stored) and its
 * size in bytes; each address may be null.  For a shard absent from a
 * partial set, the header its manifest entry describes (magic, counts,
 * nIn, nOut, recWords; tag and dataOff 0), until it is attached.  0; -1 for a null set or a bad k
 * (nothing written). */
DIOSET_API int32_t eDIOSetShardHeader(const DIOSet *set, int32_t k, DIOHdr *hdr, int64_t *bytes);

/* Record id (0 to lDIOSetNumRecs(set, -1) - 1) by position, as eDIOReadRec
 * gives it: its flag word, nIn inputs and nOut outputs as stored, into
 * words (1 + nIn + nOut words).  From the shard's file as the set checked
 * it: after set-up the file set-up opened; before, the file is opened
 * (beneath the folder, as at open) and kept open for the next read of the
 * same shard until another shard is read, set-up or eDIOSetClose, and a
 * file replaced or changed since eDIOSetOpen is refused.  0; -1 a null set
 * or words, an ID out of range; -133; -131 a failed read or a changed shard
 * (vpDIOSetError names the shard). */
DIOSET_API int32_t eDIOSetReadRec(DIOSet *set, int64_t id, uint32_t *words);

/* count consecutive records from id on (possibly across shards), each as
 * eDIOSetReadRec gives it, one after another into words (count x (1 + nIn
 * + nOut) words): before set-up one read of the file service per shard's
 * part.  0; the codes of eDIOSetReadRec (-1 also for a count past the set's
 * end); on failure words holds the records read before. */
DIOSET_API int32_t eDIOSetReadRecs(DIOSet *set, int64_t id, int64_t count, uint32_t *words);

/* eDIOSetReadRecs, with flags 0 (the same) or DIOSET_VERIFY: every shard
 * read from is also checked against the manifest's CRC-32C (where it has
 * one) without a pass of its own when the shard is read in order, from its
 * first record to its last, by calls of this kind: the CRC then goes along
 * with the reads (the header and any tail of the file are read for it), and
 * the call that reads the last record fails with -131 when the CRC
 * differs, so records of a bad shard were handed out by the calls before
 * (a caller writes them somewhere it can discard).  A call that starts
 * elsewhere in a shard not checked yet reads that file whole first, as
 * eDIOSetVerify.  A shard checked once (either way, or by eDIOSetVerify)
 * is not checked again.  After set-up the core serves the records and each
 * shard read from is checked whole first.  -1 also for other flags. */
DIOSET_API int32_t eDIOSetReadRecsWith(DIOSet *set, int64_t id, int64_t count, uint32_t *words, int32_t flags);

/* Read shard k (or, for k = -1, every shard) whole and check it against
 * the manifest: the file is the one eDIOSetOpen checked (not replaced or
 * changed since), and its bytes have the manifest's CRC-32C where the
 * manifest gives one (*verified, when not null, receives the number of
 * shards so checked; manifests written before the member existed give 0
 * and check identity only).  0; -1 a null set or a bad k; -133; -131 the
 * first shard that fails (vpDIOSetError names it); -3. */
DIOSET_API int32_t eDIOSetVerify(DIOSet *set, int32_t k, int32_t *verified);

/* ---- Set-up -------------------------------------------------------------- */

/* Set up every shard with eDIOSetUp in mode (DIOSET_FILE, _MEMORY or
 * _PACKED, DIOSET_VERIFY or'ed in to check every shard whole); selection (as eDIOSetUp's, null for every input) is used in
 * DIOSET_PACKED only.  memBudget (bytes; 0 = no limit) with DIOSET_MEMORY or
 * DIOSET_PACKED: the shards are taken in manifest order and each one whose
 * records and lists (4 bytes per record word held, 8 per list entry) fit in
 * what is left of the budget is loaded; the others are served in file mode
 * (a shard too large for the budget does not stop a later, smaller one).
 * Every shard is checked again before its set-up: it must be the file
 * eDIOSetOpen checked, not changed since (its last modification), and match
 * the manifest; the core opens that very file (on Linux through the
 * descriptor the check used).  Every shard loaded (in memory after set-up),
 * and with DIOSET_VERIFY every shard, is then checked against the
 * manifest's CRC-32C, when the manifest has one: over the bytes the core's
 * set-up read (the header probed, the records as read, then any tail of the
 * file read for it), or, for a shard whose records do not start right after
 * its header, by reading the file whole through the descriptor the check
 * used.  The findings of several shards are gathered as each shard's
 * set-up reads its records and merged at the end (see eDIOSetFindings), so
 * that a set-up reads each shard's bytes once in every mode (through the
 * file service's tap on the core's descriptor, host/qorv_file.h; a set-up
 * whose reads the tap cannot follow reads the records of lists 0 and 1
 * back for the merge instead, with the same findings).  The shards' list 0
 * is never shuffled
 * through their cursors: orders of a set come from eDIOSetEpochOrder.
 * A shard that the core cannot set up (one without records, or, in a set
 * with outputs, one with nothing in lists 0 and 1, as a shard of list 2
 * only, or, in a set of several shards, one whose set-up gives -167, as a
 * shard lacking a class of the set) is opened only and served by position
 * from its file: its records are read into a buffer of its own (the
 * selection of DIOSET_PACKED applied there), its lists are found at set-up
 * by reading its flag words.
 * In DIOSET_PACKED, the shards served from their files deliver the selected
 * inputs as well (eDIOSetVarSel), so that every shard delivers the same.
 * An earlier set-up is released first.  On failure everything taken is
 * released, the set is left not set up, and vpDIOSetError names the shard.
 * 0; -1 a null set or a bad mode; -133 a shard that no longer opens; -131 a
 * shard that was replaced or changed, no longer matches the manifest or its
 * CRC-32C, or a failed read; -3; -130 and
 * -167 as eDIOSetUp (for a shard, or for the merged findings: -130 when no
 * shard has a record in lists 0 and 1). */
DIOSET_API int32_t eDIOSetSetUp(DIOSet *set, int32_t mode, const uint32_t *selection,
                                uint64_t memBudget);

/* 1 when the shard k is held in memory after set-up, 0 when it is served
 * from its file, -1 when not set up or for a bad k. */
DIOSET_API int32_t nDIOSetShardInMemory(const DIOSet *set, int32_t k);

/* ---- Records ------------------------------------------------------------- */

/* Record id (0 to lDIOSetNumRecs(set, -1) - 1) as eDIODataByID delivers it
 * from its shard: *inputs (nInUsed words of that shard) and *outputs (nOut
 * floats), each address may be null.  The pointers point into the shard's
 * storage, valid as eDIODataByID's (in file mode until the next retrieval
 * from the same shard).  0; -1 a null set or an ID out of range; -130 not set
 * up; -131 a failed read (vpDIOSetError names the shard).  On failure both
 * receive null. */
DIOSET_API int32_t eDIOSetDataByID(DIOSet *set, int64_t id, void **inputs, float **outputs);

/* count records of global IDs ids[0..count) as eDIOSetDataByID delivers
 * them, copied: record i's inputs (the words each shard delivers: nIn, or
 * in DIOSET_PACKED the selected ones) to inputs + i x that many words, its
 * outputs to outputs + i x nOut floats.  The records are read shard by
 * shard, each shard's together: a shard served from its file in one read
 * of the file service (host/qorv_file.h's nXDIOReadBatch: out of the
 * mapping, or the system's reads issued together), a shard held in memory
 * copied with later records' lines fetched ahead.  0; -1 a null set, a
 * negative count, null arrays with count > 0 (inputs may be null without
 * inputs, outputs without outputs) or an ID out of range; -130 not set up;
 * -131 a failed read (a shard cut short since set-up; vpDIOSetError names
 * the shard and the record); -3 no memory for the call's scratch (20 bytes
 * a record, for at most 65,536 records, kept for the next call).  On
 * failure *failed (when not null) receives the index of the record that
 * failed (-1 for the arguments), and the arrays hold some of the records. */
DIOSET_API int32_t eDIOSetGather(DIOSet *set, const int64_t *ids, int64_t count, void *inputs, float *outputs,
                                 int64_t *failed);

/* The global IDs of list (0 to 3) in file order into ids, which must hold
 * lDIOSetNumRecs(set, list) values: shard after shard in manifest order,
 * each shard's list in its own file order; list 3 is the whole list 0
 * followed by the whole list 1 (a record in both appears twice).
 * 0; -1 a null set or ids, or a bad list; -130 not set up. */
DIOSET_API int32_t eDIOSetListIds(DIOSet *set, int32_t list, int64_t *ids);

/* The epoch order of list (0 to 3): n = lDIOSetNumRecs(set, list) global
 * IDs into ids, a function of (seed, epoch) only; shuffle == 0 gives the
 * file order.  0; -1; -130 not set up. */
DIOSET_API int32_t eDIOSetEpochOrder(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                     int32_t shuffle, int64_t *ids);

/* ---- Cursors --------------------------------------------------------------
 * Each list (0 to 3) has a cursor of its own: the order it was last rewound
 * to, held by the set (8 bytes per entry of the list, built at the rewind),
 * and the place of its next record.  After set-up every cursor stands at the
 * start of its list's file order (built at its first draw).  A cursor does
 * not wrap: at the end of its order it reports DIO_ERR_END until it is
 * rewound, so that the caller chooses the next epoch.  Set-up, a failed
 * set-up and eDIOSetClose release the cursors. */

/* Position list's cursor at the start of the order eDIOSetEpochOrder gives
 * for (list, seed, epoch, shuffle).  0; -1 a null set or a bad list; -130
 * not set up; -3 no memory for the order; on any failure but -1 and -130 the
 * cursor is left at the start of the file order. */
DIOSET_API int32_t eDIOSetRewind(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                 int32_t shuffle);

/* The next record of list's cursor: *id its global ID, *inputs and *outputs
 * as eDIOSetDataByID delivers them (each address may be null; with inputs
 * and outputs both null no record is read).  0; -1 a null set or a bad
 * list; -130 not set up; -136 (DIO_ERR_END) at the end of the order, also
 * for an empty list; -131 a failed read (the cursor stays on the record);
 * -3 no memory for a first draw's file order.  On failure *id receives -1
 * and both pointers null. */
DIOSET_API int32_t eDIOSetNext(DIOSet *set, int32_t list, int64_t *id, void **inputs,
                               float **outputs);

/* ---- Findings (after set-up) ---------------------------------------------
 * The findings of the whole set, merged over the shards: list counts and
 * per-output minima and maxima exact; the means over the records of lists 0
 * and 1 (each counted once) summed in double and rounded once to float, so
 * they are more accurate than a single file's running float sum (a set of
 * one shard gives that shard's own findings, bit for bit); classes in the
 * order of first appearance through the shards in manifest order; weights
 * from the merged means by the rules of eDIOSetUp, including those for
 * outputs that hold a NaN (no classes or probabilities, a NaN mean said by
 * DIO_NANMEAN in nDIOSetFlags, weight 1).  Pointers handed out stay valid
 * until the next set-up or eDIOSetClose. */

/* Each non-null pointer receives 1 when the set's outputs are classes,
 * probability vectors, one-hot codes, when statistics were computed (as
 * eDIOCheckFlags), else 0.  0; -130 for a null or not set-up set (all 0). */
DIOSET_API int32_t eDIOSetCheckFlags(const DIOSet *set, int32_t *classes, int32_t *probs,
                                     int32_t *onehot, int32_t *stats);

/* The same findings as DIO.flags bits: DIO_CLASSES, DIO_PROBS, DIO_ONEHOT,
 * DIO_STATS, and DIO_NANMEAN when a merged mean is not a number (an output
 * of lists 0 and 1 holds a NaN, or both infinities); no other bit is set.
 * -1 for a null or not set-up set. */
DIOSET_API int32_t nDIOSetFlags(const DIOSet *set);

/* nCls, the length of the statistics arrays (nOut, 2 when nOut is 1, 0
 * without outputs), or -1 when not set up. */
DIOSET_API int32_t nDIOSetNumCls(const DIOSet *set);

/* means, weights, minima, maxima: nCls floats each; each address may be
 * null.  With one output slot 1 stands for the complement 1 - x as in
 * eDIOSetUp's arrays: its mean and weight as eDIOGetFCPtrs gives them,
 * while its minimum and maximum hold 0, as outMin[1] and outMax[1] of a
 * file do (the complement's are 1.0f - maxs[0] and 1.0f - mins[0]).
 * 0; -130 when not set up or without statistics (all receive null). */
DIOSET_API int32_t eDIOSetFindings(const DIOSet *set, const float **means, const float **weights,
                                   const float **mins, const float **maxs);

/* Number of classes of the set, 0 when it is not a classification set; -1
 * when not set up. */
DIOSET_API int32_t nDIOSetNumClasses(const DIOSet *set);

/* Class k (0 to nDIOSetNumClasses - 1): *pattern its nOut floats, *count its
 * records in lists 0 and 1 over all shards; each address may be null.
 * 0; -1 a bad k (nothing written); -130 not set up. */
DIOSET_API int32_t eDIOSetClass(const DIOSet *set, int32_t k, const float **pattern,
                                int64_t *count);

/* Merged class index of record id, or -1 (not set up, not a classification
 * set, ID out of range, a failed read, or an output matching no class of the
 * set).  A record whose output its own shard never saw in lists 0 and 1 is
 * matched against the set's classes.  In file mode the record is read into
 * its shard's scratch buffer. */
DIOSET_API int32_t nDIOSetGetClass(DIOSet *set, int64_t id);

/* ---- Orders in windows of shards ------------------------------------------
 * Besides the full shuffle of eDIOSetEpochOrder, an epoch may be ordered so
 * that only a window of shards is needed at a time (docs/format.md, "Orders
 * in windows of shards", defines it bit for bit).  With w the epoch's word
 * (fmix(seed ^ fmix(epoch + 1)), fmix being SplitMix64's output function)
 * and sub(k) = fmix(w ^ fmix(k + 1)):
 * - the shards 0 .. S-1 are permuted by the forward swap loop with word
 *   sub(0) (the loop of eDIOSetEpochOrder: j = i + r() % (S - i));
 * - window j (from 0) is the shards perm[j*W] .. perm[min(S, (j+1)*W) - 1];
 *   its records are, shard after shard in that order, each shard's records
 *   of the list in file order (list 3: the shard's list 0, then its list 1),
 *   permuted by the same loop with word sub(j + 1);
 * - the epoch's order is window 0, window 1, ... one after the other.
 * A function of (seed, epoch, window) and the lists only; window >= S gives
 * one window of the whole list (not the order of eDIOSetEpochOrder). */

/* The epoch's shard permutation: nDIOSetShards(set) shard indices into perm.
 * 0; -1 a null set or perm. */
DIOSET_API int32_t eDIOSetShardOrder(const DIOSet *set, uint64_t seed, uint64_t epoch, int32_t *perm);

/* The records of list (0 to 3) in window j of width window (>= 1), in their
 * order within the epoch: as many global IDs as the window's shards hold in
 * the list (their manifest counts) into ids.  shuffle == 0: the shards in
 * manifest order and no record shuffled (for lists 0 to 2 the file order; a
 * window of list 3 holds each shard's list 0, then its list 1).  Only the
 * window's shards need to be set up (a partial set: attached).  0; -1 a
 * null set or ids, a bad list, window < 1, j outside the windows; -130 not
 * set up; -133 a shard of the window that holds records of the list and is
 * absent (vpDIOSetError names it). */
DIOSET_API int32_t eDIOSetWindowIds(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch, int32_t window,
                                    int64_t j, int32_t shuffle, int64_t *ids);

/* The whole epoch's order in windows of window shards: n =
 * lDIOSetNumRecs(set, list) global IDs into ids, its windows one after the
 * other (shuffle == 0 as eDIOSetWindowIds: the file order for lists 0 to
 * 2).  0; -1; -130; -133 as eDIOSetWindowIds. */
DIOSET_API int32_t eDIOSetEpochOrderInWindows(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                              int32_t shuffle, int32_t window, int64_t *ids);

/* ---- Partial sets ----------------------------------------------------------
 * A set opened with DIOSET_PARTIAL may lack shard files: a local cache of a
 * set that lives elsewhere, into which shards arrive (written under another
 * name, checked with eDIOSetCheckShardFile, renamed into place) and from
 * which they are removed again.  At open, a shard whose file cannot be
 * opened (missing, or not permitted) is absent; a file that is there is
 * checked as eDIOSetOpen checks it (and refused as it refuses it).  The
 * manifest is read and checked as for any set, and its counts give the
 * set's shape (lDIOSetNumRecs, eDIOSetShardInfo, eDIOSetShardEntry) whatever
 * is present.
 * A partial set is set up in DIOSET_FILE mode only (-1 for another mode),
 * and its shards are served by position from their files (as a shard the
 * core cannot set up: their lists read from their flag words); no findings
 * are merged (eDIOSetCheckFlags gives 0 for all four, eDIOSetFindings -130,
 * nDIOSetNumClasses 0, nDIOSetGetClass -1).  eDIOSetShardAttach makes a
 * shard that has arrived present (and set up, when the set is), and
 * eDIOSetShardDetach releases one (its file may then be removed).  A
 * record of an absent shard is refused with -133 naming it, and so are the
 * lists and orders that need one (eDIOSetListIds, eDIOSetEpochOrder,
 * eDIOSetRewind; eDIOSetWindowIds needs only its window's shards). */

/* 1 when shard k is present (its file checked, for a partial set attached),
 * 0 when absent, -1 for a null set or a bad k.  Always 1 in a set opened
 * without DIOSET_PARTIAL. */
DIOSET_API int32_t nDIOSetShardPresent(const DIOSet *set, int32_t k);

/* Shard k as the manifest describes it: *bytes its size, lists[0..2] its
 * list lengths, *headerCrc its header's CRC-32, *hasFileCrc 1 when the
 * manifest gives the whole file's CRC-32C (*fileCrc then; else 0 and 0);
 * each address may be null.  For a single dataset file opened as a set,
 * from its header.  0; -1 for a null set or a bad k. */
DIOSET_API int32_t eDIOSetShardEntry(const DIOSet *set, int32_t k, int64_t *bytes, int64_t *lists,
                                     uint32_t *headerCrc, int32_t *hasFileCrc, uint32_t *fileCrc);

/* Check a file that is to become shard k (name beneath folder, opened as a
 * shard is: a regular file, no link out of folder) whole against the
 * manifest: size, header CRC-32, header and counts as at open, and the whole
 * file's CRC-32C when the manifest has it.  Nothing of the set changes.
 * 0; -1 a null set, folder or name, a bad k; -133 the file cannot be opened
 * or is refused; -131 it differs from the manifest (vpDIOSetError names the
 * shard and what differs); -3. */
DIOSET_API int32_t eDIOSetCheckShardFile(DIOSet *set, int32_t k, const char *folder, const char *name);

/* Make shard k of a partial set present: its file, now there, is opened
 * beneath the folder and checked as at open (its size, header CRC-32,
 * header and counts against the manifest, not the file of another present
 * shard), its identity kept; when the set is set up, the shard is set up
 * too (served by position, its lists read from its flag words).  A present
 * shard is left as it is.  0; -1 a null set, a bad k, a set opened without
 * DIOSET_PARTIAL; -133 the file is missing or refused; -131 it does not
 * match the manifest or a read failed; -3.  On failure the shard stays
 * absent. */
DIOSET_API int32_t eDIOSetShardAttach(DIOSet *set, int32_t k);

/* Make shard k of a partial set absent: its shard object and lists are
 * released and no descriptor of the set stays open on its file (pointers
 * handed out for its records become invalid).  An absent shard is left as
 * it is.  0; -1 a null set, a bad k, a set opened without DIOSET_PARTIAL. */
DIOSET_API int32_t eDIOSetShardDetach(DIOSet *set, int32_t k);

/* ---- Writing a manifest --------------------------------------------------- */

/* Write dir/manifest.json for the nShards shard files named (paths relative
 * to dir, rules as eDIOSetOpen's, opened beneath dir) in that order, taking
 * sizes, header CRCs, the whole files' CRC-32C (each file is read whole)
 * and counts from the files, which must be complete dataset files of one
 * nIn and nOut (closed by their writer: size at least 44 + nRecs x recWords
 * x 4).  The manifest is written to a temporary file in dir and renamed over
 * manifest.json, so that a reader sees the old manifest or the new one.
 * 0; otherwise the code with a message in err (as eDIOSetOpen's): -1 a null
 * dir or names, nShards outside 1 to DIOSET_MAX_SHARDS, a refused name,
 * shards that disagree in nIn or nOut, two names of one file; -133 a shard
 * that does not open or is refused (not a regular file beneath dir);
 * -131 a shard that holds no complete dataset; -132 the manifest could not
 * be written or renamed (no manifest.json is changed then); -3. */
DIOSET_API int32_t eDIOSetWriteManifest(const char *dir, const char *const *shardNames,
                                        int32_t nShards, char *err, int32_t errSize);

/* Flags of eDIOSetWriteManifestWith and eDIOSetShardEnd. */
#define DIOSET_SYNC 1 /* on the device before it is named (see each function) */

/* eDIOSetWriteManifest, where fileCrcs (when not null) gives each shard's
 * whole-file CRC-32C as its writer computed it (eDIOSetShardEnd), so that
 * no shard is read whole; the files' sizes, headers and header CRCs are
 * read as always.  With DIOSET_SYNC every shard's data, the folder (the
 * shards' names) and the manifest reach the device before the manifest is
 * renamed into place, and the folder after it: a set whose manifest
 * survives a loss of power names only shards that survive it.  -1 for
 * other flags. */
DIOSET_API int32_t eDIOSetWriteManifestWith(const char *dir, const char *const *shardNames, int32_t nShards,
                                            const uint32_t *fileCrcs, int32_t flags, char *err, int32_t errSize);

/* ---- Writing a shard (any dataset file) in bulk ---------------------------
 * Records from arrays, gathered into writes of about 1 MiB through the file
 * service, rather than one library call and one system write per record.
 * The file is what mhDIONew (create) and eDIOWriteRec would make of the same
 * records, byte for byte: the header is written at the start with no
 * records counted (dataOff 0) and again at the end with the counts (by
 * eDIOWriteHdr, as eDIOClose writes it).  A process that dies meanwhile
 * leaves the records of its completed writes under the first header, which
 * dtio repair recounts; what was gathered but not written is lost.  One
 * writer is used by one thread at a time. */

typedef struct DIOShardWriter DIOShardWriter; /* opaque */

/* Flags of eDIOSetShardBegin. */
#define DIOSET_SHARD_CRC 1 /* compute the whole file's CRC-32C (eDIOSetShardEnd) */

/* Create path (an existing file is emptied) for records of nIn input words
 * and nOut outputs, tag as eDIOWriteHdr's; flags 0 or DIOSET_SHARD_CRC (it
 * costs a pass of the instruction over the bytes).  0 with *writer receiving the
 * writer; otherwise *writer receives null, err a one-line message (with the
 * system's reason where it gave one), and the code is -1 (null path or
 * writer, a negative count, a record past 2^31 - 1 bytes), -133 (the file
 * cannot be created), -132 (the header cannot be written), -3. */
DIOSET_API int32_t eDIOSetShardBegin(const char *path, int32_t nIn, int32_t nOut, int32_t tag, int32_t flags,
                                     DIOShardWriter **writer, char *err, int32_t errSize);

/* Append count records: record i's flag word at byte i * flagStride of
 * flags (stored as word & DIO_REC_MASK, counted in lists 0, 1 and 2 as
 * eDIOWriteRec counts it; a stride of 0 gives every record the same), its
 * nIn input words at byte i * inStride of inputs, its nOut outputs at byte
 * i * outStride of outputs.  0; -1 a null writer, a negative count or null
 * records; -132 a failed write (of records gathered before), or records
 * that would pass 2^31 - 1 bytes of file (none of this call is taken then).
 * After a failure every later call gives the same code. */
DIOSET_API int32_t eDIOSetShardPut(DIOShardWriter *w, int64_t count, const uint32_t *flags, int64_t flagStride,
                                   const void *inputs, int64_t inStride, const float *outputs, int64_t outStride);

/* The header as it will be written at the end (the counts so far).  0 or -1. */
DIOSET_API int32_t eDIOSetShardCounts(const DIOShardWriter *w, DIOHdr *hdr);

/* Write what is gathered, then the header with the counts, and close the
 * file; with DIOSET_SYNC the records reach the device before the header is
 * written and the header before this returns.  *fileCrc (when not null)
 * receives the whole file's CRC-32C (with DIOSET_SHARD_CRC at the begin,
 * else 0), *bytes its size.  0, or the first
 * failure's code (-132 for a failed write or close, with the reason in err;
 * the header is then not rewritten: the file keeps its first header).
 * The writer is released either way. */
DIOSET_API int32_t eDIOSetShardEnd(DIOShardWriter *w, int32_t flags, uint32_t *fileCrc, int64_t *bytes, char *err,
                                   int32_t errSize);

/* Release the writer, closing the file as it is (its first header, the
 * records written so far); null is ignored. */
DIOSET_API void vDIOSetShardAbort(DIOShardWriter *w);

#ifdef __cplusplus
}
#endif

#endif /* QORV_DTIO_SET_H */
