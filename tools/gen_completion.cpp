// Build-time generator: the shell completion scripts, from the same command
// table and center catalog that the program is built from.
// Usage: vexa_gen_completion bash|zsh OUT_FILE
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "access/catalog.h"
#include "cli/command_table.h"
#include "tools/completion_scripts.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vexa_gen_completion bash|zsh OUT_FILE\n");
    return 2;
  }
  std::string_view shell = argv[1];
  auto [catalog, error] = vexa::access::getClusters();
  if (error) {
    std::fprintf(stderr, "vexa_gen_completion: the built-in catalog does not decode\n");
    return 1;
  }
  std::vector<std::string> centers = vexa::tools::centerNames(catalog);
  std::string script;
  if (shell == "bash") {
    script = vexa::tools::bashCompletion(vexa::cli::commandTable(), centers);
  } else if (shell == "zsh") {
    script = vexa::tools::zshCompletion(vexa::cli::commandTable(), centers);
  } else {
    std::fprintf(stderr, "vexa_gen_completion: unknown shell '%s'\n", argv[1]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << script;
  out.close();
  if (!out) {
    std::fprintf(stderr, "vexa_gen_completion: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
