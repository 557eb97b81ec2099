/*
 * qorv_dtio: storage and serving of training records.
 *
 * A dataset file is a 44-byte header (DIOHdr) followed by fixed-length
 * records.  Each record is recWords = 1 + nIn + nOut little-endian 32-bit
 * words: a flag word, nIn input words (moved, never interpreted) and nOut
 * IEEE 754 single-precision outputs.  Bits 0x1, 0x2 and 0x4 of the flag word
 * put the record into lists 0, 1 and 2; list 3 is list 0 followed by list 1.
 * docs/format.md describes the file byte by byte.
 *
 * The cycle: mhDIONew, eDIOWriteRec for each record, eDIOClose (writing);
 * mhDIOOpen, eDIOSetUp, vpMH2Memt to get the DIO object from the handle,
 * then eDIONxtDataID / eDIOGetNxtData / eDIODataByID in the training loop,
 * eDIOClose (reading).  Functions that take a handle (MH) check it and answer
 * -134 for one that names no object; functions that take a DIO pointer trust
 * it (only eDIOCheckFlags tests it for null).
 *
 * Terms used below:
 * - record ID: a record's position in the file, from 0;
 * - list k (0, 1, 2): the records whose flag word has bit 1 << k, in file
 *   order as set-up builds them; list 3 is list 0 followed by list 1 in one
 *   array (a record in both appears twice); the header counters nSet[k] are
 *   their lengths;
 * - nCls: the number of output slots of the statistics arrays and the class
 *   table, nOut, or 2 when nOut is 1 (slot 1 is then the complement 1 - x
 *   of the single output: its mean, and its weight under probability
 *   targets; its minimum and maximum are not kept, outMin[1] and outMax[1]
 *   hold 0, and are 1.0f - outMax[0] and 1.0f - outMin[0], exactly, since
 *   rounding keeps order);
 * - classes: the distinct output vectors of the records of lists 0 and 1,
 *   when there are at most nCls of them.
 *
 * Include "dtio/dtio.h" and, for vpMH2Memt, "host/qorv_parm.h"; link
 * qorv_dtio and qorv_parm (the installed CMake package's qorv::dtio and the
 * pkg-config file qorv_dtio bring both, with the other host services).
 *
 * The library reaches files, memory, handles and random numbers only through
 * the four host services declared under host/.  It keeps no global state,
 * takes no locks and prints nothing; one dataset object must be used by one
 * thread at a time.  Every status is DIO_OK (0) or a negative DIO_ERR_* code.
 *
 * Compiles as C99 and as C++.
 */
#ifndef QORV_DTIO_H
#define QORV_DTIO_H

#include <stdint.h>

/* ---- Version ------------------------------------------------------------ */
/* The build reads these three numbers (the project version, the shared
 * library's SONAME major, the installed package's version); change them
 * here only.  QORV_DTIO_VERSION is the same as a string ("0.1.0"), and
 * QORV_DTIO_VERSION_NUMBER as one number for #if, 10000 * major +
 * 100 * minor + patch. */
#define QORV_DTIO_VERSION_MAJOR 0
#define QORV_DTIO_VERSION_MINOR 1
#define QORV_DTIO_VERSION_PATCH 0
#define QORV_DTIO_STRINGIFY_(x) #x
#define QORV_DTIO_STRINGIFY(x) QORV_DTIO_STRINGIFY_(x)
#define QORV_DTIO_VERSION                                                  \
  QORV_DTIO_STRINGIFY(QORV_DTIO_VERSION_MAJOR) "."                         \
  QORV_DTIO_STRINGIFY(QORV_DTIO_VERSION_MINOR) "."                         \
  QORV_DTIO_STRINGIFY(QORV_DTIO_VERSION_PATCH)
#define QORV_DTIO_VERSION_NUMBER                                           \
  (QORV_DTIO_VERSION_MAJOR * 10000 + QORV_DTIO_VERSION_MINOR * 100 +       \
   QORV_DTIO_VERSION_PATCH)

#if defined(_WIN32)
#  if defined(QORV_DTIO_BUILD)
#    define DIO_API __declspec(dllexport)
#  elif defined(QORV_DTIO_STATIC)
#    define DIO_API
#  else
#    define DIO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define DIO_API __attribute__((visibility("default")))
#else
#  define DIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Memory handle naming a dataset object; 0 is never a valid handle. */
#ifndef QORV_MH_DEFINED
#define QORV_MH_DEFINED
typedef uint64_t MH;
#endif

