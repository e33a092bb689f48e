#pragma once
// Tests that start one of our programs themselves: on a cross build the program is for another
// machine, and scripts/test-arm.sh names the emulator that runs it in ZK_TEST_EMULATOR
// ("qemu-arm -L /sysroot", words separated by spaces). Empty on a native build.
//   std::vector<std::string> argv = test::emulatorWords(); argv.push_back(program);

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace test {

inline std::vector<std::string> emulatorWords() {
  std::vector<std::string> words;
  const char* env = std::getenv("ZK_TEST_EMULATOR");
  std::istringstream in(env ? env : "");
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

// The same as the start of a shell command line ("" or "qemu-arm -L /sysroot ").
inline std::string emulatorCommandPrefix() {
  std::string prefix;
  for (const std::string& w : emulatorWords()) prefix += w + " ";
  return prefix;
}

}  // namespace test
