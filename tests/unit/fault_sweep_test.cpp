// The fault sweep.  Each scenario runs once on the doubles to learn which
// failable service calls it makes, then once per call with that call failing
// (that call alone, and that call with every later one of its kind), and once
// per read and write with it coming up short.  After every trial:
//  - each library call returned the code documented for the fault it met (or
//    its fault-free result when it met none), and what it delivered with 0 is
//    the record asked for;
//  - every block was released and every descriptor closed, each once;
//  - the file holds every acknowledged record at its position and the header
//    as last acknowledged, and sets up or fails cleanly (checked here on the
//    doubles, and again with the real services by dtio_fault_sweep_verify,
//    from the listing this program writes).
// A call site is a distinct (service, calling instruction in the library)
// pair: the doubles note the address each call returns to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dtio/dtio.h"
#include "tests/doubles/host_doubles.h"
#include "tests/support/dataset.h"
#include "tests/support/sweep_trial.h"

namespace {

using doubles::Op;
using doubles::Service;
using testbytes::bits;

constexpr const char *kPath = "ds";
constexpr uint64_t kRandState = 0x5EEDull;

enum class Kind { Fail, Persistent, Short };
const char *const kServiceNames[] = {"open", "close", "read", "write", "seek", "alloc", "register"};
const char *const kKindNames[] = {"fails", "fails from then on", "comes up short"};

struct Fault {
  Service service;
  int nth;  // counted from the start of the trial
  Kind kind;
};

std::string faultName(const Fault &f) {
  return std::string(kServiceNames[static_cast<int>(f.service)]) + " #" + std::to_string(f.nth) +
         " " + kKindNames[static_cast<int>(f.kind)];
}

void inject(const Fault &f) {
  const bool persistent = f.kind == Kind::Persistent;
  switch (f.service) {
    case Service::Alloc:
      persistent ? doubles::failAllocFrom(f.nth) : doubles::failAllocNth(f.nth);
      return;
    case Service::Register:
      persistent ? doubles::failHandleFrom(f.nth) : doubles::failHandleNth(f.nth);
      return;
    default: break;
  }
  const Op op = static_cast<Op>(static_cast<int>(f.service));  // the first five agree
  if (f.kind == Kind::Short) doubles::shortNth(op, f.nth);
  else if (persistent) doubles::failFrom(op, f.nth);
  else doubles::failNth(op, f.nth);
}

// What a call may meet: the services' faults, told apart where the library's
// answer differs (a read that comes up short is the end of the file).
enum class Meets { Open, Close, ReadFail, ReadShort, WriteFail, WriteShort, Seek, Alloc, Register };

Meets classOf(const Fault &f) {
  switch (f.service) {
    case Service::Open: return Meets::Open;
    case Service::Close: return Meets::Close;
    case Service::Read: return f.kind == Kind::Short ? Meets::ReadShort : Meets::ReadFail;
    case Service::Write: return f.kind == Kind::Short ? Meets::WriteShort : Meets::WriteFail;
    case Service::Seek: return Meets::Seek;
    case Service::Alloc: return Meets::Alloc;
    case Service::Register: return Meets::Register;
  }
  return Meets::Open;
}

using Codes = std::vector<int32_t>;
struct OnFault {
  Meets meets;
  Codes codes;
};

const Codes kHandle = {1}, kNoHandle = {0};  // what the creation functions give, as 1 or 0

// Every transfer fault of a record write, a record read and a retrieval.
const std::vector<OnFault> kWriteRecFaults = {{Meets::ReadFail, {DIO_ERR_WRITE}},
                                              {Meets::ReadShort, {DIO_ERR_WRITE}},
                                              {Meets::WriteFail, {DIO_ERR_WRITE}},
                                              {Meets::WriteShort, {DIO_ERR_WRITE}},
                                              {Meets::Seek, {DIO_ERR_WRITE}}};
const std::vector<OnFault> kReadFaults = {{Meets::ReadFail, {DIO_ERR_READ}},
                                          {Meets::ReadShort, {DIO_ERR_READ}},
                                          {Meets::Seek, {DIO_ERR_READ}}};
const std::vector<OnFault> kSetUpFaults = {{Meets::Alloc, {DIO_ERR_NOMEM}},
                                           {Meets::ReadFail, {DIO_ERR_READ}},
                                           {Meets::ReadShort, {DIO_ERR_READ}},
                                           {Meets::Seek, {DIO_ERR_READ}}};
// The header write-back or the close fails; a failed seek at the end (after
// the write-back) changes nothing.
const std::vector<OnFault> kCloseFaults = {{Meets::WriteFail, {DIO_ERR_WRITE}},
                                           {Meets::WriteShort, {DIO_ERR_WRITE}},
                                           {Meets::Seek, {DIO_OK, DIO_ERR_WRITE}},
                                           {Meets::Close, {DIO_ERR_WRITE}}};
// A reader's close: only the close itself can fail.
const std::vector<OnFault> kReaderCloseFaults = {{Meets::Close, {DIO_ERR_WRITE}}};

// The writer's records and counters as acknowledged, mirrored call by call.
struct Model {
  int32_t nIn = 3, nOut = 1;
  int32_t nRecs = 0;
  int32_t nSet[3] = {0, 0, 0};
  bool countersKnown = true;
  std::map<int32_t, std::vector<uint32_t>> records;
  // The header on disk.
  bool diskKnown = true;
  int32_t diskRecs = 0;
  int32_t diskSet[3] = {0, 0, 0};
  bool diskCountersKnown = true;