/* ---- Status codes ------------------------------------------------------ */
/* Each function below lists the codes it returns.  vpDIOErrName and
 * vpDIOErrText turn a code into its name and a one-line meaning. */
#define DIO_OK             0
#define DIO_ERR_ARG       (-1)   /* bad argument or state; "none" from n-functions */
#define DIO_ERR_MAGIC     (-2)   /* class table with a wrong magic word (a
                                    corrupted object; set-up would report it) */
#define DIO_ERR_NOMEM     (-3)   /* no memory, or a block that cannot exist */
#define DIO_ERR_NODATA  (-130)   /* not set up, or no record for the statistics */
#define DIO_ERR_READ    (-131)   /* a read failed or came up short; a file that
                                    does not hold what its header says */
#define DIO_ERR_WRITE   (-132)   /* a record or header write failed or came up
                                    short; a record past the file size limit;
                                    a failed close */
#define DIO_ERR_OPEN    (-133)   /* the file could not be opened */
#define DIO_ERR_HANDLE  (-134)   /* the handle names no object */
#define DIO_ERR_NOTOPEN (-135)   /* set-up of an object without a readable file */
#define DIO_ERR_END     (-136)   /* end of a list, wrapping not allowed */
#define DIO_ERR_ZEROFREQ (-167)  /* a slot mean below 1e-6 under inverse-mean
                                    weights: see eDIOSetUp */

/* Name and meaning of a status code, for messages (not exported: nothing to
 * link).  A code that is not one of the above gives "DIO_ERR_UNKNOWN" and
 * "unknown status code". */
static inline const char *vpDIOErrName(int32_t code) {
  switch (code) {
    case DIO_OK: return "DIO_OK";
    case DIO_ERR_ARG: return "DIO_ERR_ARG";
    case DIO_ERR_MAGIC: return "DIO_ERR_MAGIC";
    case DIO_ERR_NOMEM: return "DIO_ERR_NOMEM";
    case DIO_ERR_NODATA: return "DIO_ERR_NODATA";
    case DIO_ERR_READ: return "DIO_ERR_READ";
    case DIO_ERR_WRITE: return "DIO_ERR_WRITE";
    case DIO_ERR_OPEN: return "DIO_ERR_OPEN";
    case DIO_ERR_HANDLE: return "DIO_ERR_HANDLE";
    case DIO_ERR_NOTOPEN: return "DIO_ERR_NOTOPEN";
    case DIO_ERR_END: return "DIO_ERR_END";
    case DIO_ERR_ZEROFREQ: return "DIO_ERR_ZEROFREQ";
    default: return "DIO_ERR_UNKNOWN";
  }
}

static inline const char *vpDIOErrText(int32_t code) {
  switch (code) {
    case DIO_OK: return "success";
    case DIO_ERR_ARG: return "bad argument or state";
    case DIO_ERR_MAGIC: return "class table with a wrong magic word";
    case DIO_ERR_NOMEM: return "out of memory";
    case DIO_ERR_NODATA: return "not set up, or no record in lists 0 and 1";
    case DIO_ERR_READ: return "read failed or came up short";
    case DIO_ERR_WRITE: return "write failed or came up short";
    case DIO_ERR_OPEN: return "the file could not be opened";
    case DIO_ERR_HANDLE: return "the handle names no object";
    case DIO_ERR_NOTOPEN: return "no readable file";
    case DIO_ERR_END: return "end of list";
    case DIO_ERR_ZEROFREQ: return "an output slot's mean is below 1e-6";
    default: return "unknown status code";
  }
}

/* ---- Magic words ------------------------------------------------------- */
#define DIO_HDR_MAGIC      0x44493031u  /* first word of a dataset file ("10ID") */
#define DIO_CLASSTAB_MAGIC 0x43563031u  /* magic of a live DIOClassTab */

/* ---- Record flag word -------------------------------------------------- */
/* A record may be in several lists or in none.  Bits 0x10, 0x20, 0x40 and
 * 0x100 are stored for the caller and mean nothing to the library; bits 0x8,
 * 0x80 and 0x200 up are dropped by eDIOWriteRec. */
