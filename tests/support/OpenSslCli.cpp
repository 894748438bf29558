/*
 * Spawns a child with its three standard streams on fresh pipes. A single poll loop then writes
 * the input and drains both outputs together until all three are closed, and finally reaps the
 * child for its exit status. Doing these side by side keeps a child that fills one output pipe
 * from stalling while the parent is busy with another. cliField picks a key=value line out of
 * collected output.
 */
#include "support/OpenSslCli.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "pal/UniqueFd.h"

extern char** environ;

namespace qel::test {
namespace {

class Pipe {
 public:
  // A socket pair stands in for the input pipe, so that writing to a child that stopped
  // reading can use MSG_NOSIGNAL instead of touching the process's SIGPIPE disposition.
  explicit Pipe(bool socket = false) {
    int fds[2];
    const int rc = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC);
    if (rc == 0) {
      read_.reset(fds[0]);
      write_.reset(fds[1]);
    }
  }
  bool valid() const { return read_.valid(); }
  int readEnd() const { return read_.get(); }
  int writeEnd() const { return write_.get(); }
  void closeRead() { read_.reset(); }
  void closeWrite() { write_.reset(); }

 private:
  qel::UniqueFd read_;
  qel::UniqueFd write_;
};

// Moves the child's ends of the pipes to its standard streams and starts it.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, Pipe& in, Pipe& out, Pipe& err) {
  // argv[0] is the program name; the args follow, then the null pointer that exec requires.
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 places the child's ends on descriptors 0, 1 and 2 without close-on-exec, while the
  // CLOEXEC originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, in.readEnd(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

CliResult runOpenSsl(const std::vector<std::string>& args, const std::string& input) {
  return runProgram("openssl", args, input);
}

CliResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  CliResult result;
  Pipe in(true), out, err;
  if (!in.valid() || !out.valid() || !err.valid()) {
    return result;
  }
  const pid_t pid = spawn(program, args, in, out, err);
  // The parent drops the child's ends here, before the pid check, so that the output pipes report
  // end-of-file once the child exits.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  if (pid < 0) {
    return result;
  }
  std::size_t written = 0;
  // With no input, stdin is closed at once, so the child sees end-of-file instead of waiting.
  if (input.empty()) {
    in.closeWrite();
  }
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen || in.writeEnd() >= 0) {
    // A closed end has fd -1, which poll ignores, so the same array serves every round.
    pollfd fds[3] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}, {in.writeEnd(), POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    char buf[4096];
    auto drain = [&](pollfd& p, std::string& sink, bool& open, Pipe& pipe) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
      }
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open = false;
        pipe.closeRead();
      }
    };
    drain(fds[0], result.out, outOpen, out);
    drain(fds[1], result.err, errOpen, err);
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = send(fds[2].fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      // Input is abandoned on a write error, such as a child that closed stdin, or once every byte
      // is sent.
      if ((n < 0 && errno != EINTR) || written == input.size()) {
        in.closeWrite();
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only the first line that starts with prefix counts; if that line has no '=', the result is empty
// and no further lines are searched.
std::string cliField(const std::string& output, const std::string& prefix) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        return {};
      }
      std::string value = line.substr(eq + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
        value.pop_back();
      }
      return value;
    }
  }
  return {};
}

}  // namespace qel::test
