#include "cli/entry.h"

int main(int argc, char** argv) {
  return vexa::cli::runMain(argc, argv);
}
