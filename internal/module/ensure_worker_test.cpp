#include "internal/module/ensure_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "internal/worker/process.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

TEST(WorkerOptionsTest, CarriesThePathsAndAlwaysKeepsTheWorker) {
  Options o = NewOptions("/m");
  o.ProgressDir = "/p";
  o.ServiceSecret = "abc";
  worker::Options w = workerOptions(o);
  EXPECT_EQ(o.CatalogRoot, w.Root);
  EXPECT_EQ("/p", w.ProgressDir);
  EXPECT_EQ(o.WorkerPIDFile, w.PIDFile);
  EXPECT_EQ(o.WorkerLogFile, w.LogFile);
  EXPECT_EQ(o.ModuleConfig, w.ModuleConfig);
  EXPECT_EQ("/m/config/api.json", w.APIConfig);
  EXPECT_EQ(o.SingBoxPath, w.SingBoxPath);
  EXPECT_EQ("abc", w.ServiceSecret);
  EXPECT_TRUE(w.NetworkWatchEnabled);
  EXPECT_TRUE(worker::validateOptions(w).ok());
  EXPECT_EQ(nullptr, w.Telemetry);
  EXPECT_FALSE(w.CoreRunning);
  EXPECT_FALSE(w.RunServer);
}

TEST(EnsureWorkerTest, SpawnsTheModulesProgramOnceAndWakesItAfterwards) {
  testutil::TempDir dir;
  Options o = NewOptions(dir.Join("module"));
  o.WorkerPIDFile = dir.Join("dev/worker.pid");
  ASSERT_EQ(0, ::mkdir(dir.Join("module").c_str(), 0700));
  testutil::WriteFile(o.CatalogRoot + "/.keep", "");
  testutil::WriteFile(dir.Join("dev/.keep"), "");
  // Stands in for bin/travolenctl: takes the pid file it is given, counts
  // its wakes and keeps "worker run" on its command line.
  const std::string exe = dir.Join("module/bin/travolenctl");
  testutil::WriteFile(exe, "#!/bin/bash\ntrap 'echo x >> " + dir.Join("wakes") +
                               "' USR1\ntrap 'exit 0' TERM\n"
                               "while [ \"$1\" != --pid-file ]; do shift; done; echo $$ > \"$2\"\n"
                               "while :; do sleep 0.05; done\n");
  ::chmod(exe.c_str(), 0755);
  ASSERT_TRUE(EnsureWorker(base::Context::Background(), o).ok());
  pid_t pid = static_cast<pid_t>(worker::readPID(o.WorkerPIDFile));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(worker::isWorkerProcessPID(pid));
  ASSERT_TRUE(EnsureWorker(base::Context::Background(), o).ok());
  EXPECT_EQ(pid, worker::readPID(o.WorkerPIDFile));
  for (int i = 0; i < 100 && testutil::ReadFile(dir.Join("wakes")).empty(); i++) ::usleep(10000);
  EXPECT_EQ("x\n", testutil::ReadFile(dir.Join("wakes")));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace module
