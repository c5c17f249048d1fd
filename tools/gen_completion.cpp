// Maintainer's generator: the data blocks of the shell completion scripts,
// from the same command table and center catalog that the program is built
// from. The build does not run it; it reads the files this writes, which are
// committed, and a unit test says when they fall behind the table.
// Usage: vexa_gen_completion COMPLETION_DIR  (the checkout's completion/)
#include <cstdio>
#include <fstream>
#include <string>

#include "access/catalog.h"
#include "cli/command_table.h"
#include "cli/completion_data.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "vexa_gen_completion: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vexa_gen_completion COMPLETION_DIR\n");
    return 2;
  }
  const auto& catalog = vexa::access::catalog();
  if (catalog.failure) {
    std::fprintf(stderr, "vexa_gen_completion: the built-in catalog does not decode\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::vector<std::string> centers = vexa::cli::centerNames(catalog.clusters);
  const vexa::cli::AppSpec& app = vexa::cli::commandTable();
  bool bash = writeFile(dir + "/vexa_cloud.data.bash", vexa::cli::bashCompletionData(app, centers));
  bool zsh = writeFile(dir + "/_vexa_cloud.data.zsh", vexa::cli::zshCompletionData(app, centers));
  return bash && zsh ? 0 : 1;
}
