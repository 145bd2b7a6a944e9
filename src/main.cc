// The front end: checks the command line, opens the files, runs one mode and
// turns its outcome into the exit status.
#include <iostream>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "extract.h"
#include "rebuild.h"
#include "rom_layout.h"
#include "status.h"
#include "version.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace imgfsrom {
namespace {

constexpr const char* AUTHOR_CONTACT_NUMBER = "274914381";
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = -1;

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

// Refuses a ROM path that is one of the split files, before anything is
// opened for writing: one mode would empty its own input.
bool rom_is_a_split_file(const std::string& rom_path, const Console& console) {
  for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    if (same_file(rom_path, split_file)) {
      console.err << file_error(rom_path, std::string("is the same file as ") + split_file + "; refusing to empty it")
                  << "\n";
      return true;
    }
  }
  return false;
}

struct OpenFile {
  std::unique_ptr<File> file;
  std::uint64_t size = 0;
};

// Opens `path` for reading and takes its size.
Status open_input(const std::string& path, OpenFile* input) {
  std::string error_text;
  input->file = open_file_for_reading(path, &error_text);
  if (input->file && (!input->file->seek_to_end(&input->size) || !input->file->seek(0))) {
    error_text = input->file->error_text();
    input->file.reset();
  }
  return input->file ? Status::ok() : Status::file_failure(file_error(path, error_text));
}

Status create_output(const std::string& path, std::unique_ptr<File>* output) {
  std::string error_text;
  *output = create_file(path, &error_text);
  return *output ? Status::ok() : Status::file_failure(file_error(path, error_text));
}

// Closes the three files in the order ROM, raw data, removed data.
template <typename Rom, typename Raw, typename Removed>
Status close_all(Rom& rom, Raw& raw, Removed& removed) {
  rom.close();
  raw.close();
  removed.close();
  return first_failure(rom, raw, removed);
}

int failed(const Status& status, const Console& console) {
  if (status.is_file_failure()) console.err << status.error() << "\n";
  return EXIT_FAILED;
}

// Warns when a rebuild from the files just written would not give the ROM
// back byte for byte.
Status warn_of_lossy_round_trip(const ImgfsSignature& signature, const SectorSplit& split, std::uint64_t raw_size,
                                const Console& console) {
  OpenFile input;
  Status status = open_input(REMOVED_DATA_FILE_NAME, &input);
  if (!status.is_ok()) return status;
  Reader removed(*input.file, REMOVED_DATA_FILE_NAME);
  ImgfsStart start;
  status = find_imgfs_start(removed, raw_size, &start);
  if (!status.is_ok()) return status;

  const char* const warning = "Warning: a rebuild from these files will not give back this ROM byte for byte: ";
  switch (check_round_trip(start, signature.offset, raw_size, split.block_gap_cut)) {
    case RoundTrip::exact:
      break;
    case RoundTrip::no_pair:
      console.err << warning << REMOVED_DATA_FILE_NAME << " holds no pair of sector trailers to find the imgfs by.\n";
      break;
    case RoundTrip::other_start:
      console.err << warning << "it would place the imgfs at " << hex_offset(start.prefix_size) << " instead of "
                  << hex_offset(signature.offset) << ".\n";
      break;
    case RoundTrip::cut_block_gap:
      console.err << warning << "the ROM ends at or inside a block gap, whose missing bytes were written as FF.\n";
      break;
  }
  return Status::ok();
}

int extract(const std::string& rom_path, const Console& console) {
  console.out << "Extracting mode\n";
  if (rom_is_a_split_file(rom_path, console)) return EXIT_FAILED;
  OpenFile rom_file;
  std::unique_ptr<File> raw_file;
  std::unique_ptr<File> removed_file;
  Status status = open_input(rom_path, &rom_file);
  if (status.is_ok()) status = create_output(RAW_DATA_FILE_NAME, &raw_file);
  if (status.is_ok()) status = create_output(REMOVED_DATA_FILE_NAME, &removed_file);
  if (!status.is_ok()) return failed(status, console);

  Reader rom(*rom_file.file, rom_path);
  Writer raw(*raw_file, RAW_DATA_FILE_NAME);
  Writer removed(*removed_file, REMOVED_DATA_FILE_NAME);
  ImgfsSignature signature;
  status = find_imgfs_signature(rom, removed, rom_file.size, console, &signature);
  SectorSplit split;
  if (status.is_ok()) status = split_sectors(rom, raw, removed, console, &split);
  const Status closed = close_all(rom, raw, removed);
  if (!status.is_ok()) return failed(status, console);
  if (!closed.is_ok()) return failed(closed, console);
  console.out << "Rom extracted OK!\n";

  status = warn_of_lossy_round_trip(signature, split, raw.bytes_written(), console);
  return status.is_ok() ? EXIT_OK : failed(status, console);
}

int create(const std::string& rom_path, const Console& console) {
  console.out << "Creating mode\n";
  if (rom_is_a_split_file(rom_path, console)) return EXIT_FAILED;
  OpenFile raw_file;
  OpenFile removed_file;
  Status status = open_input(RAW_DATA_FILE_NAME, &raw_file);
  if (status.is_ok()) status = open_input(REMOVED_DATA_FILE_NAME, &removed_file);
  if (!status.is_ok()) return failed(status, console);

  Reader raw(*raw_file.file, RAW_DATA_FILE_NAME);
  Reader removed(*removed_file.file, REMOVED_DATA_FILE_NAME);
  ImgfsStart start;
  status = find_imgfs_start(removed, raw_file.size, &start);
  if (!status.is_ok()) return failed(status, console);
  if (!start.found) {
    console.out << "Fatal error: no pair of sector trailers was found in " << REMOVED_DATA_FILE_NAME << "!\n";
    return EXIT_FAILED;
  }

  // The ROM file is emptied only now that there is something to write to it.
  std::unique_ptr<File> rom_file;
  status = create_output(rom_path, &rom_file);
  if (!status.is_ok()) return failed(status, console);
  Writer rom(*rom_file, rom_path);
  status = rebuild_rom(rom, raw, removed, start, console);
  const Status closed = close_all(rom, raw, removed);
  if (!status.is_ok()) return failed(status, console);
  if (!closed.is_ok()) return failed(closed, console);
  console.out << "Rom created OK!\n";
  return EXIT_OK;
}

int run(int argc, char** argv, const Console& console) {
  const std::string program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "imgfsrom";
  const std::string mode = argc >= 3 ? argv[2] : "";
  if (mode == "-x") return extract(argv[1], console);
  if (mode == "-c") return create(argv[1], console);
  show_usage(program_name, console.out);
  return EXIT_FAILED;
}

}  // namespace
}  // namespace imgfsrom

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in a bare line feed on every platform.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const imgfsrom::Console console{std::cout, std::cerr};
  int status = imgfsrom::run(argc, argv, console);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "standard output: the progress lines could not be written\n";
    status = imgfsrom::EXIT_FAILED;
  }
  return status;
}
