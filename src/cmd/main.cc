/*
 * Process entry point; the exit status is whatever runMain returns.
 */
#include "cmd/entry.h"

int main(int argc, char** argv) {
  return vc::cmd::runMain(argc, argv);
}
