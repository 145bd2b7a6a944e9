// Times extraction, listing, rebuild, extraction from a pipe and the
// signature scan against `cat` and `dd` of the same bytes, in one run, takes
// the CPU time of each command beside its wall time, runs the tool once more
// on one processor (where it reads in one thread) to compare CPU times, and
// takes the tool's peak resident memory on a small and a large ROM image. It
// then times the rebuild's start scan alone, against `cat`, on two
// removed-data files of trailer markers 8 bytes apart, the second 8 times the
// first (a sixty-fourth and an eighth of --size, at least 1 and 8 MiB), so
// that the growth of its time shows. Prints the figures as four tables; it
// checks nothing but that each run ended as it should, that the rebuilt
// image equals the ROM, that the pipe gave the same split files as the file,
// that the listing wrote nothing and found the round trip exact, and that
// the start scan's runs were refused for files that do not fit and wrote no
// ROM.
//
//   imgfsrom_bench --dir DIR [--size MIB] [--small-size MIB] [--rounds N]
//
// Every file is made in DIR, an existing directory: on a memory-backed file
// system the figures are the tool's, on a disk they include the file
// system's. Before each timed command a file of the ROM's size is written
// and removed, and the written data goes to the disk (sync, untimed), so
// that no command pays for an earlier one's and each finds as much memory
// just freed. The files are removed again at the end.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byte_stream.h"
#include "messages.h"
#include "platform.h"
#include "posix_process.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "tool_process.h"
#include "whole_file.h"