  void headerWritten() {
    diskKnown = true;
    diskRecs = nRecs;
    diskCountersKnown = countersKnown;
    std::copy(nSet, nSet + 3, diskSet);
  }
};

class Trial {
 public:
  explicit Trial(std::vector<Fault> faults) : faults_(std::move(faults)) {}

  // Runs a library call and checks its result against what the faults it met
  // (if any) must give; the fault-free result is `normal`, and a fault the
  // table does not name must leave the result as it is.
  int32_t call(const char *what, const std::function<int32_t()> &fn, int32_t normal,
               const std::vector<OnFault> &onFault = {}) {
    const size_t before = doubles::faultLog().size();
    const int32_t rc = fn();
    met_.clear();
    for (size_t i = before; i < doubles::faultLog().size(); ++i)
      for (const Fault &f : faults_)
        if (f.service == doubles::faultLog()[i]) met_.insert(classOf(f));
    Codes allowed;
    for (Meets m : met_) {
      bool named = false;
      for (const OnFault &f : onFault) {
        if (f.meets != m) continue;
        allowed.insert(allowed.end(), f.codes.begin(), f.codes.end());
        named = true;
      }
      if (!named) allowed.push_back(normal);
    }
    if (met_.empty()) allowed.push_back(normal);
    if (std::find(allowed.begin(), allowed.end(), rc) == allowed.end())
      ADD_FAILURE() << what << " gave " << rc << " (" << vpDIOErrName(rc) << ") with "
                    << describe() << "; expected " << allowed[0];
    return rc;
  }
  MH handle(const char *what, const std::function<MH()> &fn, const std::vector<OnFault> &onFault) {
    MH h = 0;
    call(what, [&] { return (h = fn()) != 0 ? 1 : 0; }, 1, onFault);
    return h;
  }
  // Whether the last call met a fault of this class.
  bool lastMet(Meets m) const { return met_.count(m) != 0; }

  std::string describe() const {
    std::string d;
    for (const Fault &f : faults_) d += (d.empty() ? "" : " + ") + faultName(f);
    return d.empty() ? "no fault" : d;
  }

  Model model;

