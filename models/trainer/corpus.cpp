/*
 * Produces synthetic file contents of a requested kind and approximate size, with all variation
 * drawn from the Rng the caller passes in. generate picks a generator by Kind; the text-like ones
 * build a string from small word tables, and the binary ones write format headers by hand and fill
 * them with pixels, machine-code-like bytes or zlib-compressed text from the same text generators.
 * Most of them append whole units until size is reached and then close the format, so the result
 * is usually somewhat longer than asked. Draws share one generator state, so adding, removing or
 * reordering a draw changes the output that follows it.
 */
#include "models/trainer/corpus.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace quorv::models {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The words have to start with a lowercase ASCII letter, because sentence capitalises by
// arithmetic. The array length must match the list: missing entries would be null pointers, which
// std::string cannot take.
const std::array<const char*, 96> kWords = {
    "the",     "of",       "and",      "to",        "in",       "is",        "that",    "for",      "it",
    "as",      "was",      "with",     "be",        "by",       "on",        "not",     "he",       "this",
    "are",     "or",       "his",      "from",      "at",       "which",     "but",     "have",     "an",
    "had",     "they",     "you",      "were",      "their",    "one",       "all",     "we",       "can",
    "her",     "has",      "there",    "been",      "if",       "more",      "when",    "will",     "would",
    "who",     "so",       "no",       "system",    "file",     "store",     "mount",   "record",   "change",
    "number",  "people",   "water",    "history",   "between",  "country",   "program", "question", "during",
    "without", "general",  "morning",  "evening",   "northern", "mountain",  "library", "student",  "village",
    "machine", "garden",   "window",   "journey",   "weather",  "picture",   "message", "kitchen",  "answer",
    "market",  "business", "children", "important", "together", "always",    "several", "example",  "river",
    "because", "through",  "another",  "different", "possible", "everything"};

const std::array<const char*, 24> kNames = {
    "alice",  "bob",   "carol",  "dave",  "erin",  "frank", "grace",  "heidi",  "ivan", "judy", "mallory", "niaj",
    "olivia", "peggy", "rupert", "sybil", "trent", "uma",   "victor", "walter", "xena", "yves", "zoe",     "quentin"};

// Repeated entries act as weights: INFO holds 6 of the 12 slots and WARN 2, so about half of the
// log lines are INFO.
const std::array<const char*, 12> kLevels = {"INFO",   "WARN", "ERROR", "DEBUG", "INFO", "INFO",
                                             "NOTICE", "INFO", "TRACE", "INFO",  "WARN", "INFO"};

// Returns a plain pointer into the table. Callers wrap the first operand of a concatenation in
// std::string, since two const char pointers cannot be added.
const char* word(Rng& r) { return kWords[r.below(kWords.size())]; }
const char* name(Rng& r) { return kNames[r.below(kNames.size())]; }

void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// The result ends in a space after the punctuation, so sentences can be joined directly. Callers
// that add a newline or a closing mark get that space before it.
std::string sentence(Rng& r) {
  std::string s;
  int n = static_cast<int>(r.range(4, 18));
  for (int i = 0; i < n; ++i) {
    std::string w = word(r);
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (i) s += r.chance(0.08) ? ", " : " ";
    s += w;
  }
  // A full stop in 85% of cases; the second draw splits the remaining 15% evenly between question
  // and exclamation marks.
  s += r.chance(0.85) ? ". " : (r.chance(0.5) ? "? " : "! ");
  return s;
}

std::string number(Rng& r) { return std::to_string(r.range(0, 99999)); }
// The fraction is not padded: a draw of 5 gives ".5", never ".05".
std::string decimal(Rng& r) { return std::to_string(r.range(0, 9999)) + "." + std::to_string(r.range(0, 99)); }
std::string date(Rng& r) {
  char buf[32];
  // Days stop at 28, so each combination is a real date without any month or leap-year logic.
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(r.range(1990, 2030)), static_cast<int>(r.range(1, 12)),
           static_cast<int>(r.range(1, 28)));
  return buf;
}
std::string timestamp(Rng& r) {
  char buf[48];
  // The date takes 10 characters and the space one, so the time starts at index 11. json_value
  // cuts the string there and depends on this layout.
  snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", date(r).c_str(), static_cast<int>(r.range(0, 23)),
           static_cast<int>(r.range(0, 59)), static_cast<int>(r.range(0, 59)));
  return buf;
}

}  // namespace

