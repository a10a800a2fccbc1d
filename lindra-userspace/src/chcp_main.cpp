// chcp cp|ss <device> <checkpoint number>...: changes checkpoint modes on the mounted file system of
// the device through liblindra.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lindra-utils/lib/lindra.h"

int main(int argc, char** argv) {
  const char* usage = "usage: chcp cp|ss device checkpoint-number...\n";
  if (argc < 4) {
    std::fputs(usage, stderr);
    return 1;
  }
  std::string mode_word = argv[1];
  int mode;
  if (mode_word == "cp") {
    mode = LINDRA_CHECKPOINT;
  } else if (mode_word == "ss") {
    mode = LINDRA_SNAPSHOT;
  } else {
    std::fprintf(stderr, "chcp: invalid mode: %s\n", argv[1]);
    return 1;
  }
  const char* device = argv[2];
  // A leading dash is more likely a misplaced option than a device, so it is refused before
  // anything is opened.
  if (device[0] == '-') {
    std::fprintf(stderr, "chcp: invalid device: %s\n", device);
    return 1;
  }
  lindra* fs = lindra_open(device, nullptr, LINDRA_OPEN_RDWR);
  if (fs == nullptr) {
    std::fprintf(stderr, "chcp: cannot open %s: %s\n", device, std::strerror(errno));
    return 1;
  }
  int status = 0;
  // A bad or refused number does not stop the loop: "3 x 5" still tries 3 and 5, and the exit
  // status is 1.
  for (int i = 3; i < argc; ++i) {
    const char* s = argv[i];
    char* end = nullptr;
    errno = 0;
    unsigned long long cno = std::strtoull(s, &end, 10);
    // strtoull skips leading spaces and accepts a sign, turning "-1" into a huge number, so the
    // first character must be a digit. The end check rejects "12a", and errno, cleared beforehand,
    // reveals overflow.
    if (*s < '0' || *s > '9' || *end != '\0' || errno != 0 || cno == 0) {
      std::fprintf(stderr, "chcp: invalid checkpoint number: %s\n", s);
      status = 1;
      continue;
    }
    if (lindra_change_cpmode(fs, cno, mode) < 0) {
      std::fprintf(stderr, "chcp: %s: %llu: %s\n", device, cno, std::strerror(errno));
      status = 1;
    }
  }
  lindra_close(fs);
  return status;
}
