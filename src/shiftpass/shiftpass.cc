#include "shiftpass/shiftpass.h"

#include <algorithm>
#include <array>

#include "shiftpass/files.h"
#include "shiftpass/shifttable.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{3};
namespace {

constexpr std::size_t kBlockSize = std::size_t{128} << 10;
alignas(64) std::array<std::uint8_t, kBlockSize> block;

bool IsZero(const std::uint8_t* data, std::size_t n) {
  return std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
}

// Copies [region.begin, to) of the named file into the scratch file at the
// same offsets, every letter shifted. Returns where the copy ended: before
// `to` when the file was cut short meanwhile, which the final check then sees.
std::int64_t CopyRegion(const ShiftTable& table, const Region& region, std::int64_t to) {
  for (std::int64_t at = region.begin; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, kBlockSize));
    const std::size_t got = ReadNamed(block.data(), want, at);
    CheckIo(kModule);
    if (got == 0) return at;
    if (region.zeros_are_holes && IsZero(block.data(), got)) {
      at += static_cast<std::int64_t>(got);
      continue;
    }
    const std::size_t good = TranslateBlock(table, block.data(), got);
    WriteScratch(block.data(), good, at);
    CheckIo(kModule);
    // The bytes before an overflowing letter are in the scratch file.
    if (good < got) StopWithError(kOverflow, kModule);
    at += static_cast<std::int64_t>(got);
  }
  return to;
}

// Copies the named file, as large as it was opened, into the scratch file:
// its data regions, every letter shifted, with the holes between them left
// holes, and the size it has.
void CopyFile(const ShiftTable& table) {
  const std::int64_t size = NamedFileSize();
  std::int64_t end = 0;
  Region region = {};
  while (end < size) {
    const bool more = NextDataRegion(end, region);
    CheckIo(kModule);
    if (!more) break;  // only a hole is left
    const std::int64_t stop = std::min(region.end, size);
    end = CopyRegion(table, region, stop);
    if (end < stop) return;
  }
  if (end < size || region.zeros_are_holes) SetScratchSize(size);
}

}  // namespace

void ShiftFile(const Text& FileName, Int16 Shift) {
  const ShiftTable table = BuildShiftTable(Shift);
  // A name that was cut, or that holds a zero byte, names no file.
  if (FileName.size() > kTextMax || FileName.find('\0') != Text::npos) SetIoError(kPathNotFound);
  CheckIo(kModule);
  OpenNamedFile(FileName);
  CheckIo(kModule);
  CreateScratchFile();
  CheckIo(kModule);
  CopyFile(table);
  CheckIo(kModule);
  FinishScratchFile();
  CheckIo(kModule);
}

void ReplaceWithScratch(const Text& /*FileName*/) {
  // The file that ShiftFile opened and copied is replaced, whatever its name
  // holds now.
  ReplaceNamedFile();
  CheckIo(kModule);
}

}  // namespace posun
