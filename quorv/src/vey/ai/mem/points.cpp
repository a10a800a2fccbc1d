// Loading the memory points of a store and showing them.
#include "quorv/src/vey/ai/mem/points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/ai/mem/differential.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/mounts.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;
using quorv::fs::QuarantineFile;

// Splits at line feeds (a carriage return before one is dropped); the line feed that ends the text
// does not start an empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still taken; `start` then passes the end of the text and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The clean points named by the quarantine records of `p`, each once and in order of first
// appearance. 0 stands for no clean point and is left out: 3, 0, 3, 2 gives 3, 2.
std::vector<std::uint64_t> clean_points(const MemoryPoint& p) {
  std::vector<std::uint64_t> out;
  for (const QuarantineFile& q : p.quarantine_files) {
    const std::uint64_t c = q.get_clean_mem_point();
    if (c != 0 && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::string date_time_text(const MemoryPoint& p) {
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.date.year, p.date.month, p.date.day, p.time.hour,
                              p.time.minute, p.time.second);
  if (p.time.nanos != 0) {
    // Nine digits keep the leading zeros and the trailing ones are cut: 250000000 prints as ".25"
    // and 5000000 as ".005". As the value is not 0, a digit always remains.
    std::string frac = fmt::format("{:09}", p.time.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

}  // namespace

MemoryPoints MemoryPoints::from_listing(fs::path root, std::string device, const std::string& text,
                                        bool load_quarantine) {
  MemoryPoints set;
  set.root = std::move(root);
  set.device = std::move(device);
  const std::string root_text = util::path_to_string_lossy(set.root);
  for (const std::string& line : lines_of(text)) {
    // Skips the heading; any line that holds "CNO" counts as one.
    if (line.find("CNO") != std::string::npos) continue;
    try {
      // Puts root and device before the row to make the record that from_str splits from the
      // right. A row it rejects, an empty line included, ends the whole load with a report instead
      // of being skipped.
      set.points.push_back(MemoryPoint::from_str(root_text + "\t" + set.device + "\t" + line));
    } catch (...) {
      throw Error::report(std::current_exception());
    }
  }
  const fs::path by_source = util::as_by_source(set.device);
  set.meta_db_path = config::consts::QUORV_DATADIR() / by_source / "data" / quorv::fs::META_DB_PATH;
  set.quarantine_dir = config::consts::STATE_DIR() / by_source / "inner" / quorv::fs::QUARANTINEDIR;
  // The inflection analysis runs here, over the complete list of points, so it is done even when
  // the quarantine records are not loaded.
  fill_inflections(set.points, root_text);
  if (load_quarantine) set.fill();
  return set;
}

void MemoryPoints::fill() {
  QUORV_TRACE("quarantine", "Loading quarantine db from " + util::debug_quote_path(meta_db_path));
  quarantine.load_from_inner(quarantine_dir);
  for (MemoryPoint& p : points) {
    // A checkpoint without records keeps the list it has. Records for checkpoints that are not in
    // `points` are attached to no point.
    if (auto files = quarantine.get_quarantine_files(p.cno)) p.quarantine_files = std::move(*files);
  }
}

// A linear search that answers the first match. The pointer leads into `points`, so it must not be
// kept across a change to the size of that vector.
const MemoryPoint* MemoryPoints::find(std::uint64_t cno) const {
  for (const MemoryPoint& p : points) {
    if (p.cno == cno) return &p;
  }
  return nullptr;
}

MemoryPoint* MemoryPoints::find(std::uint64_t cno) {
  // Reuses the const search; casting const away is well defined because this overload runs on an
  // object that is not const.
  return const_cast<MemoryPoint*>(static_cast<const MemoryPoints*>(this)->find(cno));
}

std::string MemoryPoints::display(std::uint8_t flags) const {
  if (points.empty()) return "no memories";
  const bool all = flags & kDisplayAll;
  std::string out;
  // The short form: up to three lines of checkpoint numbers. kDisplayVerbose has no effect here,
  // as it adds columns to the long form only.
  if (!(flags & kDisplayLong)) {
    std::vector<std::string> vey, dirty, rest;
    for (const MemoryPoint& p : points) {
      const bool inflection = p.differentials.inflection;
      const bool holds = !p.quarantine_files.empty();
      // A point that is an inflection and also holds quarantine records is listed on both lines;
      // only a point that is neither can go to the rest.
      if (inflection) vey.push_back(std::to_string(p.cno));
      if (holds) {
        std::string entry = std::to_string(p.cno);
        const auto cleans = clean_points(p);
        if (!cleans.empty()) {
          std::vector<std::string> texts;
          for (auto c : cleans) texts.push_back(std::to_string(c));
          // A dirty point 12 whose records name the clean points 9 and 7 reads "12 [9, 7]";
          // without clean points it is the bare number.
          entry += " [" + join(texts, ", ") + "]";
        }
        dirty.push_back(std::move(entry));
      }
      if (!inflection && !holds && all) rest.push_back(std::to_string(p.cno));
    }
    // These two lines are printed even when their lists are empty.
    out += "💾 vey points:   " + join(vey, ", ") + "\n";
    out += "💣 dirty points: " + join(dirty, ", ") + "\n";
    if (all) out += "・ rest:         " + join(rest, ", ") + "\n";
    return out;
  }

  for (std::size_t i = 0; i < points.size(); ++i) {
    const MemoryPoint& p = points[i];
    const bool inflection = p.differentials.inflection;
    const bool holds = !p.quarantine_files.empty();
    // Without kDisplayAll, points that are neither an inflection nor dirty get no row.
    if (inflection || holds || all) {
      // The marker centred in G characters (each pictograph counts as one).
      std::string marker;
      // `width` is the room between the brackets and `chars` the number of characters in the
      // marker; the two must be changed together when a marker changes.
      std::size_t width = 4, chars = 1;
      if (inflection && holds) {
        marker = "💾|💣", width = 9, chars = 3;
      } else if (inflection) {
        marker = "💾";
      } else if (holds) {
        marker = "💣";
      } else {
        marker = "・";
      }
      const std::size_t fill = width - chars;
      // An odd space goes to the right: one pictograph in 4 leaves 3 spaces, 1 before and 2 after.
      // The double marker in 9 leaves 6, 3 on each side.
      out += "[" + std::string(fill / 2, ' ') + marker + std::string(fill - fill / 2, ' ') + "]";
      // The number takes what the marker leaves of 12 characters, 8 after a single marker and 3
      // after the double one, so the dates start at the same character. A longer number is not cut
      // but pushes its row to the right.
      out += fmt::format("{:>{}}", p.cno, 12 - width);
      out += " " + date_time_text(p);
      if (flags & kDisplayVerbose) {
        const Differentials& d = p.differentials;
        out += " " + (p.root ? util::path_to_string_lossy(*p.root) : std::string("<none>"));
        out += " " + std::string(status_name(p.status));
        out += fmt::format(" {:08} {:08}", p.blocks, p.inodes);
        out += fmt::format(" {:<16}", inflection ? "vey-point" : "");
        for (double v : {d.step, d.rate, d.d_blocks, d.d_inodes, d.ratio}) {
          // NaN is written out by hand to get this spelling, in the same width of 12 as the
          // numbers, so the columns stay aligned.
          out += std::isnan(v) ? fmt::format("|{:>12}", "NaN") : fmt::format("|{:12.3f}", v);
        }
      }
    }
    if (i + 1 < points.size()) {
      // A skipped point adds no line feed, so it leaves no blank line between the rows.
      if (inflection || holds || all) out += "\n";
    }
  }
  return out;
}

}  // namespace quorv::vey::ai::mem
