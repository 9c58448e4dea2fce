// The power-loss guest's helper, linked statically into its initramfs:
//
//   plguest log DATA LOG   puts a dm-log-writes device, /dev/dm-0, over the
//                          block device DATA, recording every write, flush
//                          and FUA to the block device LOG in the order the
//                          writes complete
//   plguest mark TEXT      records a mark, one word such as "start", in
//                          that log between the writes around it
//   plguest flakey DEV     puts a dm-flakey device, /dev/dm-1, over DEV,
//                          passing everything through
//   plguest fail           makes every write and flush that the flakey
//                          device gets from now on fail with EIO
//
// It speaks to the device mapper through its ioctls, since the guest has no
// dmsetup. Exit status 0, or 1 with a message.
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogName = "plog";
constexpr const char* kFlakeyName = "pflakey";

int Fail(const char* what) {
  (void)std::fprintf(stderr, "plguest: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// One target of a table, as the device mapper reads it after the request's
// header (linux/dm-ioctl.h), followed by the target's parameters.
struct TargetLine {
  std::uint64_t sector_start;
  std::uint64_t length;
  std::int32_t status;
  std::uint32_t next;
  char target_type[16];
};
static_assert(sizeof(TargetLine) == 40, "the kernel's layout of a table's target");

// A device-mapper request with room for payload bytes after the header.
struct Request {
  explicit Request(std::size_t payload, const char* name = kLogName)
      : bytes(sizeof(dm_ioctl) + payload + 8, 0) {
    auto* io = header();
    io->version[0] = DM_VERSION_MAJOR;
    io->version[1] = 0;
    io->version[2] = 0;
    io->data_size = static_cast<std::uint32_t>(bytes.size());
    io->data_start = sizeof(dm_ioctl);
    std::strncpy(io->name, name, sizeof io->name - 1);
  }
  dm_ioctl* header() { return reinterpret_cast<dm_ioctl*>(bytes.data()); }
  char* payload() { return bytes.data() + sizeof(dm_ioctl); }
  std::vector<char> bytes;
};

bool Call(int control, unsigned long request, Request& r) {
  return ioctl(control, request, r.bytes.data()) == 0;
}

// The size of block device path in sectors, or 0 with a message.
std::uint64_t Sectors(const char* path) {
  const int device = open(path, O_RDONLY);
  if (device < 0) return Fail(path), 0;
  std::uint64_t size = 0;
  const bool sized = ioctl(device, BLKGETSIZE64, &size) == 0;
  if (close(device) != 0 || !sized) return Fail(path), 0;
  return size / 512;
}

// Loads a table of one target of type over all of sectors into device name,
// and makes it the live one: for a new device, or in place of its table.
int Load(int control, const char* name, const char* type, std::uint64_t sectors,
         const std::string& params) {
  Request table(sizeof(TargetLine) + params.size() + 1, name);
  table.header()->target_count = 1;
  auto* target = reinterpret_cast<TargetLine*>(table.payload());
  target->sector_start = 0;
  target->length = sectors;
  std::strncpy(target->target_type, type, sizeof target->target_type - 1);
  std::memcpy(table.payload() + sizeof(TargetLine), params.c_str(), params.size() + 1);
  target->next = 0;
  if (!Call(control, DM_TABLE_LOAD, table)) return Fail("DM_TABLE_LOAD");
  // Resuming swaps in the table just loaded.
  Request resume(0, name);
  if (!Call(control, DM_DEV_SUSPEND, resume)) return Fail("DM_DEV_SUSPEND");
  return 0;
}

int Create(const char* name, const char* type, const char* under, const std::string& params) {
  const std::uint64_t sectors = Sectors(under);
  if (sectors == 0) return 1;
  const int control = open("/dev/mapper/control", O_RDWR);
  if (control < 0) return Fail("/dev/mapper/control");
  Request create(0, name);
  if (!Call(control, DM_DEV_CREATE, create)) return Fail("DM_DEV_CREATE");
  return Load(control, name, type, sectors, params);
}

int Log(const char* data, const char* log) {
  return Create(kLogName, "log-writes", data, std::string(data) + " " + log);
}

// The flakey device's parameters: up for good, or, once failing, down for
// good with every write failed (reads pass).
std::string FlakeyTable(const char* under, bool failing) {
  return std::string(under) + (failing ? " 0 0 100000 1 error_writes" : " 0 100000 0");
}

constexpr const char* kFlakeyUnder = "/dev/dm-0";

int Flakey(const char* under) {
  if (std::strcmp(under, kFlakeyUnder) != 0) {
    (void)std::fprintf(stderr, "plguest: flakey goes over %s\n", kFlakeyUnder);
    return 2;
  }
  return Create(kFlakeyName, "flakey", under, FlakeyTable(under, false));
}

int FailWrites() {
  const std::uint64_t sectors = Sectors(kFlakeyUnder);
  if (sectors == 0) return 1;
  const int control = open("/dev/mapper/control", O_RDWR);
  if (control < 0) return Fail("/dev/mapper/control");
  return Load(control, kFlakeyName, "flakey", sectors, FlakeyTable(kFlakeyUnder, true));
}

int Mark(const char* text) {
  const int control = open("/dev/mapper/control", O_RDWR);
  if (control < 0) return Fail("/dev/mapper/control");
  const std::string message = std::string("mark ") + text;
  Request msg(sizeof(dm_target_msg) + message.size() + 1);
  auto* target = reinterpret_cast<dm_target_msg*>(msg.payload());
  target->sector = 0;
  std::memcpy(msg.payload() + sizeof(dm_target_msg), message.c_str(), message.size() + 1);
  if (!Call(control, DM_TARGET_MSG, msg)) return Fail("DM_TARGET_MSG");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "log") == 0) return Log(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "mark") == 0) return Mark(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "flakey") == 0) return Flakey(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "fail") == 0) return FailWrites();
  (void)std::fprintf(stderr, "usage: plguest log DATA LOG | mark TEXT | flakey /dev/dm-0 | fail\n");
  return 2;
}
