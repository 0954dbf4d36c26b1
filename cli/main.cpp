// The netjac executable: the command of commands.h on the process's arguments.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return netjac::cli::runNetjac(args, std::cout, std::cerr);
}