#define DIO_REC_SET0 0x1u   /* record is in list 0 (the training list) */
#define DIO_REC_SET1 0x2u   /* record is in list 1 */
#define DIO_REC_SET2 0x4u   /* record is in list 2 */
#define DIO_REC_MASK 0x177u /* bits that eDIOWriteRec stores */

/* ---- DIO.flags state bits ---------------------------------------------- */
/* Read the four findings with eDIOCheckFlags rather than from flags;
 * DIO_NANMEAN is read from flags. */
#define DIO_SETUP   0x001u  /* set-up state is valid */
#define DIO_INMEM   0x002u  /* records are held in memory */
#define DIO_READ    0x004u  /* descriptor open, hdr holds the file's header */
#define DIO_WRITE   0x008u  /* created by mhDIONew; eDIOClose writes hdr back */
#define DIO_CLASSES 0x010u  /* outputs of lists 0 and 1 fit the class table */
#define DIO_PROBS   0x020u  /* every output vector of lists 0 and 1 is a probability vector */
#define DIO_ONEHOT  0x040u  /* the classes are one-hot codes (only with DIO_CLASSES) */
#define DIO_STATS   0x080u  /* output statistics were computed */
#define DIO_PACKED  0x100u  /* records in memory hold only the selected inputs */
#define DIO_NANMEAN 0x200u  /* an output's mean is not a number: see eDIOSetUp */

/* ---- Types --------------------------------------------------------------- */

/* The file header: the same 44 bytes on disk and in memory. */
typedef struct DIOHdr {
  uint32_t magic;    /* DIO_HDR_MAGIC */
  int32_t  tag;      /* creator's value, stored and reported, no meaning */
  int32_t  nRecs;    /* records in the file */
  int32_t  recWords; /* 1 + nIn + nOut */
  int32_t  nIn;      /* input words per record */
  int32_t  nOut;     /* output floats per record */
  int32_t  nSet[4];  /* list lengths; nSet[3] = nSet[0] + nSet[1] */
  int32_t  dataOff;  /* position of record 0, as the file service reported it */
} DIOHdr;

/* The distinct output vectors of a set-up dataset (its classes): capacity is
 * nCls and width nOut; class k is row k, rows in the order in which the
 * vectors first appear among the records of lists 0 and 1 in file order. */
typedef struct DIOClassTab {
  uint32_t magic;    /* DIO_CLASSTAB_MAGIC while live */
  int32_t  capacity; /* maximum number of patterns; 0 until initialised */
  int32_t  nClasses; /* patterns stored, in order of first appearance */
  int32_t  width;    /* floats per pattern */
  int32_t  nTotal;   /* vectors counted */
  void    *block;    /* the one allocation holding the five arrays */
  float   *pattern;  /* capacity rows of width floats; unused rows hold -1e6 */
  float   *freq;     /* capacity values, 1/capacity */
  float   *weight;   /* capacity values, 1.0 */
  int32_t *argMax;   /* index of each stored pattern's largest element; -1 if unused */
  int32_t *count;    /* occurrences of each stored pattern */
} DIOClassTab;

/* The dataset object.  Obtain it from a handle with vpMH2Memt (host/qorv_parm.h):
 *   DIO *dio = (DIO *)vpMH2Memt(NULL, h);
 * The pointer stays valid until eDIOClose.  Read its fields; change none. */
typedef struct DIO {
  MH        hSelf;        /* the handle the object is registered under */
  uint32_t  flags;        /* DIO_* state bits */
  DIOHdr    hdr;          /* the object's copy of the file header */
  int32_t   fd;           /* file service descriptor; -1 once closed */
  int32_t   filePos;      /* position record I/O left the descriptor at, or 0 */
  void     *block;        /* the single set-up allocation */
  uint32_t *scratch;      /* room for one record; the start of block */
  uint32_t *data;         /* records held in memory (memory mode, packed) */
  uint32_t **recPtr[4];   /* list entries as addresses (memory mode, packed) */
  int32_t  *recOff[4];    /* list entries as file positions (file mode) */
  float    *outMean;      /* nCls output means */
  float    *outWeight;    /* nCls output weights */
  float    *outAux;       /* nCls zeros */
  float    *outMin;       /* nCls output minima (with one output, slot 1 holds 0) */
  float    *outMax;       /* nCls output maxima (with one output, slot 1 holds 0) */
  uint32_t *selStore;     /* selWords words: storage for the retrieval selection */
  int32_t   selWords;     /* ((nIn - 1) >> 5) + 1, 0 when nIn is 0 */
  uint32_t *selActive;    /* retrieval selection, or null for every input */
  int32_t   stride;       /* words between records in data; 0 in file mode */
  int32_t   nInUsed;      /* inputs held per record */
  uint64_t  randState;    /* address of the caller's generator word, passed to lNWRand */
  int32_t   cursor[4];    /* next position in lists 0 to 3 */
  DIOClassTab *classTabOwn; /* the class table (owning) */
  DIOClassTab *classTab;    /* the same table, read by the class lookups */
} DIO;

