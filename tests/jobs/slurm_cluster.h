/*
 * Runs a private single-node Slurm cluster for the tests. start() checks for root and the
 * installed tools, writes a munge key and slurm.conf under dir_, and exports SLURM_CONF. It then
 * launches munged, slurmctld and slurmd as children that stay in the foreground, and polls sinfo
 * until the node reports idle. wait_idle() polls squeue until it is empty. stop(), which the
 * destructor also runs, cancels jobs, waits for the queue to drain, then stops the daemons in
 * reverse start order. pids_ is the shared state: start fills it and stop empties it, so a second
 * stop does nothing.
 */
#pragma once

// A single-node Slurm cluster of its own for the batch tests and benchmark:
// a generated slurm.conf and munge key, munged, slurmctld and slurmd as root,
// all state under the given folder, ports of its own. Clients (sbatch,
// squeue, and the tasks they start) find it through SLURM_CONF.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json_file.h"
#include "core/subprocess.h"

namespace vantrel::test {

// Gives every client call a time limit, one minute unless told otherwise, so a hung command cannot
// stall the test forever.
inline ProcessResult run_for(std::vector<std::string> argv,
                             std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
  ProcessOptions o;
  o.timeout = timeout;
  return run_process(argv, o);
}

// The daemons live as long as the object, whatever the test's outcome.
class SlurmCluster {
 public:
  explicit SlurmCluster(const std::filesystem::path& dir) : dir_(dir) {}
  ~SlurmCluster() { stop(); }

  // Empty when the cluster is up; else why not.
  std::string start() {
    // Checked before anything is written, so a non-root run leaves the folder untouched.
    if (geteuid() != 0) return "the daemons must start as root";
    // A tool counts as present if it is on PATH or in /usr/sbin, since sbin may be missing from
    // PATH.
    for (const char* name : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo"})
      if (find_on_path(name).empty() && !std::filesystem::exists(std::filesystem::path("/usr/sbin") / name))
        return std::string(name) + " is not installed (scripts/setup installs slurm-wlm and munge)";
    for (const char* sub : {"state", "spool", "log"}) std::filesystem::create_directories(dir_ / sub);
    // The key is 1024 bytes; the permission change below leaves it readable only by its owner,
    // root.
    std::string key(1024, '\0');
    for (auto& c : key) c = static_cast<char>(std::rand());
    write_file_atomic(dir_ / "munge.key", key);
    std::filesystem::permissions(dir_ / "munge.key", std::filesystem::perms::owner_read);
    const ProcessResult host = run_for({"hostname", "-s"});
    // Keeps the first line of the short host name and uses it for both SlurmctldHost and NodeName,
    // so the controller and the node agree.
    const std::string node = host.out.substr(0, host.out.find('\n'));
    // Each test process gets its own port pair, so parallel runs do not collide. Example: pid
    // 12345 gives 12345 % 10000 = 2345, times 2 is 4690, so the controller gets 24690 and slurmd
    // gets 24691.
    const int port = 20000 + static_cast<int>(getpid() % 10000) * 2;
    const std::string d = dir_.string();
    write_file_atomic(dir_ / "slurm.conf",
                     "ClusterName=vantreltest\nSlurmctldHost=" + node + "\nSlurmUser=root\nSlurmdUser=root\n" +
                         "SlurmctldPort=" + std::to_string(port) + "\nSlurmdPort=" + std::to_string(port + 1) +
                         "\nAuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" + d + "/munge.socket\n" +
                         "StateSaveLocation=" + d + "/state\nSlurmdSpoolDir=" + d + "/spool\n" +
                         "SlurmctldPidFile=" + d + "/slurmctld.pid\nSlurmdPidFile=" + d + "/slurmd.pid\n" +
                         "SlurmctldLogFile=" + d + "/log/slurmctld.log\nSlurmdLogFile=" + d + "/log/slurmd.log\n" +
                         "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nMpiDefault=none\n" +
                         "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\nReturnToService=2\n" +
                         "JobCompType=jobcomp/filetxt\nJobCompLoc=" + d + "/jobcomp.txt\nMinJobAge=3600\n" +
                         "NodeName=" + node + " CPUs=2 State=UNKNOWN\n" +
                         "PartitionName=batch Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n");
    // Set in this process so later sbatch/squeue calls, and the tasks they start, inherit it and
    // reach this cluster instead of a system one.
    setenv("SLURM_CONF", (dir_ / "slurm.conf").c_str(), 1);
    // -F keeps munged in the foreground, so the stored pid is the daemon's own and stop() can
    // signal it and reap it; -D does the same for the two Slurm daemons below.
    pids_.push_back(spawn_detached({"munged", "-F", "-f", "-S", d + "/munge.socket", "--key-file=" + d + "/munge.key",
                                    "--log-file=" + d + "/log/munged.log", "--pid-file=" + d + "/munged.pid",
                                    "--seed-file=" + d + "/munged.seed"}));
    // Gives munged time to open its socket before the Slurm daemons need it for authentication.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // -c starts the controller without state saved by an earlier run.
    pids_.push_back(spawn_detached({"slurmctld", "-D", "-c", "-f", d + "/slurm.conf"}));
    pids_.push_back(spawn_detached({"slurmd", "-D", "-f", d + "/slurm.conf"}));
    // A pid of 0 or below marks a failed spawn; daemons that did start stay in pids_, so stop()
    // still ends them.
    for (int pid : pids_)
      if (pid <= 0) return "a daemon could not be started";
    // The node shows idle only after slurmd has registered with the controller. Each sinfo call
    // may take up to 10 s within the 30 s window.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      const ProcessResult info = run_for({"sinfo", "-h", "-o", "%T"}, std::chrono::seconds(10));
      if (info.exit_code == 0 && info.out.find("idle") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return "slurmctld and slurmd did not come up within 30 s (see " + d + "/log)";
  }

  // True when none of the cluster's jobs is left in the queue.
  bool wait_idle(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const ProcessResult q = run_for({"squeue", "-h", "-o", "%i"}, std::chrono::seconds(10));
      if (q.exit_code == 0 && q.out.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  void stop() {
    if (pids_.empty()) return;
    // Cancels every root job first so the daemons are not stopped under running jobs. The result
    // is ignored, as is whether the queue drains in time.
    run_for({"scancel", "--full", "--user=root"}, std::chrono::seconds(10));
    wait_idle(std::chrono::seconds(20));
    // Reverse order stops slurmd, then slurmctld, then munged, so authentication outlives both
    // Slurm daemons.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      if (*it <= 0) continue;
      kill(*it, SIGTERM);
      int status = 0;
      bool gone = false;
      // Waits up to 50 × 100 ms = 5 s for a clean exit, then sends SIGKILL; waitpid reaps the
      // child either way.
      for (int i = 0; i < 50 && !gone; ++i) {
        gone = waitpid(*it, &status, WNOHANG) == *it;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!gone) {
        kill(*it, SIGKILL);
        waitpid(*it, &status, 0);
      }
    }
    pids_.clear();
  }

 private:
  std::filesystem::path dir_;
  // Children in start order; entries of 0 or below are failed spawns, and stop() skips them.
  std::vector<int> pids_;
};

}  // namespace vantrel::test
