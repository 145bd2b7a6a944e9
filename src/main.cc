// The front end: checks the command line, runs one mode and turns its
// outcome into the exit status.
#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "exit_status.h"
#include "modes.h"
#include "platform.h"
#include "version.h"

namespace imgfsrom {
namespace {

constexpr const char* AUTHOR_CONTACT_NUMBER = "274914381";

void show_usage(const std::string& program_name, std::ostream& out) {
  out << "RoverPC R5/Amoi E72/PhoneOne S108 ROM extractor/creator version " << IMGFSROM_VERSION << "\n"
      << "Made by Tarlisk. Contact: icq " << AUTHOR_CONTACT_NUMBER << ".\n\n";
  out << "Usage: " << program_name << " FileName -x|c\n"
      << "where FileName -- ROM file name\n"
      << "-x -- extract rom to imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n"
      << "-c -- create rom from imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n\n";
  out << "Example1: " << program_name << " rom.img -x\n";
  out << "Example2: " << program_name << " rom.img -c\n";
}

int run(const std::vector<std::string>& arguments, const Console& console) {
  const std::string program_name = arguments.empty() ? "imgfsrom" : arguments[0];
  // A third argument is refused too: it may well be meant as the ROM to write.
  const std::string mode = arguments.size() == 3 ? arguments[2] : "";
  if (mode == "-x")
    return run_extraction(system_file_system(), arguments[1], console).succeeded ? EXIT_OK : EXIT_FAILED;
  if (mode == "-c") return run_rebuild(system_file_system(), arguments[1], console).succeeded ? EXIT_OK : EXIT_FAILED;
  show_usage(program_name, console.out);
  return EXIT_FAILED;
}

}  // namespace
}  // namespace imgfsrom

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = imgfsrom::start_process(argc, argv);
  const int status = imgfsrom::run(arguments, imgfsrom::Console{std::cout, std::cerr});
  // A run that put its files in place says so by its status even where its
  // last line cannot be written; one that failed has said why.
  std::cout.flush();
  if (!std::cout && status == imgfsrom::EXIT_OK) std::cerr << "standard output: the last line could not be written\n";
  return status;
}
