// A process forked while another thread is inside the services (opening and
// closing files, registering handles, taking large blocks) finds them usable
// in the child: no lock stays held there by a thread that does not exist.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "host/qorv_file.h"
#include "host/qorv_mem.h"
#include "host/qorv_parm.h"

namespace {

// Each service call whose state a lock guards: open and close, a handle
// registered and retired, a mapped block taken and released.
void useEveryLock(const std::string &path) {
  int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0);
  if (fd >= 0) nXDIOClose(fd);
  void *object = vpMalloc(16);
  if (object != nullptr) {
    MH h = mhMemt2MH(&object);
    (void)vpMH2Memt(nullptr, h);
    vFree(object);
  }
  vFree(vpMalloc(8u << 20));
}

TEST(ServicesAcrossFork, ChildOfABusyProcessUsesThem) {
  const std::string path = testing::TempDir() + "qorv_fork_test.bin";
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("some bytes", f);
  std::fclose(f);

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) useEveryLock(path);
  });
  int hung = 0, failed = 0;
  for (int i = 0; i < 300; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(5);  // a lock inherited held would wait for ever
      useEveryLock(path);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
    if (hung) break;
  }
  stop = true;
  busy.join();
  std::remove(path.c_str());
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
#endif