/* Layout checks: callers read these records directly. */
#if defined(__cplusplus)
#  define DIO_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define DIO_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#  define DIO_STATIC_ASSERT(cond, name) \
     typedef char dio_static_assert_##name[(cond) ? 1 : -1]
#endif
DIO_STATIC_ASSERT(sizeof(DIOHdr) == 44, dio_hdr_is_44_bytes);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
DIO_STATIC_ASSERT(sizeof(DIO) == 264, dio_is_264_bytes);
DIO_STATIC_ASSERT(sizeof(DIOClassTab) == 72, dio_classtab_is_72_bytes);
#endif

/* ---- Header ------------------------------------------------------------ */

/* Read the first 44 bytes of the file behind fd (a qorv_file descriptor)
 * into *hdr; dataOff receives the position after the header (44), whatever
 * the file holds there.  No field is validated, not even magic.
 * 0; -1 for a negative fd or a null hdr (no file call); -131 when fewer than
 * 44 bytes came (hdr may then hold part of a header, dataOff not refreshed),
 * or when the file service reports a failed seek to 0 or cannot report the
 * position after the header. */
DIO_API int32_t eDIOReadHdr(int32_t fd, DIOHdr *hdr);

/* Write *hdr, unchanged (dataOff included), as the first 44 bytes of the
 * file behind fd; then dataOff receives the position after it.
 * 0; -1 for a negative fd or a null hdr (no file call); -132 for a failed
 * or short write (dataOff left as it was), or when the file service reports
 * a failed seek to 0 (nothing is written then) or cannot report the position
 * after the header. */
DIO_API int32_t eDIOWriteHdr(int32_t fd, DIOHdr *hdr);

/* Report the header of the file at path without creating an object; each
 * address may be null (all null: only tests that the file opens and holds a
 * header).  Note that tag comes before magic; magic is reported, not
 * compared: compare it with DIO_HDR_MAGIC to tell a dataset file.  For a
 * dataset still being written it reports the header on disk, the one
 * written at creation or take-over (nRecs 0 for a new dataset).
 * 0; -133 when the file cannot be opened; -131 when it holds fewer than 44
 * bytes (nothing is written then). */
DIO_API int32_t eDIOGetHdr(const char *path, int32_t *tag, int32_t *magic,
                           int32_t *nRecs, int32_t *recWords, int32_t *nIn,
                           int32_t *nOut, int32_t *nSet0, int32_t *nSet1,
                           int32_t *nSet2);

/* ---- Lifecycle --------------------------------------------------------- */

/* Create (create != 0: the file is started empty) or continue (create == 0)
 * a dataset for writing, and return its handle, or 0 on failure.  tag is
 * stored in a new header and means nothing to the library.  The header is
 * written at once; records are appended after it with eDIOWriteRec, and the
 * counters reach the file only at eDIOClose.  Continuing a missing file
 * creates it.
 * Without the create flag an existing header is taken over when its magic is
 * right and it agrees with every nonzero argument (nIn, nOut, and recWords
 * when both are nonzero): its tag and counters are kept and appends go after
 * its nRecs records (a file whose writer died counts fewer records than it
 * holds, and appends then overwrite the uncounted ones).  Otherwise a new
 * header replaces it and appends overwrite the old records.  A file of 1 to
 * 43 bytes holds no header and is treated like an empty one: a new header
 * replaces it.  A header read that fails (an I/O error, not a short file)
 * gives 0 with nothing written, so that a transient error cannot cost an
 * existing dataset its records.  A negative nIn or nOut, or a shape whose
 * record size 4 * (1 + nIn + nOut) does not fit a signed 32-bit byte count,
 * gives 0 before the file is opened. */