 private:
  std::vector<Fault> faults_;
  std::set<Meets> met_;
};

// ---- Datasets --------------------------------------------------------------

std::vector<uint32_t> recordOf(uint32_t flag, uint32_t base, float output) {
  return {flag, base + 1, base + 2, base + 3, bits(output)};
}

// The file a closed writer of testdata::fiveRecords() leaves, and its model.
void existingDataset(Model *m) {
  const auto recs = testdata::fiveRecords();
  doubles::fileBytes(kPath) = testdata::fileFor(3, 1, recs);
  const DIOHdr h = testdata::headerFor(3, 1, recs);
  m->nRecs = h.nRecs;
  for (int k = 0; k < 3; ++k) m->nSet[k] = h.nSet[k];
  for (int32_t r = 0; r < 5; ++r) m->records[r] = testdata::recordWords(recs[static_cast<size_t>(r)]);
  m->headerWritten();
}

// ---- Writing ---------------------------------------------------------------

// eDIOWriteRec through the trial, and the model moved on when it was acknowledged.
void writeRecord(Trial &t, MH h, std::vector<uint32_t> rec, int32_t flagsOnly, int32_t index) {
  Model &m = t.model;
  const bool append = index < 0 || index >= m.nRecs;
  const int32_t at = append ? m.nRecs : index;
  const int32_t rc = t.call("eDIOWriteRec", [&] { return eDIOWriteRec(h, rec.data(), flagsOnly, index); },
                            DIO_OK, kWriteRecFaults);
  const DIO *dio = sweep::objectOf(h);
  if (rc != DIO_OK) {
    if (!append) m.records.erase(at);  // the record may be torn
  } else {
    const uint32_t flag = rec[0];
    uint32_t old = 0;
    if (!append) {
      auto known = m.records.find(at);
      if (known == m.records.end()) m.countersKnown = false;
      else old = known->second[0];
    }
    if (append || !flagsOnly) {
      m.records[at] = rec;
    } else if (m.records.count(at)) {
      m.records[at][0] = flag;
    }
    if (append) ++m.nRecs;
    for (int k = 0; k < 3; ++k)
      m.nSet[k] += static_cast<int32_t>((flag >> k) & 1) - static_cast<int32_t>((old >> k) & 1);
  }
  EXPECT_EQ(dio->hdr.nRecs, m.nRecs) << "counters after a write that gave " << rc;
  if (m.countersKnown) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(dio->hdr.nSet[k], m.nSet[k]) << k;
  }
}

void closeWriter(Trial &t, MH h) {
  const int32_t rc = t.call("eDIOClose", [&] { return eDIOClose(h); }, DIO_OK, kCloseFaults);
  if (rc == DIO_OK) t.model.headerWritten();
  else t.model.diskKnown = false;  // the header may be torn or stale
}

void readBack(Trial &t, MH h, int32_t index) {
  std::vector<uint32_t> buf(5, 0);
  const bool inRange = index < t.model.nRecs;
  const int32_t rc = t.call("eDIOReadRec", [&] { return eDIOReadRec(h, buf.data(), index); },
                            inRange ? DIO_OK : DIO_ERR_ARG, kReadFaults);
  auto known = t.model.records.find(index);
  if (rc == DIO_OK && known != t.model.records.end()) {
    EXPECT_EQ(buf, known->second);
  }
}

void createScenario(Trial &t) {
  Model &m = t.model;
  m.diskKnown = false;  // a file that did not exist: any creation failure may leave anything
  const MH h = t.handle("mhDIONew", [] { return mhDIONew(kPath, 3, 1, 7, 1); },
                        {{Meets::Open, kNoHandle}, {Meets::Alloc, kNoHandle},
                         {Meets::Register, kNoHandle}, {Meets::WriteFail, kNoHandle},
                         {Meets::WriteShort, kNoHandle}, {Meets::Seek, kNoHandle}});
  if (h == 0) return;
  m.headerWritten();
  writeRecord(t, h, recordOf(0x1, 100, 0), 0, -1);
  writeRecord(t, h, recordOf(0x2, 200, 1), 0, -1);
  writeRecord(t, h, recordOf(0x1, 300, 0), 0, -1);
  writeRecord(t, h, recordOf(0x4, 400, 1), 0, -1);
  writeRecord(t, h, recordOf(0x3, 500, 1), 0, 1);   // overwrite
  writeRecord(t, h, recordOf(0x5, 0, 0), 1, 2);     // flag word only
  readBack(t, h, 0);
  readBack(t, h, 1);
  closeWriter(t, h);
}

void continueScenario(Trial &t) {
  Model &m = t.model;
  existingDataset(&m);
  const MH h = t.handle("mhDIONew", [] { return mhDIONew(kPath, 3, 1, 9, 0); },
                        {{Meets::Open, kNoHandle}, {Meets::Alloc, kNoHandle},
                         {Meets::Register, kNoHandle}, {Meets::ReadFail, kNoHandle},
                         // the file service reads short only at the end of the
                         // file: the file holds no header, and a new one replaces it
                         {Meets::ReadShort, kHandle}, {Meets::WriteFail, kNoHandle},
                         {Meets::WriteShort, kNoHandle}, {Meets::Seek, {0, 1}}});
  if (h == 0) {
    if (t.lastMet(Meets::WriteFail) || t.lastMet(Meets::WriteShort)) m.diskKnown = false;
    return;
  }
  if (t.lastMet(Meets::ReadShort)) {
    m = Model();  // a new dataset: the old records are bytes past nRecs now
    m.headerWritten();
  }
  writeRecord(t, h, recordOf(0x1, 600, 0), 0, -1);
  writeRecord(t, h, recordOf(0x2, 700, 1), 0, -1);
  writeRecord(t, h, recordOf(0x2, 800, 0), 0, 0);  // overwrite
  readBack(t, h, 3);
  closeWriter(t, h);
}