std::string generate_text(Rng& r, std::size_t size) {
  std::string s;
  // The style is drawn once, outside the loop, so that one text keeps the same look throughout.
  int style = static_cast<int>(r.below(4));
  while (s.size() < size) {
    switch (style) {
      case 0:  // prose in paragraphs
        for (int i = static_cast<int>(r.range(2, 7)); i > 0; --i) s += sentence(r);
        s += "\n\n";
        break;
      case 1:  // log lines
        s += timestamp(r) + " " + kLevels[r.below(kLevels.size())] + " " + name(r) + "[" +
             std::to_string(r.range(100, 40000)) + "]: " + sentence(r) + "\n";
        break;
      case 2:  // notes with headings and lists
        if (r.chance(0.15)) s += "\n" + std::string(word(r)) + " " + word(r) + "\n";
        s += "  - " + sentence(r) + "\n";
        break;
      default:  // wrapped text with short lines
        for (int i = static_cast<int>(r.range(3, 9)); i > 0; --i) s += std::string(word(r)) + " ";
        s += "\n";
        break;
    }
  }
  // The loop overshoots by up to one unit; cutting here makes the length exactly size, possibly in
  // the middle of a word or line.
  s.resize(size);
  return s;
}

namespace {

// Appends one random value and calls itself for the members of objects and arrays. depth limits
// the nesting, while indent only places the text. In pretty mode members go one level deeper than
// the closing bracket: with indent 2, members get 6 spaces and the bracket 4.
void json_value(Rng& r, std::string& s, int depth, bool pretty, int indent) {
  auto pad = [&](int n) {
    if (pretty) s += "\n" + std::string(static_cast<std::size_t>(n) * 2, ' ');
  };
  // Picks 0 and 1 are the containers. Beyond depth 3 only the scalar picks remain, so containers
  // nest at most four deep and the recursion ends.
  int pick = depth > 3 ? static_cast<int>(r.range(2, 5)) : static_cast<int>(r.below(6));
  switch (pick) {
    case 0: {
      s += "{";
      int n = static_cast<int>(r.range(1, 6));
      for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        pad(indent + 1);
        // Keys are drawn independently, so the same key can occur twice in one object. The words
        // hold no quotes or backslashes and need no escaping.
        s += "\"" + std::string(word(r)) + "_" + word(r) + "\":" + (pretty ? " " : "");
        json_value(r, s, depth + 1, pretty, indent + 1);
      }
      pad(indent);
      s += "}";
      break;
    }
    case 1: {
      s += "[";
      int n = static_cast<int>(r.range(1, 5));
      for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        pad(indent + 1);
        json_value(r, s, depth + 1, pretty, indent + 1);
      }
      pad(indent);
      s += "]";
      break;
    }
    case 2: s += "\"" + std::string(name(r)) + " " + word(r) + "\""; break;
    case 3: s += r.chance(0.5) ? number(r) : decimal(r); break;
    case 4: s += r.chance(0.5) ? "true" : (r.chance(0.5) ? "false" : "null"); break;
    // Combines one date with the time part of a timestamp. The date inside that timestamp is drawn
    // too and then dropped by substr(11).
    default: s += "\"" + date(r) + "T" + timestamp(r).substr(11) + "Z\""; break;
  }
}

std::string generate_json(Rng& r, std::size_t size) {
  bool pretty = r.chance(0.6);
  std::string s = "[";
  while (s.size() < size) {
    // Only the opening bracket is there before the first record, so a length above 1 means that a
    // record precedes and a comma is needed.
    if (s.size() > 1) s += ",";
    if (pretty) s += "\n  ";
    s += "{\"id\":" + std::string(pretty ? " " : "") + number(r) + ",";
    if (pretty) s += "\n    ";
    s += "\"" + std::string(word(r)) + "\":" + (pretty ? " " : "");
    json_value(r, s, 0, pretty, 2);
    s += "}";
  }
  // The array is closed after the size check, so the text stays complete JSON and is longer than
  // size. With size 0 it is an empty array.
  s += "\n]\n";
  return s;
}