DIO_API MH mhDIONew(const char *path, int32_t nIn, int32_t nOut, int32_t tag,
                    int32_t create);

/* Open a dataset for reading (read-only descriptor: eDIOWriteRec on the
 * object fails with -132) and return its handle; 0 on failure (no file,
 * fewer than 44 bytes, no memory or handle).  The header is not validated
 * here, not even its magic; eDIOSetUp checks it, and eDIOReadRec bounds
 * every position by it. */
DIO_API MH mhDIOOpen(const char *path);

/* Write the header back (objects from mhDIONew), close the file and release
 * the object and its set-up state; the handle and every pointer the object
 * handed out are invalid afterwards.  0; -134 for a handle naming no object;
 * -132 when the header write-back failed (the file then holds its records but
 * the old counters) or when the file service reported a failed close (a
 * write the system had deferred may be lost); the file is closed and
 * everything released all the same. */
DIO_API int32_t eDIOClose(MH h);

/* Release the set-up state (lists, statistics, class table, selection,
 * generator address); the object stays open and can be set up again.  The
 * cursors are kept.  0, or -134. */
DIO_API int32_t eDIOFree(MH h);

/* hdr.nSet[k], the length of list k (0 to 3) as the object's header copy
 * counts it: for a writer the live counters, for a reader the file's header
 * (set-up checks it against the records).  -1 for any other k. */
DIO_API int32_t lDIOGetNumRecs(DIO *dio, int32_t k);

/* ---- Records by position ----------------------------------------------- */

/* Append (index < 0 or >= nRecs), overwrite record index (flagsOnly == 0) or
 * rewrite only its flag word (flagsOnly != 0; ignored when appending).  buf
 * holds recWords words: flag word, nIn inputs, nOut floats; its word 0 is
 * replaced by the stored flag word (word 0 & DIO_REC_MASK) once the handle
 * is found, even when the write then fails.  An overwrite reads the old flag
 * word first and moves the counters by the difference.
 * -1: null buf (handle not looked at), no readable descriptor, or a header
 *     whose recWords is below 1 or whose nRecs is negative;
 * -132: a failed transfer or seek, or a record that would reach past
 *     2^31 - 1 bytes of file (refused before anything is written);
 * -134: the handle names no object.
 * The counters in the object's header copy change only after success. */
DIO_API int32_t eDIOWriteRec(MH h, void *buf, int32_t flagsOnly, int32_t index);

/* Read record index (0 <= index < nRecs of the object's header copy), flag
 * word first, into buf (recWords words).  Needs no set-up.
 * 0; -1 for a null buf, a bad index, no readable descriptor, a corrupt
 * header (as eDIOWriteRec) or a record past 2^31 - 1 bytes; -131 for a
 * failed or short read or a failed seek.  Record I/O never transfers from
 * where a failed seek left the descriptor: that would read or overwrite
 * another record. */
DIO_API int32_t eDIOReadRec(MH h, void *buf, int32_t index);

/* ---- Set-up ------------------------------------------------------------ */

