/*
 * Turns raw bytes into cases for the fuzz targets, turns cases back into bytes for seeds, and runs
 * the tool's modes on files in memory. A decoder pulls its fields from a FieldReader and the
 * matching encoder pushes the same fields through a FieldWriter, so the two must change together
 * or stored inputs take on another meaning. A decoded ShapeChoice is still only a choice:
 * rom_shape_of() makes the builder's shape from it and capacity_of() the buffer size. Each run
 * gets a file system of its own, so no file or injected fault carries over to the next.
 */
#include "fuzz_support.h"
#include "messages.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace imgfsrom::fuzzing {
namespace {

// Reads the fields of an input front to back; past its end every byte is zero.
class FieldReader {
 public:
  FieldReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // at_ stops at size_, so rest() after a short input takes an empty range and not one that runs
  // backwards.
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  // Little-endian; each byte is read in its own statement, in order.
  std::uint16_t u16() {
    const std::uint8_t low = u8();
    return static_cast<std::uint16_t>(low | u8() << 8);
  }
  std::uint32_t u24() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u8()) << 16;
  }
  std::uint32_t u32() {
    const std::uint32_t low = u24();
    // The cast comes before the shift: a byte promotes to int, and one of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return low | static_cast<std::uint32_t>(u8()) << 24;
  }
  Bytes bytes(std::size_t count) {
    Bytes bytes(count);
    for (auto& byte : bytes) byte = u8();
    return bytes;
  }
  // A byte count, then that many bytes.
  Bytes counted_bytes() { return bytes(u8()); }
  Bytes rest() {
    Bytes rest(data_ + at_, data_ + size_);
    at_ = size_;
    return rest;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class FieldWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  void u24(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value));
    u8(static_cast<std::uint8_t>(value >> 16));
  }
  void u32(std::uint32_t value) {
    // u24() takes the whole value and its casts drop the top byte, which follows here: 0x12345678
    // is written as 78 56 34 12.
    u24(value);
    u8(static_cast<std::uint8_t>(value >> 24));
  }
  template <typename Container>
  void bytes(const Container& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // The count must fit a byte; check() stops a seed that does not.
  void counted_bytes(const Bytes& bytes) {
    check(bytes.size() <= 0xFF, "a counted field of a seed holds more than 255 bytes");
    u8(static_cast<std::uint8_t>(bytes.size()));
    this->bytes(bytes);
  }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

constexpr std::uint8_t TERMINATING_RECORD = 1u << 0;
constexpr std::uint8_t CUT = 1u << 1;
constexpr int TAG_SHIFT = 2;
constexpr int CAPACITY_SHIFT = 4;
const char* const TAG_CHOICES[] = {"LZX", "XPR", "", "LZW"};

}  // namespace

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

Extraction extract(const Bytes& rom, std::size_t capacity, const ExtractionFaults& faults) {
  test::MemoryFileSystem files;
  files.put(ROM_NAME, rom);
  files.faults(RAW_DATA_FILE_NAME).fail_writes_at = faults.raw_fails_at;
  files.faults(REMOVED_DATA_FILE_NAME).fail_writes_at = faults.removed_fails_at;
  return test::extract_in_memory(files, capacity);
}

Rebuild rebuild(const Bytes& raw, const Bytes& removed, std::size_t capacity,
                std::optional<std::uint64_t> rom_fails_at) {
  test::MemoryFileSystem files;
  files.put(RAW_DATA_FILE_NAME, raw);
  files.put(REMOVED_DATA_FILE_NAME, removed);
  files.faults(ROM_NAME).fail_writes_at = rom_fails_at;
  return test::rebuild_in_memory(files, capacity);
}

bool failed_on(bool succeeded, const std::string& err, const char* name) {
  // Warnings may come before it; the failure is the last line.
  const std::string line = file_error(name, test::INJECTED_FAILURE) + "\n";
  // The sizes are compared first because the unsigned subtraction would wrap for an err shorter
  // than the line.
  return !succeeded && err.size() >= line.size() && err.compare(err.size() - line.size(), line.size(), line) == 0;
}

StartScan scan_start(const Bytes& removed, std::uint64_t raw_size, std::size_t capacity) {
  test::MemoryFile removed_file(removed);
  Reader removed_reader(removed_file, REMOVED_DATA_FILE_NAME, capacity);
  StartScan scan;
  check(find_imgfs_start(removed_reader, raw_size, &scan.start).is_ok(), "the start scan of a memory file failed");
  scan.bytes_read = removed_file.bytes_read();
  return scan;
}

RebuildInput decode_rebuild_input(const std::uint8_t* data, std::size_t size) {
  FieldReader fields(data, size);
  RebuildInput input;
  input.capacity = CAPACITIES[fields.u8() % CAPACITIES.size()];
  input.raw_size = fields.u32();
  const std::size_t repeats = fields.u16();
  const Bytes once = fields.rest();
  input.removed = once;
  // The size is tested before a copy is added, so 8 bytes with 0xFFFF repeats make 65536 copies,
  // exactly the limit of 524288 bytes. The first copy is not held to the limit, and an empty
  // `once` adds nothing however often the loop runs.
  for (std::size_t i = 0; i < repeats && input.removed.size() + once.size() <= MAX_FUZZ_REMOVED_SIZE; ++i) {
    input.removed.insert(input.removed.end(), once.begin(), once.end());
  }
  return input;
}

