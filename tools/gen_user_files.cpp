// Maintainer's generator of the committed files the build puts together
// without running the program: the data blocks of the shell completion
// scripts (completion/*.data.*) and the manual page with marks for the release
// and the date (packaging/vexa_cloud.1.in), from the same command table and
// center catalog that the program is built from. Unit tests say when a file
// falls behind the table.
// Usage: vexa_gen_user_files CHECKOUT_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "access/catalog.h"
#include "cli/command_table.h"
#include "cli/completion_data.h"
#include "cli/man_page.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "vexa_gen_user_files: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vexa_gen_user_files CHECKOUT_DIR\n");
    return 2;
  }
  const auto& catalog = vexa::access::catalog();
  if (catalog.failure) {
    std::fprintf(stderr, "vexa_gen_user_files: the built-in catalog does not decode\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::vector<std::string> centers = vexa::cli::centerNames(catalog.clusters);
  const vexa::cli::AppSpec& app = vexa::cli::commandTable();
  bool bash = writeFile(dir + "/completion/vexa_cloud.data.bash",
                        vexa::cli::bashCompletionData(app, centers));
  bool zsh = writeFile(dir + "/completion/_vexa_cloud.data.zsh",
                       vexa::cli::zshCompletionData(app, centers));
  bool page = writeFile(dir + "/packaging/vexa_cloud.1.in", vexa::cli::manPageTemplate(app));
  return bash && zsh && page ? 0 : 1;
}
