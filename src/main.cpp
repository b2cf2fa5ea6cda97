/*
 * Passes argc and argv to cli::Main and returns its result as the process exit status.
 */
#include "cli/main.hpp"

int main(int argc, char** argv) { return quorvan::cli::Main(argc, argv); }
