/*
 * Builds the help page of one command as a single string, in the layout ARGS, OPTIONS, SUBCOMMANDS
 * under a title and a usage line. make_help sorts the command's options into positionals and named
 * options, left_column and option_help turn each into a pair of strings, and a local lambda lays
 * the pairs out. Texts that CLI11 does not hold come from the maps in HelpFormatter, which must be
 * filled under the same App and Option pointers before a page is requested.
 */
#include "quorv/src/vey/cli/help.hpp"

#include <algorithm>
#include <sstream>

namespace quorv::vey::cli {
namespace {

// ANSI colour sequences. Each coloured piece ends with kReset, otherwise the colour would run on
// into the text after it.
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

// One row of a section. `left` is kept without colour codes because its length sets the column
// width.
struct Entry {
  std::string left;
  std::string help;
};

// Puts `pad` before each non-empty line, so blank lines carry no trailing spaces: "a\n\nb" with a
// pad of two gives "  a\n\n  b". A final newline is dropped, and the caller adds its own.
std::string indent_lines(const std::string& text, const std::string& pad) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out += "\n";
    if (!line.empty()) out += pad + line;
    first = false;
  }
  return out;
}

}  // namespace

std::string HelpFormatter::heading(const std::string& text) const {
  return color ? std::string(kYellow) + text + kReset : text;
}

// Gives "<source>" for a pure positional and, for example, "-D, --driver <backend>" for a named
// option. CLI11 returns the names without dashes, so they are added here.
std::string HelpFormatter::left_column(const CLI::Option* opt) const {
  if (opt->get_positional() && !opt->nonpositional()) {
    return "<" + opt->get_name(true, false) + ">";
  }
  std::string left;
  for (const auto& s : opt->get_snames()) left += (left.empty() ? "-" : ", -") + s;
  for (const auto& l : opt->get_lnames()) left += (left.empty() ? "--" : ", --") + l;
  // Options that take a value have a value name; flags have none.
  if (auto it = value_name.find(opt); it != value_name.end()) {
    left += " <" + it->second + ">";
    // The dots mark a repeatable option. They depend on the TakeAll policy and appear only when a
    // value name is registered.
    if (opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) left += "...";
  }
  return left;
}

// Joins the description with the default and the allowed values. The long form replaces the
// description if a long text is registered and sets the bracketed part off by a blank line; the
// short form keeps it on the same line.
std::string HelpFormatter::option_help(const CLI::Option* opt, bool long_form) const {
  std::string text = opt->get_description();
  if (long_form) {
    if (auto it = long_help.find(opt); it != long_help.end()) text = it->second;
  }
  std::string extra;
  if (!opt->get_default_str().empty()) extra += "[default: " + opt->get_default_str() + "]";
  if (auto it = possible_values.find(opt); it != possible_values.end()) {
    std::string list;
    for (const auto& v : it->second) list += (list.empty() ? "" : ", ") + v;
    extra += std::string(extra.empty() ? "" : " ") + "[possible values: " + list + "]";
  }
  if (!extra.empty()) text += std::string(text.empty() ? "" : long_form ? "\n\n" : " ") + extra;
  return text;
}

// CLI11 passes the whole command path as `name`, for example "quorv filesystem mount". The title
// shows it as "quorv-filesystem-mount", while the usage line keeps the spaces.
std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  const bool long_form = mode == CLI::AppFormatMode::All;
  std::string out;

  std::string title = name;
  std::replace(title.begin(), title.end(), ' ', '-');
  out += (color ? std::string(kGreen) + title + kReset : title) + " " + version + "\n";
  std::string about = app->get_description();
  if (long_form) {
    if (auto it = long_about.find(app); it != long_about.end()) about = it->second;
  }
  if (!about.empty()) out += about + "\n";

  const CLI::Option* help = app->get_help_ptr();
  const CLI::Option* help_all = app->get_help_all_ptr();
  const CLI::Option* version_opt = app->get_version_ptr();
  std::vector<const CLI::Option*> positionals;
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* opt : app->get_options()) {
    // These are left out here and added back as fixed rows at the end, since -h and --help are two
    // separate options but share one row. They also don't count towards "[OPTIONS]".
    if (opt == help || opt == help_all || opt == version_opt) continue;
    if (opt->get_positional() && !opt->nonpositional()) {
      positionals.push_back(opt);
    } else {
      options.push_back(opt);
    }
  }
  // With a filter CLI11 returns the declared subcommands; without one it would return only those
  // that were parsed.
  const auto subcommands = app->get_subcommands([](const CLI::App*) { return true; });

  std::string usage = name;
  if (!options.empty()) usage += " [OPTIONS]";
  for (const CLI::Option* p : positionals) {
    usage += p->get_required() ? " <" + p->get_name(true, false) + ">" : " [" + p->get_name(true, false) + "]";
  }
  if (!subcommands.empty()) usage += app->get_require_subcommand_min() > 0 ? " <SUBCOMMAND>" : " [SUBCOMMAND]";
  out += "\n" + heading("USAGE:") + "\n    " + usage + "\n";

  auto section = [&](const std::string& title_text, const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    out += "\n" + heading(title_text) + "\n";
    std::size_t width = 0;
    // Measured without colour codes, which take up bytes but no columns on screen.
    for (const auto& e : entries) width = std::max(width, e.left.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      const std::string left = color ? std::string(kGreen) + e.left + kReset : e.left;
      if (long_form) {
        out += "    " + left + "\n";
        if (!e.help.empty()) out += indent_lines(e.help, std::string(12, ' ')) + "\n";
        if (i + 1 < entries.size()) out += "\n";
      } else if (e.help.empty()) {
        out += "    " + left + "\n";
      } else {
        std::string body;
        // Continuation lines start under the first one: 4 for the indent, `width`, and 4 for the
        // gap. With a width of 13, "-h, --help" (10) is followed by 7 spaces, so its text starts
        // after 21 columns, the same as width + 8.
        for (char c : e.help) body += c == '\n' ? "\n" + std::string(width + 8, ' ') : std::string(1, c);
        out += "    " + left + std::string(width - e.left.size() + 4, ' ') + body + "\n";
      }
    }
  };

  std::vector<Entry> args;
  for (const CLI::Option* p : positionals) args.push_back({left_column(p), option_help(p, long_form)});
  section("ARGS:", args);

  std::vector<Entry> opts;
  for (const CLI::Option* o : options) opts.push_back({left_column(o), option_help(o, long_form)});
  if (help != nullptr) opts.push_back({"-h, --help", "Print help information"});
  if (version_opt != nullptr) opts.push_back({"-V, --version", "Print version information"});
  section("OPTIONS:", opts);

  std::vector<Entry> subs;
  for (const CLI::App* sub : subcommands) subs.push_back({sub->get_name(), sub->get_description()});
  section("SUBCOMMANDS:", subs);
  return out;
}

}  // namespace quorv::vey::cli