std::string generate_csv(Rng& r, std::size_t size) {
  int cols = static_cast<int>(r.range(3, 9));
  char sep = r.chance(0.8) ? ',' : ';';
  // One type per column, fixed along with the header, so that a column holds the same sort of
  // value in each row.
  std::vector<int> types;
  std::string s;
  for (int c = 0; c < cols; ++c) {
    types.push_back(static_cast<int>(r.below(5)));
    if (c) s += sep;
    // The column index keeps header names distinct even when the same word is drawn twice.
    s += std::string(word(r)) + "_" + std::to_string(c);
  }
  s += "\n";
  while (s.size() < size) {
    for (int c = 0; c < cols; ++c) {
      if (c) s += sep;
      switch (types[static_cast<std::size_t>(c)]) {
        case 0: s += number(r); break;
        case 1: s += decimal(r); break;
        case 2: s += name(r); break;
        case 3: s += date(r); break;
        default: s += "\"" + std::string(word(r)) + " " + word(r) + "\""; break;
      }
    }
    s += "\n";
  }
  return s;
}

std::string words(Rng& r, int lo, int hi) {
  std::string s;
  // i counts down to 1, so the space is left out after the last word.
  for (int i = static_cast<int>(r.range(lo, hi)); i > 0; --i) s += std::string(word(r)) + (i > 1 ? " " : "");
  return s;
}

std::string generate_html(Rng& r, std::size_t size) {
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <title>" +
                  words(r, 2, 4) + "</title>\n  <link rel=\"stylesheet\" href=\"/css/" + word(r) +
                  ".css\">\n</head>\n<body>\n";
  const char* tags[] = {"p", "div", "li", "span", "h2", "td", "section", "a"};
  // Indentation level, which is one more than the number of open containers. It stays between 1
  // and 8.
  int depth = 1;
  while (s.size() < size) {
    std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    const char* t = tags[r.below(8)];
    switch (r.below(4)) {
      case 0:  // open a container
        // At depth 8 no further container is opened and control falls into the next case, which
        // closes one instead. At depth 1 there is nothing to close, and that case falls on to a
        // plain element.
        if (depth < 8) {
          s += pad + "<div class=\"" + std::string(word(r)) + "-" + word(r) + "\" id=\"" + word(r) +
               std::to_string(r.range(1, 99)) + "\">\n";
          ++depth;
          break;
        }
        [[fallthrough]];
      case 1:  // close one
        if (depth > 1) {
          --depth;
          // pad was built for the old depth, so the indentation is computed again. A container
          // opened at depth 1 with 2 spaces is then closed with 2 spaces as well.
          s += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "</div>\n";
          break;
        }
        [[fallthrough]];
      case 2:
        s += pad + "<" + t + " class=\"" + word(r) + "\"><a href=\"/" + word(r) + "/" + word(r) + ".html\">" +
             words(r, 1, 3) + "</a></" + t + ">\n";
        break;
      default: s += pad + "<" + t + ">" + (r.chance(0.5) ? sentence(r) : words(r, 2, 6)) + "</" + t + ">\n"; break;
    }
  }
  s += "</body>\n</html>\n";
  return s;
}

std::string identifier(Rng& r) { return std::string(word(r)) + "_" + word(r); }

