// Files, child processes and failures, for the programs that run on the build machine.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "types.h"

namespace boot::host {

using bytes = std::vector<u8>;
using byte_span = std::span<const u8>;
using path = std::filesystem::path;

// `what()` is one line for the user.
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `work` and puts the name of the file in front of any failure.
template <typename Work>
auto about_file(const path& file, Work work) {
  try {
    return work();
  } catch (const failure& reason) {
    throw failure(file.string() + ": " + reason.what());
  }
}

std::string hex(u64 value);

// Stores the file name that follows each option. False if an argument is left over.
[[nodiscard]] bool parse_options(std::span<char*> arguments,
                                 const std::map<std::string_view, path*>& options);

inline byte_span bytes_of(std::string_view text) {
  return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

template <typename T>
byte_span record_bytes(const T& record) {
  return {reinterpret_cast<const u8*>(&record), sizeof record};
}

inline void append(bytes& to, byte_span more) { to.insert(to.end(), more.begin(), more.end()); }

// Both fail if the range does not lie inside the data.
byte_span slice(byte_span data, u64 offset, u64 size);
void overwrite(bytes& data, u64 offset, byte_span with);

template <typename T>
T record_at(byte_span data, u64 offset) {
  return load<T>(slice(data, offset, sizeof(T)).data());
}

bytes read_file(const path& file);
std::string read_text(const path& file);

// The file either gets all of the data or stays as it was.
void write_file(const path& file, byte_span data);

// A new folder, removed with all that it holds at the end of the scope.
class scratch_folder {
 public:
  scratch_folder();
  ~scratch_folder();
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;

  path operator/(const path& name) const { return folder_ / name; }

 private:
  path folder_;
};

// A program from the PATH, with both of its outputs going to `log`. It does not outlive this object.
class child_process {
 public:
  child_process(const std::vector<std::string>& command, const path& log);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  [[nodiscard]] bool running();
  [[nodiscard]] pid_t id() const { return pid_; }

  // The exit status, or 128 and the number of the signal that ended it.
  int wait();

 private:
  pid_t pid_;
  int status_ = -1;
};

struct program_result {
  int status;
  std::string output;
};

program_result run(const std::vector<std::string>& command);

// Returns the program's output, and fails with it if the program does.
std::string run_checked(const std::vector<std::string>& command);

}  // namespace boot::host
