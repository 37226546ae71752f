// Stands in for libFuzzer where the compiler has none: feeds the target the files named on the
// command line (a saved crash, a corpus), or else a fixed, seeded run of generated inputs, so the
// harness builds, runs under the sanitizers and keeps working with every build.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream file(argv[i], std::ios::binary);
      std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
  }
  std::mt19937 random(1);
  std::vector<std::uint8_t> input;
  for (int run = 0; run < 20000; ++run) {
    input.resize(random() % 2048);
    for (auto& b : input) b = static_cast<std::uint8_t>(random());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
