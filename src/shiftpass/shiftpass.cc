#include "shiftpass/shiftpass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "shiftpass/cpu.h"
#include "shiftpass/files.h"
#include "shiftpass/shifttable.h"
#include "shiftpass/tasks.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{3};
namespace {

// Workers copy blocks in turn, so that one reads and shifts while the other
// writes; a further task writes the finished part of the copy out to the
// disk meanwhile, so that the final sync has little left to do. How many
// workers, and how large their blocks may grow, the build sets for the
// system's memory: two of 1 MiB, or on DOS one of 32 KiB, which fits its
// segment.
constexpr std::size_t kWorkers = POSUN_WORKERS;
constexpr std::size_t kFlusher = kWorkers;
constexpr std::size_t kBlockSize = POSUN_BLOCK_SIZE;
constexpr std::int64_t kFlushWindow = std::int64_t{16} << 20;
// A file of a few blocks takes one thread: there is little to overlap, and
// starting threads would cost more than a small file's whole pass. The run
// then makes the same calls every time.
constexpr std::int64_t kOneThreadMax = std::int64_t{2} << 20;

// Blocks are a 256th of the file, in whole pages, between 128 KiB and
// kBlockSize. A file of a few MiB then touches fewer fresh pages of memory,
// which is much of its time, and its workers overlap; from 256 MiB on, the
// fewer calls of large blocks count for more.
constexpr std::int64_t kLargestBlock = kBlockSize;
constexpr std::int64_t kSmallestBlock = std::min(kLargestBlock, std::int64_t{128} << 10);
constexpr std::int64_t kBlockShare = 256;

std::int64_t BlockSizeFor(std::int64_t size) {
  const std::int64_t page = PageSize();
  return std::clamp(size / kBlockShare / page * page, kSmallestBlock, kLargestBlock);
}

constexpr std::int64_t kNowhere = std::numeric_limits<std::int64_t>::max();

alignas(64) std::array<std::array<std::uint8_t, kBlockSize>, kWorkers> buffers;

// Where the pass stopped before the file's end: at a failure, or where a file
// cut short meanwhile ended (code 0). The lowest one wins, as in a pass that
// went through the file in order; the copy holds exactly what lies before it.
struct Stop {
  std::int64_t at = kNowhere;
  std::uint16_t code = 0;
  Site where = Site(kModule);
};

// What the tasks share; each touches it holding the task lock.
struct Progress {
  const ShiftTable* table = nullptr;
  std::int64_t size = 0;                            // the named file's size as it was opened
  std::int64_t block_size = 0;                      // the largest block a worker takes
  std::int64_t next = 0;                            // where the next block starts
  Region region = {};                               // the data region last found
  std::array<std::int64_t, kWorkers> copying = {};  // each worker's block, or kNowhere
  std::int64_t written_end = 0;                     // the end of the last bytes written
  std::size_t working = kWorkers;                   // workers that have not ended
  Stop stop;
};
Progress progress;

// The stop at `at` for the pending I/O error, which it clears: the run
// reports it once the tasks have ended.
Stop FailedAt(std::int64_t at, Site where) {
  const Stop stop = {at, IoError(), where};
  SetIoError(0);
  return stop;
}

void StopAt(const Stop& stop) {
  if (stop.at < progress.stop.at) progress.stop = stop;
}

// Hands the worker the next block of data, a stretch of one data region;
// false when none is left or the pass has stopped. Takes the lock.
bool Claim(std::size_t worker, Region& block) {
  TaskLock lock;
  while (progress.stop.at == kNowhere && progress.next < progress.size) {
    if (progress.next >= progress.region.end) {
      Region region = {};
      const bool more = NextDataRegion(progress.next, region);
      if (IoError() != 0) {
        StopAt(FailedAt(progress.next, kModule));
        break;
      }
      if (!more || region.begin >= progress.size) break;  // only a hole is left
      progress.region = {region.begin, std::min(region.end, progress.size), region.zeros_are_holes};
      progress.next = region.begin;
      continue;
    }
    const std::int64_t n = std::min(progress.region.end - progress.next, progress.block_size);
    block = {progress.next, progress.next + n, progress.region.zeros_are_holes};
    progress.next = block.end;
    progress.copying[worker] = block.begin;
    return true;
  }
  return false;
}

// Ends the worker's block, which it wrote up to written_to, or stopped in.
void Finish(std::size_t worker, std::int64_t written_to, const Stop& stop = {}) {
  TaskLock lock;
  progress.copying[worker] = kNowhere;
  progress.written_end = std::max(progress.written_end, written_to);
  StopAt(stop);
  WakeTasks();
}

bool IsZero(const std::uint8_t* data, std::size_t n) {
  return std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
}

// Copies the block into the scratch file at the same offsets, every letter
// shifted, and ends it.
void CopyBlock(std::size_t worker, const Region& block) {
  std::uint8_t* const buffer = buffers[worker].data();
  std::int64_t written_to = 0;
  for (std::int64_t at = block.begin; at < block.end;) {
    const auto want = static_cast<std::size_t>(block.end - at);
    const std::size_t got = ReadNamed(buffer, want, at);
    if (IoError() != 0) return Finish(worker, written_to, FailedAt(at, kModule));
    if (got == 0) return Finish(worker, written_to, {at, 0});  // the file was cut short
    if (block.zeros_are_holes && IsZero(buffer, got)) {
      at += static_cast<std::int64_t>(got);
      continue;
    }
    const std::size_t good = TranslateBlock(*progress.table, buffer, got);
    written_to = at + static_cast<std::int64_t>(WriteScratch(buffer, good, at));
    if (IoError() != 0) return Finish(worker, written_to, FailedAt(written_to, kModule));
    // The bytes before an overflowing letter are in the scratch file.
    if (good < got) return Finish(worker, written_to, {written_to, kOverflow});
    at += static_cast<std::int64_t>(got);
  }
  Finish(worker, written_to);
}

void Work(std::size_t worker) {
  Region block = {};
  while (Claim(worker, block)) CopyBlock(worker, block);
  TaskLock lock;
  --progress.working;
  WakeTasks();
}

// Everything before this is in the scratch file. Call it holding the lock.
std::int64_t Written() {
  std::int64_t written = progress.next;
  for (std::int64_t begin : progress.copying) written = std::min(written, begin);
  return written;
}

// Writes the copy out to the disk in whole windows once they are written,
// until the pass stops or the workers have ended; the final sync does the
// rest. One call takes every window that is ready, holes and all.
void FlushWritten() {
  for (std::int64_t flushed = 0;;) {
    std::int64_t ready = 0;
    {
      TaskLock lock;
      for (;;) {
        if (progress.stop.at != kNowhere) return;
        ready = Written() / kFlushWindow * kFlushWindow;
        if (ready > flushed) break;
        if (progress.working == 0) return;
        lock.Wait();
      }
    }
    FlushScratch(flushed, ready - flushed);
    if (IoError() != 0) {
      TaskLock lock;
      return StopAt(FailedAt(flushed, kModule));
    }
    flushed = ready;
  }
}

void RunTask(std::size_t index) {
  if (index == kFlusher)
    FlushWritten();
  else
    Work(index);
}

// Copies the named file, as large as it was opened, into the scratch file:
// its data regions, every letter shifted, with the holes between them left
// holes, and the size it has.
void CopyFile(const ShiftTable& table) {
  progress = Progress{};
  progress.table = &table;
  progress.size = NamedFileSize();
  progress.copying.fill(kNowhere);
  const bool at_once = progress.size > kOneThreadMax;
  progress.block_size = BlockSizeFor(progress.size);
  RunTasks(RunTask, kWorkers + 1, at_once);
  const Stop stop = progress.stop;
  if (stop.code != 0) {
    // What another worker wrote beyond the failure is cut back. The failure
    // is what the run reports, whatever this last step gives.
    SetScratchSize(stop.at);
    SetIoError(0);
    StopWithError(stop.code, stop.where);
  }
  // A file cut short is found changed before the replacement.
  if (stop.at != kNowhere) return;
  if (progress.written_end < progress.size) SetScratchSize(progress.size);
}

}  // namespace

void ShiftFile(const Text& FileName, Int16 Shift) {
  const ShiftTable table = BuildShiftTable(Shift);
  // A name that was cut, or that holds a zero byte, names no file.
  if (FileName.size() > kTextMax || FileName.find('\0') != Text::npos) SetIoError(kPathNotFound);
  CheckIo(kModule);
  OpenNamedFile(FileName);
  CreateScratchFile();
  CopyFile(table);
  CheckIo(kModule);
  FinishScratchFile();
}

void ReplaceWithScratch(const Text& /*FileName*/) {
  // The file that ShiftFile opened and copied is replaced, whatever its name
  // holds now.
  ReplaceNamedFile();
}

}  // namespace posun
