// Help pages of the command tree: `-h` shows the short help texts, `--help` the long ones.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

namespace quorv::vey::cli {

class HelpFormatter : public CLI::FormatterBase {
 public:
  // Texts the parser does not keep: long help, value names and allowed values.
  std::map<const CLI::App*, std::string> long_about;
  std::map<const CLI::Option*, std::string> long_help;
  std::map<const CLI::Option*, std::string> value_name;
  std::map<const CLI::Option*, std::vector<std::string>> possible_values;
  std::string version;
  bool color = false;  // set for the stream the page goes to

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

 private:
  std::string heading(const std::string& text) const;
  std::string left_column(const CLI::Option* opt) const;
  std::string option_help(const CLI::Option* opt, bool long_form) const;
};

}  // namespace quorv::vey::cli