// Builds functions that look like C from fixed statement patterns. Identifiers are random and
// declared nowhere, so the output imitates the language without having to compile.
std::string generate_c(Rng& r, std::size_t size) {
  std::string s = "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n\n";
  const char* types[] = {"int", "size_t", "char *", "double", "unsigned long", "struct node *"};
  while (s.size() < size) {
    // The sentence brings its own trailing space, which separates it from the end of the comment.
    if (r.chance(0.2)) s += "/* " + sentence(r) + "*/\n";
    s += std::string("static ") + types[r.below(6)] + " " + identifier(r) + "(" + types[r.below(6)] + " " + word(r) +
         ", int n)\n{\n";
    for (int i = static_cast<int>(r.range(2, 8)); i > 0; --i) {
      switch (r.below(4)) {
        case 0: s += "    for (int i = 0; i < n; i++) {\n        total += " + identifier(r) + "[i];\n    }\n"; break;
        case 1: s += "    if (" + identifier(r) + " == NULL)\n        return -1;\n"; break;
        case 2: s += "    " + identifier(r) + " = " + identifier(r) + "(n, " + number(r) + ");\n"; break;
        // The doubled backslash puts the two characters of a newline escape into the generated
        // source, not a line break.
        default: s += "    printf(\"%d %s\\n\", n, \"" + std::string(word(r)) + "\");\n"; break;
      }
    }
    s += "    return 0;\n}\n\n";
  }
  return s;
}