/* Prepare the dataset for a run: check the header against the file, build
 * the lists, compute the output statistics, find the classes and weights.
 *
 * inMemory == 0 keeps records in the file (each retrieval reads one);
 * nonzero loads them.  selection (a mask as eDIOSetVarSel's; null for none)
 * is used in memory mode only: when it picks at least one of the nIn inputs,
 * only those inputs are kept (packed), in ascending order, and retrieval and
 * eDIOSetVarSel then count inputs among the kept ones.
 *
 * randState is the ADDRESS of the caller's 64-bit generator word, cast:
 *   uint64_t generator = 12345;          (any value is a seed)
 *   eDIOSetUp(h, 1, NULL, (uint64_t)(uintptr_t)&generator);
 * lNWRand advances that word at every shuffle of list 0, so it must live
 * until the object is freed, closed or set up again.  A plain number such as
 * 42 is taken as an address and crashes at the first shuffle; 0 (a null
 * address) makes lNWRand return 0 always, so every shuffle keeps the order.
 *
 * After set-up every list is in file order, list 0 too: it is first shuffled
 * by eDIORewind(dio, 0, 1) or by a wrapping draw at its end.  A repeated
 * set-up rebuilds the lists in file order but keeps the cursors where they
 * were; rewind to start again.  Records written after set-up are not in the
 * lists: set up again to see them.
 *
 * Statistics (nOut > 0 only): over the records of lists 0 and 1, each counted
 * once, the mean, minimum and maximum of each output; DIO_CLASSES when they
 * hold at most nCls distinct output vectors (class indices then follow the
 * order in which the vectors first appear in lists 0 and 1, in file order,
 * not the label values the outputs may encode); DIO_PROBS when every output
 * vector is a probability vector (elements in 0 to 1 and, with several
 * outputs, summing to 1 within 1e-6); DIO_ONEHOT when the classes are 0/1
 * codes with a single 1.  Weights: with DIO_PROBS, inverse slot means scaled
 * to average 1, and a slot mean below 1e-6 (a class or output that is 0 in
 * every record of lists 0 and 1, e.g. a class found only in list 2; with one
 * output, all outputs 0 or all 1) fails with -167; otherwise, per output,
 * 2 x (1 - mean), which balances the values 1 and 0 of a 0/1 target, and 1
 * for an output outside -0.1 to 1.1 or whose mean is within 1e-6 of 0 or 1.
 *
 * Not-a-number outputs: a vector holding a NaN is never a class, a
 * probability vector or a one-hot code, so one such vector in lists 0 and 1
 * clears DIO_CLASSES, DIO_PROBS and DIO_ONEHOT (the class table keeps the
 * classes found before it and takes nothing after).  The output's mean is
 * then a NaN (as it is when the output holds both infinities), and set-up
 * says so by setting DIO_NANMEAN in flags; the weight of such a slot is 1,
 * never a NaN.  The minima and maxima skip NaNs.
 *
 * Any earlier set-up is released first; a failure leaves the object not set
 * up (cursors kept, nothing else left).  A file whose writer never closed
 * it holds the counters of its creation (nRecs 0 for a new dataset), so it
 * sets up as what that header says: -130 when it has outputs.
 * 0; -134, -135 (no readable file), -3 (no memory, or a block of 2^32 bytes or
 * more), -131 (a read failed, or the file does not hold what its header says:
 * negative counts, recWords != 1 + nIn + nOut, a counter above nRecs,
 * nSet[3] != nSet[0] + nSet[1], a data area reaching past 2^31 - 1 bytes, a
 * file shorter than its records, or list bits that disagree with the
 * counters, or a file whose length or record positions the file service
 * cannot report), -130 (outputs but no record in lists 0 and 1), -167.
 * The block is laid out as scratch, data, lists 0, 1 and 2, the five
 * statistics arrays and selStore; in memory modes a 4-byte gap is left right
 * before list 0 when needed, so that the 64-bit list entries are 8-byte
 * aligned (before data instead when the records held are one word long; no
 * gap when the lists are empty).  The block is cleared except for the data
 * area, which the load fills, and, for a dataset without records, scratch,
 * which is then never read: memory is committed only for what the file fills.
 * The class table takes nCls x (nOut + 4) words besides the block, so its
 * size grows with the square of nOut (4 GB for nOut near 32,000: -3). */
DIO_API int32_t eDIOSetUp(MH h, int32_t inMemory, const uint32_t *selection,
                          uint64_t randState);

/* ---- Findings ---------------------------------------------------------- */

/* Each non-null pointer receives 1 when DIO_CLASSES, DIO_PROBS, DIO_ONEHOT,
 * DIO_STATS (in this order) is set, else 0 (see eDIOSetUp for what they
 * mean; DIO_STATS is 0 for a dataset without outputs).  0; -130 for a null
 * or not set-up dataset (all results 0). */
DIO_API int32_t eDIOCheckFlags(DIO *dio, int32_t *classes, int32_t *probs,
                               int32_t *onehot, int32_t *stats);

/* Hand out outMean, outWeight and outAux (nCls floats each, valid until the
 * next set-up, eDIOFree or eDIOClose; null when not set up; aux holds
 * zeros).  With one output, slot 1 of the means is 1 - mean.  Always 0;
 * dio and the three addresses must be valid (nothing is tested). */
DIO_API int32_t eDIOGetFCPtrs(DIO *dio, float **means, float **weights,
                              float **aux);