Bytes encode_rebuild_input(std::uint8_t capacity_choice, std::uint64_t raw_size, std::uint16_t repeats,
                           const Bytes& removed) {
  check(raw_size <= UINT32_MAX, "a rebuild seed's raw-data file is larger than its field");
  FieldWriter fields;
  fields.u8(capacity_choice);
  fields.u32(static_cast<std::uint32_t>(raw_size));
  fields.u16(repeats);
  fields.bytes(removed);
  return fields.take();
}

Bytes made_up_raw(std::uint64_t size) {
  Bytes raw(static_cast<std::size_t>(size));
  // The pattern repeats every 251 bytes, so it does not line up with sectors or buffers of a power
  // of two: byte 0 is 0, byte 256 is 5.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 251);
  return raw;
}

// The seed generator compares a decoded seed with its source through this, so a field left out
// here could be lost in encoding unnoticed.
bool ShapeChoice::operator==(const ShapeChoice& other) const {
  return flags == other.flags && sector_count == other.sector_count && sector_seed == other.sector_seed &&
         plain_prefix_size == other.plain_prefix_size && prefix_bytes == other.prefix_bytes &&
         trailer_words == other.trailer_words && block_gaps == other.block_gaps && tail == other.tail &&
         cut == other.cut;
}

ShapeChoice decode_shape_choice(const std::uint8_t* data, std::size_t size) {
  FieldReader fields(data, size);
  ShapeChoice choice;
  choice.flags = fields.u8();
  choice.sector_count = fields.u8();
  choice.sector_seed = fields.u32();
  choice.plain_prefix_size = fields.u16();
  choice.prefix_bytes = fields.counted_bytes();
  choice.trailer_words.resize(fields.u8());
  for (auto& word : choice.trailer_words) {
    for (auto& byte : word) byte = fields.u8();
  }
  choice.block_gaps.resize(fields.u8());
  for (auto& gap : choice.block_gaps) {
    for (auto& byte : gap) byte = fields.u8();
  }
  choice.tail = fields.counted_bytes();
  choice.cut = fields.u32();
  return choice;
}

Bytes encode_shape_choice(const ShapeChoice& choice) {
  FieldWriter fields;
  fields.u8(choice.flags);
  fields.u8(choice.sector_count);
  fields.u32(choice.sector_seed);
  fields.u16(choice.plain_prefix_size);
  fields.counted_bytes(choice.prefix_bytes);
  // Without this, 256 words would be written as a count of 0, and the decoder would take their
  // bytes for the fields that follow.
  check(choice.trailer_words.size() <= 0xFF && choice.block_gaps.size() <= 0xFF, "a seed has too many choices");
  fields.u8(static_cast<std::uint8_t>(choice.trailer_words.size()));
  for (const auto& word : choice.trailer_words) fields.bytes(word);
  fields.u8(static_cast<std::uint8_t>(choice.block_gaps.size()));
  for (const auto& gap : choice.block_gaps) fields.bytes(gap);
  fields.counted_bytes(choice.tail);
  fields.u32(choice.cut);
  return fields.take();
}

test::RomShape rom_shape_of(const ShapeChoice& choice) {
  test::RomShape shape;
  shape.prefix = test::plain_bytes(choice.plain_prefix_size, choice.sector_seed ^ 0x5EED);
  shape.prefix.insert(shape.prefix.end(), choice.prefix_bytes.begin(), choice.prefix_bytes.end());
  shape.compression_tag = TAG_CHOICES[(choice.flags >> TAG_SHIFT) & 3];
  shape.sector_count = choice.sector_count;
  if (!choice.trailer_words.empty()) {
    // The words are copied into the function, so the shape may outlive `choice`. The test for an
    // empty list also keeps the modulo from dividing by zero; with three words, index 4 gets word
    // 1.
    shape.trailer_word = [words = choice.trailer_words](std::uint64_t index) { return words[index % words.size()]; };
  }
  if (!choice.block_gaps.empty()) {
    shape.block_gap = [gaps = choice.block_gaps](std::uint64_t index) { return gaps[index % gaps.size()]; };
  }
  shape.sector_seed = choice.sector_seed;
  shape.terminating_record = (choice.flags & TERMINATING_RECORD) != 0;
  shape.tail = choice.tail;
  // This comes last because the full size depends on the fields set above. The added one lets the
  // cut fall on the very end and keeps the divisor above zero: for an image of 1000 bytes, a cut
  // of 1000 keeps it whole and 1001 leaves nothing.
  if (choice.flags & CUT) shape.size_limit = choice.cut % (test::full_rom_size(shape) + 1);
  return shape;
}

std::size_t capacity_of(const ShapeChoice& choice) {
  // The shift leaves four bits and the modulo brings them into range: flags of 0x25 choose entry
  // 2.
  return CAPACITIES[(choice.flags >> CAPACITY_SHIFT) % CAPACITIES.size()];
}

}  // namespace imgfsrom::fuzzing
