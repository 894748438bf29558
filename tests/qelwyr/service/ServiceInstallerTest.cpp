// Installing and removing the systemd unit, against a unit directory of the test and a
// stand-in systemctl that records its arguments.
#include "qelwyr/service/ServiceInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace qel::test {
namespace {

// Records each call as "<arg><arg>..." in calls; "is-active" prints the next line of
// states ("inactive" when none is left); exits with the number in exit-<command> if any.
constexpr const char* standInSystemctl = R"sh(#!/bin/sh
here=${0%/*}
for a in "$@"; do printf '<%s>' "$a"; done >> "$here/calls"
echo >> "$here/calls"
if [ "$1" = is-active ]; then
  state=inactive
  if [ -s "$here/states" ]; then
    state=$(head -n 1 "$here/states")
    tail -n +2 "$here/states" > "$here/states.next" && mv "$here/states.next" "$here/states"
  fi
  echo "$state"
fi
if [ -f "$here/exit-$1" ]; then exit "$(cat "$here/exit-$1")"; fi
exit 0
)sh";

// The exact unit that InstallService writes for the executable path "/opt/qel/qelwyr". The remove
// tests also use it as the installed unit, and failure cases that fail after the write expect it
// to be left unchanged.
constexpr const char* expectedUnit =
    "[Unit]\n"
    "Description=qelwyr\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=/opt/qel/qelwyr\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// A unit directory, the stand-in systemctl and a sleep that only counts.
struct Sandbox {
  Sandbox() {
    settings.unitDir = dir.makeDir("units");
    dir.makeDir("bin");
    settings.systemctl = dir.write("bin/systemctl", standInSystemctl);
    ::chmod(settings.systemctl.c_str(), 0755);
    settings.executablePath = "/opt/qel/qelwyr";
    // The sleep records each requested pause instead of waiting, so the remove loop runs at once
    // and its pauses can be compared. The lambda captures this, so a Sandbox must stay where it
    // was built and must not be copied or moved.
    settings.sleep = [this](std::uint32_t ms) { sleeps.push_back(ms); };
  }

  std::string unitFile() const { return settings.unitDir + "/qelwyr.service"; }
  bool unitExists() const { return ::access(unitFile().c_str(), F_OK) == 0; }
  std::string calls() const { return TempDir::read(dir.file("bin/calls")); }
  // The script exits with the number in exit-<first argument>. For example, exitCode("enable", 1)
  // makes "systemctl enable" return 1, which the installer then reports as "(Error 1)".
  void exitCode(const std::string& command, int code) const { dir.write("bin/exit-" + command, std::to_string(code)); }
  // Each is-active call takes the first line and leaves the rest. Once the file is empty, the
  // script answers "inactive".
  void states(const std::string& lines) const { dir.write("bin/states", lines); }

  // InstallService prints its result line on stdout, so stdout is captured into output for
  // comparison.
  bool install() {
    testing::internal::CaptureStdout();
    const bool ok = InstallService(settings);
    output = testing::internal::GetCapturedStdout();
    return ok;
  }

  // RemoveService receives a mutable argv of {"qelwyr", "-remove"}. Passing argc 1 hides the
  // option, which the usage test relies on.
  bool remove(int argc = 2) {
    char program[] = "qelwyr";
    char option[] = "-remove";
    char* argv[] = {program, option, nullptr};
    testing::internal::CaptureStdout();
    const bool ok = RemoveService(argc, argv, settings);
    output = testing::internal::GetCapturedStdout();
    return ok;
  }

  TempDir dir;
  ServiceInstallerSettings settings;
  std::vector<std::uint32_t> sleeps;
  std::string output;
};

// The directory count of 1 shows that the install leaves nothing but qelwyr.service in the unit
// directory. The call log shows daemon-reload running before enable.
TEST(Installer, InstallWritesTheUnitThenReloadsAndEnables) {
  Sandbox s;
  EXPECT_TRUE(s.install());
  EXPECT_EQ(s.output, "Service successfully installed\n");
  EXPECT_EQ(TempDir::read(s.unitFile()), expectedUnit);
  struct stat info {};
  ASSERT_EQ(::stat(s.unitFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(s.calls(), "<daemon-reload>\n<enable><qelwyr.service>\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.settings.unitDir), {}), 1);
}

// Three case groups fail in different ways. An existing unit, a missing unit directory or a path
// with a newline fails before systemctl is called, and no unit is written (an existing unit keeps
// its "old" text). A missing or relative systemctl fails after the unit is written and keeps it. A
// failing command stops the sequence and reports its exit status as the error number.
TEST(Installer, InstallFailures) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    const char* output;
    const char* calls;
    std::optional<std::string> unit;  // what the unit file holds afterwards, if it exists
  };
  const std::vector<Case> cases = {
      {"unit exists already", [](Sandbox& s) { s.dir.write("units/qelwyr.service", "old"); },
       "Service installed failed (Error 1073)\n", "", "old"},
      {"no unit directory", [](Sandbox& s) { s.settings.unitDir = s.dir.file("none"); },
       "Service installed failed (Error 3)\n", "", std::nullopt},
      {"unusable program path", [](Sandbox& s) { s.settings.executablePath = "/opt/q\nExecStartPre=/bin/x"; },
       "Service installed failed (Error 87)\n", "", std::nullopt},
      {"no systemctl", [](Sandbox& s) { s.settings.systemctl = s.dir.file("bin/none"); },
       "Service installed failed (Error 2)\n", "", expectedUnit},
      {"relative systemctl", [](Sandbox& s) { s.settings.systemctl = "systemctl"; },
       "Service installed failed (Error 87)\n", "", expectedUnit},
      {"reload fails", [](Sandbox& s) { s.exitCode("daemon-reload", 4); }, "Service installed failed (Error 4)\n",
       "<daemon-reload>\n", expectedUnit},
      {"enable fails", [](Sandbox& s) { s.exitCode("enable", 1); }, "Service installed failed (Error 1)\n",
       "<daemon-reload>\n<enable><qelwyr.service>\n", expectedUnit},
  };
  // A fresh Sandbox per case keeps the exit files of one case from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    c.arrange(s);
    EXPECT_FALSE(s.install());
    EXPECT_EQ(s.output, c.output);
    EXPECT_EQ(s.calls(), c.calls);
    // This is an ASSERT so that a missing unit file is never read.
    ASSERT_EQ(s.unitExists(), c.unit.has_value());
    if (c.unit) {
      EXPECT_EQ(TempDir::read(s.unitFile()), *c.unit);
    }
  }
}

TEST(Installer, UnitCommandLineQuotesWhatSystemdWouldSplitOrExpand) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/usr/lib/qel/qelwyr", "/usr/lib/qel/qelwyr"},
      {"/opt/qel 1/qelwyr", "\"/opt/qel 1/qelwyr\""},
      {"/opt/100%/qelwyr", "/opt/100%%/qelwyr"},
      {"/opt/a\"b\\c/qelwyr", "\"/opt/a\\\"b\\\\c/qelwyr\""},
      {"/opt/it's/qelwyr", "\"/opt/it's/qelwyr\""},
      {"/opt/new\nline", std::nullopt},
      {"/opt/tab\there", std::nullopt},
      {"relative/qelwyr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, command] : cases) {
    SCOPED_TRACE(path);
    const auto text = ServiceUnitText(path);
    ASSERT_EQ(text.has_value(), command.has_value());
    if (command) {
      EXPECT_NE(text->find("\nExecStart=" + *command + "\n"), std::string::npos) << *text;
    }
  }
}

// After stop, is-active is polled until it stops answering "deactivating". The three answers here
// give three is-active calls and one 1000 ms sleep per call. Only then do disable, daemon-reload
// and the deletion follow.
TEST(Installer, RemoveStopsWaitsWhileDeactivatingThenDisablesAndDeletes) {
  Sandbox s;
  s.dir.write("units/qelwyr.service", expectedUnit);
  s.states("deactivating\ndeactivating\ninactive\n");
  EXPECT_TRUE(s.remove());
  EXPECT_EQ(s.output, "Service successfully removed\n");
  EXPECT_EQ(s.calls(),
            "<stop><qelwyr.service>\n"
            "<is-active><qelwyr.service>\n<is-active><qelwyr.service>\n<is-active><qelwyr.service>\n"
            "<disable><qelwyr.service>\n<daemon-reload>\n");
  EXPECT_EQ(s.sleeps, (std::vector<std::uint32_t>{1000, 1000, 1000}));
  EXPECT_FALSE(s.unitExists());
}

// "not installed" uses an existing but empty unit directory, so no systemctl call is made. When
// disable fails, the unit stays and no reload follows. When the reload fails, the unit is already
// gone even though the result is false.
TEST(Installer, RemoveFailures) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    bool ok;
    const char* output;
    const char* calls;
    bool unitLeft;
  };
  const std::vector<Case> cases = {
      {"not installed", [](Sandbox& s) { s.dir.makeDir("gone"); s.settings.unitDir = s.dir.file("gone"); }, false,
       "Service removing failed (Error 1060)\n", "", false},
      // A stop that is refused is not waited for; the removal goes on.
      {"stop refused", [](Sandbox& s) { s.exitCode("stop", 5); }, true, "Service successfully removed\n",
       "<stop><qelwyr.service>\n<disable><qelwyr.service>\n<daemon-reload>\n", false},
      {"disable fails", [](Sandbox& s) { s.exitCode("disable", 1); }, false,
       "Service removing failed (Error 1)\n",
       "<stop><qelwyr.service>\n<is-active><qelwyr.service>\n<disable><qelwyr.service>\n", true},
      {"reload fails", [](Sandbox& s) { s.exitCode("daemon-reload", 3); }, false,
       "Service removing failed (Error 3)\n",
       "<stop><qelwyr.service>\n<is-active><qelwyr.service>\n<disable><qelwyr.service>\n<daemon-reload>\n", false},
  };
  // Every case starts from an installed unit, written before arrange runs so that a case can
  // redirect unitDir away from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.dir.write("units/qelwyr.service", expectedUnit);
    c.arrange(s);
    EXPECT_EQ(s.remove(), c.ok);
    EXPECT_EQ(s.output, c.output);
    EXPECT_EQ(s.calls(), c.calls);
    EXPECT_EQ(s.unitExists(), c.unitLeft);
  }
}

// With only the program name in argv, the usage is printed before any systemctl call, and the unit
// is kept.
TEST(Installer, RemoveWithoutItsArgumentPrintsTheUsage) {
  Sandbox s;
  s.dir.write("units/qelwyr.service", expectedUnit);
  EXPECT_FALSE(s.remove(1));
  EXPECT_EQ(s.output, "Wrong arguments ! \n  qelwyr -remove\n");
  EXPECT_EQ(s.calls(), "");
  EXPECT_TRUE(s.unitExists());
}

}  // namespace
}  // namespace qel::test
