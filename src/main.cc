// The front end: checks the command line, runs one mode and turns its
// outcome into the exit status.
#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "exit_status.h"
#include "messages.h"
#include "modes.h"
#include "platform.h"
#include "progress.h"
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
      << "-c -- create rom from imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n"
      << "-l -- list what the rom holds and what -x would write, writing nothing\n\n";
  out << "Example1: " << program_name << " rom.img -x\n";
  out << "Example2: " << program_name << " rom.img -c\n";
}

bool is_mode(const std::string& argument) {
  return argument == "-x" || argument == "-c" || argument == "-l";
}

constexpr const char* THE_MODES = "the modes are -x, -c and -l, after the ROM's file name";

// What is wrong with a command line that runs no mode, as a line for
// standard error before the usage: the argument and what was expected. None
// for a command line without arguments, which asks for the usage.
std::string command_line_fault(const std::vector<std::string>& arguments) {
  const std::size_t count = arguments.size() - 1;
  if (count == 0) return {};
  if (count > 2) {
    return file_error(arguments[3], "an argument too many; imgfsrom takes a ROM's file name and a mode");
  }
  const std::string& first = arguments[1];
  if (count == 1) {
    if (is_mode(first)) return file_error(first, "the ROM's file name comes first (imgfsrom ROM " + first + ")");
    if (!first.empty() && first[0] == '-') return file_error(first, std::string("not a mode; ") + THE_MODES);
    return file_error(first, std::string("the mode is missing; ") + THE_MODES);
  }
  if (is_mode(first)) {
    return file_error(first,
                      "the ROM's file name comes first (imgfsrom " + printable_name(arguments[2]) + " " + first + ")");
  }
  return file_error(arguments[2], std::string("not a mode; ") + THE_MODES);
}

int run(const std::vector<std::string>& arguments, const Console& console) {
  const std::string program_name = arguments.empty() ? "imgfsrom" : arguments[0];
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") {
      show_usage(program_name, console.out);
      return EXIT_OK;
    }
    if (arguments[i] == "--version" || arguments[i] == "-V") {
      console.out << "imgfsrom " << IMGFSROM_VERSION << "\n";
      return EXIT_OK;
    }
  }
  // A third argument is refused too: it may well be meant as the ROM to write.
  const std::string mode = arguments.size() == 3 ? arguments[2] : "";
  if (!is_mode(mode)) {
    const std::string fault = command_line_fault(arguments.empty() ? std::vector<std::string>{""} : arguments);
    if (!fault.empty()) console.err << fault << "\n";
    show_usage(program_name, console.out);
    return EXIT_FAILED;
  }
  const std::string& rom_path = arguments[1];
  // The arguments swapped: a ROM named -x would be written or read.
  if (is_mode(rom_path)) {
    console.err << rom_path << ": the ROM's file name comes first (imgfsrom ROM " << mode << "); name a file called "
                << rom_path << " as ./" << rom_path << "\n";
    return EXIT_FAILED;
  }
  FileSystem& files = system_file_system();
  bool succeeded = false;
  if (mode == "-x") succeeded = run_extraction(files, rom_path, console).succeeded;
  if (mode == "-c") succeeded = run_rebuild(files, rom_path, console).succeeded;
  if (mode == "-l") succeeded = run_listing(files, rom_path, console).succeeded;
  return succeeded ? EXIT_OK : EXIT_FAILED;
}

}  // namespace
}  // namespace imgfsrom

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = imgfsrom::start_process(argc, argv);
  // Each line is written out as it ends, on both streams; the buffers the
  // streams had come back before the process ends.
  // Where standard error is a terminal, how far the run is shows there.
  imgfsrom::Progress progress(imgfsrom::standard_error_is_terminal() ? std::cerr.rdbuf() : nullptr);
  imgfsrom::LineBuffer out_lines(std::cout.rdbuf(), &progress);
  imgfsrom::LineBuffer err_lines(std::cerr.rdbuf(), &progress);
  std::streambuf* const out_buffer = std::cout.rdbuf(&out_lines);
  std::streambuf* const err_buffer = std::cerr.rdbuf(&err_lines);
  std::cout.unsetf(std::ios::unitbuf);
  std::cerr.unsetf(std::ios::unitbuf);
  const int status = imgfsrom::run(arguments, imgfsrom::Console{std::cout, std::cerr, &progress});
  progress.stop();
  // A run that put its files in place says so by its status even where its
  // last line cannot be written; one that failed has said why.
  std::cout.flush();
  if (!std::cout && status == imgfsrom::EXIT_OK) std::cerr << "standard output: the last line could not be written\n";
  std::cerr.flush();
  std::cout.rdbuf(out_buffer);
  std::cerr.rdbuf(err_buffer);
  imgfsrom::finish_process();
  return status;
}