/* ---- Cursors ----------------------------------------------------------- */
/* Each list has a cursor, the position of its next entry.  A draw from a
 * used-up list reports -136, or, when wrapping is allowed, rewinds the list
 * and starts again; rewinding list 0 that way reshuffles it (one lNWRand call
 * per entry), the other lists keep their order.  List 3 shares list 0's
 * array, so a shuffle of list 0 shows in the first part of list 3.
 * The drawing functions bound every list by what set-up built: when records
 * were written after set-up the header counters may exceed the lists, and the
 * lists are then taken as their built length (set up again to see them). */

/* Set the cursor of list (0 to 3) to 0; list 0 is reshuffled first when
 * shuffle != 0 (ignored for the other lists).
 * 0; -1 for another list number, -130 when not set up (nothing changes). */
DIO_API int32_t eDIORewind(DIO *dio, int32_t list, int32_t shuffle);

/* Next record ID of list (0 to 3); wrap != 0 rewinds (and reshuffles list 0)
 * a used-up list.  *id (skipped when null) receives the ID, or 0 on failure.
 * 0; -1 bad list; -136 end of list (or an empty list, also with wrapping);
 * -130 not set up. */
DIO_API int32_t eDIONxtDataID(DIO *dio, int32_t list, int32_t wrap, int32_t *id);

/* The next count record IDs of list into ids[0..count-1], always wrapping
 * (so a chunk may cross into a reshuffled list 0).  0, also for count <= 0
 * (nothing drawn); -1 for a bad list (ids[0] receives 0) or a null ids with
 * count > 0; -136 for an empty list (ids[0] receives 0); -130 when not set
 * up (ids[0] receives 0). */
DIO_API int32_t eDIODataChunk(DIO *dio, int32_t list, int32_t count, int32_t *ids);

/* ---- Retrieval and selection ------------------------------------------- */

/* Next record of list as pointers to its inputs and outputs (each address
 * may be null; the cursor moves as in eDIONxtDataID).  *inputs receives
 * nInUsed words (nIn, the kept inputs when packed, or the ones selected with
 * eDIOSetVarSel, in ascending order), *outputs nOut floats.  The pointers
 * point into the object's storage: into data in memory mode without a
 * selection (valid until the next set-up, eDIOFree or eDIOClose), otherwise
 * into the one-record scratch buffer, which the next retrieval (and, in file
 * mode, nDIOGetClass) overwrites.  On failure both receive null.
 * -1, -136, -130 as eDIONxtDataID; -131 when a file-mode seek or read fails
 * or the read comes up short (outputs null, cursor not advanced). */
DIO_API int32_t eDIOGetNxtData(DIO *dio, int32_t list, int32_t wrap,
                               void **inputs, float **outputs);

/* Record id (0 to nRecs - 1, and within what set-up loaded) as eDIOGetNxtData
 * delivers it; no cursor moves.  0; -1 for an ID out of range (outputs
 * null); -131 for a failed or short read in file mode; -130 when not set up. */
DIO_API int32_t eDIODataByID(DIO *dio, int32_t id, void **inputs, float **outputs);

/* Deliver only the inputs selected by mask (bit i % 32 of word i / 32
 * selects input i; selWords words are read, bits at nIn and above are
 * ignored; when packed, input i is the i-th kept input); null delivers every
 * input again.  The mask is copied; set-up and eDIOFree drop it.
 * 0; -134; -130 for a mask on an object that is not set up (nothing written). */
DIO_API int32_t eDIOSetVarSel(MH h, const uint32_t *mask);

/* ---- Classes ----------------------------------------------------------- */

/* Class index of record id (0 to nClasses - 1, in order of first appearance
 * in lists 0 and 1; see eDIOSetUp), or -1 (not set up, not a classification
 * set, ID out of range, a failed or short read, or no matching class, as for
 * a record of list 2 whose output was never seen in lists 0 and 1).  In file
 * mode the record is read into the scratch buffer. */
DIO_API int32_t nDIOGetClass(DIO *dio, int32_t id);

/* *pattern receives class k's output pattern (nOut floats, inside the class
 * table, valid until the next set-up, eDIOFree or eDIOClose).  Rows from
 * nClasses up to capacity - 1 (nCls) are unused and hold -1e6.
 * 0; -1 with *pattern null when there is no initialised table (not set up,
 * or no outputs) or k is outside 0 to capacity - 1; -1 without writing when
 * pattern itself is null. */
DIO_API int32_t eDIODataByClass(DIO *dio, int32_t k, float **pattern);

#ifdef __cplusplus
}
#endif

#endif /* QORV_DTIO_H */
