// quorv config build-info: the build record collected when the program was built, then the running
// executable's GNU build-id (16 bytes, linked with --build-id=md5) as a UUID.
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorv/src/vey/config/cli/operation.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::config::cli {
namespace {

// The text fields are plain pointers, so what they point to must outlive the record.
struct BuildRecord {
  const char* built_at;
  const char* profile;
  const char* target;
  const char* compiler;
  const char* package;
  const char* version;
  std::vector<std::pair<const char*, const char*>> dependencies;
  std::optional<const char*> commit;
  std::optional<bool> dirty;
};

const BuildRecord kBuildRecord =
#include "build_record.inc"
    ;

std::string q(const char* s) { return util::debug_quote(s); }

// Doubled braces in the format strings print as single ones; the opening line is a plain string
// and needs no doubling. The optional fields print as Some(...) or None.
std::string debug_form(const BuildRecord& r) {
  std::string out = "BuildRecord {\n";
  out += fmt::format("    built_at: {},\n    profile: {},\n    target: {},\n    compiler: {},\n", q(r.built_at),
                     q(r.profile), q(r.target), q(r.compiler));
  out += fmt::format("    package: Package {{\n        name: {},\n        version: {},\n        dependencies: [\n",
                     q(r.package), q(r.version));
  for (const auto& [name, version] : r.dependencies) {
    out += fmt::format("            Dependency {{ name: {}, version: {} }},\n", q(name), q(version));
  }
  out += "        ],\n    },\n";
  out += fmt::format("    vcs: Vcs {{\n        commit: {},\n        dirty: {},\n    }},\n}}",
                     r.commit ? "Some(" + q(*r.commit) + ")" : std::string("None"),
                     r.dirty ? fmt::format("Some({})", *r.dirty) : std::string("None"));
  return out;
}

// The descriptor of the GNU build-id note of the main program, from its loaded PT_NOTE segments.
int find_build_id(dl_phdr_info* info, size_t, void* data) {
  // The vector that build_id_uuid passed in; it stays empty when no matching note is found.
  auto* id = static_cast<std::vector<unsigned char>*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // p_vaddr is relative to the load address, which dlpi_addr supplies.
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const auto* end = p + ph.p_memsz;
    const std::size_t align = ph.p_align > 4 ? ph.p_align : 4;
    // Rounds up to a multiple of align: with align 4, 5 becomes 8 and 4 stays 4.
    const auto up = [align](std::size_t n) { return (n + align - 1) / align * align; };
    while (static_cast<std::size_t>(end - p) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) nh;
      // Copied out so that the header is read without relying on the alignment of p.
      std::memcpy(&nh, p, sizeof nh);
      const std::size_t name_at = sizeof nh;
      // With align 4, a 12-byte header, a 4-byte name and a 16-byte descriptor put desc_at at 16
      // and next at 32.
      const std::size_t desc_at = name_at + up(nh.n_namesz);
      const std::size_t next = desc_at + up(nh.n_descsz);
      // Must precede the name and descriptor reads, which would otherwise run past the segment
      // when a note claims more than is left.
      if (next > static_cast<std::size_t>(end - p)) break;
      // The name size of 4 counts the terminating NUL, which memcmp compares as well.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(p + name_at, "GNU", 4) == 0) {
        id->assign(p + desc_at, p + desc_at + nh.n_descsz);
        // A nonzero answer ends dl_iterate_phdr.
        return 1;
      }
      p += next;
    }
  }
  return 1;  // only the first object, the executable itself
}

std::string build_id_uuid() {
  std::vector<unsigned char> id;
  dl_iterate_phdr(find_build_id, &id);
  // The UUID form needs exactly 16 bytes. A missing note is reported as 0 bytes, and a 20-byte
  // SHA-1 id is refused too.
  if (id.size() != 16) {
    throw Error::any(fmt::format("the executable carries no 16-byte GNU build-id note (found {} bytes)", id.size()));
  }
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

}  // namespace

void BuildInfo::run() {
  // The whole text is built before anything is written, so a build-id error leaves stdout without
  // a partial record.
  const std::string out = debug_form(kBuildRecord) + "\nbuild-id\n" + build_id_uuid() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorv::vey::config::cli
