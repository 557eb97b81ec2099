#include "bench/set_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dtio_set/dtio_set.h"

namespace bench {

namespace {

// A memory cgroup (version 1 controller) of its own, removed at the end.
class MemoryGroup {
 public:
  explicit MemoryGroup(int64_t limitMb) {
    const std::string root = "/sys/fs/cgroup/memory";
    path_ = root + "/qorv_bench_" + std::to_string(::getpid());
    if (::mkdir(path_.c_str(), 0755) != 0) {
      why_ = path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    if (!put("memory.limit_in_bytes", std::to_string(limitMb << 20))) {
      why_ = path_ + "/memory.limit_in_bytes: " + std::strerror(errno);
      ::rmdir(path_.c_str());
      path_.clear();
    }
  }
  ~MemoryGroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  bool made() const { return !path_.empty(); }
  const std::string &why() const { return why_; }
  // In a child: move this process into the group.
  bool join() const { return put("cgroup.procs", std::to_string(::getpid())); }

 private:
  bool put(const char *file, const std::string &value) const {
    const int fd = ::open((path_ + "/" + file).c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
  }
  std::string path_, why_;
};

std::vector<std::string> shardFiles(const std::string &setDir) {
  DIOSet *set = nullptr;
  char err[512];
  if (eDIOSetOpen(setDir.c_str(), &set, err, sizeof err) != DIO_OK) {
    std::fprintf(stderr, "%s\n", err);
    std::exit(2);
  }
  std::vector<std::string> files;
  for (int32_t k = 0; k < nDIOSetShards(set); ++k) {
    const char *path = nullptr;
    eDIOSetShardInfo(set, k, &path, nullptr, nullptr);
    files.push_back(setDir + "/" + path);
  }
  eDIOSetClose(set);
  return files;
}

// The files' pages out of the page cache (clean pages no process maps).
void dropPages(const std::vector<std::string> &files) {
  for (const std::string &f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Runs body in a child (in group when not null) and waits for it; a failed
// child stops the benchmark.
template <typename Body>
void inChild(const MemoryGroup *group, Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    if (group != nullptr && !group->join()) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a benchmark child failed (status %d)\n", status);
    std::exit(2);
  }
}

int setUpOnce(const std::string &dir, int32_t mode) {
  DIOSet *set = nullptr;
  if (eDIOSetOpen(dir.c_str(), &set, nullptr, 0) != DIO_OK) return 3;
  const int32_t rc = eDIOSetSetUp(set, mode, nullptr, 0);
  if (rc != DIO_OK) std::fprintf(stderr, "set-up: %s\n", vpDIOSetError(set));
  eDIOSetClose(set);
  return rc == DIO_OK ? 0 : 4;
}

int catToNull(const std::vector<std::string> &files) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, 1) < 0) return 5;
  std::vector<const char *> argv = {"cat"};
  for (const std::string &f : files) argv.push_back(f.c_str());
  argv.push_back(nullptr);
  ::execvp("cat", const_cast<char *const *>(argv.data()));
  return 127;
}

}  // namespace

void setSetupGroup(const std::string &setDir, int rounds, int64_t limitMb, const std::string &tag,
                   Report &report) {
  const std::vector<std::string> files = shardFiles(setDir);
  int64_t bytes = 0;
  for (const std::string &f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0) bytes += st.st_size;
  }
  std::printf("set set-up: %zu shards, %.0f MB\n", files.size(), static_cast<double>(bytes) / 1e6);
  auto setUp = [&](const char *name, int32_t mode, const MemoryGroup *g) {
    return Case{name, [&setDir, mode, g] { inChild(g, [&] { return setUpOnce(setDir, mode); }); },
                g != nullptr ? [&files] { dropPages(files); } : std::function<void()>()};
  };
  auto cat = [&](const MemoryGroup *g) {
    return Case{"cat", [&files, g] { inChild(g, [&] { return catToNull(files); }); },
                g != nullptr ? [&files] { dropPages(files); } : std::function<void()>()};
  };
  {
    const auto t = runInterleaved({setUp("file set-up", DIOSET_FILE, nullptr),
                                   setUp("file set-up, verify", DIOSET_FILE | DIOSET_VERIFY, nullptr),
                                   setUp("memory set-up", DIOSET_MEMORY, nullptr), cat(nullptr)},
                                  rounds);
    report.add("set_setup_file/cat_cached" + tag, "set file set-up", t[0], "cat > /dev/null", t[3], 1.2);
    report.add("set_setup_verify/cat_cached" + tag, "set file set-up, verify", t[1], "cat > /dev/null", t[3], 0);
    report.add("set_setup_memory/cat_cached" + tag, "set memory set-up", t[2], "cat > /dev/null", t[3], 0);
  }
  MemoryGroup group(limitMb);
  if (!group.made()) {
    std::printf("set set-up past memory skipped: no memory cgroup (%s)\n", group.why().c_str());
    return;
  }
  dropPages(files);
  const auto t = runInterleaved({setUp("file set-up", DIOSET_FILE, &group),
                                 setUp("file set-up, verify", DIOSET_FILE | DIOSET_VERIFY, &group), cat(&group)},
                                rounds);
  const std::string past = "_past_" + std::to_string(limitMb) + "mb" + tag;
  report.add("set_setup_file/cat" + past, "set file set-up", t[0], "cat > /dev/null", t[2], 1.2);
  report.add("set_setup_verify/cat" + past, "set file set-up, verify", t[1], "cat > /dev/null", t[2], 0);
}

}  // namespace bench
