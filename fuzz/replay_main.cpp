// The entry point of a harness outside libFuzzer: runs every file of the folders and files it
// is given once, so that the seed corpus and the regression cases take part in the normal test
// suite (with or without sanitizers) and a fault that was fixed stays fixed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

int runFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0;
  std::size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> list;
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) list.push_back(e.path());
      }
      std::sort(list.begin(), list.end());
      for (const auto& p : list) failures += runFile(p), ++files;
    } else if (std::filesystem::exists(arg, ec)) {
      failures += runFile(arg), ++files;
    }
  }
  // Each input that broke a property has aborted already; reaching here means all held.
  std::printf("%zu inputs replayed\n", files);
  return failures == 0 && files > 0 ? 0 : 1;
}
