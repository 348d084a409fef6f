// Files, child processes and failures, for the programs that run on the build machine.
#include "image/host.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace boot::host {
namespace {

constexpr int NOT_STARTED = 127;

[[noreturn]] void fail_with_errno(const path& file) {
  throw failure(file.string() + ": " + std::strerror(errno));
}

void check_range(size_t data_size, u64 offset, u64 size) {
  if (offset > data_size || size > data_size - offset)
    throw failure("the file is cut short: it ends inside a table or a segment that it describes");
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool write_new_file(const path& file, byte_span data) {
  std::FILE* stream = std::fopen(file.c_str(), "wbx");
  if (stream == nullptr) return false;
  const bool written = data.empty() || std::fwrite(data.data(), data.size(), 1, stream) == 1;
  return std::fclose(stream) == 0 && written;
}

}  // namespace

std::string hex(u64 value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

bool parse_options(std::span<char*> arguments, const std::map<std::string_view, path*>& options) {
  for (; arguments.size() >= 2 && options.contains(arguments[0]); arguments = arguments.subspan(2))
    *options.at(arguments[0]) = arguments[1];
  return arguments.empty();
}

byte_span slice(byte_span data, u64 offset, u64 size) {
  check_range(data.size(), offset, size);
  return data.subspan(offset, size);
}

void overwrite(bytes& data, u64 offset, byte_span with) {
  check_range(data.size(), offset, with.size());
  std::copy(with.begin(), with.end(), data.data() + offset);
}

bytes read_file(const path& file) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
  if (stream == nullptr) fail_with_errno(file);
  bytes data;
  u8 chunk[64 * KIB];
  while (const size_t length = std::fread(chunk, 1, sizeof chunk, stream.get()))
    append(data, {chunk, length});
  if (std::ferror(stream.get()) != 0) fail_with_errno(file);
  return data;
}

std::string read_text(const path& file) {
  const bytes data = read_file(file);
  return {data.begin(), data.end()};
}

void write_file(const path& file, byte_span data) {
  std::error_code ignored;
  if (exists(file, ignored) && !is_regular_file(file, ignored))
    throw failure(file.string() +
                  ": not a regular file, such as a folder or a device: give the name of a file");
  const path partial = file.string() + ".partial" + std::to_string(getpid());
  if (write_new_file(partial, data) && std::rename(partial.c_str(), file.c_str()) == 0) return;
  const int reason = errno;
  remove(partial, ignored);
  errno = reason;
  fail_with_errno(file);
}

scratch_folder::scratch_folder() {
  std::string name = std::filesystem::temp_directory_path() / "bootimage.XXXXXX";
  if (mkdtemp(name.data()) == nullptr) fail_with_errno(name);
  folder_ = name;
}

scratch_folder::~scratch_folder() {
  std::error_code ignored;
  remove_all(folder_, ignored);
}

child_process::child_process(const std::vector<std::string>& command, const path& log) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) fail_with_errno(log);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execvp(argv[0], argv.data());
    std::perror(argv[0]);
    _exit(NOT_STARTED);
  }
  close(output);
  if (pid_ < 0) fail_with_errno(command[0]);
}

child_process::~child_process() {
  if (running()) kill(pid_, SIGKILL);
  wait();
}

bool child_process::running() {
  if (int status; status_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode_status(status);
  return status_ < 0;
}

int child_process::wait() {
  if (int status; status_ < 0 && waitpid(pid_, &status, 0) == pid_) status_ = decode_status(status);
  return status_;
}

program_result run(const std::vector<std::string>& command) {
  const scratch_folder scratch;
  const int status = child_process(command, scratch / "log").wait();
  return {status, read_text(scratch / "log")};
}

// The tool's own lines follow, each on a line of its own and indented, so that none runs into the next.
std::string run_checked(const std::vector<std::string>& command) {
  auto [status, output] = run(command);
  if (status == 0) return output;
  std::string reason = command[0] + " failed with status " + std::to_string(status);
  for (std::istringstream lines(output); std::getline(lines, output);)
    if (!output.empty()) reason += "\n  " + output;
  throw failure(reason);
}

}  // namespace boot::host