std::string generate_python(Rng& r, std::size_t size) {
  std::string s = "#!/usr/bin/env python3\nimport os\nimport sys\n\n";
  while (s.size() < size) {
    s += "def " + identifier(r) + "(" + word(r) + ", " + word(r) + "=None):\n";
    // About half of the functions get a docstring, on one line right after the def, where Python
    // expects it.
    if (r.chance(0.5)) s += "    \"\"\"" + sentence(r) + "\"\"\"\n";
    for (int i = static_cast<int>(r.range(2, 7)); i > 0; --i) {
      switch (r.below(4)) {
        case 0: s += "    for item in " + identifier(r) + ":\n        result.append(item)\n"; break;
        case 1: s += "    if " + identifier(r) + " is None:\n        return []\n"; break;
        case 2: s += "    " + identifier(r) + " = " + identifier(r) + "(" + number(r) + ")\n"; break;
        default: s += "    print(f\"{" + std::string(word(r)) + "}: " + word(r) + "\")\n"; break;
      }
    }
    s += "    return result\n\n\n";
  }
  return s;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Raw deflate (no header) or zlib stream, depending on window bits.
Bytes deflate_bytes(const Bytes& data, int level, int window_bits) {
  // window_bits selects the wrapper: -15 gives raw deflate for ZIP, 15 a zlib stream for PNG and
  // PDF, 31 a gzip file.
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound depends on the level and window just set, so it has to follow deflateInit2. With
  // that much room a single Z_FINISH call can complete the stream, and no output loop is needed.
  Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  // avail_in is a uInt, usually 32 bits, so a single input must stay below 4 GiB.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The zlib state is released before the result is tested, so the throw below does not leak it.
  // total_out remains readable afterwards.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

// Appends the low 16 bits, low byte first; higher bits are dropped without notice. put32 and put64
// build on this, so they are little-endian too.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
// High byte first, the order PNG uses for its lengths, dimensions and checksums.
void put32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Some generated text-like content to compress.
Bytes payload(Rng& r, std::size_t size) {
  switch (r.below(4)) {
    case 0: return to_bytes(generate_json(r, size));
    case 1: return to_bytes(generate_csv(r, size));
    case 2: return to_bytes(generate_c(r, size));
    default: return to_bytes(generate_text(r, size));
  }
}

// Writes each entry to out at once and collects its directory record in central, which is appended
// after the last entry. The loop measures only out, so the archive exceeds size by part of the
// last entry plus the directory. With size 0 just the 22-byte end record remains.
Bytes generate_zip(Rng& r, std::size_t size) {
  Bytes out, central;
  int entries = 0;
  while (out.size() < size) {
    Bytes data = payload(r, static_cast<std::size_t>(r.range(2000, 60000)));
    Bytes comp = deflate_bytes(data, static_cast<int>(r.range(1, 9)), -15);
    // The entry number keeps names distinct when the same words come up again.
    std::string fname = std::string(word(r)) + "/" + word(r) + "_" + std::to_string(entries) + ".txt";
    // ZIP stores the checksum of the uncompressed data, so it is taken from data and not from
    // comp.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // Must be read before the local header is appended, because the directory points to the start
    // of that header.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    // Method 8 is deflate. It has to agree with the raw stream in comp and with the same field in
    // the directory record.
    put16(out, 8);
    put16(out, 0x6000);
    put16(out, 0x5821);
    put32(out, crc);
    // Both sizes are already known here, so they go straight into the header and no data
    // descriptor has to follow the entry.
    put32(out, static_cast<std::uint32_t>(comp.size()));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(fname.size()));
    put16(out, 0);
    append(out, fname);
    out.insert(out.end(), comp.begin(), comp.end());
    put32(central, 0x02014b50);
    put16(central, 0x031e);
    put16(central, 20);
    put16(central, 0);
    put16(central, 8);
    put16(central, 0x6000);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(comp.size()));
    put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<std::uint32_t>(fname.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0x81a40000);
    put32(central, offset);
    append(central, fname);
    ++entries;
  }
  // Taken before central is appended, so it is the position where the directory starts.
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count is stored twice, for this disk and in total. Both fields have 16 bits, so more
  // than 65535 entries would not fit.
  put16(out, static_cast<std::uint32_t>(entries));
  put16(out, static_cast<std::uint32_t>(entries));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The length field counts only the data, while the checksum covers the type and the data. start is
// therefore set after the length has been written. type must have at least 4 characters.
void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32be(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

Bytes generate_png(Rng& r, std::size_t size) {
  // Rows of a synthetic picture (gradients, noise and shapes), filtered with filter type 0 or 1.
  std::uint32_t width = static_cast<std::uint32_t>(r.range(64, 512));
  // About size / (width * 3) rows would make size bytes of pixels; three times that allows for
  // compression, and 16 more keep the height above zero. For size 100000 and width 100 this is 333
  // * 3 + 16 = 1015 rows. The compressed length is not checked against size.
  std::uint32_t height = static_cast<std::uint32_t>(size / (width * 3) * 3 + 16);
  Bytes raw;
  // Sets how well the picture compresses: 0 leaves pure gradients, larger values add more
  // randomness to each colour byte.
  int noise = static_cast<int>(r.range(0, 64));
  int fx = static_cast<int>(r.range(1, 7)), fy = static_cast<int>(r.range(1, 7));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row starts with filter byte 0, so its pixel bytes are stored as they are.
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        int v = static_cast<int>((x * fx + y * fy + static_cast<std::uint32_t>(c) * 40) % 256);
        if (noise) v += static_cast<int>(r.range(-noise, noise));
        // Noise can push v below 0 or above 255; the mask wraps it, so -3 becomes 253.
        raw.push_back(static_cast<std::uint8_t>(v & 0xFF));
      }
    }
  }
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  // Bit depth 8 and colour type 2 match the three bytes written for each pixel above.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  Bytes z = deflate_bytes(raw, 9, 15);
  // One zlib stream is cut into chunks that a reader joins again: 20000 bytes become 8192, 8192
  // and 3616.
  for (std::size_t off = 0; off < z.size(); off += 8192) {
    png_chunk(out, "IDAT",
              Bytes(z.begin() + static_cast<std::ptrdiff_t>(off),
                    z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), off + 8192))));
  }
  png_chunk(out, "IEND", {});
  return out;
}