// ---- Reading ---------------------------------------------------------------

void headerScenario(Trial &t) {
  existingDataset(&t.model);
  int32_t tag = 0, nRecs = 0;
  if (t.call("eDIOGetHdr",
             [&] { return eDIOGetHdr(kPath, &tag, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
             DIO_OK,
             {{Meets::Open, {DIO_ERR_OPEN}}, {Meets::ReadFail, {DIO_ERR_READ}},
              {Meets::ReadShort, {DIO_ERR_READ}}, {Meets::Seek, {DIO_ERR_READ}}}) == DIO_OK) {
    EXPECT_EQ(nRecs, 5);
  }
}

struct ReadMode {
  const char *name;
  int32_t inMemory;
  const uint32_t *setUpSelection;
  const uint32_t *retrievalSelection;
};

const uint32_t kInputs0And2 = 0x5, kInput1 = 0x2;

// Inputs as delivered: those `sel` keeps (all when null) of the selected ones
// that set-up packed (all when null).
std::vector<uint32_t> delivered(const testdata::Rec &r, const uint32_t *packed, const uint32_t *sel) {
  std::vector<uint32_t> held;
  for (size_t i = 0; i < r.inputs.size(); ++i)
    if (packed == nullptr || (*packed >> i) & 1) held.push_back(r.inputs[i]);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < held.size(); ++i)
    if (sel == nullptr || (*sel >> i) & 1) out.push_back(held[i]);
  return out;
}

void readScenario(Trial &t, const ReadMode &mode) {
  existingDataset(&t.model);
  const auto recs = testdata::fiveRecords();
  const MH h = t.handle("mhDIOOpen", [] { return mhDIOOpen(kPath); },
                        {{Meets::Open, kNoHandle}, {Meets::Alloc, kNoHandle},
                         {Meets::Register, kNoHandle}, {Meets::ReadFail, kNoHandle},
                         {Meets::ReadShort, kNoHandle}, {Meets::Seek, kNoHandle}});
  if (h == 0) return;
  DIO *dio = sweep::objectOf(h);
  const int32_t rc = t.call("eDIOSetUp", [&] { return eDIOSetUp(h, mode.inMemory, mode.setUpSelection, kRandState); },
                            DIO_OK, kSetUpFaults);
  if (rc != DIO_OK) {
    EXPECT_EQ(dio->flags & DIO_SETUP, 0u);
    EXPECT_EQ(dio->block, nullptr);
    EXPECT_EQ(dio->classTabOwn, nullptr);
    t.call("eDIOClose", [&] { return eDIOClose(h); }, DIO_OK, kReaderCloseFaults);
    return;
  }
  const bool packed = (dio->flags & DIO_PACKED) != 0;
  const uint32_t *held = packed ? mode.setUpSelection : nullptr;
  if (mode.retrievalSelection != nullptr)
    t.call("eDIOSetVarSel", [&] { return eDIOSetVarSel(h, mode.retrievalSelection); }, DIO_OK);

  const std::vector<OnFault> onFault = mode.inMemory ? std::vector<OnFault>{} : kReadFaults;
  auto expectRecord = [&](int32_t id, void *inputs, float *outputs) {
    const testdata::Rec &r = recs[static_cast<size_t>(id)];
    const std::vector<uint32_t> want = delivered(r, held, mode.retrievalSelection);
    EXPECT_EQ(std::vector<uint32_t>(static_cast<uint32_t *>(inputs), static_cast<uint32_t *>(inputs) + want.size()),
              want) << "record " << id;
    EXPECT_EQ(bits(*outputs), bits(r.outputs[0])) << "record " << id;
  };
  // Draws with wrapping: list 0 (records 0, 2, 4) three times over, list 3 once.
  for (int32_t list : {0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3}) {
    void *inputs = nullptr;
    float *outputs = nullptr;
    if (t.call("eDIOGetNxtData", [&] { return eDIOGetNxtData(dio, list, 1, &inputs, &outputs); },
               DIO_OK, onFault) != DIO_OK) {
      EXPECT_EQ(outputs, nullptr);
      continue;
    }
    // The inputs tell which record came: each record's are its own.
    int32_t id = -1;
    for (int32_t r = 0; r < 5; ++r)
      if (bits(*outputs) == bits(recs[static_cast<size_t>(r)].outputs[0]) &&
          delivered(recs[static_cast<size_t>(r)], held, mode.retrievalSelection)[0] ==
              *static_cast<uint32_t *>(inputs))
        id = r;
    ASSERT_NE(id, -1) << "a draw delivered no record of the dataset";
    EXPECT_TRUE(recs[static_cast<size_t>(id)].flag & (list == 0 ? 0x1u : 0x3u)) << id;
    expectRecord(id, inputs, outputs);
  }
  int32_t ids[6];
  t.call("eDIODataChunk", [&] { return eDIODataChunk(dio, 3, 6, ids); }, DIO_OK);
  for (int32_t id : ids) EXPECT_TRUE(recs[static_cast<size_t>(id)].flag & 0x3u) << id;

  // Retrieval by ID and class lookup, every record.
  const int32_t classOfRecord[5] = {0, 1, 0, 1, 1};
  for (int32_t id = 0; id < 5; ++id) {
    void *inputs = nullptr;
    float *outputs = nullptr;
    if (t.call("eDIODataByID", [&] { return eDIODataByID(dio, id, &inputs, &outputs); }, DIO_OK,
               onFault) == DIO_OK)
      expectRecord(id, inputs, outputs);
    t.call("nDIOGetClass", [&] { return nDIOGetClass(dio, id); }, classOfRecord[id],
           mode.inMemory ? std::vector<OnFault>{}
                         : std::vector<OnFault>{{Meets::ReadFail, {-1}}, {Meets::ReadShort, {-1}},
                                                {Meets::Seek, {-1}}});
  }
  float *pattern = nullptr;
  t.call("eDIODataByClass", [&] { return eDIODataByClass(dio, 1, &pattern); }, DIO_OK);
  EXPECT_EQ(*pattern, 1.0f);
  t.call("eDIOClose", [&] { return eDIOClose(h); }, DIO_OK, kReaderCloseFaults);
}

// ---- The sweep -------------------------------------------------------------

struct Scenario {
  std::string name;
  std::function<void(Trial &)> run;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all = {
      {"create", createScenario}, {"continue", continueScenario}, {"header", headerScenario}};
  static const ReadMode modes[] = {
      {"file", 0, nullptr, nullptr},
      {"file-selected", 0, &kInputs0And2, &kInput1},
      {"memory", 1, nullptr, nullptr},
      {"memory-selected", 1, nullptr, &kInputs0And2},
      {"packed", 1, &kInputs0And2, nullptr},
      {"packed-selected", 1, &kInputs0And2, &kInput1},
  };
  for (const ReadMode &m : modes)
    all.push_back({std::string("read-") + m.name, [&m](Trial &t) { readScenario(t, m); }});
  return all;
}

// One trial: run the scenario with the faults, then check what it left.
sweep::Expectation runTrial(const Scenario &s, const std::vector<Fault> &faults) {
  doubles::reset();
  Trial t(faults);
  const std::string name = s.name + ":" + t.describe();
  SCOPED_TRACE(name);
  for (const Fault &f : faults) inject(f);
  s.run(t);
  EXPECT_EQ(doubles::openDescriptors(), 0) << "a descriptor was left open";
  EXPECT_EQ(doubles::liveBlocks(), 0) << "a block was left allocated";
  EXPECT_EQ(doubles::badCloses(), 0) << "a descriptor was closed twice";
  EXPECT_EQ(doubles::badFrees(), 0) << "a block was released twice";

  sweep::Expectation e;
  e.name = name;
  std::replace(e.name.begin(), e.name.end(), ' ', '_');
  e.nIn = t.model.nIn;
  e.nOut = t.model.nOut;
  e.headerKnown = t.model.diskKnown;
  e.nRecs = t.model.diskRecs;
  e.countersKnown = t.model.diskCountersKnown;
  std::copy(t.model.diskSet, t.model.diskSet + 3, e.nSet);
  e.records = t.model.records;
  e.fileExists = doubles::fileExists(kPath);
  if (e.fileExists) e.bytes = doubles::fileBytes(kPath);
  return e;
}

// The file the trial left, reopened on fault-free doubles.
void recheck(const sweep::Expectation &e) {
  doubles::reset();
  if (e.fileExists) doubles::fileBytes(kPath) = e.bytes;
  sweep::checkFile(e, kPath);
  EXPECT_EQ(doubles::openDescriptors(), 0);
  EXPECT_EQ(doubles::liveBlocks(), 0);
}

using SiteKey = std::pair<Service, const void *>;

// The calls of the last trial as faults that strike each of them alone.
std::vector<std::pair<SiteKey, Fault>> callsOfLastTrial() {
  std::vector<std::pair<SiteKey, Fault>> out;
  int seen[7] = {0, 0, 0, 0, 0, 0, 0};
  for (const doubles::Site &c : doubles::sites())
    out.push_back({{c.service, c.caller}, Fault{c.service, ++seen[static_cast<int>(c.service)], Kind::Fail}});
  return out;
}

// Every call of each scenario's fault-free run is struck in turn.  Calls that
// only failure paths make (a descriptor closed after a failed read, say) are
// struck too: each such site once, together with the first fault that led
// there.
TEST(FaultSweep, EveryFailableCallFailsInTurnAndNothingAcknowledgedIsLost) {
  std::set<SiteKey> swept;
  std::vector<sweep::Expectation> listing;
  const std::vector<Scenario> all = scenarios();
  struct Pending {
    const Scenario *scenario;
    std::vector<Fault> faults;
  };
  std::map<SiteKey, Pending> failurePaths;
  auto trial = [&](const Scenario &s, const std::vector<Fault> &faults) {
    listing.push_back(runTrial(s, faults));
    for (const auto &c : callsOfLastTrial()) {
      if (failurePaths.count(c.first) != 0) continue;
      std::vector<Fault> more = faults;
      more.push_back(c.second);
      failurePaths[c.first] = Pending{&s, more};
    }
    recheck(listing.back());
    return !::testing::Test::HasFailure();
  };

  size_t callsStruck = 0;
  for (const Scenario &s : all) {
    runTrial(s, {});  // the counting run
    const auto calls = callsOfLastTrial();
    callsStruck += calls.size();
    ASSERT_NE(calls.size(), 0u) << s.name;
    for (const auto &c : calls) {
      std::vector<Kind> kinds = {Kind::Fail, Kind::Persistent};
      if (c.second.service == Service::Read || c.second.service == Service::Write) kinds.push_back(Kind::Short);
      for (Kind k : kinds) {
        Fault f = c.second;
        f.kind = k;
        ASSERT_TRUE(trial(s, {f})) << "stopped at the first failing trial: " << s.name << ":" << faultName(f);
      }
      swept.insert(c.first);
    }
  }
  // Until no trial reaches a site that none has struck.
  size_t onFailurePaths = 0;
  for (bool more = true; more;) {
    more = false;
    for (const auto &p : failurePaths) {
      if (swept.count(p.first) != 0) continue;
      const Pending next = p.second;
      swept.insert(p.first);
      ++onFailurePaths;
      ASSERT_TRUE(trial(*next.scenario, next.faults))
          << "stopped at the first failing trial: " << next.scenario->name;
      more = true;
      break;  // the trial may have added sites
    }
  }

  const std::string listed = sweep::listingPath();
  std::ofstream out(listed, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << "cannot write the trial listing " << listed;
  for (const sweep::Expectation &e : listing) sweep::write(out, e);
  out.close();
  ASSERT_TRUE(out.good());

  int perService[7] = {0, 0, 0, 0, 0, 0, 0};
  for (const auto &site : swept) ++perService[static_cast<int>(site.first)];
  // Call sites are call instructions, so their number depends on how the
  // compiler inlined the library; the calls struck do not.
  std::printf("swept %zu call sites (%zu of them on failure paths only) in %zu trials over %zu scenarios (",
              swept.size(), onFailurePaths, listing.size(), all.size());
  for (int i = 0; i < 7; ++i) std::printf("%s%s %d", i ? ", " : "", kServiceNames[i], perService[i]);
  std::printf("); %zu calls of the fault-free runs struck\n", callsStruck);
}

}  // namespace