namespace imgfsrom::bench {
namespace {

namespace fs = std::filesystem;
using test::RomShape;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t LARGEST_PREFIX = 8 * MIB;
constexpr std::uint64_t LARGEST_TAIL = 8 * MIB;

struct Options {
  fs::path dir;
  std::uint64_t size_mib = 1024;
  std::uint64_t small_size_mib = 64;
  int rounds = 7;
};

bool parse_number(const char* text, std::uint64_t* value) {
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || parsed == 0) return false;
  *value = parsed;
  return true;
}

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    std::uint64_t value = 0;
    if (flag == "--dir") {
      options->dir = argv[i + 1];
    } else if (flag == "--size" && parse_number(argv[i + 1], &value)) {
      options->size_mib = value;
    } else if (flag == "--small-size" && parse_number(argv[i + 1], &value)) {
      options->small_size_mib = value;
    } else if (flag == "--rounds" && parse_number(argv[i + 1], &value) && value <= 1000) {
      options->rounds = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options->dir.empty() && options->size_mib >= 1 && options->small_size_mib >= 1;
}

// A ROM of about `size` bytes: a prefix and a tail of up to 8 MiB each, and
// as many sector records, with their block gaps, as fill the rest.
RomShape rom_shape(std::uint64_t size) {
  RomShape shape;
  const std::uint64_t prefix_size = std::min(LARGEST_PREFIX, size / 8);
  const std::uint64_t tail_size = std::min(LARGEST_TAIL, size / 8);
  const std::uint64_t block_size = RECORD_BLOCK_SIZE;
  const std::uint64_t sector_area = size - prefix_size - tail_size - SECTOR_RECORD_SIZE;
  shape.prefix = test::plain_bytes(static_cast<std::size_t>(prefix_size), 7);
  shape.tail = test::plain_bytes(static_cast<std::size_t>(tail_size), 11);
  shape.sector_count = sector_area / block_size * SECTORS_PER_BLOCK +
                       std::min<std::uint64_t>(sector_area % block_size / SECTOR_RECORD_SIZE, SECTORS_PER_BLOCK - 1);
  return shape;
}

// What the tables say about a ROM image.
struct BenchRom {
  std::uint64_t size = 0;
  std::uint64_t prefix_size = 0;
  std::uint64_t sector_count = 0;
  std::uint64_t tail_size = 0;
};

// The shape lives only here: the timed commands are forked from this
// process, and a child starts out with the resident memory of its parent.
bool write_rom(const fs::path& path, std::uint64_t rom_size, BenchRom* layout, std::string* error) {
  const RomShape shape = rom_shape(rom_size);
  if (layout != nullptr) {
    *layout = {test::full_rom_size(shape), shape.prefix.size(), shape.sector_count, shape.tail.size()};
  }
  return test::write_whole_file(
      path,
      [&](Writer& out) {
        test::build_rom(shape, [&](const std::uint8_t* data, std::size_t size) { out.write(data, size); });
      },
      error);
}

// `size` bytes in which every byte value is as likely as any other, so that
// the first signature byte comes about every 256 bytes. The chance that the
// whole signature occurs is nil; the scan's exit status tells if it did.
bool write_random(const fs::path& path, std::uint64_t size, std::string* error) {
  return test::write_whole_file(
      path,
      [&](Writer& out) {
        std::vector<std::uint8_t> chunk(MIB);
        std::uint64_t state = 0x243F6A8885A308D3u;
        for (std::uint64_t left = size; left > 0 && !out.failed();) {
          for (std::size_t i = 0; i < chunk.size(); i += 8) {
            // splitmix64
            const std::uint64_t word = mix_bits(state += 0x9E3779B97F4A7C15u);
            std::memcpy(chunk.data() + i, &word, sizeof word);
          }
          const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          out.write(chunk.data(), run);
          left -= run;
        }
      },
      error);
}

// A removed-data file for the start scan alone: `size` bytes of trailer
// markers 8 bytes apart, each but the first after the trailer word
// 11 22 33 44. From the second marker on, each could end a trailer that the
// one 8 bytes before it begins: a candidate every 8 bytes, and no block gap
// anywhere. The file ends in a trailer word, not a marker: beside a raw-data
// file of one sector no start fits, neither before a terminating record nor
// before the end of the file, and the rebuild refuses after its one pass.
bool write_pseudo_trailers(const fs::path& path, std::uint64_t size, std::string* error) {
  return test::write_whole_file(
      path,
      [&](Writer& out) {
        const std::uint8_t word[TRAILER_WORD_SIZE] = {0x11, 0x22, 0x33, 0x44};
        std::vector<std::uint8_t> chunk(MIB);
        for (std::size_t i = 0; i < chunk.size(); i += SECTOR_TRAILER_SIZE) {
          std::memcpy(chunk.data() + i, TRAILER_MARKER.data(), TRAILER_MARKER.size());
          std::memcpy(chunk.data() + i + TRAILER_MARKER.size(), word, sizeof word);
        }
        for (std::uint64_t left = size; left > 0 && !out.failed();) {
          const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          out.write(chunk.data(), run);
          left -= run;
        }
      },
      error);
}

bool same_contents(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> first_chunk(MIB);
  std::vector<char> second_chunk(MIB);
  while (first && second) {
    first.read(first_chunk.data(), static_cast<std::streamsize>(first_chunk.size()));
    second.read(second_chunk.data(), static_cast<std::streamsize>(second_chunk.size()));
    if (first.gcount() != second.gcount() ||
        !std::equal(first_chunk.begin(), first_chunk.begin() + first.gcount(), second_chunk.begin())) {
      return false;
    }
  }
  return first.eof() && second.eof();
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system, with the children it waited for
  std::uint64_t peak_resident_bytes = 0;
  int exit_status = -1;
};

// Runs `arguments` in `directory` with standard output to `output` and
// standard error to `errors` (where not empty), on the first processor this
// process may use when `one_processor`, and takes its wall time, its CPU time
// and the child's peak resident memory.
bool run_command(const std::vector<std::string>& arguments, const fs::path& directory, const fs::path& output,
                 const fs::path& errors, bool one_processor, Run* run, std::string* error) {
  // The child takes this process's processors with it.
  cpu_set_t processors;
  cpu_set_t one;
  if (one_processor) {
    if (sched_getaffinity(0, sizeof processors, &processors) != 0) {
      *error = std::string("sched_getaffinity: ") + std::strerror(errno);
      return false;
    }
    std::size_t first = 0;
    while (first < std::size_t{CPU_SETSIZE} && !CPU_ISSET(first, &processors)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      *error = std::string("sched_setaffinity: ") + std::strerror(errno);
      return false;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = test::launch_process(arguments, directory, {"/dev/null", output, errors});
  if (one_processor && sched_setaffinity(0, sizeof processors, &processors) != 0) {
    *error = std::string("sched_setaffinity: ") + std::strerror(errno);
    return false;
  }
  if (child < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    *error = std::string("wait4: ") + std::strerror(errno);
    return false;
  }
  run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto seconds_of = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  run->cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  // Linux gives kibibytes.
  run->peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  run->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// The figures of one command over the rounds.
struct Series {
  explicit Series(std::string name) : label(std::move(name)) {}

  std::string label;
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::uint64_t peak_resident_bytes = 0;

  void add(const Run& run) {
    seconds.push_back(run.seconds);
    cpu_seconds.push_back(run.cpu_seconds);
    peak_resident_bytes = std::max(peak_resident_bytes, run.peak_resident_bytes);
  }
  double median() const { return median_of(seconds); }
  double cpu_median() const { return median_of(cpu_seconds); }
  static double median_of(std::vector<double> sorted) {
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

std::string fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// A command as a table cell: in code, with its pipes escaped.
std::string cell(const std::string& label) {
  std::string text = "`";
  for (const char c : label) text += c == '|' ? std::string("\\|") : std::string(1, c);
  return text + "`";
}

std::string mebibytes(std::uint64_t bytes) {
  return fixed(static_cast<double>(bytes) / MIB, 1) + " MiB";
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Whether `dir` is on a file system that keeps its files in memory alone,
// where a sync writes nothing.
bool in_memory(const fs::path& dir) {
  struct statfs facts;
  return statfs(dir.c_str(), &facts) == 0 && (facts.f_type == TMPFS_MAGIC || facts.f_type == RAMFS_MAGIC);
}

class Benchmark {
 public:
  explicit Benchmark(const Options& options)
      : options_(options),
        rom_(options.dir / "rom.img"),
        small_rom_(options.dir / "small.img"),
        random_(options.dir / "random.bin"),
        copy_(options.dir / "copy.img"),
        split_dir_(options.dir / "split"),
        pipe_dir_(options.dir / "pipe"),
        small_split_dir_(options.dir / "small-split"),
        scan_dir_(options.dir / "scan"),
        list_dir_(options.dir / "list"),
        listing_(options.dir / "listing.txt"),
        refusal_(options.dir / "refusal.txt"),
        start_dirs_{options.dir / "start-small", options.dir / "start-large"},
        start_mib_{start_scan_mib(options), 8 * start_scan_mib(options)} {}

  // The smaller removed-data file of the start scan: a sixty-fourth of
  // --size, at least 1 MiB; the larger holds 8 times as much.
  static std::uint64_t start_scan_mib(const Options& options) {
    return std::max<std::uint64_t>(options.size_mib / 64, 1);
  }

  bool run(std::string* error) {
    std::cout << "Writing the files in " << options_.dir.string() << " ...\n" << std::flush;
    for (const auto& dir :
         {split_dir_, pipe_dir_, small_split_dir_, scan_dir_, list_dir_, start_dirs_[0], start_dirs_[1]}) {
      std::error_code failure;
      if (!fs::create_directory(dir, failure) && failure) {
        *error = file_error(dir.string(), failure.message());
        return false;
      }
    }
    if (!write_rom(rom_, options_.size_mib * MIB, &bench_rom_, error) ||
        !write_rom(small_rom_, options_.small_size_mib * MIB, nullptr, error) ||
        !write_random(random_, options_.size_mib * MIB, error)) {
      return false;
    }
    for (std::size_t size = 0; size < start_dirs_.size(); ++size) {
      if (!write_pseudo_trailers(start_dirs_[size] / REMOVED_DATA_FILE_NAME, start_mib_[size] * MIB, error) ||
          !test::write_whole_file(start_dirs_[size] / RAW_DATA_FILE_NAME, test::plain_bytes(SECTOR_DATA_SIZE, 13),
                                  error)) {
        return false;
      }
    }

#ifdef __GLIBC__
    // A forked child starts out with this process's anonymous memory, which
    // holds the heap that writing the files left behind.
    malloc_trim(0);
#endif
    if (!timed(do_nothing_, {"true"}, options_.dir, "/dev/null", 0, error)) return false;
    // Direct writes, past the page cache, are the disk's own limit: rows of
    // their own on a disk whose file system takes them.
    on_disk_ = !in_memory(options_.dir);
    Run probe;
    direct_writes_ =
        on_disk_ &&
        run_command({"dd", "if=/dev/zero", "of=" + copy_.string(), "bs=8M", "count=1", "oflag=direct", "status=none"},
                    options_.dir, "/dev/null", {}, false, &probe, error) &&
        probe.exit_status == 0;
    remove_file(copy_);
    for (int round = 0; round < options_.rounds; ++round) {
      std::cout << "Round " << round + 1 << " of " << options_.rounds << " ...\n" << std::flush;
      if (!run_round(round == 0, error)) return false;
    }
    print();
    return true;
  }

 private:
  // Runs each command once. Every output is removed before the run that
  // writes it, so that no run pays for emptying an earlier one's file.
  bool run_round(bool check_outputs, std::string* error) {
    const std::string tool = test::tool_path();
    const fs::path rebuilt = split_dir_ / "rebuilt.img";
    const fs::path small_rebuilt = small_split_dir_ / "rebuilt.img";
    remove_split_files(split_dir_);
    remove_split_files(pipe_dir_);
    remove_split_files(scan_dir_);
    remove_split_files(small_split_dir_);
    remove_file(rebuilt);
    remove_file(small_rebuilt);

    const fs::path no_output = "/dev/null";
    if (!timed(cat_copy_, {"cat", rom_.string()}, options_.dir, copy_, 0, error)) return false;
    remove_file(copy_);
    // The durable copy: the copy synced to the disk, as the tool syncs each
    // output before it takes its name.
    if (!timed(durable_copy_, {"sh", "-c", "cat \"$1\" > \"$2\" && sync \"$2\"", "sh", rom_.string(), copy_.string()},
               options_.dir, no_output, 0, error)) {
      return false;
    }
    remove_file(copy_);
    const std::string blocks = std::to_string((bench_rom_.size + 8 * MIB - 1) / (8 * MIB));
    if (direct_writes_ && !timed(direct_copy_,
                                 {"dd", "if=/dev/zero", "of=" + copy_.string(), "bs=8M", "count=" + blocks,
                                  "oflag=direct", "status=none"},
                                 options_.dir, no_output, 0, error)) {
      return false;
    }
    remove_file(copy_);
    if (!timed(read_rom_, {"cat", rom_.string()}, options_.dir, no_output, 0, error)) return false;
    if (!timed(dd_copy_, {"dd", "if=" + rom_.string(), "of=" + copy_.string(), "bs=128K", "status=none"}, options_.dir,
               no_output, 0, error)) {
      return false;
    }
    remove_file(copy_);
    if (!timed(extract_, {tool, rom_.string(), "-x"}, split_dir_, no_output, 0, error)) return false;
    // The listing reads the ROM as the extraction does, then once more for
    // the round trip, and writes nothing.
    if (!timed(list_, {tool, rom_.string(), "-l"}, list_dir_, listing_, 0, error)) return false;
    if (check_outputs && !check_listing(error)) return false;
    // The rebuild's yardstick: the same bytes in, from the files just
    // written, and as many out.
    if (!timed(cat_split_,
               {"cat", (split_dir_ / RAW_DATA_FILE_NAME).string(), (split_dir_ / REMOVED_DATA_FILE_NAME).string()},
               options_.dir, copy_, 0, error)) {
      return false;
    }
    remove_file(copy_);
    if (!timed(
            durable_split_,
            {"sh", "-c", "cat \"$1\" \"$2\" > \"$3\" && sync \"$3\"", "sh", (split_dir_ / RAW_DATA_FILE_NAME).string(),
             (split_dir_ / REMOVED_DATA_FILE_NAME).string(), copy_.string()},
            options_.dir, no_output, 0, error)) {
      return false;
    }
    remove_file(copy_);
    if (!timed(rebuild_, {tool, rebuilt.string(), "-c"}, split_dir_, no_output, 0, error)) return false;
    if (check_outputs && !same_contents(rom_, rebuilt)) {
      *error = rebuilt.string() + " differs from " + rom_.string();
      return false;
    }
    remove_file(rebuilt);
    // The same two runs on one processor, where the tool reads in one thread.
    if (!timed(one_rebuild_, {tool, rebuilt.string(), "-c"}, split_dir_, no_output, 0, error, true)) return false;
    remove_file(rebuilt);
    remove_split_files(split_dir_);
    if (!timed(one_extract_, {tool, rom_.string(), "-x"}, split_dir_, no_output, 0, error, true)) return false;
    // What the pipe itself costs: cat's copy into it, dd's out of it.
    if (!timed(pipe_dd_,
               {"sh", "-c", "cat \"$1\" | dd of=\"$2\" bs=1M status=none", "sh", rom_.string(), copy_.string()},
               options_.dir, no_output, 0, error)) {
      return false;
    }
    remove_file(copy_);
    const std::vector<std::string> pipe_extraction = {"sh", "-c",          "cat \"$1\" | \"$2\" /dev/stdin -x",
                                                      "sh", rom_.string(), tool};
    if (!timed(pipe_extract_, pipe_extraction, pipe_dir_, no_output, 0, error)) return false;
    for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      if (check_outputs && !same_contents(split_dir_ / split_file, pipe_dir_ / split_file)) {
        *error = (pipe_dir_ / split_file).string() + " differs from " + (split_dir_ / split_file).string();
        return false;
      }
    }
    remove_split_files(split_dir_);
    remove_split_files(pipe_dir_);
    // `cat` shares the one processor here.
    if (!timed(one_pipe_extract_, pipe_extraction, pipe_dir_, no_output, 0, error, true)) return false;
    remove_split_files(pipe_dir_);
    if (!timed(cat_read_, {"cat", random_.string()}, options_.dir, no_output, 0, error)) return false;
    if (!timed(scan_, {tool, random_.string(), "-x"}, scan_dir_, no_output, test::FAILED_EXIT_STATUS, error))
      return false;
    if (!timed(small_extract_, {tool, small_rom_.string(), "-x"}, small_split_dir_, no_output, 0, error)) return false;
    if (!timed(small_rebuild_, {tool, small_rebuilt.string(), "-c"}, small_split_dir_, no_output, 0, error))
      return false;
    // The start scan alone: the raw-data file fits at no start, so the
    // rebuild refuses after one pass over the removed-data file.
    for (std::size_t size = 0; size < start_dirs_.size(); ++size) {
      const fs::path& dir = start_dirs_[size];
      if (!timed(cat_removed_[size], {"cat", (dir / REMOVED_DATA_FILE_NAME).string()}, options_.dir, no_output, 0,
                 error) ||
          !timed(start_scan_[size], {tool, "out.img", "-c"}, dir, no_output, test::FAILED_EXIT_STATUS, error, false,
                 refusal_)) {
        return false;
      }
      if (fs::exists(fs::symlink_status(dir / "out.img"))) {
        *error = (dir / "out.img").string() + " was written by a refused rebuild";
        return false;
      }
      if (check_outputs && !check_refusal(error)) return false;
    }
    return true;
  }

  // The rebuild was refused for files that do not fit, after its start
  // scan, not for a file it could not read.
  bool check_refusal(std::string* error) const {
    const std::string refused = "; no ROM was written";
    std::ifstream refusal(refusal_);
    std::string last;
    for (std::string line; std::getline(refusal, line);) last = line;
    if (last.size() >= refused.size() && last.compare(last.size() - refused.size(), refused.size(), refused) == 0) {
      return true;
    }
    *error = "`" + start_scan_[0].label + "` was refused otherwise: \"" + last + "\"";
    return false;
  }

  // The listing wrote nothing beside it and found what the extraction did:
  // split files that give the ROM back.
  bool check_listing(std::string* error) const {
    std::error_code failure;
    if (!fs::is_empty(list_dir_, failure) || failure) {
      *error = "`" + list_.label + "` wrote into " + list_dir_.string();
      return false;
    }
    const std::string exact = "A rebuild from these files gives back this ROM byte for byte.";
    std::ifstream listing(listing_);
    for (std::string line; std::getline(listing, line);) {
      if (line == exact) return true;
    }
    *error = listing_.string() + " lacks the line \"" + exact + "\"";
    return false;
  }

  bool timed(Series& series, const std::vector<std::string>& arguments, const fs::path& directory,
             const fs::path& output, int expected_exit_status, std::string* error, bool one_processor = false,
             const fs::path& errors = {}) {
    if (!free_memory_just_now(error)) return false;
    ::sync();
    Run run;
    if (!run_command(arguments, directory, output, errors, one_processor, &run, error)) return false;
    if (run.exit_status != expected_exit_status) {
      *error = "`" + series.label + "` ended with exit status " + std::to_string(run.exit_status) + " instead of " +
               std::to_string(expected_exit_status);
      return false;
    }
    series.add(run);
    return true;
  }

  // Writes as many bytes as the ROM holds to a file and removes it before
  // they reach the disk, so that every timed command finds as much memory
  // freed just before it. A virtual machine may hand memory that stays free
  // back to its host, and a command that fills the cache from such memory
  // takes longer: without this, a copy of the split files right after the
  // extraction took 0.5 to 1.8 s where the next took 0.22 s.
  bool free_memory_just_now(std::string* error) {
    const fs::path path = options_.dir / "freed.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = file_error(path.string(), std::strerror(errno));
      return false;
    }
    static const std::vector<std::uint8_t> zeros(MIB);
    bool written = true;
    for (std::uint64_t left = bench_rom_.size; left > 0 && written;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      const ssize_t count = ::write(fd, zeros.data(), size);
      written = count > 0;
      if (written) left -= static_cast<std::uint64_t>(count);
    }
    std::string reason = written ? "" : std::strerror(errno);
    if (::close(fd) != 0 && written) reason = std::strerror(errno);
    remove_file(path);
    if (!reason.empty()) {
      *error = file_error(path.string(), reason);
      return false;
    }
    return true;
  }

  static void remove_split_files(const fs::path& dir) {
    remove_file(dir / RAW_DATA_FILE_NAME);
    remove_file(dir / REMOVED_DATA_FILE_NAME);
  }

  void print() const {
    std::cout << "\nROM: " << mebibytes(bench_rom_.size) << " (" << mebibytes(bench_rom_.prefix_size) << " prefix, "
              << bench_rom_.sector_count << " sector records, " << mebibytes(bench_rom_.tail_size)
              << " tail); RANDOM: " << options_.size_mib << " MiB of random bytes without a signature; "
              << options_.rounds << " rounds; " << std::thread::hardware_concurrency() << " cores; in "
              << options_.dir.string() << "\n\n";
    std::cout << "| run | median | min | max | CPU | against | ratio | target | ratio to dd | target |\n"
              << "|---|---:|---:|---:|---:|---|---:|---|---:|---|\n";
    print_row(cat_copy_, nullptr, 0, 0);
    print_row(dd_copy_, &cat_copy_, 0, 0);
    print_row(durable_copy_, &cat_copy_, 0, 0);
    if (direct_writes_) print_row(direct_copy_, &cat_copy_, 0, 0);
    print_row(read_rom_, &cat_copy_, 0, 0);
    // The targets in memory weigh the tool's own work against a copy; on a
    // disk, the whole run against a copy that is as sure to be on the disk.
    // A target of 0 is none.
    const auto in_memory = [this](double target) { return on_disk_ ? 0 : target; };
    const auto on_disk = [this](double target) { return on_disk_ ? target : 0; };
    print_row(extract_, &cat_copy_, in_memory(1.00), in_memory(0.95));
    print_row(extract_, &durable_copy_, on_disk(0.85), 0);
    if (direct_writes_) print_row(extract_, &direct_copy_, 1.15, 0);
    print_row(list_, &cat_copy_, in_memory(0.40), in_memory(0.95));
    print_row(list_, &read_rom_, 0, 0);
    print_row(cat_split_, nullptr, 0, 0);
    print_row(durable_split_, &cat_split_, 0, 0);
    print_row(rebuild_, &cat_split_, in_memory(1.00), in_memory(0.95));
    print_row(rebuild_, &durable_split_, on_disk(0.85), 0);
    if (direct_writes_) print_row(rebuild_, &direct_copy_, 1.15, 0);
    print_row(pipe_dd_, nullptr, 0, 0);
    print_row(pipe_extract_, &pipe_dd_, in_memory(0.90), 0);
    print_row(cat_read_, nullptr, 0, 0);
    print_row(scan_, &cat_read_, 0, 0);

    std::cout << "\n| CPU time (median) | reading ahead | on one processor | ratio | target |\n"
              << "|---|---:|---:|---:|---|\n";
    for (const auto& [ahead, one] : {std::pair{&extract_, &one_extract_}, std::pair{&rebuild_, &one_rebuild_},
                                     std::pair{&pipe_extract_, &one_pipe_extract_}}) {
      const double ratio = ahead->cpu_median() / one->cpu_median();
      std::cout << "| " << cell(ahead->label) << " | " << fixed(ahead->cpu_median(), 3) << " s | "
                << fixed(one->cpu_median(), 3) << " s | " << fixed(ratio, 2)
                << " | <= 1.25: " << (ratio <= 1.25 ? "met" : "missed") << " |\n";
    }

    std::cout << "\n| peak resident memory | " << options_.small_size_mib << " MiB ROM | " << options_.size_mib
              << " MiB ROM | difference | target |\n"
              << "|---|---:|---:|---:|---|\n";
    for (const auto& [small, large] : {std::pair{&small_extract_, &extract_}, std::pair{&small_rebuild_, &rebuild_}}) {
      const std::uint64_t low = std::min(small->peak_resident_bytes, large->peak_resident_bytes);
      const std::uint64_t high = std::max(small->peak_resident_bytes, large->peak_resident_bytes);
      const bool met = high - low <= MIB && high < 6 * MIB;
      std::cout << "| " << cell(large->label) << " | " << mebibytes(small->peak_resident_bytes) << " | "
                << mebibytes(large->peak_resident_bytes) << " | " << mebibytes(high - low)
                << " | within 1 MiB, under 6 MiB: " << (met ? "met" : "missed") << " |\n";
    }
    std::cout << "\n`true` shows " << mebibytes(do_nothing_.peak_resident_bytes) << ": no figure here can be lower.\n";

    // Time linear in the file's size: the larger file, 8 times the smaller,
    // takes at most 8 times as long, with the slack of the CPU table.
    std::cout
        << "\n| run | removed-data file | median | min | max | CPU | MiB/s | against | ratio | growth | target |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---|\n";
    const double most_growth = 8 * 1.25;
    for (std::size_t size = 0; size < start_dirs_.size(); ++size) {
      for (const Series* series : {&cat_removed_[size], &start_scan_[size]}) {
        const double rate = static_cast<double>(start_mib_[size]) / series->median();
        std::cout << "| " << cell(series->label) << " | " << start_mib_[size] << " MiB | " << fixed(series->median(), 3)
                  << " s | " << fixed(series->min(), 3) << " s | " << fixed(series->max(), 3) << " s | "
                  << fixed(series->cpu_median(), 3) << " s | " << fixed(rate, 0) << " | ";
        if (series == &cat_removed_[size]) {
          std::cout << "| 1 | ";
        } else {
          std::cout << cell(cat_removed_[size].label) << " | "
                    << fixed(series->median() / cat_removed_[size].median(), 2) << " | ";
        }
        if (size == 0) {
          std::cout << "| |\n";
          continue;
        }
        const Series& smaller = series == &cat_removed_[size] ? cat_removed_[0] : start_scan_[0];
        const double growth = series->median() / smaller.median();
        std::cout << fixed(growth, 2) << " | ";
        if (series == &start_scan_[size]) {
          std::cout << "<= " << fixed(most_growth, 2) << ": " << (growth <= most_growth ? "met" : "missed");
        }
        std::cout << " |\n";
      }
    }
    std::cout << "\nREMOVED: trailer markers 8 bytes apart, each after the word 11 22 33 44; the raw-data file holds "
                 "one sector, which fits at no start. Growth: the median against that of the "
              << start_mib_[0] << " MiB file.\n";
  }

  // A row: the figures, the ratio to `against` with its target, and the ratio
  // to dd's copy of the ROM with its target; a target of 0 is none.
  void print_row(const Series& series, const Series* against, double target, double dd_target) const {
    std::cout << "| " << cell(series.label) << " | " << fixed(series.median(), 3) << " s | " << fixed(series.min(), 3)
              << " s | " << fixed(series.max(), 3) << " s | " << fixed(series.cpu_median(), 3) << " s | ";
    if (against == nullptr) {
      std::cout << "| 1 | | | |\n";
      return;
    }
    const double ratio = series.median() / against->median();
    std::cout << cell(against->label) << " | " << fixed(ratio, 2) << " | ";
    if (target > 0) std::cout << "<= " << fixed(target, 2) << ": " << (ratio <= target ? "met" : "missed");
    std::cout << " | ";
    if (&series == &dd_copy_) {
      std::cout << "1 | |\n";
      return;
    }
    const double to_dd = series.median() / dd_copy_.median();
    std::cout << fixed(to_dd, 2) << " | ";
    if (dd_target > 0) std::cout << "<= " << fixed(dd_target, 2) << ": " << (to_dd <= dd_target ? "met" : "missed");
    std::cout << " |\n";
  }

  Options options_;
  BenchRom bench_rom_;
  fs::path rom_, small_rom_, random_, copy_, split_dir_, pipe_dir_, small_split_dir_, scan_dir_, list_dir_, listing_,
      refusal_;
  // The start scan's two removed-data files, and their sizes in MiB.
  std::array<fs::path, 2> start_dirs_;
  std::array<std::uint64_t, 2> start_mib_;
  Series do_nothing_{"true"};
  Series cat_copy_{"cat ROM > copy"};
  Series dd_copy_{"dd if=ROM of=copy bs=128K"};
  Series extract_{"imgfsrom ROM -x"};
  Series list_{"imgfsrom ROM -l"};
  Series cat_split_{"cat RAW REMOVED > copy"};
  Series durable_copy_{"cat ROM > copy && sync copy"};
  Series durable_split_{"cat RAW REMOVED > copy && sync copy"};
  Series direct_copy_{"dd if=/dev/zero bs=8M oflag=direct (the ROM's size)"};
  Series read_rom_{"cat ROM > /dev/null"};
  bool on_disk_ = false;        // the files are not in memory alone (tmpfs)
  bool direct_writes_ = false;  // on a disk whose file system takes writes past the page cache
  Series rebuild_{"imgfsrom REBUILT -c"};
  Series pipe_dd_{"cat ROM | dd of=copy bs=1M"};
  Series pipe_extract_{"cat ROM | imgfsrom /dev/stdin -x"};
  Series one_extract_{"imgfsrom ROM -x"};
  Series one_rebuild_{"imgfsrom REBUILT -c"};
  Series one_pipe_extract_{"cat ROM | imgfsrom /dev/stdin -x"};
  Series cat_read_{"cat RANDOM > /dev/null"};
  Series scan_{"imgfsrom RANDOM -x"};
  Series small_extract_{"imgfsrom ROM -x"};
  Series small_rebuild_{"imgfsrom REBUILT -c"};
  std::array<Series, 2> cat_removed_{Series{"cat REMOVED > /dev/null"}, Series{"cat REMOVED > /dev/null"}};
  std::array<Series, 2> start_scan_{Series{"imgfsrom out.img -c"}, Series{"imgfsrom out.img -c"}};
};

}  // namespace
}  // namespace imgfsrom::bench

int main(int argc, char** argv) {
  imgfsrom::bench::Options options;
  if (!imgfsrom::bench::parse_options(argc, argv, &options)) {
    std::cerr << "usage: imgfsrom_bench --dir DIR [--size MIB] [--small-size MIB] [--rounds N]\n";
    return 2;
  }
  std::string error;
  const bool ran = imgfsrom::bench::Benchmark(options).run(&error);
  for (const char* name : {"rom.img", "small.img", "random.bin", "copy.img", "listing.txt", "refusal.txt"})
    imgfsrom::bench::remove_file(options.dir / name);
  for (const char* name : {"split", "pipe", "small-split", "scan", "list", "start-small", "start-large"}) {
    std::error_code ignored;
    std::filesystem::remove_all(options.dir / name, ignored);
  }
  if (!ran) {
    std::cerr << "imgfsrom_bench: " << error << "\n";
    return 1;
  }
  return 0;
}
