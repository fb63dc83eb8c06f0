/*
 * Runs small system programs through the launch interface and checks what comes back: output, exit
 * status, signal, error and environment. Most tests fill a ProcessSpec with Spec() and hand it to
 * RunProgram, which gives a ProcessResult once the program is over, or to a Process object that
 * watches it while it runs. A detached start gives back no more than a pid, so such programs are
 * observed from outside, through Alive(), pipes or files they write. Waits are bounded by
 * time-outs, so a hang shows as a failure. One test expects this process to have no children left
 * at all, so tests should not leave any behind.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>
#include <thread>

#include "platform/Process.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/TestKit.h"

using Platform::ProcessResult;
using Platform::ProcessSpec;

namespace {

// The default of 20 seconds only ends a program that hangs; tests about time-outs pass their own.
ProcessSpec Spec(std::vector<std::string> argv, int timeoutMs = 20000) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeoutMs = timeoutMs;
  return spec;
}

// Running, not merely waiting to be reaped by whoever inherited it.
bool Alive(pid_t pid) {
  // The line reads "pid (name) state ...". The name may itself hold blanks and brackets, so the
  // state is looked for after the last ')': in "12 (a) b) S 1" that is 'S', two characters on. Z
  // is a zombie and X a dead process. An empty text, as for a pid that is gone, counts as not
  // alive.
  const std::string stat = TestSupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(ProcessTest, TenMegabytesOfOutputAreReadToTheEndAndKeptToTheLimit) {
  ProcessSpec spec = Spec({"head", "-c", "10485760", "/dev/zero"});
  // Far less than the 10485760 bytes written. The rest has to be read and dropped: if reading
  // stopped at the limit, head would block on a full pipe and run into the time-out instead of
  // succeeding.
  spec.outputLimit = 1000;
  const ProcessResult r = Platform::RunProgram(spec);
  EXPECT_TRUE(r.Succeeded()) << r.Status();
  EXPECT_EQ(r.output, std::string(1000, '\0'));
  EXPECT_TRUE(r.outputTruncated);

  // 16 MiB is more than the 10 MiB produced, so the same program now has to come back whole and
  // without the truncated mark.
  spec.outputLimit = 16u << 20;
  const ProcessResult all = Platform::RunProgram(spec);
  EXPECT_TRUE(all.Succeeded());
  EXPECT_EQ(all.output.size(), 10485760u);
  EXPECT_FALSE(all.outputTruncated);
}

TEST(ProcessTest, AProgramPastItsTimeOutIsKilledWithWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult plain = Platform::RunProgram(Spec({"sleep", "60"}, 300));
  EXPECT_TRUE(plain.started);
  EXPECT_TRUE(plain.timedOut);
  EXPECT_FALSE(plain.exited);
  EXPECT_EQ(plain.signal, SIGKILL);
  // A program ended by a signal reports 128 plus its number, as shells do: 128 + 9 = 137 here.
  EXPECT_EQ(plain.Status(), 128 + SIGKILL);
  // Well below the 60 seconds of the sleep, so the program was cut short and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // The shell starts a background sleeper and reports its pid, then waits;
  // once the pid is out, the shell is given 300 ms more.
  Platform::Process shell(Spec({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}));
  // The line feed shows that the whole pid has been written, so the short time-out below cannot
  // cut it off.
  ASSERT_TRUE(shell.WaitForOutput("\n", 20000)) << shell.Output();
  const ProcessResult r = shell.Finish(300);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  const pid_t sleeper = std::stoi(r.output);
  // The sleeper is the shell's child, not ours, so it cannot be waited for by pid. It is asked
  // about until it is gone or a zombie.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return !Alive(sleeper); }, 5000))
      << "the background sleeper outlived its time-out";
}

TEST(ProcessTest, ExitCodesSignalsAndFailedStartsAreTold) {
  struct Case {
    std::vector<std::string> argv;
    bool started;
    int status;
  };
  // The third shell sends SIGTERM to itself, giving 128 + 15 = 143. A program that never started
  // has status -1, and the reason is in `error`: ENOENT both for a full path and for a name not
  // found in PATH.
  const Case cases[] = {
      {{"/bin/true"}, true, 0},
      {{"sh", "-c", "exit 7"}, true, 7},
      {{"sh", "-c", "kill -TERM $$"}, true, 128 + SIGTERM},
      {{"/no/such/program"}, false, -1},
      {{"no-such-program-in-path"}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    const ProcessResult r = Platform::RunProgram(Spec(c.argv));
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.Status(), c.status);
    if (!c.started) {
      EXPECT_EQ(r.error, ENOENT);
    }
  }
  // Where RunProgram tells a failed start in its result, the constructor throws, as there would be
  // no process to hold.
  EXPECT_THROW(Platform::Process(Spec({"/no/such/program"})), std::system_error);
}

TEST(ProcessTest, TheEnvironmentIsFilteredAndSet) {
  TestSupport::ScopedVariable secret("PASSWD_FILE", "/secret");
  TestSupport::ScopedVariable user("CALPENO_PROCESS_TEST", "old");
  ProcessSpec spec = Spec({"env"});
  // A star at the end matches all names with that beginning, so "PASSWD*" takes PASSWD_FILE away;
  // "HOME" stands for itself alone.
  spec.removeVariables = {"PASSWD*", "HOME"};
  // The same name is given twice and also inherited as "old": the last value given must win, and
  // the variable must not appear with the others.
  spec.setVariables = {"CALPENO_PROCESS_TEST=first", "CALPENO_PROCESS_TEST=new", "EXTRA=1"};
  const std::string out = Platform::RunProgram(spec).output;
  EXPECT_EQ(out.find("PASSWD_FILE="), std::string::npos);
  // The line feed in front keeps names that merely end in HOME from matching.
  EXPECT_EQ(out.find("\nHOME="), std::string::npos);
  EXPECT_NE(out.find("CALPENO_PROCESS_TEST=new\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("CALPENO_PROCESS_TEST=old"), std::string::npos);
  EXPECT_EQ(out.find("CALPENO_PROCESS_TEST=first"), std::string::npos);
  EXPECT_NE(out.find("EXTRA=1\n"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos) << "the rest is inherited";

  // The whole output is compared this time, so one inherited variable too many would show. env is
  // still found, although the child gets no PATH.
  spec.clearEnvironment = true;
  spec.setVariables = {"ONLY=this"};
  EXPECT_EQ(Platform::RunProgram(spec).output, "ONLY=this\n");
}

TEST(ProcessTest, OutputStandardErrorInputAndFolder) {
  TestSupport::TempFolder folder;
  // The order of the lines shows that both streams share one pipe. cat ends at once only if
  // standard input is empty; with an inherited terminal it would wait until the time-out.
  ProcessSpec spec = Spec({"sh", "-c", "pwd; echo err >&2; cat; echo done"});
  spec.workingDirectory = folder.path();
  const ProcessResult r = Platform::RunProgram(spec);
  EXPECT_EQ(r.output, folder.path() + "\nerr\ndone\n") << "stdin is empty, stderr joins stdout";

  // Standard error now goes to this process's own, so the capture around the run keeps "err" out
  // of the test's log.
  spec.captureStandardError = false;
  spec.argv = {"sh", "-c", "echo out; echo err >&2"};
  ::testing::internal::CaptureStderr();
  const ProcessResult apart = Platform::RunProgram(spec);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(apart.output, "out\n");

  spec.output = ProcessSpec::Output::Discard;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Platform::RunProgram(spec).output, "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "err\n") << "standard error kept apart is inherited";
  spec.captureStandardError = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Platform::RunProgram(spec).output, "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "and discarded with the output otherwise";
}

TEST(ProcessTest, AWatchedProcessIsSeenToEndAndNeverOutlivesItsOwner) {
  Platform::Process quick(Spec({"sh", "-c", "echo hello"}));
  EXPECT_GE(quick.PidFd(), 0);
  EXPECT_TRUE(quick.Wait(10000));
  EXPECT_FALSE(quick.Running());
  // No time is needed here, as Wait has already seen the end; the output is still to be had
  // afterwards.
  EXPECT_EQ(quick.Finish(0).output, "hello\n");

  // Declared outside the block because it is needed once both owners are gone.
  pid_t pid = -1;
  {
    Platform::Process sleeper(Spec({"sleep", "60"}));
    pid = sleeper.Pid();
    EXPECT_FALSE(sleeper.Wait(50));
    EXPECT_TRUE(sleeper.Running());
    // The child passes to `moved`. Both objects are destroyed at the end of the block, and only
    // the one that holds the child has something to end.
    Platform::Process moved(std::move(sleeper));
    EXPECT_EQ(moved.Pid(), pid);
  }
  // Asked at once, without a waiting loop, so the destructor itself must have seen the process
  // end.
  EXPECT_FALSE(Alive(pid)) << "killed and reaped when its owner went";
}

TEST(ProcessTest, ADetachedProgramIsNobodysChildHereAndRunsInItsOwnSession) {
  TestSupport::TempFolder folder;
  const std::string out = folder.path() + "/out";
  // The script reports through a file, as its output is dropped. "end" is written last, so once it
  // is there the file is complete, and exec keeps the same pid alive for the checks below.
  ProcessSpec spec = Spec({"sh", "-c", "pwd > \"$OUT\"; echo \"$DETACHED\" >> \"$OUT\"; cat >> \"$OUT\"; "
                                       "echo end >> \"$OUT\"; exec sleep 30"});
  spec.setVariables = {"OUT=" + out, "DETACHED=yes"};
  spec.workingDirectory = folder.path();
  spec.output = ProcessSpec::Output::Capture;  // taken as Discard: nobody would read it
  const pid_t pid = Platform::StartDetached(spec);
  ASSERT_GT(pid, 0);
  std::string written;
  // At most 500 turns of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && written.find("end\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    written = TestSupport::ReadFile(out);
  }
  EXPECT_EQ(written, folder.path() + "\nyes\nend\n") << "environment and folder set, standard input empty";
  EXPECT_TRUE(Alive(pid));
  // A process that leads its own session has its pid as the session's id.
  EXPECT_EQ(getsid(pid), pid);
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "not a child of the starter";
  // Waiting for any child fails only when there is none at all, so a child left over by other code
  // in this process would break this check too.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the intermediate child was reaped";
  kill(pid, SIGKILL);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return !Alive(pid); }, 5000));

  // The failure happens in a process that is not our child, yet the reason must come back to the
  // caller as the exception's code.
  try {
    Platform::StartDetached(Spec({"/nonexistent/program"}));
    ADD_FAILURE() << "a program that does not exist was started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no zombie after a failed start either";
}

// A detached child runs in its own session and is reaped once it has
// ended, by its pid alone: the caller's other child keeps its exit status.
// The child runs until the test lets it go (it reads a pipe the test holds
// open), so its session is asked while it surely runs, however late this
// thread gets there.
TEST(ProcessTest, ADetachedChildIsReapedAndLeavesTheCallersOtherChildrenAlone) {
  // May well end before the detached child does, and then stays a zombie until Finish. Reaping
  // with waitpid(-1) would take its exit code 3 away.
  Platform::Process other(Spec({"sh", "-c", "exit 3"}));
  int hold[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, its read would
  // never see the end of the input.
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  ProcessSpec spec = Spec({"sh", "-c", "read line <&$FD"});
  spec.setVariables = {"FD=" + std::to_string(hold[0])};
  spec.passDescriptors = {hold[0]};
  const pid_t pid = Platform::StartDetachedChild(spec);
  close(hold[0]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getsid(pid), pid);
  close(hold[1]);  // the child reads the end of its input and ends
  // Signal 0 sends nothing and only asks whether the pid exists. It still succeeds for a zombie,
  // so ESRCH means the child was reaped as well.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 10000))
      << "no zombie left behind";
  const ProcessResult result = other.Finish(10000);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 3);
}

// A detached program keeps the descriptors passed to it, at their numbers,
// and none of the starter's others, below them or above.
TEST(ProcessTest, ADetachedProgramGetsOnlyThePassedDescriptors) {
  int below[2], passed[2], above[2];
  // Plain pipe() sets no close-on-exec flag, so these descriptors would all reach the program
  // unless the start closes them.
  ASSERT_EQ(pipe(below), 0);
  ASSERT_EQ(pipe(passed), 0);
  ASSERT_EQ(pipe(above), 0);
  // New descriptors take the lowest free numbers. The check makes sure that the passed one has
  // another write end below it.
  ASSERT_LT(below[1], passed[1]);
  ProcessSpec spec = Spec({"sh", "-c", "echo passed >&$FD; exec sleep 30"});
  spec.setVariables = {"FD=" + std::to_string(passed[1])};
  spec.passDescriptors = {passed[1]};
  const pid_t pid = Platform::StartDetached(spec);
  // The test's own write ends must go first, or the reads further down would never see the end of
  // a pipe.
  for (int fd : {below[1], passed[1], above[1]}) close(fd);
  char said[16] = {};
  // "passed" and its line feed make 7 bytes; the rest of the buffer stays zero and ends the
  // string.
  EXPECT_EQ(read(passed[0], said, sizeof said), 7);
  EXPECT_STREQ(said, "passed\n");
  for (int fd : {below[0], above[0]}) {
    pollfd hangUp{fd, POLLIN, 0};
    // A hang-up is reported even though only POLLIN was asked for. If the sleeping program held
    // the write end, poll would give 0 after 5 seconds, well before the sleep of 30 is over.
    EXPECT_EQ(poll(&hangUp, 1, 5000), 1);
    EXPECT_EQ(read(fd, said, sizeof said), 0) << "the program holds no other write end";
  }
  kill(pid, SIGKILL);
  for (int fd : {below[0], passed[0], above[0]}) close(fd);
}

// A detached program's output is dropped, unless a folder for it is named:
// it is then appended to the program's log there, with debug logging on,
// beside the line that says who started it (written once the start is
// known, so the program's first lines may come before it; each stays whole).
// Both ways of starting one.
TEST(ProcessTest, ADetachedProgramLogsIntoTheNamedFolderOnly) {
  TestSupport::TempFolder folder;
  const std::string log = folder / "sh.log";
  for (const bool child : {false, true}) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(child ? "detached child" : "detached") + (named ? ", folder named" : ""));
      TestSupport::ScopedVariable variable(Platform::kDetachedLogFolderVariable,
                                           named ? folder.path().c_str() : nullptr);
      // The log is shared by the four turns, so each says something different, from "said 00" to
      // "said 11". Otherwise a turn without a named folder would find the text of an earlier one.
      const std::string said = std::string("said ") + (child ? "1" : "0") + (named ? "1" : "0");
      const ProcessSpec spec = Spec({"sh", "-c", "echo " + said + "; echo debug=$CALPENO_LOG_DEBUG >&2"});
      const pid_t pid = child ? Platform::StartDetachedChild(spec) : Platform::StartDetached(spec);
      // Once the program has ended it can write no more, so not finding its text below is a real
      // answer and not one given too early.
      EXPECT_TRUE(TestSupport::WaitUntil([&] { return !Alive(pid); }, 10000));
      const std::string text = TestSupport::ReadFile(log);
      if (!named) {
        EXPECT_EQ(text.find(said), std::string::npos) << text;
        continue;
      }
      const std::string started = "--- sh -c " + spec.argv[2] + ": started as process " + std::to_string(pid) +
                                  " by process " + std::to_string(getpid()) + "\n";
      // The program's end does not show that this line is there yet, so it is waited for
      // separately.
      EXPECT_TRUE(TestSupport::WaitUntil(
          [&] { return TestSupport::ReadFile(log).find(started) != std::string::npos; }, 10000))
          << TestSupport::ReadFile(log);
      // With a line feed put in front, the first line of the log can be matched as a whole line
      // too. The debug line was written to standard error, so it also shows that this stream
      // reaches the log.
      const std::string after = "\n" + TestSupport::ReadFile(log);
      for (const std::string& line : {said, std::string("debug=1")})
        EXPECT_NE(after.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << after;
    }
  }
}

// The test kit ends what a test left running: asked to end, then killed
// when it does not; a process already gone is passed over.
TEST(ProcessTest, LeftoverProcessesAreAskedToEndThenKilled) {
  const pid_t polite = Platform::StartDetachedChild(Spec({"sleep", "60"}));
  const pid_t deaf = Platform::StartDetachedChild(Spec({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"}));
  // Already gone when the list is handed over, so it must be neither waited for nor counted as
  // killed.
  const pid_t gone = Platform::StartDetachedChild(Spec({"true"}));
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return !Alive(gone); }, 10000));
  // The shell's trap is set once its first sleep runs.
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] {
        // Lists the pids of the shell's children. If SIGTERM came before the trap was set, the
        // shell would simply end and not be among the killed.
        const std::string children = TestSupport::ReadFile("/proc/" + std::to_string(deaf) + "/task/" +
                                                           std::to_string(deaf) + "/children");
        return !children.empty();
      },
      10000));
  // Each has up to 5 seconds to follow the request. sleep ends on SIGTERM, so only the shell that
  // ignores it comes back in the list.
  const std::vector<pid_t> killed = TestSupport::EndProcesses({polite, deaf, gone}, 5000);
  EXPECT_EQ(killed, std::vector<pid_t>{deaf});
  EXPECT_FALSE(Alive(polite));
  EXPECT_FALSE(Alive(deaf));
}

TEST(ProcessTest, ChildRoleSharesTheParentsRegistryRoot) {
  // The test runs in two processes: RunChildRole starts it again under this role. The child must
  // return here, or it would start a child of its own in turn.
  if (TestSupport::ChildRole() == "report-root") {
    std::printf("ROOT=%s\n", std::getenv("CALPENO_REGISTRY_ROOT"));
    return;
  }
  const ProcessResult r =
      TestSupport::RunChildRole("ProcessTest.ChildRoleSharesTheParentsRegistryRoot", "report-root", {"X=1"});
  EXPECT_TRUE(r.Succeeded()) << r.output;
  const std::string root = std::getenv("CALPENO_REGISTRY_ROOT");
  EXPECT_NE(r.output.find("ROOT=" + root + "\n"), std::string::npos) << r.output;
  EXPECT_NE(root.find("calpeno-test-"), std::string::npos) << "the test main gave this process its own root";
}

}  // namespace

TEST(ProcessTest, AGivenStandardInputAndPassedDescriptorsReachTheProgram) {
  int input[2], report[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The six bytes fit in the pipe, so writing before there is a reader does not block. Closing the
  // write end afterwards lets cat come to an end.
  ASSERT_EQ(::write(input[1], "typed\n", 6), 6);
  ::close(input[1]);
  ProcessSpec spec = Spec({"sh", "-c", "cat; echo passed >&" + std::to_string(report[1])});
  spec.standardInput = input[0];
  spec.passDescriptors = {report[1]};
  const ProcessResult r = Platform::RunProgram(spec);
  ::close(input[0]);
  ::close(report[1]);
  EXPECT_EQ(r.output, "typed\n");
  char said[16] = {};
  EXPECT_EQ(::read(report[0], said, sizeof said), 7) << "the close-on-exec descriptor was passed";
  EXPECT_STREQ(said, "passed\n");
  ::close(report[0]);

  Platform::Process lines(Spec({"sh", "-c", "echo one; echo two; sleep 30"}));
  ASSERT_TRUE(lines.WaitForOutput("\n", 10000));
  // The last argument is the position to search from. "one" and its line feed take bytes 0 to 3,
  // so a search from 4 finds the second line feed at 7, and one from 8 finds nothing.
  EXPECT_TRUE(lines.WaitForOutput("\n", 10000, 4)) << "the second line, after the first";
  EXPECT_EQ(lines.Output(), "one\ntwo\n");
  // The program sleeps on, so this ends by its 50 ms and not by the end of the output.
  EXPECT_FALSE(lines.WaitForOutput("\n", 50, 8)) << "no third line";
}

// A program started by its descriptor is the file that was opened, though
// another has been renamed over its path since: a compiled program and a
// script alike, in a watched start and in a detached one (whose script
// leaves its word in a file).
TEST(ProcessTest, AProgramGivenByItsDescriptorIsTheFileThatWasOpened) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "program";
  const std::string marker = folder / "said";
  struct Case {
    const char* what;
    // A leading '/' tells a file to copy from a script's text, which begins with '#'.
    std::string opened;   // a program file copied to `path`, or a script
    std::string swapped;  // what is renamed over it once it is open
  } cases[] = {
      {"compiled", "/bin/echo", "/bin/false"},
      {"script", "#!/bin/sh\necho \"$@\"\n[ -z \"$MARKER\" ] || echo \"$@\" > \"$MARKER\"\n",
       "#!/bin/sh\necho swapped\n[ -z \"$MARKER\" ] || echo swapped > \"$MARKER\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ways end with the execute bit set for the owner. The ASSERT inside leaves only the
    // lambda, not the test.
    const auto place = [&](const std::string& program, const std::string& name) {
      if (program[0] == '/')
        std::filesystem::copy_file(program, folder / name, std::filesystem::copy_options::overwrite_existing);
      else
        folder.Write(name, program);
      ASSERT_EQ(::chmod((folder / name).c_str(), 0700), 0);
    };
    place(c.opened, "program");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Written under another name and then renamed: the path gets a new file while the descriptor
    // keeps the old one. Writing to the path directly would change the very file that is open.
    place(c.swapped, "other");
    ASSERT_EQ(::rename((folder / "other").c_str(), path.c_str()), 0);

    // The path in argv now leads to the swapped file, so a start by path would print nothing in
    // the compiled case, as /bin/false does, and "swapped" in the script's.
    ProcessSpec spec = Spec({path, "opened"});
    spec.programDescriptor = fd;
    const ProcessResult r = Platform::RunProgram(spec);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.output, "opened\n");
    // Output of a detached child is not captured, so only the scripts, which can write to the
    // marker file, are started this way.
    if (c.opened[0] != '/') {
      spec.setVariables = {"MARKER=" + marker};
      Platform::StartDetachedChild(spec);
      EXPECT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::ReadFile(marker) == "opened\n"; }, 10000))
          << TestSupport::ReadFile(marker);
    }
    ::close(fd);
  }
}