Bytes generate_pdf(Rng& r, std::size_t size) {
  Bytes out;
  append(out, "%PDF-1." + std::to_string(r.range(3, 7)) + "\n%\xE2\xE3\xCF\xD3\n");
  // Byte position of each object; index i belongs to object i + 1. The cross-reference table is
  // written from it.
  std::vector<std::size_t> offsets;
  int obj = 1;
  while (out.size() < size) {
    // Recorded before the object is written, since the table must point to its first byte.
    offsets.push_back(out.size());
    if (r.chance(0.4)) {
      append(out, std::to_string(obj) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(obj + 1) + " 0 R /Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n");
    } else {
      std::string content;
      for (int i = static_cast<int>(r.range(20, 200)); i > 0; --i) {
        // The sentences hold no parentheses or backslashes, so they can stand in a PDF string
        // without escapes.
        content += "BT /F1 " + std::to_string(r.range(8, 14)) + " Tf " + std::to_string(r.range(50, 550)) + " " +
                   std::to_string(r.range(50, 750)) + " Td (" + sentence(r) + ") Tj ET\n";
      }
      // Compressed before the dictionary is written, because Length must be the number of
      // compressed bytes.
      Bytes z = deflate_bytes(to_bytes(content), 6, 15);
      append(out, std::to_string(obj) + " 0 obj\n<< /Length " + std::to_string(z.size()) +
                      " /Filter /FlateDecode >>\nstream\n");
      out.insert(out.end(), z.begin(), z.end());
      append(out, "\nendstream\nendobj\n");
    }
    ++obj;
  }
  std::size_t xref = out.size();
  // obj is now one more than the number of objects, which is the count needed with the free entry
  // 0 included: three objects give "0 4".
  append(out, "xref\n0 " + std::to_string(obj) + "\n0000000000 65535 f \n");
  for (auto o : offsets) {
    char buf[32];
    // Table entries must be exactly 20 bytes long: 10 digits, 5 digits, the letter, and a space
    // before the newline.
    snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    append(out, buf);
  }
  append(out, "trailer\n<< /Size " + std::to_string(obj) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
                  "\n%%EOF\n");
  return out;
}

Bytes generate_elf(Rng& r, std::size_t size) {
  Bytes out = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(out, r.chance(0.5) ? 3 : 2);  // shared object or executable
  put16(out, 0x3E);                   // x86-64
  put32(out, 1);
  put64(out, 0x1000 + r.below(0x1000));
  put64(out, 64);
  // The subtraction is unsigned, so size must be at least 1024 or the offset wraps to a huge
  // value.
  put64(out, size - 1024);
  put32(out, 0);
  put16(out, 64);
  put16(out, 56);
  // Number of program headers; the loop below must write just as many, of 56 bytes each, right
  // after the 64-byte header.
  put16(out, 4);
  put16(out, 64);
  put16(out, 12);
  put16(out, 11);
  for (int i = 0; i < 4; ++i) {  // program headers
    put32(out, static_cast<std::uint32_t>(i == 0 ? 6 : 1));
    put32(out, static_cast<std::uint32_t>(r.range(4, 7)));
    // File offset and addresses advance together by 0x1000: header 2 has offset 0x2000 and address
    // 0x402000.
    put64(out, static_cast<std::uint64_t>(i) * 0x1000);
    put64(out, 0x400000 + static_cast<std::uint64_t>(i) * 0x1000);
    put64(out, 0x400000 + static_cast<std::uint64_t>(i) * 0x1000);
    put64(out, 0x1000);
    put64(out, 0x1000);
    put64(out, 0x1000);
  }
  // Code: common x86-64 instruction bytes with small immediates, functions padded with int3/nop.
  const std::uint8_t ops[] = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x55, 0x5d, 0x41, 0x83, 0xc4, 0x0f, 0x1f, 0x44, 0x85,
                              0x74, 0x75, 0xeb, 0x31, 0xc0, 0xff, 0x4c, 0x8d, 0x05, 0x00, 0x00, 0x00, 0x24, 0x08};
  while (out.size() < size) {
    // Three of the five picks lead to code, so it makes up most blocks, with strings and symbol
    // records mixed in.
    switch (r.below(5)) {
      case 0:
      case 1:
      case 2:
        for (int i = static_cast<int>(r.range(40, 400)); i > 0; --i) {
          // Three quarters of the bytes come from the table and the rest are uniform, which gives
          // the skewed byte frequencies of code. The elements are single bytes, so sizeof is also
          // their count.
          out.push_back(r.chance(0.75) ? ops[r.below(sizeof ops)] : static_cast<std::uint8_t>(r.below(256)));
        }
        for (int i = static_cast<int>(r.range(0, 15)); i > 0; --i) out.push_back(0xCC);
        break;
      case 3:  // string table
        for (int i = static_cast<int>(r.range(5, 40)); i > 0; --i) {
          append(out, identifier(r));
          // Strings end in a zero byte, as in an ELF string table.
          out.push_back(0);
        }
        break;
      default:  // symbol table or zero padding
        for (int i = static_cast<int>(r.range(4, 30)); i > 0; --i) {
          // Each record takes 4 + 1 + 1 + 2 + 8 + 8 = 24 bytes, the size of a 64-bit ELF symbol.
          put32(out, static_cast<std::uint32_t>(r.below(4096)));
          out.push_back(0x12);
          out.push_back(0);
          put16(out, static_cast<std::uint32_t>(r.range(1, 20)));
          put64(out, 0x401000 + r.below(0x10000));
          put64(out, r.below(512));
        }
        out.insert(out.end(), static_cast<std::size_t>(r.range(0, 2048)), 0);
        break;
    }
  }
  return out;
}

}  // namespace

// 31 is the largest window, 15, plus 16, which makes zlib write a gzip header and trailer. A level
// that zlib rejects ends in a runtime_error.
Bytes gzip_bytes(const Bytes& data, int level) { return deflate_bytes(data, level, 31); }

const std::vector<Kind>& all_kinds() {
  // Built on the first call and shared by later ones. The list is kept by hand, so a new Kind must
  // be added here as well as in label_of and generate.
  static const std::vector<Kind> kinds = {Kind::Text, Kind::Json, Kind::Csv, Kind::Html, Kind::CSource, Kind::Python,
                                          Kind::Gzip, Kind::Zip,  Kind::Png, Kind::Pdf,  Kind::Elf,     Kind::Random};
  return kinds;
}

// The labels are string literals and stay valid for the whole run. The switch has no default, so
// compilers can warn about a missing Kind; the final return catches values outside the
// enumeration.
const char* label_of(Kind kind) {
  switch (kind) {
    case Kind::Text: return "txt";
    case Kind::Json: return "json";
    case Kind::Csv: return "csv";
    case Kind::Html: return "html";
    case Kind::CSource: return "c";
    case Kind::Python: return "py";
    case Kind::Gzip: return "gz";
    case Kind::Zip: return "zip";
    case Kind::Png: return "png";
    case Kind::Pdf: return "pdf";
    case Kind::Elf: return "elf";
    case Kind::Random: return "enc";
  }
  return "???";
}

// Text and Random give exactly size bytes. The other kinds treat size as a target that they may
// pass, and Gzip and Png can also fall short of it.
Bytes generate(Kind kind, Rng& r, std::size_t size) {
  switch (kind) {
    case Kind::Text: return to_bytes(generate_text(r, size));
    case Kind::Json: return to_bytes(generate_json(r, size));
    case Kind::Csv: return to_bytes(generate_csv(r, size));
    case Kind::Html: return to_bytes(generate_html(r, size));
    case Kind::CSource: return to_bytes(generate_c(r, size));
    case Kind::Python: return to_bytes(generate_python(r, size));
    case Kind::Gzip: {
      // Enough content that the compressed stream reaches about `size` bytes.
      Bytes out;
      std::size_t plain = size * 3;
      // Each try draws new content and a new level, and doubles the input after a short result.
      // For size 10000 the input grows from 30000 to at most 960000 bytes on the sixth try, whose
      // output is returned even if it is still short.
      for (int tries = 0; tries < 6; ++tries) {
        out = gzip_bytes(payload(r, plain), static_cast<int>(r.range(1, 9)));
        if (out.size() >= size) break;
        plain *= 2;
      }
      return out;
    }
    case Kind::Zip: return generate_zip(r, size);
    case Kind::Png: return generate_png(r, size);
    case Kind::Pdf: return generate_pdf(r, size);
    case Kind::Elf: return generate_elf(r, size);
    case Kind::Random: {
      Bytes out(size);
      for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = r.next();
        // One draw supplies 8 bytes. The second condition stops at the end of the buffer: with
        // size 10 the second draw fills only 2 bytes.
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
      }
      return out;
    }
  }
  return {};
}

}  // namespace quorv::models
